// The process-wide pool of loopback source addresses.
#include "LoopbackSource.h"

#include <mutex>
#include <new>
#include <unordered_set>

namespace {
struct SourcePool {
  std::mutex Lock;
  std::unordered_set<std::uint32_t> Taken;
  std::uint32_t Next = 0;
};
SourcePool& Pool() {
  static SourcePool* const Instance = new SourcePool;  // lives as long as the process
  return *Instance;
}
}  // namespace

LoopbackSource LoopbackSource::Take() {
  SourcePool& P = Pool();
  LoopbackSource Lease;
  std::lock_guard<std::mutex> Hold(P.Lock);
  // Every lease belongs to a socket, so far fewer are taken than there are addresses.
  for (std::uint32_t Tries = 0; Tries < AddressCount && P.Taken.size() < AddressCount / 2;
       ++Tries) {
    const std::uint32_t Candidate = FirstAddress + P.Next;
    P.Next = (P.Next + 1) % AddressCount;
    const std::uint32_t Last = Candidate & 0xff;
    if (Last == 0 || Last == 0xff || P.Taken.contains(Candidate)) continue;
    try {
      P.Taken.insert(Candidate);
    } catch (const std::bad_alloc&) {
      break;
    }
    Lease.Address_ = Candidate;
    break;
  }
  return Lease;
}

LoopbackSource& LoopbackSource::operator=(LoopbackSource&& Other) noexcept {
  if (this != &Other) {
    Release();
    Address_ = Other.Address_;
    Other.Address_ = 0;
  }
  return *this;
}

void LoopbackSource::Release() {
  if (Address_ == 0) return;
  SourcePool& P = Pool();
  std::lock_guard<std::mutex> Hold(P.Lock);
  P.Taken.erase(Address_);
  Address_ = 0;
}

int LoopbackSource::InUse() {
  SourcePool& P = Pool();
  std::lock_guard<std::mutex> Hold(P.Lock);
  return static_cast<int>(P.Taken.size());
}
