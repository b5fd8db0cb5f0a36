// The life of a tunnel end, shared by both ends of the IPXNET tunnel that Brelvo can be
// (the hub it hosts, ipx_hub.h, and the end that joins a server elsewhere, ipx_client.h).
// TunnelThread is the end's thread: it waits on the end's UDP socket and on a wake-up of
// its own, at most until the end's next due time, calls the end back when the socket can
// be read and when that time has come, and leaves at Stop(). IpxTunnelEnd is what both
// ends are: that socket, the thread, and the IPX sockets of this node that the tunnel
// carries, started by Begin() and ended, once, by Stop(). An end says only what it does
// with a datagram, with its time, and what it lets go at the end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ipx_sockets.h"

namespace ipxnet {

class TunnelThread {
 public:
  using Clock = std::chrono::steady_clock;

  // What the thread calls, on itself only.
  class End {
   public:
    End() = default;
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    // The socket polled readable: take what waits (without waiting).
    virtual void Receive() = 0;
    // When the end next has work of its own to do; asked again after every wake-up.
    virtual Clock::time_point NextDue() const = 0;
    // That time has come (now is at or after it).
    virtual void Due(Clock::time_point now) = 0;

   protected:
    ~End() = default;
  };

  TunnelThread() = default;
  TunnelThread(const TunnelThread&) = delete;
  TunnelThread& operator=(const TunnelThread&) = delete;
  // Stops the thread if it still runs (without anything after it).
  ~TunnelThread();

  // Makes the wake-up. Returns 0 or a Windows Sockets code.
  int Open();
  // Starts the thread on the socket fd, for end. Both must stay until Stop() returns.
  void Start(int fd, End* end);
  // Once, whatever the number of calls: wakes the thread, waits until it has left, then
  // runs after (where the end releases its socket). Later calls return at once.
  void Stop(const std::function<void()>& after);

 private:
  void Run(int fd, End* end);

  int wake_fd_ = -1;
  std::thread thread_;
  std::once_flag stopped_;
};

// Both tunnel ends: the UDP socket, read by the end's thread only; every send on it and
// its closing happen with the mutex held, so no send ever meets a closed or reused
// descriptor.
class IpxTunnelEnd : public IpxLink, protected TunnelThread::End {
 public:
  // Stops the end if it still runs; an end that has members of its own which its thread
  // uses stops itself first, in its own destructor.
  ~IpxTunnelEnd() override;

  // Once, whatever the number of calls: ends the thread, takes the IPX sockets off the
  // tunnel (sending on them fails from then on with WSAENETDOWN), closes the UDP socket
  // and lets the end release what it holds (ReleasedLocked).
  void Stop();
  const std::shared_ptr<IpxSockets>& sockets() const { return sockets_; }

 protected:
  explicit IpxTunnelEnd(int fd) : fd_(fd) {}
  // Makes the thread's wake-up, puts the IPX sockets on the tunnel (self is this end) and
  // starts the thread. Returns 0 or a Windows Sockets code; on failure nothing runs, and
  // the UDP socket is closed with the end.
  int Begin(const std::shared_ptr<IpxLink>& self);
  // Called once by Stop(), with the mutex held, after the socket is closed.
  virtual void ReleasedLocked() {}

  mutable std::mutex mutex_;
  int fd_;  // -1 once stopped
  const std::shared_ptr<IpxSockets> sockets_ = std::make_shared<IpxSockets>();

 private:
  TunnelThread thread_;
};

}  // namespace ipxnet
