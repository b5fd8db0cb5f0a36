// The process-wide table of source identities and their two pools of addresses.
#include "SourceIdentity.h"

#include <array>
#include <map>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

namespace {

// A client address as a key: its record with the port (or IPX socket number) cleared,
// and the pool it draws from.
using ClientKey = std::pair<int, std::array<unsigned char, sizeof(winsock::TSockAddr)>>;

ClientKey KeyOf(const PeerAddress& Client, SourceIdentity::Pool Which) {
  ClientKey Key{static_cast<int>(Which), {}};
  std::memcpy(Key.second.data(), Client.WithPort(0).Record(), Key.second.size());
  return Key;
}

}  // namespace

struct SourceIdentity::Holding {
  ClientKey Key;
  std::uint32_t Address = 0;  // host byte order
  int Holders = 0;
};

namespace {

// Held and Taken change together under Lock: the address of every record in Held is also in Taken.
// Handles point straight at records inside Held, which works because a std::map does not move its
// elements when others come or go.
struct IdentityTable {
  std::mutex Lock;
  std::map<ClientKey, SourceIdentity::Holding> Held;
  std::unordered_set<std::uint32_t> Taken;  // addresses of both pools held now
  std::uint32_t NextLoopback = 0;
  std::vector<std::uint32_t> Configured;
  std::size_t NextConfigured = 0;
};

// Never deleted, so a handle destroyed while the program exits can still lock the table and give
// its address back.
IdentityTable& Table() {
  static IdentityTable* const Instance = new IdentityTable;  // lives as long as the process
  return *Instance;
}

// A free address of the pool, marked taken; 0 when none is free. Under the table's lock.
std::uint32_t TakeAddress(IdentityTable& T, SourceIdentity::Pool Which) {
  if (Which == SourceIdentity::Pool::Configured) {
    // One round at most, from where the last search stopped: with three addresses and the cursor
    // at 2, it tries 2, 0, 1. An empty list skips the loop, and with it the division by zero.
    for (std::size_t Tries = 0; Tries < T.Configured.size(); ++Tries) {
      const std::uint32_t Candidate = T.Configured[T.NextConfigured % T.Configured.size()];
      T.NextConfigured = (T.NextConfigured + 1) % T.Configured.size();
      if (T.Taken.contains(Candidate)) continue;
      T.Taken.insert(Candidate);
      return Candidate;
    }
    return 0;
  }
  // Every identity belongs to a socket, so far fewer are held than there are addresses.
  constexpr std::uint32_t Count = SourceIdentity::LoopbackAddressCount;
  for (std::uint32_t Tries = 0; Tries < Count && T.Taken.size() < Count / 2; ++Tries) {
    const std::uint32_t Candidate = SourceIdentity::FirstLoopbackAddress + T.NextLoopback;
    T.NextLoopback = (T.NextLoopback + 1) % Count;
    const std::uint32_t Last = Candidate & 0xff;
    if (Last == 0 || Last == 0xff || T.Taken.contains(Candidate)) continue;
    T.Taken.insert(Candidate);
    return Candidate;
  }
  return 0;
}

}  // namespace

// The lock is held from the lookup until the holder is counted, so no other thread can drop the
// last hold and erase the record in between. A new record starts at zero holders and is counted on
// the same path as a found one.
SourceIdentity SourceIdentity::For(const PeerAddress& Client, Pool Which) {
  IdentityTable& T = Table();
  SourceIdentity Identity;
  const ClientKey Key = KeyOf(Client, Which);
  std::lock_guard<std::mutex> Hold(T.Lock);
  try {
    auto Found = T.Held.find(Key);
    if (Found == T.Held.end()) {
      const std::uint32_t Address = TakeAddress(T, Which);
      if (Address == 0) return Identity;
      try {
        Found = T.Held.emplace(Key, Holding{Key, Address, 0}).first;
      } catch (const std::bad_alloc&) {
        // Without a record nothing would ever release this address, so it is freed before the
        // exception goes on.
        T.Taken.erase(Address);
        throw;
      }
    }
    ++Found->second.Holders;
    Identity.Held_ = &Found->second;
  } catch (const std::bad_alloc&) {
    // No memory for the table: the client goes without an identity of its own.
  }
  return Identity;
}

// The hold changes hands, so Holders stays as it is. A self-move without the check would give up
// the hold.
SourceIdentity& SourceIdentity::operator=(SourceIdentity&& Other) noexcept {
  if (this != &Other) {
    Release();
    Held_ = Other.Held_;
    Other.Held_ = nullptr;
  }
  return *this;
}

