// SPDX-License-Identifier: MIT
// The limits the language fixes (limits.hpp), each at its boundary.
#include "limits.hpp"

#include <string>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::Dump;
using testing::EvalEnv;
using testing::Fixture;

std::string nestedIfs(std::int64_t levels) {
  // The alias body is level 1; each if block adds one.
  std::string body = "alias t { ";
  for (std::int64_t i = 1; i < levels; ++i) body += "if (1) { ";
  body += "echo in";
  for (std::int64_t i = 1; i < levels; ++i) body += " }";
  return body + "\n echo after }";
}

TEST(Limits, Depth) {
  Fixture ok(nestedIfs(internal::kMaxDepth));
  EXPECT_EQ(ok.engine->Run("t"), Outcome::kCompleted);
  EXPECT_EQ(ok.host.calls(), (Calls{"echo in", "echo after"}));
  Fixture deep(nestedIfs(internal::kMaxDepth + 1));
  EXPECT_EQ(deep.engine->Run("t"), Outcome::kDepthLimit);
  EXPECT_EQ(deep.host.calls(), (Calls{}));
}

TEST(Limits, Passes) {
  Fixture f(
      "alias t { var %n 0 | while (1) { inc %n }\n echo %n }\n"
      "alias u { var %n 0 | while (%n < $1) { inc %n }\n echo %n }");
  EXPECT_EQ(f.run("t"), (Calls{"echo " + std::to_string(internal::kMaxPasses)}));
  // A loop that ends on its own one pass before the cap, or at it.
  for (std::int64_t n : {internal::kMaxPasses - 1, internal::kMaxPasses}) {
    EXPECT_EQ(f.run("u", {std::to_string(n)}), (Calls{"echo " + std::to_string(n)}));
  }
}

TEST(Limits, IdentifierArguments) {
  // $mid reads three arguments; a fourth is expanded (for what it calls) and
  // ignored. A registered identifier gets them all.
  Fixture f("alias t { echo $mid(abcdef,2,3,$me) $count(a,b,c,d,e) }");
  f.host.recordQuestions = true;
  ASSERT_TRUE(f.engine->RegisterIdentifier(
      "count", [](const CallContext&, std::span<const std::string_view> args) {
        return std::to_string(args.size());
      }));
  EXPECT_EQ(f.run("t"), (Calls{"?me", "?me", "echo bcd 5"}));
  static_assert(internal::kIdentArgs == 3);
}

TEST(Limits, HeaderFields) {
  const std::pair<std::string, std::string> cases[] = {
      {"on *:TEXT:hi:#go:{ x }", "on TEXT:hi:#go {[x]}\n"},
      {"on *:TEXT:hi:#go:more:{ x }", "on TEXT:hi:#go {[x]}\n"},
      {"on *:JOIN:#go:more:{ x }", "on JOIN:*:#go {[x]}\n"},
  };
  static_assert(internal::kHeaderFields == 4);
  for (const auto& [src, want] : cases) {
    SCOPED_TRACE(src);
    EXPECT_EQ(Dump(Parse(src)), want);
  }
}

TEST(Limits, SeparatorCodes) {
  EvalEnv env;
  const std::pair<std::string, std::string> cases[] = {
      {"$gettok(a.b,2,46)", "b"},
      {"$gettok(a\x01"
       "b,2,1)",
       "b"},
      {"$gettok(a\xC3\xBF"
       "b,2,255)",
       "b"},                          // U+00FF
      {"$gettok(a256b,2,256)", "b"},  // past the last code: the text itself
      {"$gettok(a0b,2,0)", "b"},
  };
  static_assert(internal::kMaxSeparatorCode == 255);
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(env.line(line), want);
  }
}

}  // namespace
}  // namespace ircscript
