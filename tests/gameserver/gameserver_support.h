// What the game-server tests share: the game data, finding the servers, starting them and
// the brelvo binary as logged children (on loopback, or in a network namespace that the
// caller's preparation names), the kinds of server and what sets them apart, and the
// steps of a join.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.h"
#include "netquake_client.h"

namespace brelvo_testing {

using netquake::GameClient;

inline const std::string GameData = GAMESERVER_DATA;  // holds id1/ and quakespasm.pak
inline const std::string Brelvo = BRELVO_BINARY;

// A program by name on PATH or in the folder where Debian puts games.
inline std::string FindProgram(const std::string& Name) {
  std::string Path = std::getenv("PATH") ? std::getenv("PATH") : "";
  Path += ":/usr/games";
  std::stringstream Dirs(Path);
  for (std::string Dir; std::getline(Dirs, Dir, ':');) {
    if (Dir.empty()) continue;
    const std::string Candidate = Dir + "/" + Name;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
  }
  return "";
}

// A program run in its own folder with standard output and error in a log file there (a
// server writes for as long as it runs; a pipe nobody reads would stall it) and HOME
// pointed at that folder, so that nothing is written elsewhere. The game servers' output
// is made line-buffered; brelvo flushes each line itself, and the preloaded library that
// would do it cannot come ahead of a sanitizer's runtime. At the end it is ended by its
// pid: SIGTERM, then SIGKILL when it is still there. Prepare, if given, changes the
// options before the start (a network namespace to start in, say).
inline std::unique_ptr<ChildProcess> StartLogged(
    const std::string& Dir, const std::vector<std::string>& Argv, bool LineBuffered = true,
    const std::function<void(ChildOptions&)>& Prepare = nullptr) {
  ChildOptions Options;
  if (LineBuffered) Options.argv = {"stdbuf", "-oL", "-eL"};
  Options.argv.insert(Options.argv.end(), Argv.begin(), Argv.end());
  Options.directory = Dir;
  Options.environment = {{"HOME", Dir}};
  Options.out = Sink::File(Dir + "/output.log");
  Options.err = Sink::SameAsOutput();
  Options.stop_grace_ms = 3000;
  if (Prepare) Prepare(Options);
  return std::make_unique<ChildProcess>(Options);
}

// What a logged program has written so far.
inline std::string LogOf(ChildProcess& Process) {
  Process.Read(0);
  return Process.Out();
}

// Why the tests of a kind of server cannot run here (empty when they can), with the
// server's program found into Program.
inline std::string WhyNoServer(const std::string& Name, std::string& Program) {
  Program = FindProgram(Name);
  if (Program.empty()) return Name + " is not installed (Debian package " + Name + ")";
  if (!std::filesystem::exists(GameData + "/id1/progs.dat"))
    return "no game code: fteqcc (Debian package fteqcc) was not found when the build was "
           "configured";
  return "";
}

// What a server does when a second player connects from the IP address (another port)
// of one who plays.
enum class SecondFromOneAddress {
  // QuakeSpasm takes the request for the first player coming back after a crash: it
  // closes the first player's connection, does not answer, and accepts the next request.
  ReplacesTheFirst,
  // DarkPlaces answers no new connection from an address for 5 s after the last request
  // from there (its guard against connect floods, which every retry renews) unless the
  // connection from there closes: the second gets in once the first has left.
  WaitsForTheFirstToLeave,
};

struct ServerKind {
  std::string Name;     // for the test's name
  std::string Program;  // the server's executable
  int Protocol;         // the game protocol it runs with our arguments
  SecondFromOneAddress SecondPlayer;
  // How long after a player's first connection request the server answers the same
  // request again (same address and port) with the same accept: QuakeSpasm 2 s, after
  // which it closes the connection unanswered; DarkPlaces until the player has begun.
  int SameAcceptForMs;
  std::vector<std::string> (*Arguments)(const std::string& BaseDir, const std::string& Address,
                                        unsigned short Port);
};

// gtest names the server in a failure's message by this.
inline void PrintTo(const ServerKind& Kind, std::ostream* Out) { *Out << Kind.Name; }

inline std::vector<std::string> QuakeSpasmArguments(const std::string& BaseDir,
                                                    const std::string& Address,
                                                    unsigned short Port) {
  return {"-dedicated", "16",    "-basedir",           BaseDir, "-ip",
          Address,      "-port", std::to_string(Port), "+map",  "start"};
}
inline std::vector<std::string> DarkPlacesArguments(const std::string& BaseDir,
                                                    const std::string& Address,
                                                    unsigned short Port) {
  // sv_public 0: no announcements to master servers; net_address: listen on loopback.
  // sv_protocolname QUAKE: the game protocol of NetQuake's clients. DarkPlaces speaks its
  // own by default, and then it does not answer NetQuake's control requests at all: no
  // connect request, no request for its info.
  return {"-basedir",    BaseDir, "+sv_public",       "0",     "+net_address", Address,
          "+maxplayers", "16",    "+sv_protocolname", "QUAKE", "+port",        std::to_string(Port),
          "+map",        "start"};
}

inline const ServerKind Kinds[] = {
    {"QuakeSpasm", "quakespasm", netquake::ProtocolFitzQuake,
     SecondFromOneAddress::ReplacesTheFirst, 2000, QuakeSpasmArguments},
    {"DarkPlaces", "darkplaces-server", netquake::ProtocolNetQuake,
     SecondFromOneAddress::WaitsForTheFirstToLeave, std::numeric_limits<int>::max(),
     DarkPlacesArguments},
};

// Where a game server runs: its address and port (0: a free one on loopback), commands
// after those of its kind (a ban, say), and what its start needs beside them.
struct GameServerOptions {
  std::string Address = "127.0.0.1";
  unsigned short Port = 0;
  std::vector<std::string> Extra;
  std::function<void(ChildOptions&)> Prepare;
};

// One game server running our map, in a folder of its own.
class GameServer {
 public:
  GameServer(const std::string& Program, const ServerKind& Kind, GameServerOptions Options = {})
      : Address_(Options.Address), Port_(Options.Port != 0 ? Options.Port : UnusedListenPort()) {
    std::filesystem::copy(GameData + "/id1", Dir_.Path() + "/id1",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(GameData + "/quakespasm.pak", Dir_.Path() + "/quakespasm.pak");
    std::vector<std::string> Argv{Program};
    const auto Args = Kind.Arguments(Dir_.Path(), Address_, Port_);
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    Argv.insert(Argv.end(), Options.Extra.begin(), Options.Extra.end());
    Process_ = StartLogged(Dir_.Path(), Argv, true, Options.Prepare);
  }
  // True once the server runs the map: it answers a request for its info then (asked
  // from a socket of the calling thread's network namespace).
  bool Ready() { return netquake::AnswersServerInfo(Port_, 15000, Address_); }
  unsigned short Port() const { return Port_; }
  std::string Log() const { return LogOf(*Process_); }

 private:
  TempDir Dir_;
  std::string Address_;
  unsigned short Port_;
  std::unique_ptr<ChildProcess> Process_;
};

// How brelvo runs: headless, with the keys of [Proxy] in its settings file and LocalPort
// (0: a free one); what comes ahead of it on the command line (setpriv, say) and what its
// start needs.
struct BrelvoOptions {
  std::string Proxy;
  unsigned short Port = 0;
  std::vector<std::string> Before;
  std::function<void(ChildOptions&)> Prepare;
};

// The brelvo binary, headless, relaying its listen port to a server.
class BrelvoRelay {
 public:
  // To a server on 127.0.0.1.
  explicit BrelvoRelay(unsigned short ServerPort) : BrelvoRelay(OnLoopback(ServerPort)) {}
  explicit BrelvoRelay(const BrelvoOptions& Options)
      : Port_(Options.Port != 0 ? Options.Port : UnusedListenPort()) {
    Dir_.Write("brelvo.ini", "[Proxy]\nLocalPort=" + std::to_string(Port_) + "\n" + Options.Proxy);
    std::vector<std::string> Argv = Options.Before;
    Argv.insert(Argv.end(), {Brelvo, "--headless"});
    Process_ = StartLogged(Dir_.Path(), Argv, false, Options.Prepare);
  }
  bool Ready() { return Shows(":" + std::to_string(Port_) + "\n"); }
  // True once the log holds Text (within Milliseconds).
  bool Shows(const std::string& Text, int Milliseconds = 10000) {
    return Process_->WaitForOutput(Text, Milliseconds);
  }
  unsigned short Port() const { return Port_; }
  std::string Log() const { return LogOf(*Process_); }