// Needs no lock: this handle's own hold keeps the record in the table, and its address is not
// written after it is made.
winsock::u_long SourceIdentity::Address() const {
  return Held_ == nullptr ? 0 : winsock::htonl(Held_->Address);  // fixed while held
}

void SourceIdentity::Release() {
  if (Held_ == nullptr) return;
  IdentityTable& T = Table();
  std::lock_guard<std::mutex> Hold(T.Lock);
  if (--Held_->Holders == 0) {
    // The address is freed first, since erasing the record destroys what Held_ points to.
    T.Taken.erase(Held_->Address);
    T.Held.erase(Held_->Key);
  }
  Held_ = nullptr;
}

int SourceIdentity::InUse() {
  IdentityTable& T = Table();
  std::lock_guard<std::mutex> Hold(T.Lock);
  return static_cast<int>(T.Taken.size());
}

// Taken is left alone: an address still held is skipped if the new list has it too, until its last
// holder ends.
void SourceIdentity::Configure(std::vector<std::uint32_t> Addresses) {
  IdentityTable& T = Table();
  std::lock_guard<std::mutex> Hold(T.Lock);
  T.Configured = std::move(Addresses);
  T.NextConfigured = 0;
}

bool SourceIdentity::HaveConfigured() {
  IdentityTable& T = Table();
  std::lock_guard<std::mutex> Hold(T.Lock);
  return !T.Configured.empty();
}

namespace {

std::string_view Trimmed(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

// A dotted-decimal IPv4 address of four parts of 0 to 255, in host byte order.
bool ParseAddress(std::string_view Text, std::uint32_t& Address) {
  Address = 0;
  for (int Part = 0; Part < 4; ++Part) {
    if (Part > 0) {
      if (Text.empty() || Text.front() != '.') return false;
      Text.remove_prefix(1);
    }
    std::size_t Digits = 0;
    std::uint32_t Value = 0;
    // Three digits at most keep Value under 1000. A fourth digit is left over and fails the dot
    // check or the final test for empty text.
    while (Digits < Text.size() && Text[Digits] >= '0' && Text[Digits] <= '9' && Digits < 3)
      Value = Value * 10 + static_cast<std::uint32_t>(Text[Digits++] - '0');
    if (Digits == 0 || Value > 255) return false;
    Text.remove_prefix(Digits);
    Address = (Address << 8) | Value;
  }
  return Text.empty();
}

}  // namespace

// On failure Addresses may already hold the items before the bad one, so it counts only when the
// result is true.
bool SourceIdentity::ParseList(std::string_view Text, std::vector<std::uint32_t>& Addresses,
                               std::string& Problem) {
  Addresses.clear();
  if (Trimmed(Text).empty()) return true;
  std::unordered_set<std::uint32_t> Seen;
  // The <= gives a trailing comma one more, empty item, which is then refused as no address.
  for (std::size_t Start = 0; Start <= Text.size();) {
    std::size_t End = Text.find(',', Start);
    if (End == std::string_view::npos) End = Text.size();
    const std::string_view Item = Trimmed(Text.substr(Start, End - Start));
    Start = End + 1;
    const std::size_t Dash = Item.find('-');
    std::uint32_t First = 0;
    std::uint32_t Last = 0;
    const bool Read = Dash == std::string_view::npos
                          ? ParseAddress(Item, First) && (Last = First, true)
                          : ParseAddress(Trimmed(Item.substr(0, Dash)), First) &&
                                ParseAddress(Trimmed(Item.substr(Dash + 1)), Last);
    if (!Read) {
      Problem = "\"" + std::string(Item) + "\" is neither an IPv4 address nor a range FIRST-LAST";
      return false;
    }
    if (Last < First) {
      Problem = "the range \"" + std::string(Item) + "\" ends before it starts";
      return false;
    }
    // Last - First is one less than the range's size, hence >=: 65536 addresses into an empty list
    // pass, one more does not. Checked before the range is expanded.
    if (Last - First >= MostConfigured || Addresses.size() + (Last - First) >= MostConfigured) {
      Problem = "more than " + std::to_string(MostConfigured) + " addresses";
      return false;
    }
    for (std::uint64_t A = First; A <= Last; ++A)
      if (Seen.insert(static_cast<std::uint32_t>(A)).second)
        Addresses.push_back(static_cast<std::uint32_t>(A));
  }
  return true;
}
