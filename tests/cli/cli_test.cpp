// SPDX-License-Identifier: MIT
// The ircscript command, run as a user runs it: the examples against their
// expected output, bad invocations, JSON escaping, and the repl through a
// pipe and on a terminal (tmux).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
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
      // Karma given, taken and refused to oneself; seen; the ranking.
      {"karma",
       {"run",       "examples/karma.irs",        "--on-text", "bob #lobby hello all",
        "--on-text", "ann #lobby bob++",          "--on-text", "eve #lobby bob++",
        "--on-text", "bob #lobby bob++",          "--on-text", "bob #lobby eve--",
        "--on-text", "ann #lobby eve++ and more", "--on-text", "ann #lobby !seen bob",
        "--on-text", "ann #lobby !seen zed",      "--on-text", "ann #lobby !karma Bob",
        "--on-text", "bob #lobby ann++",          "--on-text", "ann #lobby !top"},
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
      {{"run"}, 2, "ircscript: SCRIPT is required (see ircscript --help)\n"},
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
       "ircscript --help)\n"},
      {{"run", "examples/greeter.irs", "--on-join", "bob #a #b"},
       2,
       "ircscript: --on-join: the event join takes NICK CHANNEL, not \"bob #a #b\" (see "
       "ircscript --help)\n"},
      {{"run", "examples/greeter.irs", "-a", " "},
       2,
       "ircscript: --alias: needs the alias's name, then its parameters (see ircscript --help)\n"},
      {{"run", "examples/greeter.irs", "--wait", "-1"},
       2,
       "ircscript: --wait: give 0 to 86400 seconds, not -1 (see ircscript --help)\n"},
      {{"run", "examples/greeter.irs", "--bogus"},
       2,
       "ircscript: The following argument was not expected: --bogus (see ircscript --help)\n"},
      {{"lint", "examples/none.irs"},
       2,
       "ircscript: cannot read examples/none.irs: No such file or directory\n"},
      {{"lint", "--format", "xml", "examples/greeter.irs"},
       2,
       "ircscript: --format: xml not in {text,json} (see ircscript --help)\n"},
      {{"repl", "examples/none.irs"},
       2,
       "ircscript: cannot read examples/none.irs: No such file or directory\n"},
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
       "ircscript: --max-duration: give 0 or more, not -1 (see ircscript --help)\n"},
      {with({"--max-statements", "-1", "examples/bot.irs"}), 2,
       "ircscript: --max-statements: give 0 or more, not -1 (see ircscript --help)\n"},
      {with({"--max-timer-threads", "2x", "examples/bot.irs"}), 2,
       "ircscript: --max-timer-threads: give 0 or more, not 2x (see ircscript --help)\n"},
      {with({"--flood-burst", "0", "examples/bot.irs"}), 2,
       "ircscript: --flood-burst: give 1 or more, not 0 (see ircscript --help)\n"},
      {with({"--flood-interval", "-5", "examples/bot.irs"}), 2,
       "ircscript: --flood-interval: give 0 or more, not -5 (see ircscript --help)\n"},
      {with({"--reconnect-min", "0", "examples/bot.irs"}), 2,
       "ircscript: --reconnect-min: give 1 or more, not 0 (see ircscript --help)\n"},
      {with({"--reconnect-min", "5000", "--reconnect-max", "100", "examples/bot.irs"}), 2,
       "ircscript connect: --reconnect-max (100) is below --reconnect-min (5000)\n"},
      {{"connect", "-s", "127.0.0.1", "-p", "70000", "examples/bot.irs"},
       2,
       "ircscript: --port: give 1 to 65535, not 70000 (see ircscript --help)\n"},
      {{"connect", "-s", "", "--state", state, "examples/bot.irs"},
       2,
       "ircscript connect: --server is required (or server in --config)\n"},
      {with({"--sasl-password-file", dir + "/pwdir", "examples/bot.irs"}), 2,
       "ircscript connect: --sasl-password-file requires --sasl-account\n"},
      {with({"--sasl-account", "me", "--sasl-password-file", dir + "/pwdir", "examples/bot.irs"}),
       2, "ircscript connect: cannot read the password file " + dir + "/pwdir: Is a directory\n"},
      {with({"--call", "nope x", "examples/bot.irs"}), 2,
       "ircscript connect: --call: examples/bot.irs defines no alias \"nope\"\n"},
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

TEST(Cli, HelpAndVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"run", "--help"}, {"repl", "--help"}, {"lint", "--help"}}) {
    const Result r = RunProgram(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: ircscript"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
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
  Tmux() : socket_("ircscript-test-" + std::to_string(getpid())) {}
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

}  // namespace
}  // namespace ircscript::testing
