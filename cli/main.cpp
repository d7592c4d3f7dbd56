// SPDX-License-Identifier: MIT
// The ircscript command: a program around the engine for script authors.
// Its subcommands live in a file each (see subcommands.hpp); this file only
// parses the command line and turns a bad one into a one-line message and
// exit status 2.
#include <cstdio>
#include <exception>
#include <string>

#include "subcommands.hpp"

int main(int argc, char** argv) {
  using namespace ircscript::cli;
  CLI::App app{"ircscript: run, try and check scripts for IRC clients", "ircscript"};
  app.set_version_flag("--version", std::string("ircscript ") + IRCSCRIPT_VERSION);
  app.require_subcommand(1, 1);
  app.fallthrough(false);
  int status = kExitOk;
  // Subcommands register here.
  addRun(app, status);
  addRepl(app, status);
  addLint(app, status);
  addConnect(app, status);
  addLsp(app, status);
  addUsers(app, status);
  // CLI11 reports an unknown subcommand as a missing one; name it instead.
  // A usage error points at the help of the subcommand it concerns.
  std::string help = "ircscript --help";
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->check_name(argv[1])) {
        known = true;
        help = "ircscript " + sub->get_name() + " --help";
      }
    }
    if (!known) {
      std::fprintf(stderr, "ircscript: unknown subcommand \"%s\" (see ircscript --help)\n",
                   argv[1]);
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::puts(e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "ircscript: %s (see %s)\n", e.what(), help.c_str());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ircscript: %s\n", e.what());
    return kExitFailed;
  }
  return status;
}
