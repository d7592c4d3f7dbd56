// SPDX-License-Identifier: MIT
// ircscript lint: reports the constructs of scripts that parse in a way
// their author probably did not mean (Diagnose), as file:line:column lines
// for people and editors, or JSON Lines for programs.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "console.hpp"
#include "subcommands.hpp"

namespace ircscript::cli {

namespace {

struct LintOptions {
  std::vector<std::string> scripts;
  std::string format = "text";
};

const char* severityName(Severity s) { return s == Severity::kError ? "error" : "warning"; }

int lint(const LintOptions& opts) {
  bool unreadable = false;
  std::size_t count = 0;
  std::set<std::string> codes;
  for (const std::string& path : opts.scripts) {
    std::string error;
    const auto text = readScript(path, error);
    if (!text) {
      std::fprintf(stderr, "ircscript: %s\n", error.c_str());
      unreadable = true;
      continue;
    }
    for (const Diagnostic& d : Diagnose(*text)) {
      ++count;
      codes.insert(d.Code);
      std::string line;
      if (opts.format == "json") {
        line = "{\"file\":" + jsonString(path) + ",\"line\":" + std::to_string(d.Line) +
               ",\"column\":" + std::to_string(d.Column) +
               ",\"endColumn\":" + std::to_string(d.EndColumn) + ",\"code\":" + jsonString(d.Code) +
               ",\"severity\":" + jsonString(severityName(d.Level)) +
               ",\"message\":" + jsonString(d.Message) + "}";
      } else {
        // The message quotes the script, which may hold control characters.
        line = printable(path) + ":" + std::to_string(d.Line) + ":" + std::to_string(d.Column) +
               ": " + severityName(d.Level) + ": " + printable(d.Message) + " [" + d.Code + "]";
      }
      std::puts(line.c_str());
    }
  }
  if (count > 0 && opts.format != "json") {
    // Each code's entry in the reference: what the script does instead, and
    // how to write what was meant. After the findings, also through a pipe.
    std::fflush(stdout);
    std::fprintf(stderr, "ircscript: %zu finding%s; what each code means and how to fix it:\n",
                 count, count == 1 ? "" : "s");
    for (const std::string& code : codes)
      std::fprintf(stderr, "  %-20s docs/LANGUAGE.md#%s\n", code.c_str(), code.c_str());
  }
  if (unreadable) return kExitUsage;
  return count > 0 ? kExitFailed : kExitOk;
}

}  // namespace

void addLint(CLI::App& app, int& status) {
  CLI::App* cmd =
      app.add_subcommand("lint", "Find what in a script parses differently from how it reads");
  auto opts = std::make_shared<LintOptions>();
  cmd->add_option("SCRIPT", opts->scripts, "Script files (- reads standard input)")->required();
  cmd->add_option("--format", opts->format,
                  "text: FILE:LINE:COLUMN: SEVERITY: MESSAGE [CODE]; json: one object per line "
                  "with file, line, column, endColumn, code, severity, message")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  cmd->footer(
      "Exit status: 0 when nothing is found, 1 when something is, 2 when a file cannot be "
      "read.\n");
  cmd->callback([opts, &status] { status = lint(*opts); });
}

}  // namespace ircscript::cli
