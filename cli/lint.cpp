// SPDX-License-Identifier: MIT
// ircscript lint: reports the constructs of scripts that parse in a way
// their author probably did not mean (Diagnose), as file:line:column lines
// for people and editors, or JSON Lines for programs; on a terminal each
// finding also shows its source line with a caret under the construct.
// `lint --explain CODE` prints a code's entry of the reference.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "subcommands.hpp"

namespace ircscript::cli {

namespace {}  // namespace

// The "Lint diagnostics" chapter of docs/LANGUAGE.md, compiled in
// (lint_doc.cpp, generated at build time by cmake/embed_lint_doc.cmake).
std::string_view lintReference();

namespace {

struct LintOptions {
  std::vector<std::string> scripts;
  std::string format = "text";
  std::string explain;  // a code whose entry to print instead of linting
};

const char* severityName(Severity s) { return s == Severity::kError ? "error" : "warning"; }

// The entry of `code` in the reference: its heading's line to the next
// heading; nothing for a code the reference does not have.
std::optional<std::string_view> explanation(std::string_view code) {
  const std::string_view doc = lintReference();
  const std::string heading = "\n### " + std::string(code) + "\n";
  std::size_t at = doc.find(heading);
  if (code.empty() || code.find('\n') != std::string_view::npos || at == std::string_view::npos)
    return std::nullopt;
  at += 5;  // past "\n### "
  std::size_t end = doc.find("\n### ", at);
  end = end == std::string_view::npos ? doc.size() : end + 1;
  std::string_view entry = doc.substr(at, end - at);
  while (entry.size() > 1 && entry.ends_with("\n\n")) entry.remove_suffix(1);
  return entry;
}

// Every code of the reference, for the message about an unknown one.
std::string codeList() {
  const std::string_view doc = lintReference();
  std::string list;
  for (std::size_t at = doc.find("\n### "); at != std::string_view::npos;
       at = doc.find("\n### ", at + 1)) {
    const std::size_t from = at + 5;
    list += (list.empty() ? "" : ", ") + std::string(doc.substr(from, doc.find('\n', from) - from));
  }
  return list;
}

int explain(const std::string& code) {
  const auto entry = explanation(code);
  if (!entry) {
    std::fprintf(stderr, "ircscript: no lint code \"%s\" (the codes: %s)\n",
                 printable(code).c_str(), codeList().c_str());
    return kExitUsage;
  }
  std::fwrite(entry->data(), 1, entry->size(), stdout);
  return kExitOk;
}

// Colours for a terminal: standard output is one, NO_COLOR is unset or
// empty, and TERM does not say it cannot show them.
bool colours() {
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) && (noColor == nullptr || *noColor == '\0') &&
         !(term != nullptr && std::strcmp(term, "dumb") == 0);
}

// Characters a terminal shows for `s` (which printable() made valid UTF-8):
// one per code point.
std::size_t shownWidth(std::string_view s) {
  std::size_t width = 0;
  for (char c : s) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return width;
}

// The source line of a finding with a caret under its construct, as
// compilers show it:
//     5 |   if($1) { echo x }
//       |   ^~~
// Tabs become one space each, so that the caret stays under the text.
std::string excerpt(std::string_view text, const Diagnostic& d, bool colour) {
  std::size_t start = 0;
  for (std::uint32_t line = 1; line < d.Line && start != std::string_view::npos; ++line) {
    start = text.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start == std::string_view::npos || d.Column < 1) return {};
  std::string source(text.substr(start, text.find('\n', start) - start));
  if (!source.empty() && source.back() == '\r') source.pop_back();
  for (char& c : source) c = c == '\t' ? ' ' : c;
  const std::size_t from = std::min<std::size_t>(source.size(), d.Column - 1);
  const std::size_t to = std::clamp<std::size_t>(
      d.EndColumn > d.Column ? d.EndColumn - 1 : from + 1, from, source.size());
  const std::size_t lead = shownWidth(printable(std::string_view(source).substr(0, from)));
  const std::size_t span = shownWidth(printable(std::string_view(source).substr(from, to - from)));
  std::string number = std::to_string(d.Line);
  if (number.size() < 5) number.insert(0, 5 - number.size(), ' ');
  const std::string gutter(number.size(), ' ');
  std::string caret = "^" + std::string(span > 1 ? span - 1 : 0, '~');
  if (colour) caret = "\x1b[1;32m" + caret + "\x1b[0m";
  return number + " | " + printable(source) + "\n" + gutter + " | " + std::string(lead, ' ') +
         caret;
}

int lint(const LintOptions& opts) {
  const bool terminal = opts.format == "text" && isatty(STDOUT_FILENO);
  const bool colour = terminal && colours();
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
        const std::string where =
            printable(path) + ":" + std::to_string(d.Line) + ":" + std::to_string(d.Column) + ":";
        const std::string severity = std::string(severityName(d.Level)) + ":";
        if (colour) {
          line = "\x1b[1m" + where + "\x1b[0m " +
                 (d.Level == Severity::kError ? "\x1b[1;31m" : "\x1b[1;35m") + severity +
                 "\x1b[0m " + printable(d.Message) + " [\x1b[1m" + d.Code + "\x1b[0m]";
        } else {
          line = where + " " + severity + " " + printable(d.Message) + " [" + d.Code + "]";
        }
        if (terminal) {
          if (const std::string shown = excerpt(*text, d, colour); !shown.empty())
            line += "\n" + shown;
        }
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
      std::fprintf(stderr, "  %-20s ircscript lint --explain %s\n", code.c_str(), code.c_str());
  }
  if (unreadable) return kExitUsage;
  return count > 0 ? kExitFailed : kExitOk;
}

}  // namespace

void addLint(CLI::App& app, int& status) {
  CLI::App* cmd =
      app.add_subcommand("lint", "Find what in a script parses differently from how it reads");
  auto opts = std::make_shared<LintOptions>();
  cmd->add_option("SCRIPT", opts->scripts, "Script files (- reads standard input)");
  cmd->add_option("--explain", opts->explain,
                  "Print what a finding's code (the word in [ ] after its message) means and how "
                  "to write what was meant, instead of linting")
      ->type_name("CODE");
  cmd->add_option("--format", opts->format,
                  "text: FILE:LINE:COLUMN: SEVERITY: MESSAGE [CODE]; json: one object per line "
                  "with file, line, column, endColumn, code, severity, message")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  cmd->footer(
      "On a terminal each finding shows its line with a caret under the construct, in colour "
      "unless NO_COLOR is set.\n"
      "Exit status: 0 when nothing is found, 1 when something is, 2 when a file cannot be "
      "read or CODE is unknown.\n");
  cmd->callback([cmd, opts, &status] {
    if (!opts->explain.empty() || cmd->count("--explain") > 0) {
      if (!opts->scripts.empty())
        throw CLI::ValidationError("--explain", "takes a code, not scripts to lint");
      status = explain(opts->explain);
    } else if (opts->scripts.empty()) {
      throw CLI::RequiredError("SCRIPT");
    } else {
      status = lint(*opts);
    }
  });
}

}  // namespace ircscript::cli
