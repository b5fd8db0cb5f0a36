// The profile-file reader: "[Section]" headers followed by "Key=Value" lines, read the
// way the Windows profile functions read them. The file is read once, when the object is
// made; it is never written. A missing or unreadable file reads as empty, and so does
// a name that is not a regular file (a FIFO, a device, a directory): such a file is
// never waited on or read, and Problem() says what it is. Reading takes time in
// proportion to the size of the file, and each look-up a time independent of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace inifiles {

struct TKnownSection;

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
  // The file as CheckSettings has read it, so that it judges the text that it checks.
  TIniFile(const std::string& FileName, const std::string& Text, const std::string& Problem);
  friend std::vector<std::string> CheckSettings(const std::string& FileName,
                                                const std::vector<TKnownSection>& Sections);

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

// Whether two texts are the same but for the case of ASCII letters: the rule by which
// section and key names are matched, for callers whose values are names too (the IPX
// network's Mode=Host or Mode=Join).
bool SameText(std::string_view A, std::string_view B);

// Why FileName cannot be read as a settings file: the system's text for the error
// ("No such file or directory", "Permission denied"), or "not a regular file (a FIFO)"
// (or "(a directory)", ...); empty when it is a regular file that opens for reading.
// Never waits: a FIFO is not opened for reading in earnest.
std::string WhyUnreadable(const std::string& FileName);

// ---- Beyond the profile functions: what a program can use of a file -------------------
// A program names the sections and keys it reads and how it reads each; CheckSettings
// then says, one line for each, what in a file it cannot use. It changes nothing about
// how the file is read: the reads above stay as they are, and the check judges a value
// by the very rule with which they read it.

// One key as a program reads it.
struct TKnownKey {
  enum TKind {
    kText,     // ReadString: every value is taken (cut to MaxValueLength characters)
    kInteger,  // ReadInteger: no integer, or one below Minimum, gives Default
    kFlag,     // ReadBool: an integer other than 0 is on; no integer gives Default (0, 1)
    kPort,     // ReadInteger taken modulo 65536: no integer gives Default; a port below
               // Minimum (0 or 1) or above 65535 is out of range, yet taken so
  };
  std::string Name{};
  TKind Kind = kText;
  std::int32_t Default = 0;          // kInteger, kFlag, kPort
  std::string TextDefault{};         // kText
  std::int32_t Minimum = INT32_MIN;  // kInteger, kPort
};

// Something the program cannot use that no key's kind shows: a value of a form of the
// program's own, or values that do not go together. Key names the line meant (the line
// of that key as read); an empty Key or one not in the file means the section's header.
struct TSettingsRemark {
  std::string Key;
  std::string Text;
};

struct TKnownSection {
  std::string Name{};
  std::vector<TKnownKey> Keys{};  // in the order in which TakenValues lists them
  // The program's own remarks on the section, given the file as read; only called when
  // the file has the section.
  std::function<std::vector<TSettingsRemark>(const TIniFile& File)> Check{};
  // What the program does without the section, where that is more than taking every
  // default (e.g. "no IPX network"): TakenValues says it instead of listing the keys.
  std::string WithoutIt{};
};

// Every thing in FileName that a program reading these sections cannot use, one line
// each, in the order of the file's lines:
//   FILE:LINE: [Section] Key: what is wrong, and what is taken instead
// FILE is FileName as given; what comes from the file is shown with its control
// characters as \xNN, so each remark stays one line. Told: an unknown key in a known
// section (with a known key of a name close to it, or the known section that has a key
// of that name); a key set again in its section and a second section of a known name,
// which are not read; a key ahead of every section header; a line of a known section
// that is neither KEY=VALUE nor a remark; a section whose name is close to a known one;
// a value that cannot be read and gives the default instead; a port out of range; a
// text cut to MaxValueLength; and each section's Check. A line that starts with "#" is
// not told: it is unread (or read as a key that no one asks for), as its writer meant
// when he wrote it as a remark. A missing or unreadable file, or one that is not a
// regular file, has nothing to tell (TIniFile::Problem() says why the last one is read
// as missing).
std::vector<std::string> CheckSettings(const std::string& FileName,
                                       const std::vector<TKnownSection>& Sections);

// The number that Key (of a kind other than kText) takes in Section of File, by its kind:
// a flag 1 or 0, a port after the modulo.
std::int32_t TakenNumber(const TIniFile& File, const std::string& Section, const TKnownKey& Key);
// The value that Key takes, as the file would write it: the text, or the number in decimal.
std::string TakenValue(const TIniFile& File, const std::string& Section, const TKnownKey& Key);

// One line for each known key: "[Section] Key=VALUE" with the value taken (control
// characters as \xNN); for a section with WithoutIt that the file does not have, one
// line "[Section] (no such section: WITHOUTIT)".
std::vector<std::string> TakenValues(const TIniFile& File,
                                     const std::vector<TKnownSection>& Sections);

}  // namespace inifiles
