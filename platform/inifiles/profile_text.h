// The layout of a profile file's text, shared by the reader (inifiles.cpp) and the check
// of a file against the keys a program knows (inifiles_check.cpp), so that the check
// sees exactly the sections, keys and values that the reader sees. Not part of the
// stand-in's interface: callers outside this folder use inifiles.h only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace inifiles::detail {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Names are matched without regard to the case of ASCII letters: each is indexed and
// looked up by this form of it.
std::string LowerName(std::string_view s);

// The value without surrounding blanks and without one pair of matching enclosing
// quotes, not yet cut to the longest value.
std::string_view Unquoted(std::string_view raw);
// The value as callers see it: Unquoted, then cut to TIniFile::MaxValueLength.
std::string CleanValue(std::string_view raw);

// Reads the whole file; the empty text for a file that cannot be opened or read. A name
// that is not a regular file is never read (a FIFO would wait for a writer, a device such
// as /dev/zero never ends): the empty text, with the reason in problem.
std::string ReadWholeFile(const std::string& file_name, std::string& problem);

// One line of the text, as the reader takes it.
struct ProfileLine {
  enum Kind {
    kSkipped,  // blank, or a remark (";" first)
    kHeader,   // "[Name]": name is the section's name, trimmed
    kEntry,    // "Key=Value": name is the key, trimmed; rest the raw text after "="
    kOther,    // anything else: rest is the line without its surrounding blanks
  };
  Kind kind = kSkipped;
  std::size_t number = 0;  // from 1
  std::string_view name;
  std::string_view rest;
};

// Calls visit(const ProfileLine&) for every line of text, in order. Lines end with LF or
// CR LF; a byte order mark at the start is skipped. A header's name runs to its closing
// bracket, or to the end of the line when there is none.
template <class Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::size_t pos =
      text.substr(0, kByteOrderMark.size()) == kByteOrderMark ? kByteOrderMark.size() : 0;
  ProfileLine line;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view body = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line.number;
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    while (!body.empty() && IsBlank(body.front())) body.remove_prefix(1);

    line.name = {};
    line.rest = {};
    if (body.empty() || body.front() == ';') {
      line.kind = ProfileLine::kSkipped;
    } else if (body.front() == '[') {
      line.kind = ProfileLine::kHeader;
      line.name = Trim(body.substr(1, body.find(']', 1) - 1));
    } else if (const std::size_t equals = body.find('='); equals != std::string_view::npos) {
      line.kind = ProfileLine::kEntry;
      line.name = Trim(body.substr(0, equals));
      line.rest = body.substr(equals + 1);
    } else {
      line.kind = ProfileLine::kOther;
      line.rest = Trim(body);
    }
    visit(static_cast<const ProfileLine&>(line));
  }
}

}  // namespace inifiles::detail
