// Tests of the profile-file reader. Every test writes real files into a fresh temporary
// directory, reads them through TIniFile and removes the directory afterwards.
#include "inifiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace inifiles {
namespace {

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
 protected:
  // Writes the bytes exactly as given and returns the file's path.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    EXPECT_TRUE(temp_.Write(name, bytes)) << path;
    return path;
  }

  // A symbolic link to target; returns the link's path.
  std::string Link(const std::string& name, const std::string& target) {
    std::string path = (dir_ / name).string();
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }

  // A one-key profile: "[Proxy]" holding "<key>=<raw>", CR LF line ends.
  std::string WriteProxyValue(const std::string& key, const std::string& raw) {
    return Write("one.ini", "[Proxy]\r\n" + key + "=" + raw + "\r\n");
  }

  test_support::TempDir temp_{"inifiles_test"};
  fs::path dir_ = temp_.Path();
};

// The name rule on its own: only ASCII letters match their other case.
TEST(SameTextTest, IgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"Host", "host", true},
      {"JOIN", "Join", true},
      {"", "", true},
      {"Host", "Hos", false},
      {"Host", "Hosts", false},
      {"Host", "Ho st", false},
      {"[@]", "[@]", true},
      {"@", "`", false},  // the neighbours of A-Z and a-z
      {"[", "{", false},
      {"Z", "z", true},
      {"\xc4", "\xe4", false},  // Latin-1 letters are not folded
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
      {std::string("a\0b", 3), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameText(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameText(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

// The integer rule on its own.
TEST(TryStrToIntTest, AcceptsExactlyTheIntegerForms) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> expected;  // nullopt: not an integer
  };
  const std::vector<Case> cases = {
      {"8192", 8192},
      {"0x2000", 8192},
      {"0X2000", 8192},
      {"$2000", 8192},
      {"$aBcD", 0xABCD},
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {" 8192", 8192},
      {"\t -7", -7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"00000000002147483647", 2147483647},
      {"$FFFFFFFF", -1},
      {"0x80000000", INT32_MIN},
      {"$00000001", 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$123456789", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"- 5", std::nullopt},
      {"+-5", std::nullopt},
      {"-$10", std::nullopt},
      {"+0x10", std::nullopt},
      {"0x-1", std::nullopt},
      {"$ 10", std::nullopt},
      {"0xG", std::nullopt},
      {"8192 ; remark", std::nullopt},
      {"8192 x", std::nullopt},
      {"8192 ", std::nullopt},
      {"8,192", std::nullopt},
      {"1e3", std::nullopt},
      {"12.0", std::nullopt},
      {"yes", std::nullopt},
      {std::string("12\0", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    std::int32_t value = 4242;
    bool ok = TryStrToInt(c.text, value);
    ASSERT_EQ(ok, c.expected.has_value());
    EXPECT_EQ(value, c.expected.value_or(4242));  // untouched on failure
  }
}

// ReadInteger goes through the same value clean-up as ReadString before the integer rule.
TEST_F(IniFileTest, ReadIntegerFromValueText) {
  struct Case {
    std::string raw;  // text after the equals sign, as written in the file
    std::int32_t expected;
  };
  const std::int32_t kDefault = -77;
  const std::vector<Case> cases = {
      {"0x2000", 8192},
      {"$2000", 8192},
      {"8192", 8192},
      {"  8192\t ", 8192},
      {"'80'", 80},
      {"\"80\"", 80},
      {"\" 8192\"", 8192},
      {"\"8192 \"", kDefault},
      {"'80\"", kDefault},
      {"$FFFFFFFF", -1},
      {"", kDefault},
      {"0x", kDefault},
      {"8192 ; remark", kDefault},
      {"8,192", kDefault},
      {"2147483648", kDefault},
      {"-2147483648", INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("raw value: " + c.raw);
    TIniFile ini(WriteProxyValue("LocalPort", c.raw));
    EXPECT_EQ(ini.ReadInteger("Proxy", "LocalPort", kDefault), c.expected);
  }
}

TEST_F(IniFileTest, ReadBoolIsAnIntegerOtherThanZero) {
  struct Case {
    std::string raw;
    std::optional<bool> expected;  // nullopt: the default, whichever it is
  };
  const std::vector<Case> cases = {
      {"1", true},
      {"0", false},
      {"2", true},
      {"-3", true},
      {"$0", false},
      {"0x10", true},
      {"'0'", false},
      {"yes", std::nullopt},
      {"true", std::nullopt},
      {"false", std::nullopt},
      {"", std::nullopt},
      {"1 ", true},  // trailing blanks are trimmed away before the rule applies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("raw value: " + c.raw);
    TIniFile ini(WriteProxyValue("Debug", c.raw));
    for (bool def : {false, true}) {
      EXPECT_EQ(ini.ReadBool("Proxy", "Debug", def), c.expected.value_or(def)) << "default " << def;
    }
  }
}

TEST_F(IniFileTest, ReadStringTrimsUnquotesAndCuts) {
  const std::string longText(1500, 'h');
  const std::string cut = longText.substr(0, TIniFile::MaxValueLength);
  const std::string exact(TIniFile::MaxValueLength, 'e');
  struct Case {
    std::string raw;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"quake.example.org", "quake.example.org"},
      {" \t spaced out \t ", "spaced out"},
      {"\"quoted host\"", "quoted host"},
      {"'single'", "single"},
      {"  \" inner blanks \"  ", " inner blanks "},
      {"\"\"", ""},
      {"\"", "\""},
      {"'", "'"},
      {"\"mismatched'", "\"mismatched'"},
      {"\"only leading", "\"only leading"},
      {"\"\"twice\"\"", "\"twice\""},
      {"a=b=c", "a=b=c"},
      {"", ""},
      {longText, cut},
      {"\"" + longText + "\"", cut},
      {exact, exact},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("raw value: " + c.raw.substr(0, 40));
    TIniFile ini(WriteProxyValue("RemoteHost", c.raw));
    EXPECT_EQ(ini.ReadString("Proxy", "RemoteHost", "unset"), c.expected);
  }
}

// One profile exercising the layout rules, written with every combination of line end
// and byte-order mark; all must read the same.
TEST_F(IniFileTest, LayoutRulesHoldForEveryLineEndAndMark) {
  const std::vector<std::string> lines = {
      "[proxy]",
      "  localport  =  8192  ",
      "; RemoteHost=commented out",
      "   ;Debug=1",
      "a line without an equals sign",
      "RemoteHost=first",
      "REMOTEHOST=second",
      "\tTabbed\t=\tvalue\t",
      "[ Server ]",
      "Port=27500",
      "Empty=",
      "[Empty Section]",
      "[PROXY]",
      "LocalPort=1",
      "Late=from a repeated section",
      "[Last]",
      "NoLineEnd=yes",
  };
  struct Lookup {
    std::string section;
    std::string key;
    std::optional<std::string> expected;  // nullopt: not found
  };
  const std::vector<Lookup> lookups = {
      {"Proxy", "LocalPort", "8192"},
      {"PROXY", "LOCALPORT", "8192"},
      {"Proxy", "RemoteHost", "first"},
      {"Proxy", "Debug", std::nullopt},
      {"Proxy", ";Debug", std::nullopt},
      {"Proxy", "; RemoteHost", std::nullopt},
      {"Proxy", "Tabbed", "value"},
      {"Proxy", "Late", std::nullopt},
      {"Proxy", "Port", std::nullopt},
      {"Server", "Port", "27500"},
      {"server", "empty", ""},
      {"Server", "LocalPort", std::nullopt},
      {"Empty Section", "Port", std::nullopt},
      {"Last", "NoLineEnd", "yes"},
      {"Missing", "LocalPort", std::nullopt},
  };
  struct Variant {
    const char* name;
    std::string eol;
    bool bom;
  };
  const std::vector<Variant> variants = {{"LF", "\n", false},
                                         {"CRLF", "\r\n", false},
                                         {"LF+BOM", "\n", true},
                                         {"CRLF+BOM", "\r\n", true}};

  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::string text = v.bom ? "\xEF\xBB\xBF" : "";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += lines[i];
      if (i + 1 < lines.size()) text += v.eol;
    }
    TIniFile ini(Write("layout.ini", text));

    for (const Lookup& l : lookups) {
      SCOPED_TRACE("[" + l.section + "] " + l.key);
      EXPECT_EQ(ini.ValueExists(l.section, l.key), l.expected.has_value());
      EXPECT_EQ(ini.ReadString(l.section, l.key, "<default>"), l.expected.value_or("<default>"));
    }
    EXPECT_EQ(ini.ReadInteger("proxy", "localport", 0), 8192);
    for (const char* name : {"Proxy", "server", "Empty Section", "LAST"}) {
      EXPECT_TRUE(ini.SectionExists(name)) << name;
    }
    EXPECT_FALSE(ini.SectionExists("Missing"));
  }
}

// Keys ahead of the first header belong to no section, not even one with an empty name.
TEST_F(IniFileTest, KeysBeforeAnyHeaderAreInNoSection) {
  TIniFile ini(Write("orphan.ini", "Orphan=1\n[ ]\nInside=2\n"));
  EXPECT_FALSE(ini.ValueExists("", "Orphan"));
  EXPECT_EQ(ini.ReadInteger("", "Orphan", -1), -1);
  EXPECT_TRUE(ini.SectionExists(""));
  EXPECT_EQ(ini.ReadInteger("", "Inside", -1), 2);
}

void ExpectNothingRead(const TIniFile& ini) {
  EXPECT_EQ(ini.ReadString("Proxy", "RemoteHost", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("Proxy", "LocalPort", 26000), 26000);
  EXPECT_TRUE(ini.ReadBool("Proxy", "Debug", true));
  EXPECT_FALSE(ini.SectionExists("Proxy"));
  EXPECT_FALSE(ini.ValueExists("Proxy", "LocalPort"));
}

TEST_F(IniFileTest, UnreadableSourcesReadAsEmpty) {
  const std::vector<std::pair<const char*, std::string>> sources = {
      {"missing file", (dir_ / "no-such.ini").string()},
      {"dangling link", Link("dangling.ini", (dir_ / "no-such.ini").string())},
      {"empty file", Write("empty.ini", "")},
      {"mark only", Write("bom.ini", "\xEF\xBB\xBF")},
  };
  for (const auto& [name, path] : sources) {
    SCOPED_TRACE(name);
    TIniFile ini(path);
    EXPECT_EQ(ini.FileName(), path);
    ExpectNothingRead(ini);
    EXPECT_EQ(ini.Problem(), "");  // nothing there to tell of
  }
}

// Opens a FIFO for writing, and closes it at once, unless Done comes within ten seconds:
// a reader that waits for a writer then gets on, and its test fails instead of hanging.
class FifoWriterGuard {
 public:
  explicit FifoWriterGuard(std::string path)
      : path_(std::move(path)), thread_([this] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (changed_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
          const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) close(fd);
        }) {}
  ~FifoWriterGuard() {
    Done();
    thread_.join();
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;
};

// A name that is there but is not a regular file reads like a missing file, without
// waiting for a writer or reading a device that never ends, and says what it is.
TEST_F(IniFileTest, FilesThatAreNotRegularReadAsMissingAndSaySo) {
  const std::string fifo = (dir_ / "fifo.ini").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = (dir_ / "socket.ini").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* name;
    std::string path;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"FIFO", fifo, "a FIFO"},
      {"link to a FIFO", Link("fifo-link.ini", fifo), "a FIFO"},
      {"link to /dev/zero", Link("zero.ini", "/dev/zero"), "a character device"},
      {"directory", dir_.string(), "a directory"},
      {"socket", socketPath, "a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FifoWriterGuard guard(fifo);
    const auto start = std::chrono::steady_clock::now();
    TIniFile ini(c.path);
    const std::string reason = WhyUnreadable(c.path);
    const auto took = std::chrono::steady_clock::now() - start;
    guard.Done();
    EXPECT_LT(took, std::chrono::seconds(5)) << "waited for a writer";
    ExpectNothingRead(ini);
    EXPECT_EQ(ini.Problem(), c.path + " is not a regular file (" + c.kind + ")");
    EXPECT_EQ(reason, std::string("not a regular file (") + c.kind + ")");
  }
  close(listener);

  // A link to a regular file is read through.
  const std::string target = WriteProxyValue("LocalPort", "8192");
  TIniFile linked(Link("linked.ini", target));
  EXPECT_EQ(linked.ReadInteger("Proxy", "LocalPort", 0), 8192);
  EXPECT_EQ(linked.Problem(), "");
}

// Why a settings file cannot be read, in the system's words; nothing for one that can.
TEST_F(IniFileTest, WhyUnreadableGivesTheReason) {
  const std::string regular = WriteProxyValue("LocalPort", "8192");
  EXPECT_EQ(WhyUnreadable(regular), "");
  EXPECT_EQ(WhyUnreadable(Link("linked.ini", regular)), "");
  EXPECT_EQ(WhyUnreadable(Write("empty.ini", "")), "");
  EXPECT_EQ(WhyUnreadable((dir_ / "no-such.ini").string()), "No such file or directory");
  EXPECT_EQ(WhyUnreadable(Link("dangling.ini", (dir_ / "no-such.ini").string())),
            "No such file or directory");
  EXPECT_EQ(WhyUnreadable(regular + "/below"), "Not a directory");
  EXPECT_EQ(WhyUnreadable(""), "No such file or directory");
  const std::string closed = Write("closed.ini", "[Proxy]\n");
  ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(WhyUnreadable(closed), "Permission denied");
  } else {
    EXPECT_EQ(WhyUnreadable(closed), "");  // root reads it all the same
  }
}

// Reading is linear in the size of the file: 80,000 sections (859 KiB) take a small
// fraction of the bound, which is there only to catch a reading that searches the
// sections seen so far at each header (15 s for this file in a plain build, many times
// that under the sanitizers). How long reading takes is for inifiles_bench to say.
TEST_F(IniFileTest, ManySectionsReadInLinearTime) {
  constexpr int kSections = 80000;
  std::string text;
  char line[32];
  for (int i = 0; i < kSections; ++i) {
    std::snprintf(line, sizeof line, "[S%07d]\n", i);
    text += line;
    if (i % 1000 == 0) text += "Key=" + std::to_string(i) + "\n";
  }
  text += "[s0000000]\nKey=repeated\n[Proxy]\nLocalPort=8192\n";
  const std::string path = Write("many.ini", text);
  ASSERT_GT(text.size(), 859u * 1024);

  const auto start = std::chrono::steady_clock::now();
  TIniFile ini(path);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  EXPECT_EQ(ini.ReadInteger("Proxy", "LocalPort", 0), 8192);
  EXPECT_EQ(ini.ReadString("S0000000", "Key", ""), "0");  // the first section of the name
  EXPECT_EQ(ini.ReadString("s0079000", "KEY", ""), "79000");
  EXPECT_TRUE(ini.SectionExists("S0079999"));
  EXPECT_FALSE(ini.ValueExists("S0079999", "Key"));
  EXPECT_FALSE(ini.SectionExists("S0080000"));
}

// The file is read once, when the object is made; later changes to it are not seen.
TEST_F(IniFileTest, ReadsTheFileOnceAtConstruction) {
  const std::string path = WriteProxyValue("LocalPort", "8192");
  TIniFile ini(path);
  Write("one.ini", "[Proxy]\nLocalPort=1\nRemoteHost=new\n");
  EXPECT_EQ(ini.ReadInteger("Proxy", "LocalPort", 0), 8192);
  fs::remove(path);
  EXPECT_EQ(ini.ReadInteger("Proxy", "LocalPort", 0), 8192);
  EXPECT_FALSE(ini.ValueExists("Proxy", "RemoteHost"));
}

}  // namespace
}  // namespace inifiles
