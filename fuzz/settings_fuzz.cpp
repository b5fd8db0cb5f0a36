// Fuzz target: the settings reader (inifiles::TIniFile) on a file written from the input.
// Every key of the file is read back by name and checked against a plain reading of the
// same text and against the reading rules: values of at most 1023 characters, names
// matched without regard to case, integers that read back as the same number, flags
// that follow the integer, and the integer rule itself against a reference reading.
// The check of the file (inifiles::CheckSettings) against Brelvo's keys runs on it too:
// each remark one line of printable text on a line of the file, in order, and a value
// said to give its default exactly when the reader gives the default for it.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inifiles.h"

namespace {

void Check(bool Ok, const char* What) {
  if (!Ok) {
    std::fprintf(stderr, "settings_fuzz: %s\n", What);
    std::abort();
  }
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The integer rule, read another way: blanks, then "$", "0x" or "0X" and 1 to 8 hex
// digits, or a sign and decimal digits within 32 bits; nothing behind.
bool ReferenceInteger(const std::string& Text, std::int32_t& Value) {
  std::string s = Text.substr(std::min(Text.size(), Text.find_first_not_of(" \t")));
  std::string Hex;
  if (!s.empty() && s[0] == '$') {
    Hex = s.substr(1);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    Hex = s.substr(2);
  } else {
    bool Negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) Negative = s[0] == '-', s.erase(0, 1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    s.erase(0, std::min(s.size() - 1, s.find_first_not_of('0')));
    if (s.size() > 10) return false;
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    if (Negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    Value = static_cast<std::int32_t>(v);
    return true;
  }
  if (Hex.empty() || Hex.size() > 8 ||
      Hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  std::uint32_t Bits = 0;
  std::from_chars(Hex.data(), Hex.data() + Hex.size(), Bits, 16);
  Value = static_cast<std::int32_t>(Bits);
  return true;
}

// The file read plainly: sections in order (a repeated name is skipped with its keys),
// and every "key=value" line of a kept section.
struct Entry {
  std::string Section, Key, Raw;
};
struct Plain {
  std::vector<std::string> Sections;
  std::vector<Entry> Entries;
};

Plain Read(std::string Text) {
  Plain P;
  if (Text.rfind("\xEF\xBB\xBF", 0) == 0) Text.erase(0, 3);
  bool Kept = false;
  std::string Section;
  std::size_t Start = 0;
  while (Start < Text.size()) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    Start = End + 1;
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    const std::string Body = Trim(Line);
    if (Body.empty() || Body[0] == ';') continue;
    if (Body[0] == '[') {
      const std::string Name = Line.substr(Line.find('[') + 1);
      Section = Trim(Name.substr(0, Name.find(']')));
      Kept = true;
      for (const auto& s : P.Sections) Kept = Kept && Lower(s) != Lower(Section);
      if (Kept) P.Sections.push_back(Section);
      continue;
    }
    const std::size_t Equals = Line.find('=');
    if (Equals == std::string::npos || !Kept) continue;
    P.Entries.push_back({Section, Trim(Line.substr(0, Equals)), Line.substr(Equals + 1)});
  }
  return P;
}

// What reading a raw value gives: trimmed, one pair of enclosing quotes gone, 1023 at most.
std::string Clean(const std::string& Raw) {
  std::string v = Trim(Raw);
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    v = v.substr(1, v.size() - 2);
  return v.substr(0, 1023);
}

std::string FileName;

using K = inifiles::TKnownKey;

// Brelvo's keys, by kind; SlotTimeout's least value is 0.
const std::vector<inifiles::TKnownSection>& Known() {
  static const std::vector<inifiles::TKnownSection> sections = {
      {.Name = "Proxy",
       .Keys = {{.Name = "RemotePort", .Kind = K::kPort, .Default = 26000, .Minimum = 1},
                {.Name = "LocalPort", .Kind = K::kPort, .Default = 26000, .Minimum = 1},
                {.Name = "RemoteHost", .Kind = K::kText},
                {.Name = "Debug", .Kind = K::kFlag, .Default = 0},
                {.Name = "IPX", .Kind = K::kFlag, .Default = 1}},
       .Check =
           [](const inifiles::TIniFile& f) {
             std::vector<inifiles::TSettingsRemark> r;
             if (!f.ReadBool("Proxy", "IPX", true)) r.push_back({"IPX", "off\n"});
             return r;
           }},
      {.Name = "IPX",
       .Keys = {{.Name = "Port", .Kind = K::kPort, .Default = 213, .Minimum = 0},
                {.Name = "SlotTimeout", .Kind = K::kInteger, .Default = 60, .Minimum = 0}},
       .WithoutIt = "none"},
  };
  return sections;
}

bool PrintableLine(const std::string& Line) {
  for (const char c : Line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// The check of the file against Known(), judged against the plain reading P.
void CheckRemarks(const std::string& Text, const Plain& P, const inifiles::TIniFile& Ini) {
  std::size_t Lines = 0;
  for (const char c : Text) Lines += c == '\n';
  if (!Text.empty() && Text.back() != '\n') ++Lines;

  const std::vector<std::string> Remarks = inifiles::CheckSettings(FileName, Known());
  std::size_t Previous = 0;
  std::vector<std::pair<std::size_t, std::string>> Told;  // line, text behind "FILE:LINE: "
  for (const std::string& R : Remarks) {
    Check(R.rfind(FileName + ":", 0) == 0, "a remark does not start with the file's name");
    Check(PrintableLine(R.substr(FileName.size())), "a remark holds a control character");
    const std::size_t At = FileName.size() + 1;
    std::size_t Line = 0;
    const auto [End, Error] = std::from_chars(R.data() + At, R.data() + R.size(), Line);
    Check(Error == std::errc() && R.data() + R.size() - End >= 2 && End[0] == ':' && End[1] == ' ',
          "a remark names no line");
    Check(Line >= 1 && Line <= Lines, "a remark names a line the file does not have");
    Check(Line >= Previous, "remarks are out of order");
    Previous = Line;
    Told.emplace_back(Line, std::string(End + 2, R.data() + R.size()));
  }

  // For each known key that counts (the first of its name in the first section of its
  // name): whether the check says it gives its default, or is out of range.
  for (const auto& Section : Known()) {
    for (const auto& Key : Section.Keys) {
      if (Key.Kind == K::kText) continue;
      bool InFile = false;
      for (const auto& e : P.Entries)
        InFile =
            InFile || (Lower(e.Section) == Lower(Section.Name) && Lower(e.Key) == Lower(Key.Name));
      const bool FallsBack =
          Ini.ReadInteger(Section.Name, Key.Name, 1) != Ini.ReadInteger(Section.Name, Key.Name, 2);
      const std::int32_t N = Ini.ReadInteger(Section.Name, Key.Name, 1);
      const std::string Where = "[" + Section.Name + "] " + Key.Name + ": ";
      // By the remark's own words around the value (which may hold any of them).
      const std::string DefaultEnd = ": the default, " + std::to_string(Key.Default) + ", is taken";
      bool ToldDefault = false, ToldRange = false;
      for (const auto& [Line, What] : Told) {
        if (What.rfind(Where, 0) != 0) continue;
        const std::string Said = What.substr(Where.size());
        if (Said.rfind("set again: ", 0) == 0) continue;
        const bool Default =
            Said.size() >= DefaultEnd.size() &&
            Said.compare(Said.size() - DefaultEnd.size(), DefaultEnd.size(), DefaultEnd) == 0;
        ToldDefault = ToldDefault || Default;
        ToldRange = ToldRange || (!Default && Said[0] != '"' &&
                                  Said.find(" is out of range (") != std::string::npos);
      }
      const bool Below = Key.Kind == K::kInteger && !FallsBack && N < Key.Minimum;
      const bool OutOfRange = Key.Kind == K::kPort && !FallsBack && (N < Key.Minimum || N > 65535);
      Check(ToldDefault == (InFile && (FallsBack || Below)),
            "a default is told otherwise than read");
      Check(ToldRange == (InFile && OutOfRange), "a port out of range is told otherwise than read");
      // TakenValue follows the reader.
      std::int32_t Taken = 0;
      Check(inifiles::TryStrToInt(inifiles::TakenValue(Ini, Section.Name, Key), Taken),
            "a value taken is no number");
      const std::int32_t Expected =
          Key.Kind == K::kPort
              ? static_cast<std::uint16_t>(Ini.ReadInteger(Section.Name, Key.Name, Key.Default))
          : Key.Kind == K::kFlag ? (Ini.ReadBool(Section.Name, Key.Name, Key.Default != 0) ? 1 : 0)
          : Below || (FallsBack && InFile) || !InFile ? Key.Default
                                                      : N;
      Check(Taken == Expected, "a value taken differs from the reader's");
    }
  }
  for (const std::string& Line : inifiles::TakenValues(Ini, Known()))
    Check(PrintableLine(Line), "a value taken holds a control character");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FileName = (std::filesystem::temp_directory_path() /
              ("brelvo-settings-fuzz-" + std::to_string(getpid()) + ".ini"))
                 .string();
  std::atexit([] { std::remove(FileName.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  std::ofstream(FileName, std::ios::binary | std::ios::trunc) << Text;
  const inifiles::TIniFile Ini(FileName);
  const Plain P = Read(Text);

  // The integer rule on the whole input as one value.
  {
    std::int32_t Got = 7, Expected = 7;
    const bool Ok = inifiles::TryStrToInt(Text, Got);
    Check(Ok == ReferenceInteger(Text, Expected), "TryStrToInt accepts differently");
    Check(Got == Expected, "TryStrToInt reads another number");
  }

  for (const auto& s : P.Sections) {
    Check(Ini.SectionExists(s) && Ini.SectionExists(Upper(s)) && Ini.SectionExists(Lower(s)),
          "a section of the file is missing");
  }
  const std::string Missing(1100, '?');  // longer than any value can be
  for (const auto& e : P.Entries) {
    // The first key of the name in the first section of the name counts.
    const Entry* First = nullptr;
    for (const auto& f : P.Entries)
      if (!First && Lower(f.Section) == Lower(e.Section) && Lower(f.Key) == Lower(e.Key))
        First = &f;
    const std::string Expected = Clean(First->Raw);

    const std::string Value = Ini.ReadString(e.Section, e.Key, Missing);
    Check(Value.size() <= inifiles::TIniFile::MaxValueLength, "a value is longer than 1023");
    Check(Value == Expected, "a value differs from the plain reading");
    Check(Ini.ReadString(Upper(e.Section), Lower(e.Key), Missing) == Value,
          "names are matched with regard to case");
    Check(Ini.ValueExists(e.Section, e.Key), "a key of the file is missing");

    std::int32_t Number = 0;
    const bool IsNumber = ReferenceInteger(Value, Number);
    for (std::int32_t Default : {0, 1, -12345}) {
      const std::int32_t Read = Ini.ReadInteger(e.Section, e.Key, Default);
      Check(Read == (IsNumber ? Number : Default), "ReadInteger differs from the integer rule");
      Check(Ini.ReadBool(e.Section, e.Key, Default != 0) == (Read != 0),
            "ReadBool does not follow the integer");
    }
    if (IsNumber) {
      std::int32_t Back = 0;
      Check(inifiles::TryStrToInt(std::to_string(Number), Back) && Back == Number,
            "an integer does not read back");
    }
  }
  // Names the file does not hold give the default.
  for (const std::string& Key : {std::string("RemotePort"), std::string("IPX")}) {
    bool InFile = false;
    for (const auto& e : P.Entries)
      InFile = InFile || (Lower(e.Section) == "proxy" && Lower(e.Key) == Lower(Key));
    Check(InFile == Ini.ValueExists("Proxy", Key), "ValueExists differs from the file");
    if (!InFile)
      Check(Ini.ReadString("Proxy", Key, Missing) == Missing, "a missing key has a value");
  }
  CheckRemarks(Text, P, Ini);
  return 0;
}
