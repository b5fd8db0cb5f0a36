// A small network of the test's own: network namespaces, each held by a sleeping child
// process, joined by veth pairs, with addresses, routes and nftables rules set with the
// system's own tools (ip, nft) run inside them. Programs are started in a namespace, and
// this process's sockets made in one, from the thread that asks. Everything goes with the
// lab: its children are ended by their pids, and the namespaces with them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace brelvo_testing {

using test_support::ChildOptions;
using test_support::ChildProcess;

class NetworkLab {
 public:
  NetworkLab() = default;
  NetworkLab(const NetworkLab&) = delete;
  NetworkLab& operator=(const NetworkLab&) = delete;
  ~NetworkLab() {
    for (const int Fd : Fds_) close(Fd);
  }

  // Whether this process may make namespaces and has the tools; why not otherwise.
  static bool Possible(std::string& Why) {
    ChildProcess Probe({"unshare", "--net", "ip", "link", "show", "lo"}, "");
    if (Probe.Wait(10000) != 0) {
      Why = "network namespaces cannot be made here (unshare --net ip: " + Probe.Err() + ")";
      return false;
    }
    ChildProcess Nft({"unshare", "--net", "nft", "list", "ruleset"}, "");
    if (Nft.Wait(10000) != 0) {
      Why =
          "nftables cannot be used in a network namespace (Debian package nftables): " + Nft.Err();
      return false;
    }
    return true;
  }

  // A new namespace with its loopback device up; its index.
  int Space() {
    ChildOptions Options;
    Options.argv = {"unshare", "--net", "sleep", "600"};
    Options.out = test_support::Sink::Discard();
    Options.err = test_support::Sink::Discard();
    Holders_.push_back(std::make_unique<ChildProcess>(Options));
    const int Index = static_cast<int>(Holders_.size()) - 1;
    // The holder has its namespace once unshare has made it and gone on to sleep.
    const std::string Own = "/proc/" + std::to_string(getpid()) + "/ns/net";
    const std::string Path = "/proc/" + std::to_string(Holders_.back()->Pid()) + "/ns/net";
    int Fd = -1;
    for (int Tries = 0; Tries < 200; ++Tries) {
      char Mine[64] = {}, Theirs[64] = {};
      if (readlink(Own.c_str(), Mine, sizeof Mine - 1) > 0 &&
          readlink(Path.c_str(), Theirs, sizeof Theirs - 1) > 0 && std::string(Mine) != Theirs) {
        Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
        break;
      }
      usleep(10000);
    }
    Fds_.push_back(Fd);
    Ok_ = Ok_ && Fd >= 0;
    Run(Index, {"ip", "link", "set", "lo", "up"});
    return Index;
  }

  // A veth pair between two namespaces, each end with an address ("10.1.0.1/24") and up.
  void Link(int A, const std::string& NameA, const std::string& AddressA, int B,
            const std::string& NameB, const std::string& AddressB) {
    Run(A, {"ip", "link", "add", NameA, "type", "veth", "peer", "name", NameB, "netns",
            std::to_string(Holders_.at(static_cast<size_t>(B))->Pid())});
    Run(A, {"ip", "addr", "add", AddressA, "dev", NameA});
    Run(A, {"ip", "link", "set", NameA, "up"});
    Run(B, {"ip", "addr", "add", AddressB, "dev", NameB});
    Run(B, {"ip", "link", "set", NameB, "up"});
  }

  // Runs a command in a namespace to its end; false (and the lab no longer Ok) when it
  // fails.
  bool Run(int Space, const std::vector<std::string>& Argv) {
    std::vector<std::string> Full{"nsenter",
                                  "--net=/proc/" + std::to_string(PidOf(Space)) + "/ns/net"};
    Full.insert(Full.end(), Argv.begin(), Argv.end());
    ChildProcess Step(Full, "");
    if (Step.Wait(15000) == 0) return true;
    Ok_ = false;
    for (const std::string& Word : Argv) Problems_ += Word + " ";
    Problems_ += ": " + Step.Err() + Step.Out() + "\n";
    return false;
  }
  // Loads nftables rules in a namespace.
  bool Rules(int Space, const std::string& Ruleset) {
    const std::string Name = "rules-" + std::to_string(Space) + ".nft";
    return Files_.Write(Name, Ruleset) && Run(Space, {"nft", "-f", Files_.PathOf(Name)});
  }

  // Options that start a program in a namespace: it enters the namespace between fork and
  // exec.
  void StartIn(int Space, ChildOptions& Options) const {
    const int Fd = Fds_.at(static_cast<size_t>(Space));
    auto Before = Options.in_child;
    Options.in_child = [Fd, Before] {
      if (setns(Fd, CLONE_NEWNET) != 0) _exit(125);
      if (Before) Before();
    };
  }

  // While it lives, the calling thread is in a namespace: the sockets it makes belong
  // there for good.
  class Inside {
   public:
    Inside(const NetworkLab& Lab, int Space)
        : Home_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
      Entered_ = Home_ >= 0 && setns(Lab.Fds_.at(static_cast<size_t>(Space)), CLONE_NEWNET) == 0;
    }
    ~Inside() {
      if (Home_ >= 0) {
        if (Entered_) setns(Home_, CLONE_NEWNET);
        close(Home_);
      }
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    bool Entered() const { return Entered_; }

   private:
    int Home_;
    bool Entered_ = false;
  };

  // Whether every step so far worked, and what did not.
  bool Ok() const { return Ok_; }
  const std::string& Problems() const { return Problems_; }

 private:
  pid_t PidOf(int Space) const { return Holders_.at(static_cast<size_t>(Space))->Pid(); }

  test_support::TempDir Files_;
  std::vector<std::unique_ptr<ChildProcess>> Holders_;
  std::vector<int> Fds_;
  bool Ok_ = true;
  std::string Problems_;
};

}  // namespace brelvo_testing
