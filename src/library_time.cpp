// SPDX-License-Identifier: MIT
// Time: $ticks (a monotonic clock), $duration (seconds written for people,
// and back), $asctime (a time written by a format of fixed codes; the
// format is read here, never handed to the C library) and $ratelimit (on
// the engine's RateTable).
#include <chrono>
#include <ctime>

#include "context.hpp"
#include "library.hpp"
#include "library_state.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

struct Unit {
  char name;
  std::uint64_t seconds;
};
// The units of a duration, largest first; weeks are read but never written.
constexpr Unit kUnits[] = {{'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

// "2d 3h 4m 5s" for 183845; "0s" for 0; a "-" before a negative duration.
void writeDuration(std::int64_t n, std::string& out) {
  std::uint64_t left = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (n < 0) out.push_back('-');
  if (left == 0) return out.append("0s"), void();
  bool first = true;
  for (std::size_t k = 1; k < std::size(kUnits); ++k) {
    const std::uint64_t count = left / kUnits[k].seconds;
    left %= kUnits[k].seconds;
    if (count == 0) continue;
    if (!first) out.push_back(' ');
    first = false;
    char buf[24];
    const int len = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(count));
    out.append(buf, static_cast<std::size_t>(len));
    out.push_back(kUnits[k].name);
  }
}

// Reads "2d3h", "2d 3h 4m 5s" or "-1h": numbers each followed by a unit,
// white space between them allowed, each unit at most once and in order.
// False for anything else and for a total past the 64-bit range.
bool readDuration(std::string_view s, std::int64_t& seconds) {
  s = trim(s);
  const bool negative = !s.empty() && s[0] == '-';
  std::size_t i = negative ? 1 : 0;
  std::uint64_t total = 0;
  std::size_t nextUnit = 0;
  bool any = false;
  while (i < s.size()) {
    while (i < s.size() && isAsciiWhite(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) break;
    std::uint64_t count = 0;
    const std::size_t start = i;
    for (; i < s.size() && isDigit(static_cast<unsigned char>(s[i])); ++i)
      if (__builtin_mul_overflow(count, 10u, &count) ||
          __builtin_add_overflow(count, static_cast<std::uint64_t>(s[i] - '0'), &count))
        return false;
    if (i == start || i == s.size()) return false;
    const char unit = static_cast<char>(s[i] | 0x20);
    std::size_t k = nextUnit;
    while (k < std::size(kUnits) && kUnits[k].name != unit) ++k;
    if (k == std::size(kUnits)) return false;
    std::uint64_t part = 0;
    if (__builtin_mul_overflow(count, kUnits[k].seconds, &part) ||
        __builtin_add_overflow(total, part, &total))
      return false;
    nextUnit = k + 1;
    any = true;
    ++i;
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (!any || total > limit) return false;
  seconds = negative ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
  return true;
}

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

void appendPadded(std::string& out, long long v, int width) {
  char buf[32];
  const int len = std::snprintf(buf, sizeof buf, "%0*lld", width, v);
  out.append(buf, static_cast<std::size_t>(len));
}

// Writes the code of `run` letters `c` that is the longest one listed, and
// returns the letters it took; 0 when `c` has no code that short.
std::size_t writeCode(char c, std::size_t run, const std::tm& tm, long offset, std::string& out) {
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  switch (c) {
    case 'y':
      if (run >= 4) return appendPadded(out, tm.tm_year + 1900LL, 4), 4;
      if (run >= 2) return appendPadded(out, (tm.tm_year + 1900LL) % 100, 2), 2;
      return 0;
    case 'm':
      if (run >= 4) return out.append(kMonths[tm.tm_mon]), 4;
      if (run == 3) return out.append(kMonths[tm.tm_mon], 3), 3;
      return appendPadded(out, tm.tm_mon + 1, static_cast<int>(run)), run;
    case 'd':
      if (run >= 4) return out.append(kDays[tm.tm_wday]), 4;
      if (run == 3) return out.append(kDays[tm.tm_wday], 3), 3;
      return appendPadded(out, tm.tm_mday, static_cast<int>(run)), run;
    case 'H':
      return appendPadded(out, tm.tm_hour, run >= 2 ? 2 : 1), run >= 2 ? 2 : 1;
    case 'h':
      return appendPadded(out, hour12, run >= 2 ? 2 : 1), run >= 2 ? 2 : 1;
    case 'n':
      return appendPadded(out, tm.tm_min, run >= 2 ? 2 : 1), run >= 2 ? 2 : 1;
    case 's':
      return appendPadded(out, tm.tm_sec, run >= 2 ? 2 : 1), run >= 2 ? 2 : 1;
    case 't':
      if (run >= 2) return out.append(tm.tm_hour < 12 ? "am" : "pm"), 2;
      return out.push_back(tm.tm_hour < 12 ? 'a' : 'p'), 1;
    case 'z': {
      if (run < 3) return 0;
      const long a = offset < 0 ? -offset : offset;
      out.push_back(offset < 0 ? '-' : '+');
      appendPadded(out, a / 3600, 2);
      appendPadded(out, a / 60 % 60, 2);
      return 3;
    }
    default:
      return 0;
  }
}

}  // namespace

void identTicks(Context&, Args, std::string& out) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  appendInt(out, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void identDuration(Context&, Args args, std::string& out) {
  const std::string_view s = libArg(args, 0);
  const IntText n = readIntText(trim(s));
  if (n.ok) {
    if (n.inRange) writeDuration(n.value, out);
    return;
  }
  std::int64_t seconds = 0;
  if (readDuration(s, seconds)) appendInt(out, seconds);
}

void identAsctime(Context& ctx, Args args, std::string& out) {
  const std::string_view timeArg = trim(libArg(args, 0));
  std::int64_t when = 0;
  if (timeArg.empty()) {
    when = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  } else {
    const IntText n = readIntText(timeArg);
    if (!n.ok || !n.inRange) return;
    when = n.value;
  }
  const bool utc = libArg(args, 2).find_first_of("uU") != std::string_view::npos;
  const auto t = static_cast<std::time_t>(when);
  std::tm tm{};
  // Thread-safe forms; a time whose year does not fit has no value.
  if ((utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) return;
  const long offset = utc ? 0 : tm.tm_gmtoff;
  std::string_view format = libArg(args, 1);
  if (format.empty()) format = "ddd mmm dd HH:nn:ss yyyy";
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c == '\'') {
      // Quoted text is copied; '' is one quote.
      const std::size_t end = format.find('\'', i + 1);
      if (end == i + 1) {
        out.push_back('\'');
      } else {
        out.append(format.substr(i + 1, end == std::string_view::npos ? end : end - i - 1));
      }
      i = end == std::string_view::npos ? format.size() : end + 1;
      continue;
    }
    std::size_t run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    std::size_t at = 0;
    while (at < run) {
      const std::size_t took = writeCode(c, run - at, tm, offset, out);
      if (took == 0) {
        out.push_back(c);
        ++at;
      } else {
        at += took;
      }
    }
    i += run;
  }
  // A code writes at most a few bytes per letter, so the result is at most
  // a few times the format: looked at once, at the end.
  if (out.size() - start > ctx.maxText) {
    out.resize(start);
    stopRun(ctx, Outcome::kTextLimit);
  }
}

void identRatelimit(Context& ctx, Args args, std::string& out) {
  const bool over = ctx.lib->rates().hit(libArg(args, 0), atoi(libArg(args, 1)),
                                         atoi(libArg(args, 2)), RateTable::Clock::now());
  out.append(over ? "$true" : "$false");
}

}  // namespace ircscript::internal
