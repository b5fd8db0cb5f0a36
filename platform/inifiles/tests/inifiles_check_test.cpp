// Tests of the check of a settings file against the keys a program knows: what it tells,
// on which line, and that a value is said to give its default exactly when the reader
// gives the default for it. Real files in a fresh temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inifiles.h"
#include "temp_dir.h"

namespace inifiles {
namespace {

namespace fs = std::filesystem;

using K = TKnownKey;

// A program of two sections: [Net] with a key of every kind, and [Other], whose Mode has
// a form of the program's own and without which the program does something else.
std::vector<TKnownSection> Known() {
  // Fields left out here fall back to the defaults of their types. Port and Tunnel differ in
  // Minimum so that the value 0 is remarked on for the first and accepted for the second. [Net]
  // has no WithoutIt, so TakenValues lists its keys even when the file lacks the section.
  return {
      {.Name = "Net",
       .Keys = {{.Name = "Port", .Kind = K::kPort, .Default = 26000, .Minimum = 1},
                {.Name = "Tunnel", .Kind = K::kPort, .Default = 0, .Minimum = 0},
                {.Name = "Wait", .Kind = K::kInteger, .Default = 60, .Minimum = 0},
                {.Name = "Name", .Kind = K::kText, .TextDefault = "none"},
                {.Name = "Loud", .Kind = K::kFlag, .Default = 1}}},
      {.Name = "Other",
       .Keys = {{.Name = "Mode", .Kind = K::kText, .TextDefault = "a"}},
       .Check =
           [](const TIniFile& file) {
             // Runs after the walk, and only when the file has an [Other] header. It reads through
             // TIniFile, so a repeated Mode is judged by its first line.
             std::vector<TSettingsRemark> remarks;
             // The default is a valid mode, so a section without Mode draws no remark.
             const std::string mode = file.ReadString("Other", "Mode", "a");
             if (mode != "a" && mode != "b")
               remarks.push_back({"Mode", "Mode=" + mode + " is neither a nor b"});
             // The empty Key puts this remark on the header's line even though Mode has a line of
             // its own.
             if (file.ReadString("Other", "Mode", "") == "b")
               remarks.push_back({"", "b wants more"});
             return remarks;
           },
       .WithoutIt = "no other"},
  };
}

class CheckTest : public ::testing::Test {
 protected:
  // The tests share one file name, so the file holds the text of the latest call. A TIniFile made
  // earlier keeps its values, because it reads the file once, at construction.
  std::string Write(const std::string& bytes) {
    temp_.Write("check.ini", bytes);
    return temp_.PathOf("check.ini");
  }

  // The remarks on a file of this text, without the file's name in front.
  std::vector<std::string> Remarks(const std::string& text) {
    const std::string path = Write(text);
    std::vector<std::string> lines = CheckSettings(path, Known());
    for (std::string& line : lines) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // It does not stop the test: the erase below still runs on a line that fails it.
      EXPECT_EQ(line.rfind(path + ":", 0), 0u) << line;
      // The extra 1 takes the colon too, leaving text such as "2: [Net] Port: ...".
      line.erase(0, path.size() + 1);
    }
    return lines;
  }

