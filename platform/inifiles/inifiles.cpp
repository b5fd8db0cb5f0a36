// The profile-file reader. The whole file is read into memory once, when the TIniFile is
// made, and split into sections and "Key=Value" entries; every read afterwards works on
// that copy only. Sections and keys are indexed by their names in lower case, so that
// neither splitting a file of many sections nor a look-up searches through the others.
// Values are kept as the raw text after the equals sign and cleaned up (trimmed,
// unquoted, cut) when they are read. This file does not write profiles, watch the file
// for changes, or know anything about what the keys mean.
#include "inifiles.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace inifiles {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names are matched without regard to the case of ASCII letters: each is indexed and
// looked up by this form of it.
std::string LowerName(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

std::string NotRegularFile(const std::string& fileName, mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISDIR(mode)  ? "a directory"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "of an unknown kind";
  return fileName + " is not a regular file (" + kind + ")";
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file. A file that cannot be opened or read gives the empty text, so it
// behaves like an empty profile. So does a name that is not a regular file, with the
// reason in problem: it is never read, since a FIFO would wait for a writer and a device
// such as /dev/zero never ends. Opening does not wait (a FIFO without a writer would
// block it), and the kind is taken from what was opened, not from the name looked up a
// second time.
std::string ReadWholeFile(const std::string& fileName, std::string& problem) {
  struct stat status {};
  const FileDescriptor file(open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    // A socket cannot be opened at all; it is named for what it is all the same.
    if (errno == ENXIO && stat(fileName.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
      problem = NotRegularFile(fileName, status.st_mode);
    return std::string();
  }
  if (fstat(file.get(), &status) != 0) return std::string();
  if (!S_ISREG(status.st_mode)) {
    problem = NotRegularFile(fileName, status.st_mode);
    return std::string();
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::string();  // a read error: unreadable
    }
  }
}

// The value as callers see it: blanks trimmed, one pair of matching enclosing quotes
// removed, then cut to the maximum length.
std::string CleanValue(const std::string& raw) {
  std::string value = Trim(raw);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.size() > TIniFile::MaxValueLength) value.resize(TIniFile::MaxValueLength);
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hex digits filling the rest of the text, taken as unsigned 32-bit.
bool ParseHex(const std::string& text, std::size_t pos, std::uint32_t& out) {
  std::size_t digits = text.size() - pos;
  if (digits < 1 || digits > 8) return false;
  std::uint32_t value = 0;
  for (; pos < text.size(); ++pos) {
    int d = HexDigit(text[pos]);
    if (d < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(d);
  }
  out = value;
  return true;
}

// An optional sign and at least one decimal digit filling the rest of the text, within
// the signed 32-bit range. Leading zeros are allowed, so the range is checked per digit
// rather than by counting digits.
bool ParseDecimal(const std::string& text, std::size_t pos, std::int32_t& out) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= text.size()) return false;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > limit) return false;
  }
  out = static_cast<std::int32_t>(negative ? -value : value);
  return true;
}

}  // namespace

bool TryStrToInt(const std::string& Text, std::int32_t& Value) {
  std::size_t pos = 0;
  while (pos < Text.size() && IsBlank(Text[pos])) ++pos;

  std::size_t hexStart = std::string::npos;
  if (pos < Text.size() && Text[pos] == '$') {
    hexStart = pos + 1;
  } else if (pos + 1 < Text.size() && Text[pos] == '0' &&
             (Text[pos + 1] == 'x' || Text[pos + 1] == 'X')) {
    hexStart = pos + 2;
  }

  if (hexStart != std::string::npos) {
    std::uint32_t bits = 0;
    if (!ParseHex(Text, hexStart, bits)) return false;
    Value = static_cast<std::int32_t>(bits);  // two's complement: $FFFFFFFF is -1
    return true;
  }
  return ParseDecimal(Text, pos, Value);
}

TIniFile::TIniFile(const std::string& FileName) : FileName_(FileName) {
  Parse(ReadWholeFile(FileName, Problem_));
}

// Splits the text into lines (LF or CR LF) and collects headers and entries. Only the
// first section of a name is kept: the lines of a later section with the same name are
// dropped, as are keys ahead of the first header, which belong to no section. Within a
// section the first key of a name is kept.
void TIniFile::Parse(const std::string& Text) {
  std::size_t pos = 0;
  if (Text.compare(0, sizeof kByteOrderMark - 1, kByteOrderMark) == 0) {
    pos = sizeof kByteOrderMark - 1;
  }

  Keys* kept = nullptr;  // the keys of the section being read, if it is the first of its name
  while (pos < Text.size()) {
    std::size_t eol = Text.find('\n', pos);
    if (eol == std::string::npos) eol = Text.size();
    std::string line = Text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == ';') continue;

    if (line[first] == '[') {
      // The name runs to the closing bracket (or the end of the line, if there is none).
      std::size_t close = line.find(']', first + 1);
      if (close == std::string::npos) close = line.size();
      const auto [section, fresh] =
          Sections_.try_emplace(LowerName(Trim(line.substr(first + 1, close - first - 1))));
      kept = fresh ? &section->second : nullptr;  // elements stay put as the map grows
      continue;
    }

    std::size_t equals = line.find('=', first);
    if (equals == std::string::npos || kept == nullptr) continue;
    kept->try_emplace(LowerName(Trim(line.substr(first, equals - first))), line.substr(equals + 1));
  }
}

const std::string* TIniFile::Find(const std::string& Section, const std::string& Ident) const {
  const auto section = Sections_.find(LowerName(Section));
  if (section == Sections_.end()) return nullptr;
  const auto key = section->second.find(LowerName(Ident));
  return key != section->second.end() ? &key->second : nullptr;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
  const std::string* raw = Find(Section, Ident);
  return raw != nullptr ? CleanValue(*raw) : Default;
}

std::int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Ident,
                                   std::int32_t Default) const {
  const std::string* raw = Find(Section, Ident);
  if (raw == nullptr) return Default;
  std::int32_t value = Default;
  return TryStrToInt(CleanValue(*raw), value) ? value : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident,
                        bool Default) const {
  std::int32_t value = ReadInteger(Section, Ident, Default ? 1 : 0);
  return value != 0;
}

bool TIniFile::SectionExists(const std::string& Section) const {
  return Sections_.count(LowerName(Section)) != 0;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
  return Find(Section, Ident) != nullptr;
}

}  // namespace inifiles
