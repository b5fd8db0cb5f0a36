// The list of live connection relays: a list through the relays' own entries.
#include "RelayRegistry.h"

// Keeps a doubly linked list threaded through entries that the relays own. Join puts an entry at
// the head, Leave bridges its neighbours, and both walks follow Next from First. One mutex covers
// all of it and is not recursive, so a visitor must not call back into the registry.
void RelayRegistry::Join(Entry& Place) {
  std::lock_guard<std::mutex> Hold(Lock);
  if (Place.Listed) return;
  Place.Previous = nullptr;
  Place.Next = First;
  if (First != nullptr) First->Previous = &Place;
  First = &Place;
  Place.Listed = true;
  ++Listed;
}

void RelayRegistry::Leave(Entry& Place) {
  std::lock_guard<std::mutex> Hold(Lock);
  if (!Place.Listed) return;
  // An entry without a Previous is the head, so First moves to its successor, or to null when it
  // was alone.
  if (Place.Previous != nullptr)
    Place.Previous->Next = Place.Next;
  else
    First = Place.Next;
  if (Place.Next != nullptr) Place.Next->Previous = Place.Previous;
  Place.Previous = nullptr;
  Place.Next = nullptr;
  Place.Listed = false;
  --Listed;
}

int RelayRegistry::Count() const {
  std::lock_guard<std::mutex> Hold(Lock);
  return Listed;
}

void RelayRegistry::ForEach(const std::function<void(const ConnectionRelay&)>& Visit) const {
  std::lock_guard<std::mutex> Hold(Lock);
  for (const Entry* Place = First; Place != nullptr; Place = Place->Next) Visit(*Place->Relay);
}

bool RelayRegistry::Find(const std::function<bool(ConnectionRelay&)>& Use) {
  std::lock_guard<std::mutex> Hold(Lock);
  for (Entry* Place = First; Place != nullptr; Place = Place->Next)
    if (Use(*Place->Relay)) return true;
  return false;
}
