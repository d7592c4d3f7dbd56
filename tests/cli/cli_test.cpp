// SPDX-License-Identifier: MIT
// The ircscript command, run as a user runs it: the examples against their
// expected output, bad invocations, JSON escaping, and the repl through a
// pipe and on a terminal (tmux).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"

namespace ircscript::testing {
namespace {

struct ExampleCase {
  const char* name;
  std::vector<std::string> args;
  const char* expected;  // file under tests/cli/expected
  int status;
};

TEST(Cli, ExamplesPrintWhatTheyShould) {
  const ExampleCase cases[] = {
      {"greeter",
       {"run", "examples/greeter.irs", "--on-join", "bob #lobby", "--on-join", "me #lobby",
        "--on-text", "bob #lobby !hello", "--on-text", "bob #lobby !hello there, bot", "--on-text",
        "bob me !ping", "--on-action", "bob #lobby waves"},
       "greeter.out",
       0},
      {"counter",
       {"run", "examples/counter.irs", "-a", "count", "-a", "count 2"},
       "counter.out",
       0},
      // The timer's line arrives two seconds later; the sender's "%secret"
      // and "$me" stay text.
      {"reminder",
       {"run", "examples/reminder.irs", "--on-text", "eve #lobby !remind %secret $me stand up"},
       "reminder.out",
       0},
      {"reminder as JSON",
       {"run", "examples/reminder.irs", "--json", "--on-text",
        "eve #lobby !remind %secret $me stand up"},
       "reminder.json",
       0},
      // A nick that comes back is welcomed once; !hello once a minute each.
      {"welcome",
       {"run", "examples/welcome.irs", "--on-join", "bob #lobby", "--on-join", "me #lobby",
        "--on-text", "bob #lobby !hello", "--on-text", "bob #lobby !hello again", "--on-part",
        "bob #lobby", "--on-join", "bob #lobby", "--on-text", "ann #lobby !hello there, bot",
        "--on-join", "ann #lobby"},
       "welcome.out",
       0},
      // Right and wrong answers, a second !quiz, the scores; a !stop from a
      // nick thief does nothing, the owner's ends the quiz.
      {"quiz",
       {"run",       "examples/quiz.irs",
        "--level",   "ann!*@owner.example=100",
        "--on-text", "ann!a@owner.example #quiz !quiz",
        "--on-text", "bob #quiz london",
        "--on-text", "bob #quiz paris",
        "--on-text", "ann!a@owner.example #quiz !quiz",
        "--on-text", "ann!a@owner.example #quiz 7",
        "--on-text", "bob #quiz !score",
        "--on-text", "ann!x@thief.example #quiz !stop",
        "--on-text", "ann!a@owner.example #quiz !stop"},
       "quiz.out",
       0},
      // Karma given, taken and refused to oneself; seen; none yet; the ranking.
      {"karma",
       {"run",       "examples/karma.irs",
        "--on-text", "bob #lobby hello all",
        "--on-text", "ann #lobby bob++",
        "--on-text", "eve #lobby bob++",
        "--on-text", "bob #lobby bob++",
        "--on-text", "bob #lobby eve--",
        "--on-text", "ann #lobby eve++ and more",
        "--on-text", "ann #lobby !seen bob",
        "--on-text", "ann #lobby !seen zed",
        "--on-text", "ann #lobby !karma Bob",
        "--on-text", "ann #lobby !karma zed",
        "--on-text", "bob #lobby ann++",
        "--on-text", "ann #lobby !top"},
       "karma.out",
       0},
      {"lint of the mistakes", {"lint", "examples/mistakes.irs"}, "mistakes.lint", 1},
      {"lint as JSON", {"lint", "--format", "json", "examples/mistakes.irs"}, "mistakes.json", 1},
  };
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, ReadFile(std::string(SourceDir()) + "/tests/cli/expected/" + c.expected));
  }
  // The examples that are meant to be right are right.
  for (const char* clean : {"examples/greeter.irs", "examples/counter.irs", "examples/reminder.irs",
                            "examples/welcome.irs", "examples/quiz.irs", "examples/karma.irs"}) {
    SCOPED_TRACE(clean);
    const Result r = RunProgram({"lint", clean});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
}

struct BadCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // the whole of standard error
};

