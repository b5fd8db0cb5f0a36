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

#include <algorithm>
#include <cstring>

#include "profile_text.h"

namespace inifiles {

namespace detail {

namespace {
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string LowerName(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

std::string_view Unquoted(std::string_view raw) {
  std::string_view value = Trim(raw);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::string CleanValue(std::string_view raw) {
  return std::string(Unquoted(raw).substr(0, TIniFile::MaxValueLength));
}

namespace {

const char* KindOfFile(mode_t mode) {
  return S_ISFIFO(mode)   ? "a FIFO"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISDIR(mode)  ? "a directory"
         : S_ISSOCK(mode) ? "a socket"
                          : "of an unknown kind";
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Opens the file for reading without waiting (a FIFO without a writer would block the
// open) and makes sure it is a regular file, judged from what was opened rather than
// from the name looked up a second time. On failure the descriptor is closed and
// reason says why: the system's text for an error, or "not a regular file (a FIFO)".
FileDescriptor OpenRegular(const std::string& file_name, std::string& reason) {
  struct stat status {};
  FileDescriptor file(open(file_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) {
    const int error = errno;
    // A socket cannot be opened at all; it is named for what it is all the same.
    if (error == ENXIO && stat(file_name.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
      reason = std::string("not a regular file (") + KindOfFile(status.st_mode) + ")";
    } else {
      reason = std::strerror(error);
    }
    return file;
  }
  if (fstat(file.Get(), &status) != 0) {
    reason = std::strerror(errno);
    return FileDescriptor(-1);
  }
  if (!S_ISREG(status.st_mode)) {
    reason = std::string("not a regular file (") + KindOfFile(status.st_mode) + ")";
    return FileDescriptor(-1);
  }
  return file;
}

}  // namespace

// A file that cannot be opened or read gives the empty text, so it behaves like an
// empty profile; a name that is there but is not a regular file does so too, and says so.
std::string ReadWholeFile(const std::string& file_name, std::string& problem) {
  std::string reason;
  const FileDescriptor file = OpenRegular(file_name, reason);
  if (file.Get() < 0) {
    if (reason.rfind("not a regular file", 0) == 0) problem = file_name + " is " + reason;
    return std::string();
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(file.Get(), buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::string();  // a read error: unreadable
    }
  }
}

}  // namespace detail

namespace {

using detail::IsBlank;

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

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return detail::LowerAscii(x) == detail::LowerAscii(y);
         });
}

bool TryStrToInt(const std::string& text, std::int32_t& value) {
  std::size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;

  std::size_t hex_start = std::string::npos;
  if (pos < text.size() && text[pos] == '$') {
    hex_start = pos + 1;
  } else if (pos + 1 < text.size() && text[pos] == '0' &&
             (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    hex_start = pos + 2;
  }

  if (hex_start != std::string::npos) {
    std::uint32_t bits = 0;
    if (!ParseHex(text, hex_start, bits)) return false;
    value = static_cast<std::int32_t>(bits);  // two's complement: $FFFFFFFF is -1
    return true;
  }
  return ParseDecimal(text, pos, value);
}

TIniFile::TIniFile(const std::string& file_name) : FileName_(file_name) {
  Parse(detail::ReadWholeFile(file_name, Problem_));
}

TIniFile::TIniFile(const std::string& file_name, const std::string& text,
                   const std::string& problem)
    : FileName_(file_name), Problem_(problem) {
  Parse(text);
}

std::string WhyUnreadable(const std::string& file_name) {
  std::string reason;
  detail::OpenRegular(file_name, reason);
  return reason;
}

// Collects headers and entries. Only the first section of a name is kept: the lines of a
// later section with the same name are dropped, as are keys ahead of the first header,
// which belong to no section. Within a section the first key of a name is kept.
void TIniFile::Parse(const std::string& text) {
  Keys* kept = nullptr;  // the keys of the section being read, if it is the first of its name
  detail::ForEachLine(text, [&](const detail::ProfileLine& line) {
    if (line.kind == detail::ProfileLine::kHeader) {
      const auto [section, fresh] = Sections_.try_emplace(detail::LowerName(line.name));
      kept = fresh ? &section->second : nullptr;  // elements stay put as the map grows
    } else if (line.kind == detail::ProfileLine::kEntry && kept != nullptr) {
      kept->try_emplace(detail::LowerName(line.name), line.rest);
    }
  });
}

const std::string* TIniFile::Find(const std::string& section, const std::string& ident) const {
  const auto found = Sections_.find(detail::LowerName(section));
  if (found == Sections_.end()) return nullptr;
  const auto key = found->second.find(detail::LowerName(ident));
  return key != found->second.end() ? &key->second : nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& ident,
                                 const std::string& default_value) const {
  const std::string* raw = Find(section, ident);
  return raw != nullptr ? detail::CleanValue(*raw) : default_value;
}

std::int32_t TIniFile::ReadInteger(const std::string& section, const std::string& ident,
                                   std::int32_t default_value) const {
  const std::string* raw = Find(section, ident);
  if (raw == nullptr) return default_value;
  std::int32_t value = default_value;
  return TryStrToInt(detail::CleanValue(*raw), value) ? value : default_value;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& ident,
                        bool default_value) const {
  std::int32_t value = ReadInteger(section, ident, default_value ? 1 : 0);
  return value != 0;
}

bool TIniFile::SectionExists(const std::string& section) const {
  return Sections_.contains(detail::LowerName(section));
}

bool TIniFile::ValueExists(const std::string& section, const std::string& ident) const {
  return Find(section, ident) != nullptr;
}

}  // namespace inifiles
