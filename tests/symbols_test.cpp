// SPDX-License-Identifier: MIT
// Symbols: aliases, handlers and variables with their places, read by the
// parser's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ircscript/ircscript.hpp"

namespace ircscript {
namespace {

// One symbol per line: "L:C-E kind name", with "def" for a definition.
std::string Dump(const std::vector<Symbol>& symbols) {
  // Each symbol becomes one line, "Line:Column-EndColumn kind name", with " def" appended when it
  // is a definition.
  std::string out;
  for (const Symbol& s : symbols) {
    // Any kind other than alias or handler prints as "var".
    const char* kind = s.Kind == SymbolKind::kAlias     ? "alias"
                       : s.Kind == SymbolKind::kHandler ? "on"
                                                        : "var";
    out += std::to_string(s.Line) + ":" + std::to_string(s.Column) + "-" +
           std::to_string(s.EndColumn) + " " + kind + " " + s.Name + (s.Definition ? " def" : "") +
           "\n";
  }
  return out;
}

// From the wants: in "alias Greet", Greet starts at column 7 and ends at 12, so columns are
// 1-based and the end is one past the last byte. A variable's span includes its % sign ("set %n"
// gives 7-9), and its name keeps its written case (%N stays N). A handler spans its whole header
// and prints its event upper-cased.
TEST(Symbols, Table) {
  struct Case {
    const char* name;
    const char* src;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"alias and its variables", "alias Greet {\n  set %n 1\n  echo %n $len(%N)\n}",
       "1:7-12 alias Greet def\n2:7-9 var n def\n3:8-10 var n\n3:16-18 var N\n"},
      {"one-line alias", "alias a echo %x | alias b inc y 2",
       "1:7-8 alias a def\n1:14-16 var x\n1:25-26 alias b def\n1:31-32 var y def\n"},
      {"handler header and a verb naming an alias",
       "on *:text:hi:#:{ greet %who }\nalias greet { unset %a b }",
       "1:1-16 on TEXT def\n1:18-23 alias greet\n1:24-28 var who\n2:7-12 alias greet def\n"
       "2:21-23 var a def\n2:24-25 var b def\n"},
      {"conditions, over lines", "alias a {\n  if (%x == 1 &&\n %y) { }\n  while (%z) { }\n}",
       "1:7-8 alias a def\n2:7-9 var x\n3:2-4 var y\n4:10-12 var z\n"},
      {"comments and unclosed blocks hide nothing else", "; %c\nalias a { ; %d\n} alias b {",
       "2:7-8 alias a def\n3:9-10 alias b def\n"},
      {"an alias in an unclosed block is no item", "alias a {\nalias b { echo %q }",
       "1:7-8 alias a def\n2:16-18 var q\n"},
      {"non-ASCII before a name counts bytes", "alias é { echo é%v }",
       "1:7-9 alias é def\n1:19-21 var v\n"},
  };
  // The case name is traced and the source printed beside any mismatch, so a failure points at its
  // input.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dump(Symbols(c.src)), c.want) << c.src;
  }
}

// 100000 unclosed "{ if (%x) " openings; Symbols must return, and must still report at least one
// symbol.
TEST(Symbols, DeepNestingDoesNotExhaustTheStack) {
  std::string src = "alias a ";
  for (int i = 0; i < 100000; ++i) src += "{ if (%x) ";
  EXPECT_FALSE(Symbols(src).empty());
}

}  // namespace
}  // namespace ircscript