TEST(Cli, BadInvocationsSayWhatIsWrong) {
  const BadCase cases[] = {
      {{}, 2, "ircscript: A subcommand is required (see ircscript --help)\n"},
      {{"frobnicate"}, 2, "ircscript: unknown subcommand \"frobnicate\" (see ircscript --help)\n"},
      {{"run"}, 2, "ircscript: SCRIPT is required (see ircscript run --help)\n"},
      {{"run", "examples/none.irs"},
       2,
       "ircscript: cannot read examples/none.irs: No such file or directory\n"},
      {{"run", "examples"}, 2, "ircscript: cannot read examples: Is a directory\n"},
      {{"run", "examples/greeter.irs", "-a", "nope"},
       1,
       "ircscript: examples/greeter.irs defines no alias \"nope\"\n"},
      {{"run", "examples/greeter.irs", "--on-text", "bob"},
       2,
       "ircscript: --on-text: the event text takes NICK TARGET [TEXT], not \"bob\" (see "
       "ircscript run --help)\n"},
      {{"run", "examples/greeter.irs", "--on-join", "bob #a #b"},
       2,
       "ircscript: --on-join: the event join takes NICK CHANNEL, not \"bob #a #b\" (see "
       "ircscript run --help)\n"},
      {{"run", "examples/greeter.irs", "-a", " "},
       2,
       "ircscript: --alias: needs the alias's name, then its parameters (see ircscript run "
       "--help)\n"},
      {{"run", "examples/greeter.irs", "--wait", "-1"},
       2,
       "ircscript: --wait: give 0 to 86400 seconds, not -1 (see ircscript run --help)\n"},
      {{"run", "examples/greeter.irs", "--bogus"},
       2,
       "ircscript: The following argument was not expected: --bogus (see ircscript run --help)\n"},
      {{"lint", "examples/none.irs"},
       2,
       "ircscript: cannot read examples/none.irs: No such file or directory\n"},
      {{"lint", "--format", "xml", "examples/greeter.irs"},
       2,
       "ircscript: --format: xml not in {text,json} (see ircscript lint --help)\n"},
      {{"repl", "examples/none.irs"},
       2,
       "ircscript: cannot read examples/none.irs: No such file or directory\n"},
      {{"lint"}, 2, "ircscript: SCRIPT is required (see ircscript lint --help)\n"},
      {{"lint", "--explain", "else-if", "examples/greeter.irs"},
       2,
       "ircscript: --explain: takes a code, not scripts to lint (see ircscript lint --help)\n"},
      {{"repl", "--bogus"},
       2,
       "ircscript: The following argument was not expected: --bogus (see ircscript repl --help)\n"},
  };
  for (const BadCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const Result r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// `users` keeps the bot's user list in its state file: a sequence of
// steps on one file, each with its whole output, its errors and its status.
// Masks that would know a sender by nick alone are refused as --owner
// refuses them; an entry differing only in case replaces the one stored.
TEST(Users, AddListAndDelKeepTheListInTheStateFile) {
  const std::string dir = ::testing::TempDir() + "users-" + std::to_string(getpid());
  ASSERT_EQ(std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()), 0);
  const std::string state = dir + "/bot.state";
  const std::string missing = dir + "/none.state";
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Step steps[] = {
      {{"list", missing},
       2,
       "",
       "ircscript users list: state file " + missing + ": it does not exist\n"},
      {{"del", missing, "ann"},
       2,
       "",
       "ircscript users del: state file " + missing + ": it does not exist\n"},
      // add makes the file (mode 0600, checked below).
      {{"add", state, "OwnerAcct", "1000"}, 0, "OwnerAcct: level 1000\n", ""},
      {{"list", state, "--format", "json"}, 0, "[{\"level\":1000,\"mask\":\"OwnerAcct\"}]\n", ""},
      {{"add", state, "*!*@home.example.org", "100"}, 0, "*!*@home.example.org: level 100\n", ""},
      {{"add", state, "owneracct", "500"}, 0, "owneracct: level 500\n", ""},
      {{"list", state},
       0,
       "LEVEL       ACCOUNT|MASK\n"
       "100         *!*@home.example.org\n"
       "500         owneracct\n",
       ""},
      {{"add", state, "ann", "0"},
       2,
       "",
       "ircscript users add: LEVEL: give a whole number from 1 to 1000000000, not \"0\"\n"},
      {{"add", state, "ann", "-5"},
       2,
       "",
       "ircscript users add: LEVEL: give a whole number from 1 to 1000000000, not \"-5\"\n"},
      {{"add", state, "ann", "12x"},
       2,
       "",
       "ircscript users add: LEVEL: give a whole number from 1 to 1000000000, not \"12x\"\n"},
      {{"add", state, "ann", "99999999999999999999"},
       2,
       "",
       "ircscript users add: LEVEL: give a whole number from 1 to 1000000000, not "
       "\"99999999999999999999\"\n"},
      {{"add", state, "ann!*@*", "100"},
       2,
       "",
       "ircscript users add: \"ann!*@*\" is neither an account nor a nick!user@host mask with a "
       "host: a user is never known by nick alone\n"},
      {{"add", state, "ann@host", "100"},
       2,
       "",
       "ircscript users add: \"ann@host\" is neither an account nor a nick!user@host mask with a "
       "host: a user is never known by nick alone\n"},
      {{"add", state, " ann", "100"},
       2,
       "",
       "ircscript users add: \" ann\" is neither an account nor a nick!user@host mask with a host: "
       "a user is never known by nick alone\n"},
      {{"add", state, "", "100"},
       2,
       "",
       "ircscript users add: \"\" is neither an account nor a nick!user@host mask with a host: a "
       "user is never known by nick alone\n"},
      {{"del", state, "nobody"},
       1,
       "",
       "ircscript users del: no entry for \"nobody\" in " + state + "\n"},
      {{"del", state, "OWNERACCT"}, 0, "OWNERACCT: removed\n", ""},
      {{"list", state, "--format", "json"},
       0,
       "[{\"level\":100,\"mask\":\"*!*@home.example.org\"}]\n",
       ""},
      {{"del", state, "*!*@home.example.org"}, 0, "*!*@home.example.org: removed\n", ""},
      {{"list", state}, 0, "no users: every sender has level 1\n", ""},
      {{"list", dir}, 2, "", "ircscript users list: state file " + dir + ": it is a directory\n"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args = {"users"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    const Result r = RunProgram(args);
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err, step.err);
  }
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A file others can read is refused, as the bot refuses it.
  ASSERT_EQ(chmod(state.c_str(), 0644), 0);
  const Result open = RunProgram({"users", "list", state});
  EXPECT_EQ(open.status, 2);
  EXPECT_EQ(open.err, "ircscript users list: state file " + state +
                          ": other users can read or write it (mode 0644); chmod 600 it\n");
  std::filesystem::remove_all(dir);
}

// `connect` refuses what it cannot use before it connects or writes
// anything, naming the option at fault.
TEST(Connect, RefusesBadSettingsBeforeConnecting) {
  const std::string dir = ::testing::TempDir() + "connect-" + std::to_string(getpid());
  ASSERT_EQ(
      std::system(("rm -rf " + dir + " && mkdir -p " + dir + "/pwdir " + dir + "/bot").c_str()), 0);
  // A binary file: an ELF header's first bytes.
  const std::string binary = dir + "/a.out";
  ASSERT_EQ(std::system(("printf '\\177ELF\\002\\001\\001\\000\\000' > " + binary).c_str()), 0);
  const std::string state = dir + "/never.state";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"password.toml", "server = \"x\"\nsasl-password = \"hunter2\"\n"},
           {"bogus.toml", "server = \"x\"\ncolour = \"blue\"\n"},
           {"negative.toml", "[connect]\nserver = \"x\"\nmax-duration = -1\n"},
           {"noserver.toml", "script = \"examples/bot.irs\"\nstate = \"" + state + "\"\n"},
           {"twice.toml",
            "server = \"x\"\nscript = [\"examples/bot.irs\", \"examples/bot.irs\"]\n"},
       }) {
    std::ofstream(dir + "/" + name) << text;
  }
  const std::vector<std::string> base = {"connect", "-s",       "127.0.0.1", "-p",
                                         "1",       "--no-tls", "--state",   state};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const BadCase cases[] = {
      {with({"--max-duration", "-1", "examples/bot.irs"}), 2,
       "ircscript: --max-duration: give 0 or more, not -1 (see ircscript connect --help)\n"},
      {with({"--max-statements", "-1", "examples/bot.irs"}), 2,
       "ircscript: --max-statements: give 0 or more, not -1 (see ircscript connect --help)\n"},
      {with({"--max-timer-threads", "2x", "examples/bot.irs"}), 2,
       "ircscript: --max-timer-threads: give 0 or more, not 2x (see ircscript connect --help)\n"},
      {with({"--flood-burst", "0", "examples/bot.irs"}), 2,
       "ircscript: --flood-burst: give 1 or more, not 0 (see ircscript connect --help)\n"},
      {with({"--flood-interval", "-5", "examples/bot.irs"}), 2,
       "ircscript: --flood-interval: give 0 or more, not -5 (see ircscript connect --help)\n"},
      {with({"--reconnect-min", "0", "examples/bot.irs"}), 2,
       "ircscript: --reconnect-min: give 1 or more, not 0 (see ircscript connect --help)\n"},
      {with({"--reconnect-min", "5000", "--reconnect-max", "100", "examples/bot.irs"}), 2,
       "ircscript connect: --reconnect-max (100) is below --reconnect-min (5000)\n"},
      {{"connect", "-s", "127.0.0.1", "-p", "70000", "examples/bot.irs"},
       2,
       "ircscript: --port: give 1 to 65535, not 70000 (see ircscript connect --help)\n"},
      {{"connect", "-s", "", "--state", state, "examples/bot.irs"},
       2,
       "ircscript connect: --server is required (or server in --config)\n"},
      {with({"--sasl-password-file", dir + "/pwdir", "examples/bot.irs"}), 2,
       "ircscript connect: --sasl-password-file requires --sasl-account\n"},
      {with({"--sasl-account", "me", "--sasl-password-file", dir + "/pwdir", "examples/bot.irs"}),
       2, "ircscript connect: cannot read the password file " + dir + "/pwdir: Is a directory\n"},
      {with({"--call", "nope x", "examples/bot.irs"}), 2,
       "ircscript connect: --call: examples/bot.irs defines no alias \"nope\"\n"},
      // Several files make one program: one given twice would run each of
      // its handlers twice; an alias --call names must be in one of them.
      {with({"examples/bot.irs", "examples/counter.irs", "examples/bot.irs"}), 2,
       "ircscript connect: examples/bot.irs is given twice\n"},
      {with({"examples/bot.irs", "examples/../examples/bot.irs"}), 2,
       "ircscript connect: examples/bot.irs and examples/../examples/bot.irs are the same file\n"},
      {with({"--call", "nope x", "examples/bot.irs", "examples/counter.irs"}), 2,
       "ircscript connect: --call: examples/bot.irs, examples/counter.irs define no alias "
       "\"nope\"\n"},
      {with({"examples/bot.irs", dir + "/bot"}), 2,
       "ircscript connect: cannot read " + dir + "/bot: Is a directory\n"},
      {with({"-j", "#c two words", "examples/bot.irs"}), 2,
       "ircscript connect: the key of #c cannot be sent\n"},
      {with({"--quit-message", "bye\r\nPRIVMSG #c :x", "examples/bot.irs"}), 2,
       "ircscript connect: --quit-message holds a line break\n"},
      {{"connect", "--config", dir + "/password.toml"},
       2,
       "ircscript connect: " + dir +
           "/password.toml: sasl-password: a password does not go in the configuration file; "
           "use --sasl-password-file or $IRCSCRIPT_SASL_PASSWORD\n"},
      {{"connect", "--config", dir + "/bogus.toml"},
       2,
       "ircscript connect: " + dir + "/bogus.toml: \"colour\" is no option of connect\n"},
      {{"connect", "--config", dir + "/negative.toml"},
       2,
       "ircscript connect: " + dir + "/negative.toml: --max-duration: give 0 or more, not -1\n"},
      {{"connect", "--config", dir + "/none.toml"},
       2,
       "ircscript connect: cannot read the configuration file " + dir +
           "/none.toml: No such file or directory\n"},
      {{"connect", "--config", dir + "/noserver.toml"},
       2,
       "ircscript connect: --server is required (or server in --config)\n"},
      // Several files in the configuration file: one list, checked as on the
      // command line.
      {{"connect", "--config", dir + "/twice.toml", "--state", state},
       2,
       "ircscript connect: examples/bot.irs is given twice\n"},
      // A directory or a binary file is no script, for every subcommand;
      // connect would otherwise make DIR.state beside the directory.
      {{"connect", "-s", "127.0.0.1", dir + "/bot"},
       2,
       "ircscript connect: cannot read " + dir + "/bot: Is a directory\n"},
      {{"connect", "-s", "127.0.0.1", binary},
       2,
       "ircscript connect: " + binary + " is not a script (it holds NUL bytes)\n"},
      {{"run", binary}, 2, "ircscript: " + binary + " is not a script (it holds NUL bytes)\n"},
      {{"lint", binary}, 2, "ircscript: " + binary + " is not a script (it holds NUL bytes)\n"},
      {{"repl", binary}, 2, "ircscript: " + binary + " is not a script (it holds NUL bytes)\n"},
      {{"lint", dir + "/bot"}, 2, "ircscript: cannot read " + dir + "/bot: Is a directory\n"},
      {{"repl", dir + "/bot"}, 2, "ircscript: cannot read " + dir + "/bot: Is a directory\n"},
  };
  for (const BadCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const Result r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing was written anywhere.
  EXPECT_EQ(ReadFile(state), "");
  EXPECT_EQ(std::system(("test ! -e " + state + " && test ! -e " + dir +
                         "/bot.state && test ! -e " + dir + "/a.state")
                            .c_str()),
            0);
  // Through standard input too.
  const Result piped = RunProgram({"run", "-"}, std::string("alias a { echo \0 }\n", 20));
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(piped.err, "ircscript: - is not a script (it holds NUL bytes)\n");
  // A --call of an alias the script has, in any case, passes that check
  // (and stops at the next: the state file's directory does not exist).
  const Result known = RunProgram({"connect", "-s", "127.0.0.1", "--state", dir + "/no/x.state",
                                   "--call", "ANNOUNCE hi", "examples/bot.irs"});
  EXPECT_EQ(known.status, 2);
  EXPECT_EQ(known.err.find("--call"), std::string::npos) << known.err;
  // So does one that only a later file defines.
  const Result later = RunProgram({"connect", "-s", "127.0.0.1", "--state", dir + "/no/x.state",
                                   "--call", "count", "examples/bot.irs", "examples/counter.irs"});
  EXPECT_EQ(later.status, 2);
  EXPECT_EQ(later.err.find("--call"), std::string::npos) << later.err;
  // An alias a later file defines again replaces the earlier one, as in one
  // file; the start says so.
  std::ofstream(dir + "/one.irs") << "alias greet { msg $chan hi }\n";
  std::ofstream(dir + "/two.irs") << "alias GREET { msg $chan hello }\n";
  const Result twice = RunProgram({"connect", "-s", "127.0.0.1", "--state", dir + "/no/x.state",
                                   dir + "/one.irs", dir + "/two.irs"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("warning: the alias greet of " + dir +
                           "/one.irs is replaced by the one of " + dir + "/two.irs\n"),
            std::string::npos)
      << twice.err;
  std::system(("rm -rf " + dir).c_str());
}

// Loading a script with findings says so in one line on stderr, with the
// command that shows them; a clean script, and --json, say nothing.
TEST(Cli, RunAndReplCountTheLintsFindings) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {{"run", "examples/mistakes.irs"},
       "",
       "ircscript: 11 lint findings: ircscript lint examples/mistakes.irs\n"},
      {{"run", "-", "-a", "a"},
       "alias a { echo $1 }\nalias b { halt }}\n",
       "ircscript: 1 lint finding: ircscript lint -\n"},
      {{"run", "examples/mistakes.irs", "--json"}, "", ""},
      {{"run", "examples/greeter.irs"}, "", ""},
      {{"repl", "examples/mistakes.irs"},
       "",
       "ircscript: 11 lint findings: ircscript lint examples/mistakes.irs\n"},
      {{"repl", "examples/greeter.irs"}, "", ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const Result r = RunProgram(c.args, c.input);
    EXPECT_EQ(r.err, c.err);
  }
}

