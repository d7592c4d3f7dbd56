// SPDX-License-Identifier: MIT
// The table of bounds on untrusted scripts (see hostkit/limits.hpp).
#include "hostkit/limits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <system_error>

namespace ircscript::hostkit {
namespace {

using Ms = std::chrono::milliseconds;

std::size_t toSize(std::uint64_t v) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(v, SIZE_MAX));
}

// Defaults for untrusted input. A run that a stranger's line can start
// holds the host's loop (the bot's connection, WeeChat's main loop) while
// it runs, so it is bounded to 100,000 statements and 100 ms, and builds no
// text over 64 KiB (an IRC line is 512 bytes). Of the engine as a whole:
// 16 MiB of global variables (all of them are written to the state file),
// 16 MiB of pending timers, 8 threads running timer repetitions.
constexpr std::array kSettings = {
    LimitSetting{"max_statements", "max-statements",
                 "Statements one run of a script (an alias, a handler, a timer repetition) may "
                 "execute",
                 100'000, [](Limits& l, std::uint64_t v) { l.maxStatements = v; },
                 [](const Limits& l) -> std::uint64_t { return l.maxStatements; }},
    LimitSetting{"max_duration_ms", "max-duration",
                 "Milliseconds one run of a script may take (the host waits for it)", 100,
                 [](Limits& l, std::uint64_t v) {
                   l.maxDuration = Ms(static_cast<Ms::rep>(std::min<std::uint64_t>(v, INT64_MAX)));
                 },
                 [](const Limits& l) -> std::uint64_t {
                   return static_cast<std::uint64_t>(std::max<Ms::rep>(l.maxDuration.count(), 0));
                 }},
    LimitSetting{"max_text_bytes", "max-text-bytes", "Bytes of one text a run may build",
                 std::uint64_t{64} << 10,
                 [](Limits& l, std::uint64_t v) { l.maxTextBytes = toSize(v); },
                 [](const Limits& l) -> std::uint64_t { return l.maxTextBytes; }},
    LimitSetting{"max_global_bytes", "max-global-bytes",
                 "Bytes the global variables and tables of a script may hold together",
                 std::uint64_t{16} << 20,
                 [](Limits& l, std::uint64_t v) { l.maxGlobalBytes = toSize(v); },
                 [](const Limits& l) -> std::uint64_t { return l.maxGlobalBytes; }},
    LimitSetting{"max_timer_bytes", "max-timer-bytes",
                 "Bytes the pending timers of a script may hold together", std::uint64_t{16} << 20,
                 [](Limits& l, std::uint64_t v) { l.maxTimerBytes = toSize(v); },
                 [](const Limits& l) -> std::uint64_t { return l.maxTimerBytes; }},
    LimitSetting{"max_timer_threads", "max-timer-threads",
                 "Threads that may run the timer repetitions of a script at once", 8,
                 [](Limits& l, std::uint64_t v) { l.maxTimerThreads = toSize(v); },
                 [](const Limits& l) -> std::uint64_t { return l.maxTimerThreads; }},
};

}  // namespace

std::span<const LimitSetting> LimitSettings() { return kSettings; }

Limits UntrustedLimits() {
  Limits limits;
  for (const LimitSetting& s : kSettings) s.set(limits, s.untrusted);
  return limits;
}

std::optional<std::uint64_t> ParseLimitValue(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || at != end) return std::nullopt;
  return v;
}

bool ApplyLimitSetting(Limits& limits, std::string_view name, std::string_view value) {
  for (const LimitSetting& s : kSettings) {
    if (name != s.name) continue;
    const auto v = ParseLimitValue(value);
    if (!v) return false;
    s.set(limits, *v);
    return true;
  }
  return false;
}

}  // namespace ircscript::hostkit
