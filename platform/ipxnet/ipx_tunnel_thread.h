// The life of a tunnel end's thread, shared by both ends of the IPXNET tunnel that Brelvo
// can be (the hub it hosts, ipx_hub.h, and the end that joins a server elsewhere,
// ipx_client.h). The thread waits on the end's UDP socket and on a wake-up of its own,
// at most until the end's next due time; it calls the end back when the socket can be
// read and when that time has come, and leaves at Stop(). The end owns its socket and
// says what it does with a datagram and with its time; this owns the thread, the
// wake-up and the wait.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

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

}  // namespace ipxnet