// The codes Diagnose can report: the literal after each warn( or add( of
// src/diagnose.cpp, before the call's end.
std::set<std::string> lintCodes() {
  const std::string source = ReadFile(std::string(SourceDir()) + "/src/diagnose.cpp");
  std::set<std::string> codes;
  for (const char* call : {"warn(", "add("}) {
    for (std::size_t at = source.find(call); at != std::string::npos;
         at = source.find(call, at + 1)) {
      if (at > 0 &&
          (std::isalnum(static_cast<unsigned char>(source[at - 1])) || source[at - 1] == '_'))
        continue;
      const std::size_t quote = source.find('"', at);
      if (quote == std::string::npos || source.find_first_of(";{", at) < quote) continue;
      codes.insert(source.substr(quote + 1, source.find('"', quote + 1) - quote - 1));
    }
  }
  return codes;
}

// `lint --explain CODE` prints the code's entry of docs/LANGUAGE.md, built
// into the program, for every code the lint has; the findings' footer
// points at it, not at a file of the source tree.
TEST(Cli, LintExplainsEveryCode) {
  const std::set<std::string> codes = lintCodes();
  ASSERT_GT(codes.size(), 20u);
  const std::string doc = ReadFile(std::string(SourceDir()) + "/docs/LANGUAGE.md");
  for (const std::string& code : codes) {
    SCOPED_TRACE(code);
    const std::size_t heading = doc.find("\n### " + code + "\n");
    ASSERT_NE(heading, std::string::npos);
    std::string entry = doc.substr(heading + 5, doc.find("\n#", heading + 1) - heading - 4);
    while (entry.ends_with("\n\n")) entry.pop_back();
    const Result r = RunProgram({"lint", "--explain", code});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, entry);
  }
  // The last entry ends with the chapter's last line, not the document's.
  const Result last = RunProgram({"lint", "--explain", *codes.rbegin()});
  EXPECT_EQ(last.out.find("\n## "), std::string::npos) << last.out;

  for (const std::string& unknown : {std::string("nope"), std::string("Else-If"), std::string(""),
                                     std::string("lint-diagnostics")}) {
    SCOPED_TRACE(unknown);
    const Result r = RunProgram({"lint", "--explain", unknown});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err.rfind("ircscript: no lint code \"" + unknown + "\" (the codes: alias-pipe, ", 0), 0u)
        << r.err;
  }

  const Result found = RunProgram({"lint", "examples/mistakes.irs"});
  EXPECT_EQ(found.status, 1);
  EXPECT_NE(found.err.find("\n  keyword-paren        ircscript lint --explain keyword-paren\n"),
            std::string::npos)
      << found.err;
  EXPECT_EQ(found.err.find("docs/"), std::string::npos) << found.err;
  // For programs standard error stays quiet.
  const Result json = RunProgram({"lint", "--format", "json", "examples/mistakes.irs"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
}

// Ctrl-C while run waits for the timers ends the wait, says how many were
// pending, and exits as an interrupted program does.
TEST(Cli, CtrlCEndsRunsWaitAndSaysWhatWasPending) {
  Child run({Program(), "run", "-", "-a", "later", "--wait", "60"});
  run.write("alias later { timer 1 30 echo late | timer 1 40 echo later | echo now }\n");
  run.closeInput();
  ASSERT_TRUE(run.waitForOutput("echo: now\n")) << run.err();
  // The wait has begun when the program catches SIGINT (its SigCgt mask
  // in /proc has bit 1, SIGINT's).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(run.pid()) + "/status");
    std::string line;
    unsigned long long caught = 0;
    while (std::getline(status, line))
      if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
    if (caught & (1ull << (SIGINT - 1))) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.sendSignal(SIGINT);
  EXPECT_EQ(run.finish(std::chrono::seconds(10)), 130);
  EXPECT_EQ(run.err(), "ircscript: interrupted with 2 timers pending\n");
  EXPECT_EQ(run.out(), "echo: now\n");
}

TEST(Cli, HelpAndVersion) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"run", "--help"},
                                             {"repl", "--help"},
                                             {"lint", "--help"},
                                             {"connect", "--help"}}) {
    const Result r = RunProgram(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: ircscript"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // An installed program's help names nothing of the source tree.
    EXPECT_EQ(r.out.find("docs/"), std::string::npos) << r.out;
  }
  const Result v = RunProgram({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("ircscript ", 0), 0u) << v.out;
}

// A line per call, whatever the text holds: control characters, quotes,
// backslashes and bytes that are not UTF-8 are escaped in both forms.
TEST(Cli, OutputEscapesWhatATerminalOrAParserWouldMisread) {
  const std::string script = "alias say { msg #x $1- }\n";
  // Quote, backslash, C0 controls, DEL, a C1 control (U+009B), a byte that is
  // no UTF-8, an encoded surrogate, and a plain two-byte character.
  const std::string nasty = "a\"b\\c\x01\x1b[31m\x7f\xc2\x9b\xff\xed\xa0\x80\xc3\xa9";
  const Result text = RunProgram({"run", "-", "-a", "say " + nasty}, script);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "-> PRIVMSG #x :a\"b\\c\\x01\\x1B[31m\\x7F\\x9B\\xFF\\xED\\xA0\\x80\xc3\xa9\n");
  const Result json = RunProgram({"run", "-", "--json", "-a", "say " + nasty}, script);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"call\":\"privmsg\",\"target\":\"#x\",\"text\":\"a\\\"b\\\\c\\u0001\\u001B[31m"
            "\\u007F\xc2\x9b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9\"}\n");
}

