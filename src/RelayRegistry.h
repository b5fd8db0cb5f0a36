// The connection relays that run now. A relay joins as its thread starts and leaves when
// its thread has closed its sockets, just before it releases itself; the registry never
// ends or releases a relay, it only lists them. Each relay holds its own place in the
// list (an Entry), so joining needs no memory and cannot fail. The main window owns the
// registry; the listeners and every connection relay hold it too, so that it outlives
// the last relay that may still leave it while the program ends. Any thread may join,
// leave and look: a lock of its own guards the list, and nothing is done under it but
// the list's own work and what a visitor does.
#pragma once

#include <functional>
#include <mutex>

class ConnectionRelay;

class RelayRegistry {
 public:
  // A relay's place in the list.
  class Entry {
   public:
    explicit Entry(ConnectionRelay& Relay) : Relay(&Relay) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class RelayRegistry;
    ConnectionRelay* Relay;
    Entry* Previous = nullptr;
    Entry* Next = nullptr;
    bool Listed = false;
  };

  RelayRegistry() = default;
  RelayRegistry(const RelayRegistry&) = delete;
  RelayRegistry& operator=(const RelayRegistry&) = delete;

  // Lists the entry's relay; one already listed stays listed once.
  void Join(Entry& Place);
  // Takes the entry's relay out; one that is not listed is ignored.
  void Leave(Entry& Place);
  // How many relays are listed now.
  int Count() const;
  // Calls Visit for each listed relay, the latest to join first, while holding the lock,
  // so that none of them can leave (and be released) meanwhile. Visit must not wait for
  // a relay or for the main thread: a relay that ends waits for the lock to leave.
  void ForEach(const std::function<void(const ConnectionRelay&)>& Visit) const;
  // Calls Use for listed relays in the same order and under the lock until it returns
  // true; whether it did. A relay leaves before it closes its sockets, so that Use may
  // send through the sockets of the relay it is given.
  bool Find(const std::function<bool(ConnectionRelay&)>& Use);

 private:
  mutable std::mutex Lock;
  Entry* First = nullptr;
  int Listed = 0;
};
