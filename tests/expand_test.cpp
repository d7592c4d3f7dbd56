// SPDX-License-Identifier: MIT
// evalLine: line -> expansion, through a run's own context.
#include <string>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::EvalEnv;

struct LineCase {
  std::string line;
  std::string want;
};

// Parameters "hello" and "world"; %x holds "5", %a holds "A", the local %L
// holds "loc", %dollar holds "$me %x"; %unset is unset.
void prepare(EvalEnv& env) {
  env.setGlobal("x", "5");
  env.setGlobal("a", "A");
  env.setGlobal("dollar", "$me %x");
  env.ctx.locals.set("L", "loc");
}

TEST(Expand, Table) {
  const LineCase cases[] = {
      {"", ""},
      {" \t \n ", ""},
      {" \t a \t\n  b  ", "a b"},
      {"a\xE3\x80\x80"
       "b",
       "a b"},  // every white-space character splits
      {"$upper($1) $+ - $+ $len($1) words=$0", "HELLO-5 words=2"},
      // The $+ join.
      {"$+ a b c", "ab c"},
      {"a b $+", "a b"},
      {"a $+ $+ b", "ab"},
      {"$+", ""},
      {"$+ $+ a", "a"},
      {"a $+ %unset", "a"},
      {"%unset $+ b", "b"},
      {"a$+b", "a$+b"},
      {"$1 $+ $2", "helloworld"},
      // Empty values keep their element.
      {"a %unset b", "a  b"},
      {"%unset b", " b"},
      {"a %unset", "a "},
      // Variables.
      {"%x", "5"},
      {"%X", "5"},
      {"(%x)", "(5)"},
      {"100%", "100%"},
      {"%%x", "%5"},
      {"%a-b", "A-b"},
      {"%1", ""},
      {"%\xC3\xA9t\xC3\xA9", "%\xC3\xA9t\xC3\xA9"},  // "%" before a non-ASCII letter stays
      {"%L %l", "loc "},                             // locals keep their case
      {"%dollar", "$me %x"},                         // inserted text is not expanded again
      // Dollars.
      {"abc$", "abc$"},
      {"$$nick", "$qorv"},
      {"$-", "$-"},
      {"$", "$"},
      {"$ $", "$ $"},
      {"$\xC3\xA9", "$\xC3\xA9"},
      {"$nick!", "qorv!"},
      {"$nick2", ""},
      {"$2x", "worldx"},
      {"$1-y", "hello worldy"},
      {"$left(abc,2)z", "abz"},
      {"$upper(ab", ""},
      {"$left(abc,2", ""},  // the unfinished count is dropped: $left(abc)
      {"$left(abc, 2)", " 2)"},
      {"$+x", "$+x"},
      {"$foo(a,b)x", "x"},
      {"$upper(a)bc", "Abc"},
      {"$upper($lower(A,B))", "A"},
      {"$upper($+)", ""},
      {"$len($+)", "0"},
      {"$upper(%dollar)", "$ME %X"},
      {"$upper($1$2)", "HELLOWORLD"},
      {"$upper((a,b))", "(A,B)"},
      {"$left($upper((x)),2)", "(X"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    EvalEnv env({"hello", "world"});
    prepare(env);
    EXPECT_EQ(env.line(c.line), c.want);
  }
}

TEST(Expand, ParameterTextIsNotExpandedAgain) {
  EvalEnv env({"$me %x"});
  env.setGlobal("x", "5");
  EXPECT_EQ(env.line("$1 $1-"), "$me %x $me %x");
}

// Arguments are evaluated in order, for every name, unknown ones included.
TEST(Expand, ArgumentsRunInOrderForEveryName) {
  EvalEnv env;
  env.host.recordQuestions = true;
  env.line("$unknown($me,$network) $left($server,$active)");
  EXPECT_EQ(env.host.calls(), (testing::Calls{"?me", "?network", "?server", "?active"}));
}

// A token of 100,000 nested calls, or of 100,000 nested parentheses in one
// argument, expands without exhausting the stack.
TEST(Expand, DeepNesting) {
  constexpr std::size_t kDeep = 100000;
  std::string calls, parens;
  for (std::size_t i = 0; i < kDeep; ++i) calls += "$upper(";
  calls += "x";
  for (std::size_t i = 0; i < kDeep; ++i) calls += ")";
  parens = "$len(" + std::string(kDeep, '(') + "a" + std::string(kDeep, ')') + ")";
  EvalEnv env;
  EXPECT_EQ(env.line(calls), "X");
  EXPECT_EQ(env.line(parens), std::to_string(2 * kDeep + 1));
  // Unclosed, the calls take the rest of the token and yield nothing.
  EXPECT_EQ(env.line(calls.substr(0, 7 * kDeep) + "x"), "");
}

}  // namespace
}  // namespace ircscript