// A script's own text in a lint message reaches the terminal escaped too.
TEST(Cli, LintEscapesTheScriptsText) {
  const Result r = RunProgram({"lint", "-"}, "on *:\x1b[2J:x:{ y }\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "-:1:6: warning: \"\\x1B[2J\" is not an event the engine fires, so this handler never "
            "runs; the event is the second field, as in on *:TEXT:... [unknown-event]\n");
}

TEST(Cli, RunWaitsForTimersOnlyAsLongAsAsked) {
  const std::string script = "alias later { timer 1 30 echo late | echo now }\n";
  const auto start = std::chrono::steady_clock::now();
  const Result r = RunProgram({"run", "-", "-a", "later", "--wait", "0.2"}, script);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "echo: now\n");
  EXPECT_EQ(r.err, "ircscript: stopped waiting after 0.2 s with 1 timer pending (--wait)\n");
}

// Senders as full addresses, --account and --level: the owner-only handler
// runs for the owner's host or account, under any nick, and for no one else.
TEST(Cli, RunGivesSendersLevels) {
  const std::string script =
      "on 100:TEXT:!stop:#:{ echo stop $nick $address $account $level }\n"
      "on *:TEXT:!who:#:{ echo who $nick [ $+ $address $+ ] $level }\n";
  const std::vector<std::string> base = {"run",       "-",
                                         "--level",   "*!*@home.example=100",
                                         "--level",   "OwnerAcct=100",
                                         "--account", "zed=owneracct",
                                         "--account", "ME=thief"};
  struct Case {
    std::string sender;
    std::string out;
  };
  const Case cases[] = {
      {"me!me@home.example", "echo: stop me me!me@home.example thief 100\n"},
      {"zed", "echo: stop zed  owneracct 100\n"},  // no address: an empty word
      {"zed!z@elsewhere.example", "echo: stop zed zed!z@elsewhere.example owneracct 100\n"},
      // The owner's nick from elsewhere, and the nick with nothing else.
      {"me!me@evil.example", ""},
      {"stranger", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--on-text", c.sender + " #c !stop"});
    const Result r = RunProgram(args, script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  const Result who = RunProgram({"run", "-", "--on-text", "bob!b@h.example #c !who", "--on-text",
                                 "bob #c !who", "--on-text", "bob!@h.example #c !who"},
                                script);
  EXPECT_EQ(who.out,
            "echo: who bob [bob!b@h.example] 1\necho: who bob [] 1\n"
            "echo: who bob!@h.example [] 1\n");
  // Without --level nobody is above 1: levels always hold in run.
  EXPECT_EQ(RunProgram({"run", "-", "--on-text", "me!me@home.example #c !stop"}, script).out, "");
  const BadCase bad[] = {
      {{"run", "-", "--level", "me!*@*=100"},
       2,
       "ircscript: --level: \"me!*@*\" is neither an account nor a nick!user@host mask with a "
       "host: a level is never given by nick alone\n"},
      {{"run", "-", "--level", "acct=high"},
       2,
       "ircscript: --level: give MASK=N with N a number, not \"acct=high\"\n"},
      {{"run", "-", "--account", "bob"},
       2,
       "ircscript: --account: give NICK=ACCOUNT, not \"bob\"\n"},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(c.args[3]);
    const Result r = RunProgram(c.args, script);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, RunStatesChannelMembership) {
  const std::string script =
      "alias t { echo $channels(0) $nicks(#C,0) $nicks(#c,2) $nickmodes(#c,AMY) $isop(amy,#c) "
      "$isvoice(amy,#c) $isop(Bob,#c) $ison(bob,#d) $ison(eve,#c) [ $+ $nicks(#e,0) $+ ] }\n";
  const Result r = RunProgram(
      {"run", "-", "--channel", "#c=me,+@amy,~bob", "--channel", "#d=bob", "-a", "t"}, script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "echo: 2 3 amy @+ $true $true $true $true $false []\n");
  // Without --channel the client is on no channel.
  EXPECT_EQ(RunProgram({"run", "-", "-a", "t"}, script).out,
            "echo: 0    $false $false $false $false $false []\n");
  const BadCase bad[] = {
      {{"run", "-", "--channel", "bob"},
       2,
       "ircscript: --channel: give #CHAN=NICK,NICK,... (each nick with its prefixes, like @bob), "
       "not \"bob\"\n"},
      {{"run", "-", "--channel", "#c=@,amy"}, 2, "ircscript: --channel: \"@\" on #c is no nick\n"},
      {{"run", "-", "--channel", "#c=amy,AMY"},
       2,
       "ircscript: --channel: AMY is given twice on #c\n"},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(c.args[3]);
    const Result r = RunProgram(c.args, script);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

// Without a terminal the repl reads plain lines and prints no prompt.
TEST(Repl, ThroughAPipe) {
  Child repl({Program(), "repl", "examples/greeter.irs", "--active", "#lobby"});
  repl.write(
      "<bob> !hello there\n"
      "<bob:#side> !hello\n"
      "on join carol #lobby\n"
      "set %n 2\n"
      "if (%n > 1) { echo big %n } else { echo small }\n"
      "vars\n"
      "say hi $+ !\n"
      "on bogus\n"
      "<bob !x\n"
      "reload\n"
      "vars\n");
  EXPECT_EQ(repl.finish(), 0) << repl.err();
  EXPECT_EQ(repl.out(),
            "-> PRIVMSG #lobby :Hello bob, you said: there\n"
            "-> PRIVMSG #side :Hello bob!\n"
            "-> NOTICE carol :Welcome to #lobby, carol!\n"
            "echo: big 2\n"
            "%n = 2\n"
            "-> PRIVMSG #lobby :hi!\n"
            "ircscript: unknown event \"bogus\" (events: text, action, notice, join, part, quit, "
            "nick, connect, disconnect, kick, topic, invite, mode, ctcp, raw)\n"
            "ircscript: write a message as <nick> text or <nick:target> text\n"
            "reloaded examples/greeter.irs\n"
            "%n = 2\n");
}

// Without a file the session starts empty; aliases and handlers are defined
// at the prompt, and a line that leaves a block open goes on with the next,
// for definitions and command lines alike. A later alias replaces an
// earlier one of the same name; a repl line ("<ann> {") is never continued.
TEST(Repl, DefinesAliasesAndHandlersOverSeveralLines) {
  Child repl({Program(), "repl"});
  repl.write(
      "alias greet {\n"
      "  if ($1 == bob) {\n"
      "    msg #x hi bob\n"
      "  } else { msg #x who are you }\n"
      "}\n"
      "greet bob\n"
      "greet eve\n"
      "alias greet msg #x hello $1\n"
      "greet eve\n"
      "on *:TEXT:!hi*:#:{\n"
      "  msg $chan hi $nick\n"
      "}\n"
      "<bob:#y> !hi there\n"
      "<ann> {\n"
      "alias check { if($1) echo yes }\n"
      "if (1) {\n"
      "  echo a\n"
      "}\n"
      "reload\n"
      "vars\n"
      "alias open {\n"
      "  echo never closed\n");
  EXPECT_EQ(repl.finish(), 0) << repl.err();
  EXPECT_EQ(repl.err(), "");
  EXPECT_EQ(repl.out(),
            "defined alias greet\n"
            "-> PRIVMSG #x :hi bob\n"
            "-> PRIVMSG #x :who are you\n"
            "defined alias greet\n"
            "-> PRIVMSG #x :hello eve\n"
            "defined on *:TEXT:!hi*:#:\n"
            "-> PRIVMSG #y :hi bob\n"
            // A definition's lint findings follow it.
            "defined alias check\n"
            "ircscript: 1:15: warning: \"if(\" is not an if statement: without a space before "
            "\"(\" the line is a command sent to the server [keyword-paren]\n"
            "echo: a\n"
            "ircscript: no script file to load again (ircscript repl FILE loads one)\n"
            "(no global variables)\n"
            // At the end of the input an open block ends, as at the end of a
            // file, and the lint says so.
            "defined alias open\n"
            "ircscript: 1:12: error: this \"{\" is never closed: the block runs to the end of "
            "the file [unclosed-block]\n");
  // An alias defined at the prompt replaces the file's, and survives reload.
  Child file({Program(), "repl", "examples/counter.irs"});
  file.write("alias count echo mine\ncount\nreload\ncount\n");
  EXPECT_EQ(file.finish(), 0) << file.err();
  EXPECT_EQ(file.out(),
            "defined alias count\necho: mine\nreloaded examples/counter.irs\necho: mine\n");
}

TEST(Repl, TimerOutputComesWhileItWaits) {
  Child repl({Program(), "repl", "examples/counter.irs"});
  repl.write("timer 1 1 echo tick\n");
  EXPECT_TRUE(repl.waitForOutput("echo: tick\n")) << repl.out();
  repl.write("count 1\n");
  EXPECT_TRUE(repl.waitForOutput("echo: done; count has run 1 time(s)\n")) << repl.out();
  EXPECT_EQ(repl.finish(), 0);
}

// On a terminal: the prompt, line editing, history, Ctrl-C, and a timer's
// output above the line being typed. tmux gives the repl its terminal; the server
// runs on a socket of its own and is stopped by pid, whatever happens.
class Tmux {
 public:
  // A server of its own for each: one being stopped may still hold its socket.
  Tmux() : socket_("ircscript-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_)) {}
  ~Tmux() {
    run({"kill-server"});
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  Result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv);
    const int status = c.finish();
    return {status, c.out(), c.err()};
  }
  void start(const std::string& command) {
    ASSERT_EQ(run({"new-session", "-d", "-x", "100", "-y", "30", command}).status, 0);
    const Result pid = run({"display-message", "-p", "#{pid}"});
    pid_ = std::atoi(pid.out.c_str());
  }
  std::string screen() { return run({"capture-pane", "-p"}).out; }
  // The whole session, scrolled-off lines too, wrapped lines joined; with
  // `escapes`, the colours as escape sequences.
  std::string transcript(bool escapes = false) {
    std::vector<std::string> args{"capture-pane", "-p", "-J", "-S", "-"};
    if (escapes) args.push_back("-e");
    return run(args).out;
  }
  bool waitForScreen(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      usleep(20000);
    }
    return true;
  }
  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    run(args);
  }

 private:
  static inline int count_ = 0;
  std::string socket_;
  int pid_ = -1;
};

TEST(Repl, OnATerminal) {
  Tmux tmux;
  // The shell around it ignores Ctrl-C, as an interactive one would.
  tmux.start(std::string("trap '' INT; cd ") + SourceDir() + " && " + Program() +
             " repl examples/greeter.irs --active '#lobby'; echo exited with $?; sleep 60");
  ASSERT_TRUE(tmux.waitForScreen("ircscript>")) << tmux.screen();
  tmux.keys({"timer 1 2 echo tick", "Enter"});
  // Half a line typed while the timer fires: the output comes above it,
  // and the line is drawn again under it.
  tmux.keys({"<bob> !hel"});
  ASSERT_TRUE(tmux.waitForScreen("echo: tick\nircscript> <bob> !hel")) << tmux.screen();
  tmux.keys({"lo", "Enter"});
  ASSERT_TRUE(tmux.waitForScreen("-> PRIVMSG #lobby :Hello bob!")) << tmux.screen();
  // History brings the last line back, and the line can be edited.
  tmux.keys({"Up", "C-e", " again", "Enter"});
  ASSERT_TRUE(tmux.waitForScreen("-> PRIVMSG #lobby :Hello bob, you said: again")) << tmux.screen();
  // Ctrl-C drops the line being typed, and the session goes on.
  tmux.keys({"echo discarded"});
  ASSERT_TRUE(tmux.waitForScreen("ircscript> echo discarded")) << tmux.screen();
  tmux.keys({"C-c"});
  ASSERT_TRUE(tmux.waitForScreen("echo discarded^C\nircscript>")) << tmux.screen();
  tmux.keys({"echo kept", "Enter"});
  ASSERT_TRUE(tmux.waitForScreen("echo: kept")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("echo: discarded"), std::string::npos) << tmux.screen();
  tmux.keys({"C-d"});
  ASSERT_TRUE(tmux.waitForScreen("exited with 0")) << tmux.screen();
}

// Blocks at the prompt, with the continuation prompt; Ctrl-C drops an open
// block; the lines typed are kept across sessions in the data directory
// (mode 0600), and a history that cannot be saved is one warning.
TEST(Repl, DefinesAtThePromptAndKeepsItsHistory) {
  const std::string data = ::testing::TempDir() + "repl-data-" + std::to_string(getpid());
  ASSERT_EQ(std::system(("rm -rf " + data).c_str()), 0);
  const std::string session = std::string("trap '' INT; cd ") + SourceDir() + " && XDG_DATA_HOME=";
  const std::string repl = " " + std::string(Program()) + " repl; echo exited with $?; sleep 60";
  {
    Tmux tmux;
    tmux.start(session + data + repl);
    ASSERT_TRUE(tmux.waitForScreen("no script loaded")) << tmux.screen();
    tmux.keys({"alias twice {", "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("ircscript> alias twice {\n      ...>")) << tmux.screen();
    tmux.keys({"echo $1 $1", "Enter", "}", "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("      ...> }\ndefined alias twice\nircscript>"))
        << tmux.screen();
    tmux.keys({"twice hop", "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("echo: hop hop")) << tmux.screen();
    tmux.keys({"alias gone {", "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("ircscript> alias gone {\n      ...>")) << tmux.screen();
    tmux.keys({"C-c"});
    ASSERT_TRUE(tmux.waitForScreen("^C\nircscript>")) << tmux.screen();
    tmux.keys({"twice x", "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("echo: x x")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("defined alias gone"), std::string::npos) << tmux.screen();
    tmux.keys({"echo remembered", "Enter"});
    ASSERT_TRUE(tmux.waitForScreen("echo: remembered")) << tmux.screen();
    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.waitForScreen("exited with 0")) << tmux.screen();
  }
  struct stat st {};
  ASSERT_EQ(stat((data + "/ircscript/history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    Tmux tmux;
    tmux.start(session + data + repl);
    ASSERT_TRUE(tmux.waitForScreen("ircscript>")) << tmux.screen();
    tmux.keys({"Up"});
    ASSERT_TRUE(tmux.waitForScreen("ircscript> echo remembered")) << tmux.screen();
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.waitForScreen("echo: remembered")) << tmux.screen();
    tmux.keys({"C-d"});
    ASSERT_TRUE(tmux.waitForScreen("exited with 0")) << tmux.screen();
  }
  {
    Tmux tmux;
    tmux.start(session + "/dev/null/data" + repl);
    ASSERT_TRUE(tmux.waitForScreen("ircscript>")) << tmux.screen();
    tmux.keys({"echo hi", "Enter", "C-d"});
    ASSERT_TRUE(tmux.waitForScreen("exited with 0")) << tmux.screen();
    EXPECT_NE(tmux.transcript().find("ircscript: cannot save the history in "
                                     "/dev/null/data/ircscript/history: Not a directory\n"),
              std::string::npos)
        << tmux.transcript();
  }
  std::system(("rm -rf " + data).c_str());
}

// On a terminal a finding shows its line with a caret under the
// construct, in colour unless NO_COLOR is set; through a pipe the lines
// stay plain (Cli.ExamplesPrintWhatTheyShould).
TEST(Cli, LintOnATerminalShowsTheLineWithACaret) {
  for (const bool colour : {true, false}) {
    SCOPED_TRACE(colour ? "colour" : "NO_COLOR");
    Tmux tmux;
    tmux.start(std::string("cd ") + SourceDir() + " && " + (colour ? "" : "NO_COLOR=1 ") +
               Program() + " lint examples/mistakes.irs; echo exited with $?; sleep 60");
    ASSERT_TRUE(tmux.waitForScreen("exited with 1")) << tmux.screen();
    const std::string shown = tmux.transcript();
    EXPECT_NE(shown.find("examples/mistakes.irs:5:3: warning: \"if(\" is not an if statement"),
              std::string::npos)
        << shown;
    EXPECT_NE(
        shown.find("[keyword-paren]\n    5 |   if($1 == admin) echo welcome\n      |   ^~~\n"),
        std::string::npos)
        << shown;
    EXPECT_NE(shown.find("  keyword-paren        ircscript lint --explain keyword-paren"),
              std::string::npos)
        << shown;
    const std::string escaped = tmux.transcript(true);
    EXPECT_EQ(escaped.find("\x1b[") != std::string::npos, colour) << escaped;
  }
}

}  // namespace
}  // namespace ircscript::testing