  // Must stay ahead of dir_, whose initializer calls temp_.Path(); members are initialized in
  // order of declaration.
  test_support::TempDir temp_{"inifiles_check_test"};
  fs::path dir_ = temp_.Path();
};

TEST_F(CheckTest, TellsWhatCannotBeUsedOnItsLine) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string long1500(1500, 'h');
  // Exactly the longest value. Its case wraps it in quotes and blanks, which are stripped before
  // the length is judged, so nothing is reported.
  const std::string long1023(1023, 'h');
  // Some expected texts follow from arithmetic. Ports are taken modulo 65536: 70000 - 65536 =
  // 4464, -1 gives 65535 and 0x10000 gives 0. "Prot" is two edits from "Port", the most that still
  // earns a hint, while "Loudness" is four from "Loud". Shown values stop at 60 bytes; with 59 x's
  // before a two-byte character, byte 60 is its second half, so the cut moves back to 59.
  const std::vector<Case> cases = {
      {"nothing", "", {}},
      {"every value usable, names in any case",
       "[net]\nPORT=$2000\nname='x y'\nLoud=-3\nWait= 0 \n"
       "Tunnel=0\n; remark\n\n[OTHER]\nmode=\"a\"\n",
       {}},
      {"an unknown key, near a known one or not",
       "[Net]\nProt=1\nPorts=1\nLoudness=1\nxyz=1\n",
       {"2: [Net] Prot: unknown key (did you mean Port?)",
        "3: [Net] Ports: unknown key (did you mean Port?)", "4: [Net] Loudness: unknown key",
        "5: [Net] xyz: unknown key"}},
      {"a key of the other section",
       "[Other]\nport=1\n",
       {"2: [Other] port: unknown key (Port is a key of [Net])"}},
      {"values that give the default",
       "[Net]\nPort=2711O\nWait=\nLoud=yes\nTunnel=8192 ; remark\n",
       {"2: [Net] Port: \"2711O\" is not an integer: the default, 26000, is taken",
        "3: [Net] Wait: no value: the default, 60, is taken",
        "4: [Net] Loud: \"yes\" is not an integer (0 is off, any other is on): the default, 1, is taken",
        "5: [Net] Tunnel: \"8192 ; remark\" is not an integer: the default, 0, is taken"}},
      {"quotes that do not match are part of the value",
       "[Net]\nPort='8192\"\n",
       {"2: [Net] Port: \"'8192\"\" is not an integer: the default, 26000, is taken"}},
      {"ports out of range, by the modulo",
       "[Net]\nPort=70000\n[Elsewhere]\n[Other]\n",
       {"2: [Net] Port: 70000 is out of range (1-65535): 4464 is taken"}},
      {"port 0 where it is none, -1",
       "[Net]\nPort=0\nTunnel=-1\n",
       {"2: [Net] Port: 0 is out of range (1-65535): 0 is taken",
        "3: [Net] Tunnel: -1 is out of range (0-65535): 65535 is taken"}},
      {"hex beyond the range",
       "[Net]\nTunnel=0x10000\n",
       {"2: [Net] Tunnel: 0x10000 is out of range (0-65535): 0 is taken"}},
      {"an integer below its least",
       "[Net]\nWait=-5\n",
       {"2: [Net] Wait: -5 is below 0: the default, 60, is taken"}},
      {"a text longer than a value can be",
       "[Net]\nName=" + long1500 + "\n",
       {"2: [Net] Name: the value is 1500 characters long: only its first 1023 are taken"}},
      {"the longest text, quoted", "[Net]\nName= '" + long1023 + "' \n", {}},
      {"a key set again, in any case",
       "[Net]\nPort=1\nPORT=2\nport=x\n",
       {"3: [Net] Port: set again: line 2 counts, this line is ignored",
        "4: [Net] Port: set again: line 2 counts, this line is ignored"}},
      {"a second section of a known name, and its keys",
       "[Net]\nPort=1\n[Other]\n[NET]\nPort=x\nBogus=1\n",
       {"4: [Net]: a second section of this name: the one of line 1 counts, this one is ignored"}},
      {"keys ahead of every header",
       "Port=1\n\n[Net]\n",
       {"1: Port: ahead of every section header: ignored"}},
      {"lines that are not KEY=VALUE, or have no key",
       "[Net]\nPort 8192\n = 5\n",
       {"2: [Net]: \"Port 8192\" is not a KEY=VALUE line: ignored",
        "3: [Net]: \"= 5\" has no key name: ignored"}},
      {"lines that start with # are remarks to their writers",
       "#Port=1\n[Net]\n# Port 8192\n#Port=1\n  #Loud=0\n",
       {}},
      {"a section of a name close to a known one",
       "[Nett]\nPort=1\n[Others]\n[Unrelated]\nBogus=1\n[Nett]\n",
       {"1: [Nett]: unknown section (did you mean [Net]?)",
        "3: [Others]: unknown section (did you mean [Other]?)"}},
      {"the section's own check, on the line of its key",
       "[Other]\n\nMode=c\n",
       {"3: [Other] Mode: Mode=c is neither a nor b"}},
      {"the section's own check without a key: the header's line",
       "\n[Other]\nMode=b\n",
       {"2: [Other]: b wants more"}},
      {"the section's own check takes the first key",
       "[Other]\nMode=b\nMode=c\n",
       {"1: [Other]: b wants more",
        "3: [Other] Mode: set again: line 2 counts, this line is ignored"}},
      {"control characters are shown, not written",
       "[Net]\nNa\x01me=1\nPort=1\x1b[2J\r\n",
       {"2: [Net] Na\\x01me: unknown key (did you mean Name?)",
        "3: [Net] Port: \"1\\x1B[2J\" is not an integer: the default, 26000, is taken"}},
      {"a mark at the start, CR LF line ends",
       "\xEF\xBB\xBF[Net]\r\nPort=x\r\n\r\nWait=-1\r\n",
       {"2: [Net] Port: \"x\" is not an integer: the default, 26000, is taken",
        "4: [Net] Wait: -1 is below 0: the default, 60, is taken"}},
      {"a long value is shown cut short",
       "[Net]\nPort=" + std::string(100, 'x') + "\n",
       {"2: [Net] Port: \"" + std::string(60, 'x') +
        "...\" is not an integer: the default, 26000, is taken"}},
      {"nor inside a character of more than one byte",
       "[Net]\nPort=" + std::string(59, 'x') + "\xC3\xA9xx\n",
       {"2: [Net] Port: \"" + std::string(59, 'x') +
        "...\" is not an integer: the default, 26000, is taken"}},
      {"a long name is shown cut short",
       std::string(70, 'k') + "=1\n[Net]\n" + std::string(70, 'k') + "=1\n",
       {"1: " + std::string(60, 'k') + "...: ahead of every section header: ignored",
        "3: [Net] " + std::string(60, 'k') + "...: unknown key"}},
      {"a header without its bracket",
       "[Net\nPort=x\n",
       {"2: [Net] Port: \"x\" is not an integer: the default, 26000, is taken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the whole list, so an extra, missing or misplaced remark fails as well as a wrong
    // text.
    EXPECT_EQ(Remarks(c.text), c.expected);
  }
}

// The check says a value gives its default exactly when reading it gives the default:
// two reads with different defaults then differ.
TEST_F(CheckTest, AValueGivesItsDefaultExactlyWhenTheReaderSaysSo) {
  // The last entry gives its length because a plain literal would end at the NUL, leaving the
  // valid number 12. Quoted entries show that a blank may lead inside the quotes but not follow:
  // "' 0x10'" is 16, while "\" 8192 \"" is no integer.
  const std::vector<std::string> raws = {
      "8192",
      " 8192 ",
      "\t8192",
      "'8192'",
      "\"8192\"",
      "'8192\"",
      "\"\"",
      "''",
      "",
      "   ",
      "$2000",
      "0x2000",
      "0X2000",
      "0x",
      "$",
      "$FFFFFFFF",
      "$123456789",
      "2147483647",
      "2147483648",
      "-2147483648",
      "-2147483649",
      "+5",
      "+-5",
      "- 5",
      "-$10",
      "8,192",
      "1e3",
      "12.0",
      "8192 ;",
      "yes",
      "true",
      "\" 8192 \"",
      "' 0x10'",
      std::string("12\0", 3),
  };
  for (const std::string& raw : raws) {
    SCOPED_TRACE("value: " + raw);
    // The same raw text goes to an integer key with a minimum and to a flag without one, so the
    // two verdicts can be compared.
    const std::string path = Write("[Net]\nWait=" + raw + "\nLoud=" + raw + "\n");
    const TIniFile ini(path);
    // A single read could not tell a default of 1 from a 1 in the file. "8192" gives 8192 twice,
    // "yes" gives 1 and then 2.
    const bool fallsBack = ini.ReadInteger("Net", "Wait", 1) != ini.ReadInteger("Net", "Wait", 2);
    const std::vector<std::string> lines = CheckSettings(path, Known());
    bool toldWait = false, toldLoud = false;
    for (const std::string& line : lines) {
      toldWait = toldWait || line.find("[Net] Wait: ") != std::string::npos;
      toldLoud = toldLoud || line.find("[Net] Loud: ") != std::string::npos;
      // Holds for both remarks possible here, not an integer and below the minimum; a remark of
      // another sort fails.
      EXPECT_NE(line.find("the default, "), std::string::npos) << line;
    }
    // A number the reader accepts but the check turns down for Wait: "$FFFFFFFF" reads as -1,
    // below the minimum of 0.
    const bool negative = !fallsBack && ini.ReadInteger("Net", "Wait", 1) < 0;
    EXPECT_EQ(toldWait, fallsBack || negative);  // Wait's least is 0
    // A flag has no minimum: -1 is simply on, so a remark is due just when the text is not an
    // integer.
    EXPECT_EQ(toldLoud, fallsBack);
  }
}

// Unlike ReadInteger, TakenValues also applies each key's kind, so a Wait of -5 becomes its
// default, 60.
TEST_F(CheckTest, ValuesTakenFollowTheReadingRules) {
  const TIniFile ini(Write("[net]\nport=-1\ntunnel=$10000\nwait=-5\nloud=2\nname=\"a\tb\"\n"));
  // Names and order come from Known(), not from the file, where loud precedes name. The port -1
  // wraps to 65535, $10000 to 0, and loud=2 becomes 1. The tab inside the quotes survives the
  // trimming and is shown as \x09.
  EXPECT_EQ(TakenValues(ini, Known()), (std::vector<std::string>{
                                           "[Net] Port=65535",
                                           "[Net] Tunnel=0",
                                           "[Net] Wait=60",
                                           "[Net] Name=a\\x09b",
                                           "[Net] Loud=1",
                                           "[Other] (no such section: no other)",
                                       }));
  // Without either section: the defaults, and what the program does without the other.
  const TIniFile none(Write(""));
  EXPECT_EQ(TakenValues(none, Known()), (std::vector<std::string>{
                                            "[Net] Port=26000",
                                            "[Net] Tunnel=0",
                                            "[Net] Wait=60",
                                            "[Net] Name=none",
                                            "[Net] Loud=1",
                                            "[Other] (no such section: no other)",
                                        }));
  // A bare header is enough for the section to exist, so its key is listed with its default
  // instead of the WithoutIt line.
  const TIniFile other(Write("[Other]\n"));
  EXPECT_EQ(TakenValues(other, Known()).back(), "[Other] Mode=a");
}

// Files that cannot be read have nothing to tell; the check neither waits nor reads
// what is not a regular file.
TEST_F(CheckTest, AFileThatCannotBeReadHasNothingToTell) {
  // An unread file gives empty text: no line is visited, no header is recorded, and so [Other]'s
  // own check is not run either.
  EXPECT_TRUE(CheckSettings((dir_ / "missing.ini").string(), Known()).empty());
  EXPECT_TRUE(CheckSettings(dir_.string(), Known()).empty());
  // This device never ends, so reading it to the end would hang the test rather than fail it.
  EXPECT_TRUE(CheckSettings("/dev/zero", Known()).empty());
}

}  // namespace
}  // namespace inifiles
