// SPDX-License-Identifier: MIT
// Inputs that the fuzz targets found to crash, hang or take the host's
// memory, each kept as a case: it must now run to its end, as the fuzz
// target runs it, and leave the engine usable. The same inputs are seeds of
// the fuzz targets (fuzz/seeds/<target>/finding-*), so every fuzz run tries
// them first.
#include <string>
#include <string_view>

#include "support.hpp"

namespace ircscript {
namespace {

using namespace std::string_view_literals;
using testing::Calls;
using testing::Fixture;

struct Finding {
  const char* name;
  std::string_view script;
};

// Both: nested while(1) loops around a `var` line whose value holds the
// variable itself twice, so that it doubled on each pass and took over
// 2 GiB within the fuzz target's statement bound (libFuzzer's memory limit
// stopped it). A line's text is now bounded, and the run halts when it
// would pass the bound.
const Finding kFindings[] = {
    {"growing variable, inside an unclosed $right( (fuzz_engine)",
     "alias t {. var %a \x10 | while (1) { inc!=a $nick| var %b 0 $ria"
     "s t {. var %a \x10 | while (1) { inc!=a $nick| var %b 0 $right(\xB8\x15\x00@"
     "a\x00\x00inc %b\x00\xFE vat\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2m"
     "\xE2\xE2\xE2\xE2\xE2"
     "9\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2g"
     "ht(\xB8\x15\x00@a\x00\x00inc %b\x00\xFE vat\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2m"
     "\xE2\xE2\xE2\xE2\xE2"
     "9\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
     "\xE2\xE2\xE2\xE2\xE2\xE2\xF6%"
     "i 0 | while (%i < 1$0) { inc %i }\x0A echo %i }"sv},
    {"growing variable, two loops deep (fuzz_engine)",
     "alias t { va\x8Dr %a 0 | whi1(l e) { \xE2\xE2\xE2\xE2\xE2 var %a"
     " 0 | while (1) { inc %a |  %a 0 | whi1(l e) { \xE2\xE2\xE2\xE2\xE2 "
     "var %a 0 | while (1) { inc %a | var %b 0!= while (1) { inc %b\x00\xFE "
     "vat\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
     "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2$"
     "irght(\xE2\xE2\xE2\xF6%iilvar %b 0!= while (1) { inc %b\x00\xFE "
     "vat\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2"
     "\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2\xE2$"
     "irght(\xE2\xE2\xE2\xF6%iile (%i < 100) { in\x8A %i }\x0A echo %i"
     " }"sv},
};

TEST(Findings, RunToTheirEnd) {
  for (const Finding& c : kFindings) {
    SCOPED_TRACE(c.name);
    Fixture f("alias keep { set %keep intact }\nalias show { echo %keep }");
    f.run("keep");
    // As fuzz_engine runs an input without calls.
    f.engine->SetLimits({.maxStatements = 4000});
    f.engine->Load(c.script);
    for (const auto& entry : Parse(c.script).Aliases) {
      f.engine->RunAlias(entry.first, {}, "#go", "#go");
      f.engine->RunAlias(entry.first, {"1", "two", "x y"}, "bob", "");
    }
    f.engine->OnText("bob", "#go", "!ping hello there");
    f.engine->OnJoin("bob", "#go");
    f.engine->OnConnect();
    f.engine->Load("alias show { echo %keep }");
    EXPECT_EQ(f.run("show"), (Calls{"echo intact"}));
  }
}

}  // namespace
}  // namespace ircscript
