// What a program can use of a settings file: the file's lines walked once, as the reader
// walks them (profile_text.h), against the sections and keys that the program says it
// reads. Each value is judged by the reader's own rules (CleanValue, TryStrToInt), so a
// value is said to give its default exactly when a read of it does. This file reports
// nothing itself and changes nothing about what is read: it only words the lines.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "inifiles.h"
#include "profile_text.h"

namespace inifiles {
namespace {

using detail::ProfileLine;

// Text from the file, fit for one line of a report: control characters as \xNN.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// A name or value from the file as a report shows it: printable, and a long one cut
// short (not inside a UTF-8 sequence, so that what is shown is still text).
std::string Cut(std::string_view text) {
  constexpr std::size_t kLongest = 60;
  if (text.size() <= kLongest) return Printable(text);
  std::size_t cut = kLongest;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return Printable(text.substr(0, cut)) + "...";
}

// A value, quoted.
std::string Shown(std::string_view value) { return "\"" + Cut(value) + "\""; }

// The edit distance of a and b (case ignored), or Limit + 1 when it is above Limit.
std::size_t Distance(const std::string& a, const std::string& b, std::size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return std::min(row[b.size()], limit + 1);
}

// Names within this many edits of a known one are taken for a slip of the hand.
constexpr std::size_t kClose = 2;

const std::string* Closest(const std::string& lower_name, const std::vector<std::string>& names) {
  const std::string* best = nullptr;
  std::size_t best_distance = kClose + 1;
  for (const std::string& name : names) {
    const std::size_t d = Distance(lower_name, detail::LowerName(name), kClose);
    if (d < best_distance) {
      best_distance = d;
      best = &name;
    }
  }
  return best;
}

std::string Number(std::int32_t n) { return std::to_string(n); }

// What becomes of one value of a known key, by its kind; empty when it is taken as it is.
std::string JudgeValue(const TKnownKey& key, std::string_view raw) {
  const std::string value = detail::CleanValue(raw);
  if (key.Kind == TKnownKey::kText) {
    const std::size_t length = detail::Unquoted(raw).size();
    if (length <= TIniFile::MaxValueLength) return "";
    return "the value is " + std::to_string(length) + " characters long: only its first " +
           std::to_string(TIniFile::MaxValueLength) + " are taken";
  }
  std::int32_t n = 0;
  if (!TryStrToInt(value, n)) {
    const std::string what =
        value.empty() ? std::string("no value")
                      : Shown(value) + " is not an integer" +
                            (key.Kind == TKnownKey::kFlag ? " (0 is off, any other is on)" : "");
    return what + ": the default, " + Number(key.Default) + ", is taken";
  }
  if (key.Kind == TKnownKey::kInteger && n < key.Minimum) {
    return value + " is below " + Number(key.Minimum) + ": the default, " + Number(key.Default) +
           ", is taken";
  }
  if (key.Kind == TKnownKey::kPort && (n < key.Minimum || n > 65535)) {
    return Printable(value) + " is out of range (" + Number(std::max(key.Minimum, 0)) +
           "-65535): " + Number(static_cast<std::uint16_t>(n)) + " is taken";
  }
  return "";
}

struct Remark {
  std::size_t line;
  std::string text;  // everything behind "FILE:LINE: "
};

// The walk through the file: which section each line is in, and the first line of each
// section and of each known key, as the reader keeps them.
class Checker {
 public:
  explicit Checker(const std::vector<TKnownSection>& sections) : sections_(sections) {
    for (const TKnownSection& s : sections_) section_names_.push_back(s.Name);
    key_lines_.resize(sections_.size());
    header_lines_.assign(sections_.size(), 0);
  }

  void Visit(const ProfileLine& line) {
    switch (line.kind) {
      case ProfileLine::kSkipped: return;
      case ProfileLine::kHeader: return Header(line);
      case ProfileLine::kEntry: return Entry(line);
      case ProfileLine::kOther:
        if (state_ == kKnown && line.rest.front() != '#') {
          Add(line.number,
              Section() + ": " + Shown(line.rest) + " is not a KEY=VALUE line: ignored");
        }
        return;
    }
  }

  // The sections' own remarks, on the lines of the keys they name.
  void SectionChecks(const TIniFile& file) {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const TKnownSection& section = sections_[i];
      if (!section.Check || header_lines_[i] == 0) continue;
      for (const TSettingsRemark& remark : section.Check(file)) {
        std::size_t line = header_lines_[i];
        std::string where = "[" + section.Name + "]";
        const auto key = key_lines_[i].find(detail::LowerName(remark.Key));
        if (!remark.Key.empty() && key != key_lines_[i].end()) {
          line = key->second;
          where += " " + CanonicalKey(i, remark.Key);
        }
        Add(line, where + ": " + Printable(remark.Text));
      }
    }
  }

  std::vector<Remark> Remarks() {
    std::stable_sort(remarks_.begin(), remarks_.end(),
                     [](const Remark& a, const Remark& b) { return a.line < b.line; });
    return std::move(remarks_);
  }

 private:
  enum State { kAhead, kKnown, kIgnored };  // ahead of every header; in a known first section; else

  void Header(const ProfileLine& line) {
    const std::string lower = detail::LowerName(line.name);
    const auto [seen, fresh] = section_lines_.try_emplace(lower, line.number);
    const std::size_t known = KnownSection(lower);
    state_ = kIgnored;
    if (!fresh) {
      if (known != kNone) {
        Add(line.number, "[" + sections_[known].Name +
                             "]: a second section of this name: the one of line " +
                             std::to_string(seen->second) + " counts, this one is ignored");
      }
      return;
    }
    if (known != kNone) {
      state_ = kKnown;
      current_ = known;
      header_lines_[known] = line.number;
      return;
    }
    if (const std::string* close = Closest(lower, section_names_)) {
      Add(line.number,
          "[" + Cut(line.name) + "]: unknown section (did you mean [" + *close + "]?)");
    }
  }