 private:
  static BrelvoOptions OnLoopback(unsigned short ServerPort) {
    BrelvoOptions Options;
    Options.Proxy =
        "RemoteHost=127.0.0.1\nRemotePort=" + std::to_string(ServerPort) + "\nTCPIP=1\nIPX=0\n";
    return Options;
  }

  TempDir Dir_;
  unsigned short Port_;
  std::unique_ptr<ChildProcess> Process_;
};

inline constexpr int JoinTimeoutMs = 15000;

// Serves the clients until Client is in the game (or rejected, or it has given up
// asking); true once it is.
inline bool ServeUntilInGame(GameClient& Client, const std::vector<GameClient*>& All) {
  return netquake::Serve(All, JoinTimeoutMs,
                         [&] { return Client.InGame() || Client.Rejected() || Client.GaveUp(); }) &&
         Client.InGame();
}

// Joins one client at Port of its host, serving the others meanwhile so that they stay
// connected; true once it is in the game.
inline bool Join(GameClient& Client, unsigned short Port,
                 const std::vector<GameClient*>& Others = {}) {
  std::vector<GameClient*> All = Others;
  All.push_back(&Client);
  Client.Start(Port);
  return ServeUntilInGame(Client, All);
}

// Serves the clients for Milliseconds.
inline void Play(const std::vector<GameClient*>& Clients, int Milliseconds) {
  netquake::Serve(Clients, Milliseconds, [] { return false; });
}

// Game updates that Client gets in Milliseconds of play.
inline int UpdatesInPlay(GameClient& Client, int Milliseconds) {
  const auto Since = netquake::Clock::now();
  Play({&Client}, Milliseconds);
  return Client.UpdatesSince(Since);
}

inline double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  const std::size_t N = V.size();
  return N == 0 ? 0 : N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}
inline double Max(const std::vector<double>& V) {
  return V.empty() ? 0 : *std::max_element(V.begin(), V.end());
}

}  // namespace brelvo_testing
