// SPDX-License-Identifier: MIT
// The tests' one way to wait for something another thread or process does:
// ask again and again, a few milliseconds apart, until it holds or the time
// given is up. Header-only and free of the engine's internals, so that the
// tests of the bot, the command, the WeeChat plugin and the integration
// harness all use it.
#ifndef IRCSCRIPT_TESTS_POLL_HPP_
#define IRCSCRIPT_TESTS_POLL_HPP_

#include <chrono>
#include <thread>

namespace ircscript::testing {

// Calls `done` until it returns true or `limit` has passed, sleeping
// `every` between calls; true when it held. `done` is asked once more when
// the time is up, so that a condition that came true during the last sleep
// is not taken for a timeout.
template <class Done>
bool PollUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace ircscript::testing

#endif  // IRCSCRIPT_TESTS_POLL_HPP_
