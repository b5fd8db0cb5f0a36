// Waiting in tests for something another thread or process brings about: a condition
// looked at again and again, with a limit on how long.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

// Looks at done until it is true or limit has passed, running step between looks (by
// default a sleep of 5 ms). True when done became true, false when the limit passed
// first.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               const std::function<void()>& step = {});

}  // namespace test_support
