// The profile-file reader: "[Section]" headers followed by "Key=Value" lines, read the
// way the Windows profile functions read them. The file is read once, when the object is
// made; it is never written. A missing or unreadable file reads as empty, and so does
// a name that is not a regular file (a FIFO, a device, a directory): such a file is
// never waited on or read, and Problem() says what it is. Reading takes time in
// proportion to the size of the file, and each look-up a time independent of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace inifiles {

class TIniFile {
 public:
  explicit TIniFile(const std::string& FileName);

  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return FileName_; }
  // Why a file that is there was read as missing, e.g. "./brelvo.ini is not a regular
  // file (a FIFO)"; empty when the file was read, or is simply missing or unreadable.
  // The reader reports nothing itself: the caller decides whether to tell anyone.
  const std::string& Problem() const { return Problem_; }

  // The value of Key in Section (names matched without regard to case; the first
  // section and the first key of that name count), without surrounding blanks and
  // without one pair of enclosing double or single quotes, cut to 1023 characters.
  // Default when the section or key is missing.
  std::string ReadString(const std::string& Section, const std::string& Ident,
                         const std::string& Default) const;
  // Signed decimal within 32 bits, or 1 to 8 hex digits behind "$", "0x" or "0X" taken
  // as unsigned 32-bit and then as signed; blanks may lead, nothing may follow.
  // Default for anything else, an empty value included.
  std::int32_t ReadInteger(const std::string& Section, const std::string& Ident,
                           std::int32_t Default) const;
  // An integer (as ReadInteger) other than 0 is true; default for anything that is not
  // an integer.
  bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;

  bool SectionExists(const std::string& Section) const;
  bool ValueExists(const std::string& Section, const std::string& Ident) const;

  static constexpr std::size_t MaxValueLength = 1023;

 private:
  // The first section of each name, by its name in lower case, with the first key of
  // each name in it, by the key's name in lower case: the raw text after its equals sign.
  using Keys = std::unordered_map<std::string, std::string>;
  const std::string* Find(const std::string& Section, const std::string& Ident) const;
  void Parse(const std::string& Text);

  std::string FileName_;
  std::string Problem_;
  std::unordered_map<std::string, Keys> Sections_;
};

// The integer reading rule alone (as ReadInteger), for callers that read numbers from
// other text. On success stores the number in Value and returns true; otherwise returns
// false and leaves Value alone.
bool TryStrToInt(const std::string& Text, std::int32_t& Value);

// Why FileName cannot be read as a settings file: the system's text for the error
// ("No such file or directory", "Permission denied"), or "not a regular file (a FIFO)"
// (or "(a directory)", ...); empty when it is a regular file that opens for reading.
// Never waits: a FIFO is not opened for reading in earnest.
std::string WhyUnreadable(const std::string& FileName);

}  // namespace inifiles
