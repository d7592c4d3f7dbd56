// SPDX-License-Identifier: MIT
// The bounds a script runs under when strangers drive it (the bot host):
// the one place where their defaults are set. Each is an option of the
// subcommand that uses it, and --help shows it.
#ifndef IRCSCRIPT_CLI_LIMITS_HPP_
#define IRCSCRIPT_CLI_LIMITS_HPP_

#include <chrono>
#include <cstdint>

#include "ircscript/ircscript.hpp"

namespace ircscript::cli {

// Defaults for untrusted input: a handler that a message can start runs at
// most a million statements and one second, and builds no text over 64 KiB
// (an IRC line is 512 bytes). Of the engine as a whole: 16 MiB of global
// variables (all of them are written to the state file), 16 MiB of pending
// timers, and 8 threads running timer repetitions.
inline Limits UntrustedLimits() {
  Limits limits;
  limits.maxStatements = 1'000'000;
  limits.maxDuration = std::chrono::milliseconds(1000);
  limits.maxTextBytes = 64 * 1024;
  limits.maxGlobalBytes = std::size_t{16} << 20;
  limits.maxTimerBytes = std::size_t{16} << 20;
  limits.maxTimerThreads = 8;
  return limits;
}

}  // namespace ircscript::cli

#endif  // IRCSCRIPT_CLI_LIMITS_HPP_
