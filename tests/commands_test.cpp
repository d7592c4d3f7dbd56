// SPDX-License-Identifier: MIT
// The dispatcher and the variable commands: command lines -> host calls and
// variable stores.
#include "commands.hpp"

#include <string>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::EvalEnv;
using testing::Fixture;

// One dispatch row: the body runs as alias t in its own fixture, and want lists each host call in
// order; an empty want means nothing reached the host.
struct CmdCase {
  std::string lines;  // the body of an alias, one command per line
  Calls want;
  std::string active = "#go";  // what ActiveTarget answers
};

// Unknown verbs go out raw and upper-cased, with runs of spaces squeezed to one. A single leading
// slash is dropped, so /Echo reaches echo, while // keeps one slash and goes raw. msg and notice
// without a target send nothing, and say and me send nothing without a non-empty active target.
TEST(Commands, Dispatch) {
  // Expansion comes before splitting, so in "msg %none hello" the empty %none vanishes and hello
  // becomes the target. echo drops leading switches, a #word or &word, and status in any case; a
  // lone #go is kept, and statuses counts as text.
  const CmdCase cases[] = {
      {"umode +i", {"raw UMODE +i"}},
      {"umode", {"raw UMODE"}},
      {"quit", {"raw QUIT "}},
      {"join #a", {"raw JOIN #a"}},
      {"JOIN", {"raw JOIN "}},
      {"part\nnick\nmode\nkick\ntopic\nwhois\ninvite",
       {"raw PART ", "raw NICK ", "raw MODE ", "raw KICK ", "raw TOPIC ", "raw WHOIS ",
        "raw INVITE "}},
      {"privmsg #a :hi   there", {"raw PRIVMSG #a :hi there"}},
      {"/", {"raw "}},
      {"/Echo hello", {"echo hello"}},
      {"//echo hello", {"raw /ECHO hello"}},
      {"echo\ta", {"raw ECHO\tA"}},  // only a space ends the verb
      {"Caf\xC3\xA9 x", {"raw CAF\xC3\x89 x"}},
      {"msg #go", {"privmsg #go|"}},
      {"msg", {}},
      {"msg %none hello", {"privmsg hello|"}},
      {"msg #a   b   c", {"privmsg #a|b c"}},
      {"msg $chan Hi $nick!", {"privmsg #go|Hi qorv!"}},
      {"notice bob hi there", {"notice bob|hi there"}},
      {"notice", {}},
      {"say hi", {"privmsg #go|hi"}},
      {"me waves", {"action #go|waves"}},
      {"say hi\nme hello", {}, ""},
      {"describe #go hello", {"action #go|hello"}, ""},
      {"describe", {}},
      {"halt $me\necho after", {}},
      {"halton\necho after", {}},
      {"return x\necho after", {}},
      {"echo -s hello", {"echo hello"}},
      {"echo -a -b #go hello", {"echo hello"}},
      {"echo status hi", {"echo hi"}},
      {"echo Status hi", {"echo hi"}},
      {"echo -5 hello", {"echo hello"}},
      {"echo #go", {"echo #go"}},
      {"echo &go x", {"echo x"}},
      {"echo -s", {"echo "}},
      {"echo -", {"echo "}},
      {"echo", {"echo "}},
      {"echo hello world", {"echo hello world"}},
      {"echo #go %none hi", {"echo  hi"}},
      {"echo statuses hi", {"echo statuses hi"}},
  };
  // A fresh Fixture per row keeps variables and recorded calls from carrying over into the next
  // row.
  for (const CmdCase& c : cases) {
    SCOPED_TRACE(c.lines);
    Fixture f("alias t {\n" + c.lines + "\n}");
    f.host.active = c.active;
    EXPECT_EQ(f.run("t"), c.want);
  }
}

// halt ends the run before its own line is expanded, so $rand is never asked for.
TEST(Commands, HaltEvaluatesNothing) {
  Fixture f("alias t { halt $me $rand(1,2) }");
  f.host.recordQuestions = true;
  // Clearing here leaves only what the run below asks and does.
  f.host.clear();
  // RunAlias still returns true when halt ends the alias.
  EXPECT_TRUE(f.engine->RunAlias("t", {}, "#go", "#go"));
  EXPECT_EQ(f.host.calls(), (Calls{"?me"}));  // the run's own nick, nothing from the line
}

// Switches are dropped even when alone; a leading #word or status word is dropped only when text
// follows it. Stripping stops at the first other word, and what remains keeps one leading space,
// so "STATUS  a" gives " a".
TEST(Commands, StripEchoPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"  -s   -q  #c  x ", " x"},
      {"-x", ""},
      {"- -", ""},
      {"status", "status"},
      {"#a", "#a"},
      {"STATUS  a", " a"},
      {"a -b", "a -b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(internal::stripEchoPrefix(in), want);
  }
}

// nullopt means the variable does not exist afterwards; an empty string means it exists and holds
// nothing.
struct VarCase {
  std::string lines;  // command lines, run in one context, in order
  std::string name;   // the variable then looked at
  std::optional<std::string> global, local;
};

