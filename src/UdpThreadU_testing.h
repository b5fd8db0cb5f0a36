// Faults that tests of the relays can make happen. Not for the program.
#pragma once

namespace brelvo_testing {

// The relays' buffers (each relay's receive buffer, and on the IPX side the buffer that
// puts the prefix ahead of a datagram) are had Count more times from now on, in the
// order in which set-ups make them; the next one cannot be had, as when memory has run
// out, and its set-up ends with std::bad_alloc. After that fault every buffer is had
// again. -1 (the start) makes no fault.
void FailBufferAfter(int Count);

}  // namespace brelvo_testing
