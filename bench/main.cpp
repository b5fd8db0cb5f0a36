// brelvo_bench: measures Brelvo's relays against the echo server itself, a minimal
// forwarder of the same design (plain and batched) and socat, with the same load, and
// prints one table. The same program also runs the echo server and the minimal
// forwarder as child processes ("echo" and "forward" commands), so that every relay has
// a process, and CPU accounting, of its own.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "echo_server.h"
#include "forwarder.h"
#include "loadgen.h"
#include "process.h"
#include "relays.h"
#include "report.h"
#include "temp_dir.h"

namespace bench {
namespace {

// Runs the comparison from the command line to the printed table. RunCommand either becomes one of
// the child roles or parses the options and builds a Bench, which pins itself to a core, starts
// the echo server and keeps the settings that relays are made from. RunAll then starts the relays,
// lets them take turns on each case through pools of flows, and afterwards measures memory on
// fresh processes. A relay that fails is noted in the report and the others carry on. Profile is
// the other route: one relay under callgrind and no table.
constexpr std::size_t kSizes[] = {64, 1400};
constexpr int kConnections[] = {1, 8, 64};
// The load generator rejects windows above 64, so a larger entry here would make its cases throw.
constexpr int kWindows[] = {1, 16, 64};
constexpr int kMemoryConnections = 100;
// A connection relay ends after 15 s of silence; flows idle longer than this reconnect.
constexpr double kReconnectAfter_s = 12;

struct Options {
  int rounds = 3;
  double duration_s = 0.6;
  double warmup_s = 0.1;
  double timeout_s = 0.3;
  int relay_core = 0;
  int load_core = 1;
  int echo_core = -1;  // -1: the load generator's core
  std::string brelvo;
  std::string brelvo_alt;
  std::vector<std::string> relays = RelayKinds();
  bool memory = true;
  std::string profile_out;  // set: profile Brelvo with callgrind instead of the table
  double profile_s = 4.0;
  int profile_conns = 1;
  bool keep = false;          // keep the temporary folder (relay logs)
  std::vector<CaseKey> only;  // set: just these cases
};

void Usage() {
  std::printf(
      "usage: brelvo_bench [options]\n"
      "  --quick                 one round of 0.35 s per case instead of three of 0.6 s\n"
      "  --rounds N              measured rounds per case and relay (default 3)\n"
      "  --duration S            measured seconds per round (default 0.6)\n"
      "  --warmup S              warm-up seconds before each round (default 0.1)\n"
      "  --timeout-ms N          a datagram not back by then is lost (default 300)\n"
      "  --relay-core N          core of every relay process (default 0)\n"
      "  --load-core N           core of the load generator and echo server (default 1)\n"
      "  --echo-core N           a core of its own for the echo server (default: the load core)\n"
      "  --brelvo PATH           the brelvo program (default: ../src/brelvo from here)\n"
      "  --brelvo-alt PATH       also measure another brelvo build, as relay brelvo-alt\n"
      "  --relays a,b,...        of direct,minimal,batched,brelvo,brelvo-oneport,socat,\n"
      "                          brelvo-alt\n"
      "                          (default: all but brelvo-alt)\n"
      "  --no-memory             leave out the memory measurement\n"
      "  --profile OUT           run Brelvo under callgrind for one case, write OUT\n"
      "  --profile-seconds S     length of the profiled case (default 4)\n"
      "  --profile-conns N       connections of the profiled case (default 1)\n"
      "  --case SIZExCONNSxWIN   just this case, e.g. 64x8x16 (may be given again)\n"
      "  --keep                  keep the temporary folder with the relays' logs\n");
}

// Empty parts are kept: "a,,b" gives three names, the middle one empty, and a text without a comma
// gives one.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
    parts.push_back(text.substr(from, comma - from));
  parts.push_back(text.substr(from));
  return parts;
}

// Options take effect in the order given, and a later one overrides an earlier one: --quick after
// --rounds 5 sets the rounds back to 1.
Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the value, so the loop does not take it for an option of its own.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--quick") {
      o.rounds = 1;
      o.duration_s = 0.35;
      o.warmup_s = 0.1;
    } else if (arg == "--rounds") {
      o.rounds = std::max(1, std::stoi(value()));
    } else if (arg == "--duration") {
      o.duration_s = std::stod(value());
    } else if (arg == "--warmup") {
      o.warmup_s = std::stod(value());
    } else if (arg == "--timeout-ms") {
      o.timeout_s = std::stod(value()) / 1000;
    } else if (arg == "--relay-core") {
      o.relay_core = std::stoi(value());
    } else if (arg == "--load-core") {
      o.load_core = std::stoi(value());
    } else if (arg == "--echo-core") {
      o.echo_core = std::stoi(value());
    } else if (arg == "--brelvo") {
      // Each relay runs in a folder of its own, so a relative name is taken from here.
      o.brelvo = std::filesystem::absolute(value()).string();
    } else if (arg == "--brelvo-alt") {
      o.brelvo_alt = std::filesystem::absolute(value()).string();
      // Appends to the list as it stands, whereas --relays replaces it; a --relays that comes
      // later must therefore name brelvo-alt itself.
      o.relays.push_back("brelvo-alt");
    } else if (arg == "--relays") {
      o.relays = SplitComma(value());
    } else if (arg == "--no-memory") {
      o.memory = false;
    } else if (arg == "--profile") {
      o.profile_out = value();
    } else if (arg == "--profile-seconds") {
      o.profile_s = std::stod(value());
    } else if (arg == "--profile-conns") {
      o.profile_conns = std::stoi(value());
    } else if (arg == "--case") {
      const std::string text = value();
      CaseKey key{};
      char x1 = 0, x2 = 0;
      std::istringstream in(text);
      // "64x8x16" reads as size 64, 8 connections and window 16. Zero is refused for all three, as
      // such a case would carry no load.
      if (!(in >> key.size >> x1 >> key.conns >> x2 >> key.window) || x1 != 'x' || x2 != 'x' ||
          key.size == 0 || key.conns <= 0 || key.window <= 0)
        throw std::invalid_argument("--case wants SIZExCONNSxWIN, not " + text);
      o.only.push_back(key);
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--help") {
      Usage();
      std::exit(0);
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  return o;
}

