// SPDX-License-Identifier: MIT
// Helper of harness_test: starts a long sleep through Process, writes its
// pid to the file named by argv[1], then dies by SIGKILL without stopping
// it, as a crashed test would. The watchdog must then end the sleep.
#include <signal.h>

#include <filesystem>
#include <string>

#include "process.hpp"

int main(int argc, char** argv) {
  using namespace ircscript::integration;
  if (argc != 2) return 2;
  TempDir dir;
  Process sleeper({.argv = {"sleep", "300"}, .log = dir / "sleep.log"});
  std::string pidFile = argv[1];
  WriteFile(pidFile + ".tmp", std::to_string(sleeper.pid()));
  std::filesystem::rename(pidFile + ".tmp", pidFile);
  raise(SIGKILL);
}
