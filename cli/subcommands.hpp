// SPDX-License-Identifier: MIT
// The subcommands of the ircscript command, one file each. Each add*
// registers its subcommand on the program's App; the subcommand's callback
// runs it and stores the process's exit status in `status`.
#ifndef IRCSCRIPT_CLI_SUBCOMMANDS_HPP_
#define IRCSCRIPT_CLI_SUBCOMMANDS_HPP_

#include <CLI/CLI.hpp>

namespace ircscript::cli {

// Exit statuses shared by every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed =
    1;  // the subcommand ran and found a fault (an unknown alias, lint warnings)
inline constexpr int kExitUsage = 2;  // bad arguments, a file that cannot be read

void addRun(CLI::App& app, int& status);      // run.cpp
void addRepl(CLI::App& app, int& status);     // repl.cpp
void addLint(CLI::App& app, int& status);     // lint.cpp
void addConnect(CLI::App& app, int& status);  // connect.cpp
void addLsp(CLI::App& app, int& status);      // lsp.cpp
void addUsers(CLI::App& app, int& status);    // users.cpp

}  // namespace ircscript::cli

#endif  // IRCSCRIPT_CLI_SUBCOMMANDS_HPP_
