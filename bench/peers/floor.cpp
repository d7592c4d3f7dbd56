// SPDX-License-Identifier: MIT
// The practical floor of the loop workload: `while (i <= 10000) i++` with
// the value held as text in a std::string, as an interpreter whose variables
// are text must hold it. Each pass reads the text for the condition
// (std::from_chars), reads it again for the increment, adds one and writes
// the text back (std::to_chars). No interpreter could do less per pass.
//
// Prints "result floor loop ns_per_pass <value>": the median of 7 batches
// of at least 0.1 s each, in CPU time of the thread.
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Keeps the compiler from knowing the loop's bounds.
volatile std::int64_t gLimit = 10000;
volatile std::int64_t gSink = 0;

std::int64_t readText(const std::string& s) {
  std::int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::int64_t count() {
  const std::int64_t limit = gLimit;
  std::string i = "1";
  while (readText(i) <= limit) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, readText(i) + 1);
    i.assign(buf, r.ptr);
  }
  return readText(i);
}

// CPU time of this thread, in seconds.
double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  if (count() != 10001) {
    std::fprintf(stderr, "floor: the loop did not count to 10001\n");
    return 1;
  }
  // Calibrate: calls per batch for about 0.1 s.
  long calls = 1;
  for (;;) {
    const double t0 = cpuNow();
    for (long c = 0; c < calls; ++c) gSink = count();
    if (cpuNow() - t0 >= 0.1) break;
    calls *= 2;
  }
  std::vector<double> nsPerPass;
  for (int b = 0; b < 7; ++b) {
    const double t0 = cpuNow();
    for (long c = 0; c < calls; ++c) gSink = count();
    nsPerPass.push_back((cpuNow() - t0) * 1e9 / (static_cast<double>(calls) * 10001));
  }
  std::sort(nsPerPass.begin(), nsPerPass.end());
  std::printf("result floor loop ns_per_pass %.6g\n", nsPerPass[nsPerPass.size() / 2]);
  return 0;
}