// The kernel's link names the running program whatever argv[0] or the current folder is; the echo
// child is started from this path.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Goes up from the program's folder to its parent: /x/bench/brelvo_bench leads to /x/src/brelvo.
std::string DefaultBrelvo() {
  return (std::filesystem::path(SelfPath()).parent_path().parent_path() / "src" / "brelvo")
      .string();
}

// The first two fields are the averages over one and five minutes.
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five;
  file >> one >> five;
  return one + " " + five;
}

std::string CpuModel() {
  std::ifstream file("/proc/cpuinfo");
  for (std::string line; std::getline(file, line);) {
    // The line looks like "model name : X"; adding 2 skips the colon and the blank after it.
    // Processors that list no such line end up as "unknown".
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// The cores asked for when this process may use them; otherwise the first usable ones.
void ChooseCores(Options& o) {
  std::vector<int> usable;
  // Two usable cores are enough, one for the relays and one for the load, so the search stops
  // there.
  for (int core = 0; core < 1024 && usable.size() < 2; ++core)
    if (CoreUsable(core)) usable.push_back(core);
  // at() throws when no core is usable. If just cores 2 and 3 are usable, the defaults 0 and 1
  // become 2 and 3; with a single usable core, relay and load share it.
  if (!CoreUsable(o.relay_core)) o.relay_core = usable.at(0);
  if (!CoreUsable(o.load_core)) o.load_core = usable.size() > 1 ? usable[1] : usable[0];
  // Must come after the load core is settled, since it falls back to that choice.
  if (!CoreUsable(o.echo_core)) o.echo_core = o.load_core;
}

// Owns the work folder and the echo server for the whole run. The constructor completes setup_,
// which the relays are later made from, so no relay may be made before it is done.
class Bench {
 public:
  explicit Bench(Options options) : o_(std::move(options)) {
    // Has to come first: the pinning and the echo server's start below use the cores chosen here.
    ChooseCores(o_);
    PinToCore(o_.load_core);
    MakeWorkDir();
    StartEcho();
    setup_.core = o_.relay_core;
    setup_.self = SelfPath();
    setup_.brelvo = o_.brelvo.empty() ? DefaultBrelvo() : o_.brelvo;
    setup_.brelvo_alt = o_.brelvo_alt;
    setup_.socat = FindInPath("socat");
  }

  ~Bench() {
    Stop(echo_);  // the folder goes (unless kept) after it
  }

  Report RunAll() {
    Report report;
    Describe(report);
    // Stops its relays before it returns, so the memory measurement below does not run beside
    // them.
    RunCases(report);
    if (o_.memory) {
      for (const std::string& kind : o_.relays)
        if (kind != "direct" && kind != "socat") MeasureMemory(kind, report);
    }
    return report;
  }

  // Runs two cases through the same flows. The first warms the relay up with instrumentation off,
  // the second is the one recorded. Instrumentation is switched from outside by callgrind_control,
  // which needs the relay's process id.
  int Profile() {
    const std::string valgrind = FindInPath("valgrind");
    if (valgrind.empty()) throw std::runtime_error("valgrind is not installed");
    // A copy, so the wrapper and the longer waits stay out of the shared setup_.
    RelaySetup setup = setup_;
    setup.brelvo_wrapper = {valgrind, "--tool=callgrind", "--instr-atstart=no",
                            "--callgrind-out-file=" +
                                std::filesystem::absolute(o_.profile_out).string()};
    setup.patience_s = 60;
    setup.stop_grace_s = 60;
    auto relay = MakeRelay("brelvo", setup);
    relay->Start();
    std::vector<Flow> flows = ConnectFlows(*relay, o_.profile_conns);
    // 64-byte datagrams, window 16, 0.2 s warm-up, 0.5 s measured. The timeout of 1 s is longer
    // than the usual 0.3 s, as code runs much slower under valgrind.
    CaseSettings settings{64, 16, 0.2, 0.5, 1.0};
    RunCase(flows, settings, ProbesFor(*relay));  // warm-up, not profiled
    const std::string pid = std::to_string(relay->Pid());
    RunToEnd({"callgrind_control", "--instr=on", pid}, 30);
    // No second warm-up is needed, and its work would be recorded without being counted in the
    // echoes.
    settings.warmup_s = 0;
    settings.duration_s = o_.profile_s;
    const CaseResult r = RunCase(flows, settings, ProbesFor(*relay));
    // Switched off before the flows close and the relay stops, so that the shutdown is not part of
    // the profile.
    RunToEnd({"callgrind_control", "--instr=off", pid}, 30);
    std::fprintf(stderr, "profiled: %llu echoes in %.1f s through %d connection(s)\n",
                 static_cast<unsigned long long>(r.echoed), r.seconds, o_.profile_conns);
    for (Flow& flow : flows) CloseFlow(flow);
    relay->Stop();
    return 0;
  }

 private:
  void MakeWorkDir() {
    work_dir_ = std::make_unique<test_support::TempDir>("brelvo-bench");
    if (o_.keep) work_dir_->Keep();
    setup_.work_dir = work_dir_->Path();
  }

  void StartEcho() {
    // The child is this same program with the "echo" command, on its own core if one was asked
    // for.
    echo_ = std::make_unique<test_support::ChildProcess>(
        ChildOptionsFor({SelfPath(), "echo"}, o_.echo_core));
    // The server prints this line after its socket is open, so waiting for it also means that
    // datagrams sent from now on find the port.
    const auto line = echo_->NextLine(10000);
    if (!line || line->rfind("port ", 0) != 0)
      throw std::runtime_error("echo server did not start");
    // Skips the five characters of "port ": "port 40123" gives 40123.
    setup_.echo_port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }

  // RunAll calls this before any case, so the load average shows what the machine was doing
  // beforehand and not the benchmark's own load.
  void Describe(Report& report) const {
    utsname name{};
    ::uname(&name);
    char line[256];
    // snprintf cuts a text that is too long at 255 characters instead of overrunning the buffer.
    std::snprintf(line, sizeof line, "Machine: %s, %ld cores online, Linux %s", CpuModel().c_str(),
                  ::sysconf(_SC_NPROCESSORS_ONLN), name.release);
    report.setup_lines.push_back(line);
    std::snprintf(line, sizeof line,
                  "Cores: every relay process on core %d; load generator on core %d, echo server "
                  "on core %d; load average at start: %s",
                  o_.relay_core, o_.load_core, o_.echo_core, LoadAverage().c_str());
    report.setup_lines.push_back(line);
    std::snprintf(
        line, sizeof line,
        "Each case: %d round(s) of %.2f s warm-up + %.2f s measured per relay, the relays "
        "taking turns; datagrams lost after %.0f ms",
        o_.rounds, o_.warmup_s, o_.duration_s, o_.timeout_s * 1000);
    report.setup_lines.push_back(line);
    report.setup_lines.push_back(
        "Handshake: direct, minimal, batched and brelvo connect with the game's connect request "
        "and send to the accepted port; socat (no handshake) forwards to the echo server's main "
        "port, which echoes data too");
  }

  // The relay is captured by reference and must outlive the probes. It should be running already,
  // because its process id decides here which cores are watched.
  Probes ProbesFor(const Relay& relay) const {
    const pid_t echo = echo_->Pid();
    // Without a relay process the relay core is not ours: what runs there is not counted.
    std::vector<int> cores = {o_.load_core, o_.echo_core};
    if (relay.Pid() > 0) cores.push_back(o_.relay_core);
    // Load generator and echo server share a core by default, and counting it twice would inflate
    // the busy time: {1, 1, 0} becomes {0, 1}.
    std::sort(cores.begin(), cores.end());
    cores.erase(std::unique(cores.begin(), cores.end()), cores.end());
    return {[&relay] { return relay.CpuSeconds(); },
            [echo] { return OwnCpuSeconds() + CpuSeconds(echo); },
            [cores] { return CoreBusySeconds(cores); }};
  }

  // Ids are unique across all relays of the run, so the load generator can tell a stray reply for
  // another flow from one of its own.
  Flow NewFlow() {
    Flow flow;
    flow.id = next_flow_id_++;
    return flow;
  }

  void Connect(Relay& relay, Flow& flow) {
    if (!relay.Connect(flow)) throw std::runtime_error("cannot connect through " + relay.Name());
    // A flow that has just connected counts as heard from; otherwise EnsureFlows would take it for
    // a silent one and connect it again.
    flow.last_reply = Clock::now();
  }

  std::vector<Flow> ConnectFlows(Relay& relay, int count) {
    std::vector<Flow> flows;
    for (int i = 0; i < count; ++i) {
      flows.push_back(NewFlow());
      Connect(relay, flows.back());
    }
    return flows;
  }

  // Grows the pool to Count flows; a flow silent for long may have lost its relay.
  void EnsureFlows(Relay& relay, std::vector<Flow>& pool, int count) {
    for (Flow& flow : pool) {
      // Reconnecting at 12 s leaves a margin of 3 s before the relay would give the connection up.
      // The whole pool is checked, not just the first count flows.
      if (std::chrono::duration<double>(Clock::now() - flow.last_reply).count() > kReconnectAfter_s)
        Connect(relay, flow);
    }
    // The pool does not shrink: going from 8 to 64 connections adds 56 flows, and a smaller case
    // later uses just the first ones.
    while (static_cast<int>(pool.size()) < count) {
      pool.push_back(NewFlow());
      Connect(relay, pool.back());
    }
  }

  // A relay under test with the flows it carries.
  struct Subject {
    std::unique_ptr<Relay> relay;
    std::vector<Flow> pool;
    // Once set, RunOneOf skips this relay for the remaining cases; rows measured before that stay
    // in the report.
    bool failed = false;
  };

  // Starts the relays one after another and returns those that came up. One that is not installed
  // or fails to start goes to the skipped list with its reason, so it does not end the run.
  std::vector<Subject> StartSubjects(Report& report) {
    std::vector<Subject> subjects;
    for (const std::string& kind : o_.relays) {
      if (kind == "socat" && setup_.socat.empty()) {
        report.skipped.push_back("socat (not installed; apt-get install socat to include it)");
        continue;
      }
      Subject subject{MakeRelay(kind, setup_), {}, false};
      try {
        subject.relay->Start();
        subjects.push_back(std::move(subject));
      } catch (const std::exception& error) {
        report.skipped.push_back(kind + " (" + error.what() + ")");
        // Needed after a failed start as well, since a process may already be running by then.
        subject.relay->Stop();
      }
    }
    return subjects;
  }

  void RunOneOf(Subject& subject, const CaseKey& key, Report& report) {
    if (subject.failed) return;
    try {
      EnsureFlows(*subject.relay, subject.pool, key.conns);
      RunOne(*subject.relay, subject.pool, key, report);
    } catch (const std::exception& error) {
      // Names the case at which the relay dropped out, because its rows are missing from there on.
      report.skipped.push_back(subject.relay->Name() + " from " + std::to_string(key.size) +
                               " B, " + std::to_string(key.conns) + " conn on (" + error.what() +
                               ")");
      subject.failed = true;
    }
  }

  // Every case runs through every relay in turn, so that whatever else the machine does
  // at the time weighs on all of them alike. Each round starts one relay further on: a
  // relay measured right after another fares measurably worse (two copies of one build
  // differ by 5 to 8% in added round trip in a fixed order), so every relay takes every
  // place in turn. All relays stay up meanwhile; the idle ones wait in poll and cost
  // nothing.
  void RunCases(Report& report) {
    // Cases given with --case replace the built-in grid of 3 x 2 x 3 = 18.
    std::vector<CaseKey> keys = o_.only;
    if (keys.empty()) {
      // Connections are the outermost loop and rise, so each pool grows in steps and its flows are
      // used again for the sizes and windows within.
      for (const int conns : kConnections)
        for (const std::size_t size : kSizes)
          for (const int window : kWindows) keys.push_back({size, conns, window});
    }
    std::vector<Subject> subjects = StartSubjects(report);
    for (const CaseKey& key : keys) {
      for (int round = 0; round < o_.rounds; ++round) {
        // With three relays, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. If no relay started,
        // the body is not entered, so there is no division by zero.
        for (std::size_t i = 0; i < subjects.size(); ++i)
          RunOneOf(subjects[(i + static_cast<std::size_t>(round)) % subjects.size()], key, report);
      }
    }
    for (Subject& subject : subjects) {
      for (Flow& flow : subject.pool) CloseFlow(flow);
      subject.relay->Stop();
    }
  }

  void RunOne(Relay& relay, std::vector<Flow>& pool, const CaseKey& key, Report& report) {
    const CaseSettings settings{key.size, key.window, o_.warmup_s, o_.duration_s, o_.timeout_s};
    // Covers the first key.conns flows. The pool must hold at least that many, which EnsureFlows
    // sees to just before.
    const std::span<Flow> flows(pool.data(), static_cast<std::size_t>(key.conns));
    // The temporary probes live until RunCase returns, which is as long as they are used.
    CaseResult result = RunCase(flows, settings, ProbesFor(relay));
    std::fprintf(stderr, "%-8s %4zu B %2d conn win %2d: %9.0f echo/s, lost %llu\n",
                 relay.Name().c_str(), key.size, key.conns, key.window,
                 result.echoed / result.seconds, static_cast<unsigned long long>(result.lost));
    // Moved last, as the progress line above still reads the result; the move spares a copy of all
    // round-trip samples.
    report.Add(relay.Name(), key, std::move(result));
  }

  // Resident memory of a fresh relay process before and after kMemoryConnections more
  // connection relays, each having carried one large datagram.
  void MeasureMemory(const std::string& kind, Report& report) {
    auto relay = MakeRelay(kind, setup_);
    std::vector<Flow> flows;
    MemoryRow row;
    row.relay = kind;
    try {
      relay->Start();
      // One connection is made and used before the first reading, so what the relay sets up for
      // its first client is in the baseline and not in the growth.
      flows = ConnectFlows(*relay, 1);
      RoundTrip(flows[0], 1400, 1.0);
      // Gives the relay a moment to settle before its memory and threads are read.
      SleepSeconds(0.3);
      row.rss_before_kib = ResidentKiB(relay->Pid());
      row.threads_before = ThreadCount(relay->Pid());
      for (int i = 0; i < kMemoryConnections; ++i) {
        flows.push_back(NewFlow());
        Connect(*relay, flows.back());
        // Counts just the connections that really carried data. With 100 of them and a growth of
        // 2500 KiB, one costs about 25 KiB.
        if (RoundTrip(flows.back(), 1400, 1.0)) ++row.connections;
      }
      SleepSeconds(0.3);
      row.rss_after_kib = ResidentKiB(relay->Pid());
      row.threads_after = ThreadCount(relay->Pid());
      // Reached after all readings succeeded; an exception before it leaves a skipped entry
      // instead of a half-filled row.
      report.memory.push_back(row);
      std::fprintf(stderr, "%-8s memory: %ld -> %ld KiB over %d connections\n", kind.c_str(),
                   row.rss_before_kib, row.rss_after_kib, row.connections);
    } catch (const std::exception& error) {
      report.skipped.push_back(kind + " memory (" + error.what() + ")");
    }
    // Outside the try block, so flows and relay are cleaned up after a failure too.
    for (Flow& flow : flows) CloseFlow(flow);
    relay->Stop();
  }

  Options o_;
  RelaySetup setup_;
  std::unique_ptr<test_support::TempDir> work_dir_;
  // Declared after work_dir_, so it is destroyed before the folder is.
  Child echo_;
  std::uint32_t next_flow_id_ = 1;
};

// The first argument picks the role: "echo" and "forward" turn the process into a child server,
// and anything else is read as benchmark options.
int RunCommand(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // Runs with the default lifetime of 900 s, so a child left behind by its parent still ends by
  // itself.
  if (command == "echo") return RunEchoServer({});
  if (command == "forward") {
    ForwarderOptions options;
    // Starts at 2 because argv[1] is the command.
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--batched") == 0) options.batched = true;
      if (std::strcmp(argv[i], "--server-port") == 0 && i + 1 < argc)
        options.server_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    }
    return RunForwarder(options);
  }
  Options options = ParseOptions(argc, argv);
  // The constructor takes a copy, so options can still be read below. The object lives until the
  // return, which keeps the echo server up during the whole measurement.
  Bench bench(options);
  if (!options.profile_out.empty()) return bench.Profile();
  PrintReport(bench.RunAll());
  return 0;
}

}  // namespace
}  // namespace bench

// Catching here, besides printing the message and returning 1, makes sure the stack is unwound, so
// a Bench that was built still stops its echo server.
int main(int argc, char** argv) {
  try {
    return bench::RunCommand(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brelvo_bench: %s\n", error.what());
    return 1;
  }
}
