// SPDX-License-Identifier: MIT
// ircscript-loadstress: memory across many Loads of a large script while
// other threads run its aliases and handlers. Prints the resident set
// (/proc/self/statm) at checkpoints; a leak shows as steady growth.
//
//   ircscript-loadstress [loads=1000] [script KiB=1024] [runner threads=2]
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hosts.hpp"
#include "ircscript/ircscript.hpp"

namespace {

using QuietHost = ircscript::testing::CountingHost<>;

std::size_t residentMiB() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) >> 20;
}

}  // namespace

int main(int argc, char** argv) {
  const int loads = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t bytes = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024) << 10;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const std::string script = ircscript::testing::bigScript(bytes);
  QuietHost host;
  auto engine = ircscript::Engine::New(host);
  engine->Load(script);
  std::atomic<bool> stop{false};
  std::atomic<long> runs{0};
  std::vector<std::thread> runners;
  for (int t = 0; t < threads; ++t)
    runners.emplace_back([&, t] {
      // A letter and a number, written with to_chars: GCC 12 warns
      // (-Wrestrict, wrongly) about `"a" + std::to_string(n)` and its
      // variants once this loop is inlined into the thread.
      const auto tag = [](char(&buf)[16], char letter, int n) {
        buf[0] = letter;
        return std::string_view(
            buf, static_cast<std::size_t>(std::to_chars(buf + 1, buf + 16, n).ptr - buf));
      };
      char name[16], text[16];
      for (int i = 0; !stop; ++i) {
        engine->RunAlias(tag(name, 'a', (i * 7 + t) % 1000), {}, "#go", "#go");
        engine->OnText("bob", "#go", tag(text, 'x', i % 1000));
        runs += 2;
      }
    });
  const auto start = std::chrono::steady_clock::now();
  std::printf("script %zu bytes, %d runner threads\n", script.size(), threads);
  for (int i = 1; i <= loads; ++i) {
    engine->Load(script);
    if (i == 1 || i == 10 || i % 100 == 0) {
      const std::size_t rss = residentMiB();
      malloc_trim(0);  // what the allocator keeps free is not what the engine holds
      std::printf("after %4d loads: RSS %4zu MiB, %4zu MiB once trimmed, %ld runs, %.1f s\n", i,
                  rss, residentMiB(), runs.load(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  stop = true;
  for (auto& r : runners) r.join();
  engine.reset();
  std::printf("engine destroyed: RSS %zu MiB; after malloc_trim: ", residentMiB());
  malloc_trim(0);
  std::printf("%zu MiB\n", residentMiB());
  return 0;
}
