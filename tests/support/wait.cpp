/*
 * Polls a condition on the calling thread against a steady-clock deadline.
 */
#include "wait.h"

#include <thread>

namespace test_support {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::function<void()>& step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Tested only after done fails, so even a zero limit gets one look.
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (step)
      step();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