  void Entry(const ProfileLine& line) {
    if (!line.name.empty() && line.name.front() == '#')
      return;  // meant as a remark, and unread as one
    if (state_ == kIgnored) return;
    if (state_ == kAhead) {
      Add(line.number, Cut(line.name) + ": ahead of every section header: ignored");
      return;
    }
    if (line.name.empty()) {
      Add(line.number,
          Section() + ": " + Shown("=" + std::string(line.rest)) + " has no key name: ignored");
      return;
    }
    const std::string lower = detail::LowerName(line.name);
    const TKnownKey* key = KnownKey(current_, lower);
    if (key == nullptr) {
      Add(line.number, Section() + " " + Cut(line.name) + ": unknown key" + Hint(lower));
      return;
    }
    const std::string where = Section() + " " + key->Name + ": ";
    const auto [first, fresh] = key_lines_[current_].try_emplace(lower, line.number);
    if (!fresh) {
      Add(line.number, where + "set again: line " + std::to_string(first->second) +
                           " counts, this line is ignored");
      return;
    }
    if (const std::string verdict = JudgeValue(*key, line.rest); !verdict.empty()) {
      Add(line.number, where + verdict);
    }
  }

  // Where a key of an unknown name may have been meant to go.
  std::string Hint(const std::string& lower_name) const {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      if (i != current_ && KnownKey(i, lower_name) != nullptr) {
        return " (" + KnownKey(i, lower_name)->Name + " is a key of [" + sections_[i].Name + "])";
      }
    }
    std::vector<std::string> names;
    for (const TKnownKey& k : sections_[current_].Keys) names.push_back(k.Name);
    if (const std::string* close = Closest(lower_name, names))
      return " (did you mean " + *close + "?)";
    return "";
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t KnownSection(const std::string& lower_name) const {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      if (detail::LowerName(sections_[i].Name) == lower_name) return i;
    }
    return kNone;
  }

  const TKnownKey* KnownKey(std::size_t section, const std::string& lower_name) const {
    for (const TKnownKey& k : sections_[section].Keys) {
      if (detail::LowerName(k.Name) == lower_name) return &k;
    }
    return nullptr;
  }

  std::string CanonicalKey(std::size_t section, const std::string& name) const {
    const TKnownKey* key = KnownKey(section, detail::LowerName(name));
    return key != nullptr ? key->Name : name;
  }

  std::string Section() const { return "[" + sections_[current_].Name + "]"; }

  void Add(std::size_t line, std::string text) { remarks_.push_back({line, std::move(text)}); }

  const std::vector<TKnownSection>& sections_;
  std::vector<std::string> section_names_;
  State state_ = kAhead;
  std::size_t current_ = 0;
  std::unordered_map<std::string, std::size_t> section_lines_;  // every section's first line
  std::vector<std::size_t> header_lines_;  // each known section's header line; 0: none
  std::vector<std::unordered_map<std::string, std::size_t>> key_lines_;  // known keys' lines
  std::vector<Remark> remarks_;
};

}  // namespace

std::vector<std::string> CheckSettings(const std::string& file_name,
                                       const std::vector<TKnownSection>& sections) {
  std::string problem;
  const std::string text = detail::ReadWholeFile(file_name, problem);
  const TIniFile file(file_name, text, problem);

  Checker checker(sections);
  detail::ForEachLine(text, [&](const ProfileLine& line) { checker.Visit(line); });
  checker.SectionChecks(file);

  std::vector<std::string> lines;
  for (const Remark& remark : checker.Remarks()) {
    lines.push_back(file_name + ":" + std::to_string(remark.line) + ": " + remark.text);
  }
  return lines;
}

std::int32_t TakenNumber(const TIniFile& file, const std::string& section, const TKnownKey& key) {
  switch (key.Kind) {
    case TKnownKey::kText: break;
    case TKnownKey::kInteger: {
      const std::int32_t n = file.ReadInteger(section, key.Name, key.Default);
      return n < key.Minimum ? key.Default : n;
    }
    case TKnownKey::kFlag: return file.ReadBool(section, key.Name, key.Default != 0) ? 1 : 0;
    case TKnownKey::kPort:
      return static_cast<std::uint16_t>(file.ReadInteger(section, key.Name, key.Default));
  }
  return key.Default;
}

std::string TakenValue(const TIniFile& file, const std::string& section, const TKnownKey& key) {
  if (key.Kind == TKnownKey::kText) return file.ReadString(section, key.Name, key.TextDefault);
  return Number(TakenNumber(file, section, key));
}

std::vector<std::string> TakenValues(const TIniFile& file,
                                     const std::vector<TKnownSection>& sections) {
  std::vector<std::string> lines;
  for (const TKnownSection& section : sections) {
    if (!section.WithoutIt.empty() && !file.SectionExists(section.Name)) {
      lines.push_back("[" + section.Name + "] (no such section: " + section.WithoutIt + ")");
      continue;
    }
    for (const TKnownKey& key : section.Keys) {
      lines.push_back("[" + section.Name + "] " + key.Name + "=" +
                      Printable(TakenValue(file, section.Name, key)));
    }
  }
  return lines;
}

}  // namespace inifiles
