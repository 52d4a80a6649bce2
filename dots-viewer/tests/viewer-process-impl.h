#pragma once

#include <chrono>
#include <thread>

namespace viewer_test {

template <class F>
bool wait_until (F condition, double seconds)
{
  const auto deadline = std::chrono::steady_clock::now () + std::chrono::duration<double> (seconds);
  while (true) {
    if (condition ())
      return true;
    if (std::chrono::steady_clock::now () > deadline)
      return false;
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
  }
}

} // namespace viewer_test