TEST(Commands, Variables) {
  // These are the int64 limits. inc and dec wrap, so max plus one is min; inc by max twice from 0
  // gives max, then twice max, which wraps to -2. A stored number beyond the range is read as the
  // nearest limit, so 99999999999999999999 decremented gives max minus one.
  const std::string max = "9223372036854775807", min = "-9223372036854775808";
  // A step that is not one whole number in range counts as 1: abc, "2 3" and max plus one all give
  // 11. A stored non-number such as abc or 1.5 counts as 0. Globals ignore case, so "inc %I" after
  // "var %i" makes a global. unset removes both scopes, does not expand its names and needs no
  // '%'.
  const VarCase cases[] = {
      {"set %x", "x", "", std::nullopt},
      {"set %x 1\nset %x", "x", "", std::nullopt},
      {"set %G hello", "g", "hello", std::nullopt},
      {"set x 1", "x", "1", std::nullopt},
      {"set %%x 1", "%x", "1", std::nullopt},
      {"set %x a   b", "x", "a b", std::nullopt},
      {"set %x = 5", "x", "= 5", std::nullopt},
      {"set %x $me", "x", "qorv", std::nullopt},
      {"set %x\ta b", "x\ta", "b", std::nullopt},
      {"var %i 1", "i", std::nullopt, "1"},
      {"var %i 1\ninc %i", "i", std::nullopt, "2"},
      {"var %i 1\ninc %I", "i", "1", "1"},
      {"var %I 1\ninc %I", "I", std::nullopt, "2"},
      {"inc %n", "n", "1", std::nullopt},
      {"inc %n\ndec %n", "n", "0", std::nullopt},
      {"dec %n", "n", "-1", std::nullopt},
      {"set %n 10\ninc %n 5", "n", "15", std::nullopt},
      {"set %n 10\ndec %n 5", "n", "5", std::nullopt},
      {"set %n 10\ninc %n -2", "n", "8", std::nullopt},
      {"set %n 10\ndec %n -2", "n", "12", std::nullopt},
      {"set %n 10\ninc %n abc", "n", "11", std::nullopt},
      {"set %n 10\ninc %n 2 3", "n", "11", std::nullopt},
      {"set %n 10\ninc %n +3", "n", "13", std::nullopt},
      {"set %n 10\ninc %n 9223372036854775808", "n", "11", std::nullopt},
      {"set %n 10\nset %a 4\ninc %n %a", "n", "14", std::nullopt},
      {"set %n +7\ninc %n 0", "n", "7", std::nullopt},
      {"set %n 007\ninc %n 0", "n", "7", std::nullopt},
      {"set %n -0\ninc %n 0", "n", "0", std::nullopt},
      {"set %n abc\ninc %n", "n", "1", std::nullopt},
      {"set %n 1.5\ninc %n", "n", "1", std::nullopt},
      {"set %n " + max + "\ninc %n", "n", min, std::nullopt},
      {"set %n " + min + "\ndec %n", "n", max, std::nullopt},
      {"set %n 99999999999999999999\ndec %n", "n", "9223372036854775806", std::nullopt},
      {"set %n -99999999999999999999\ninc %n", "n", "-9223372036854775807", std::nullopt},
      {"dec %n " + min, "n", min, std::nullopt},
      {"inc %n " + max + "\ninc %n " + max, "n", "-2", std::nullopt},
      {"set %\nset\nvar %\ninc %\ndec", "", std::nullopt, std::nullopt},
      {"set %x 1\nvar %x 2\nunset %x", "x", std::nullopt, std::nullopt},
      {"set %a 1\nset %b 2\nset %c 3\nvar %a 4\nunset %a %b c", "c", std::nullopt, std::nullopt},
      {"set %x 1\nunset %y\nunset", "x", "1", std::nullopt},
      {"set %x 1\nunset %X", "x", std::nullopt, std::nullopt},
      {"set %v x\nset %x 1\nunset %v", "x", "1", std::nullopt},  // unset does not expand
  };
  for (const VarCase& c : cases) {
    SCOPED_TRACE(c.lines);
    EvalEnv env;
    std::size_t from = 0;
    // The <= lets the text after the last newline run too; an empty text runs once as an empty
    // line.
    while (from <= c.lines.size()) {
      std::size_t nl = c.lines.find('\n', from);
      if (nl == std::string::npos) nl = c.lines.size();
      env.run(std::string_view(c.lines).substr(from, nl - from));
      from = nl + 1;
    }
    EXPECT_EQ(env.global(internal::toLower(c.name)), c.global);
    EXPECT_EQ(env.local(c.name), c.local);
  }
}

TEST(Commands, NothingStoredForEmptyNames) {
  EvalEnv env;
  env.run("set %");
  env.run("set");
  env.run("inc %");
  env.run("unset %");
  // Commands given only '%' or no name at all must leave the global store empty.
  EXPECT_EQ(env.eng->vars().globalCount(), 0u);
}

// A local hides the global of the same name, even when it is empty.
TEST(Commands, LocalsHideGlobals) {
  Fixture f(
      "alias a { set %x 1 | var %x | echo [%x] | unset %x | echo [%x] }\n"
      "alias b { set %G hello | echo %g %G }\nalias c { echo %g }\n"
      "alias d { var %I 1 | set %i 2 | echo %I %i }");
  EXPECT_EQ(f.run("a"), (Calls{"echo []", "echo []"}));
  EXPECT_EQ(f.run("b"), (Calls{"echo hello hello"}));
  EXPECT_EQ(f.run("c"), (Calls{"echo hello"}));
  EXPECT_EQ(f.run("d"), (Calls{"echo 1 2"}));
}

}  // namespace
}  // namespace ircscript
