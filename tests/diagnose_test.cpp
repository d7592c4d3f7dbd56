// SPDX-License-Identifier: MIT
// Diagnose: each construct that parses in a surprising way, where it is
// reported, and the scripts that must stay quiet.
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "parse_observer.hpp"
#include "support.hpp"

namespace ircscript {
namespace {

// "LINE:COLUMN-END code" for each diagnostic, one per line.
std::string Summary(const std::vector<Diagnostic>& ds) {
  // Builds one line per diagnostic, in the order Diagnose returned them, so comparing the string
  // checks which findings there are and their order. An empty vector gives an empty string, which
  // is what the quiet cases expect.
  std::string out;
  for (const Diagnostic& d : ds) {
    // EndColumn is one past the last column of the reported text: "alias a {" has its "{" at
    // column 9, so an unclosed block there prints as "1:9-10".
    out += std::to_string(d.Line) + ":" + std::to_string(d.Column) + "-" +
           std::to_string(d.EndColumn) + " " + d.Code + "\n";
  }
  return out;
}

// One table row. name labels the failure trace, src is the script given to Diagnose, and want is
// the Summary text expected for it. The ignore-comment test reuses this row type.
struct Case {
  const char* name;
  std::string src;
  std::string want;
};

// Each row compares the whole Summary, so a missing, extra, moved or reordered finding fails that
// row. The rows are grouped by the kind of construct.
TEST(Diagnose, Table) {
  const Case cases[] = {
      // Quiet.
      {"empty", "", ""},
      {"well-formed script",
       "; greets\nalias hello { msg $chan Hi $nick! }\n"
       "on *:TEXT:!ping:#:{ msg $chan pong $nick }\n"
       "alias count { var %i 1 | while (%i <= 3) { echo line %i | inc %i } }\n"
       "alias chk {\n  if ($1 == admin) { echo yes }\n  elseif ($1 isin guest) { echo maybe }\n"
       "  else { echo no }\n}\n"
       "on *:JOIN:#:{ notice $nick welcome to $chan }\n"
       "alias t { echo $upper($1) $+ - $+ $len($1) words=$0 }\n",
       ""},
      {"full-line comment with a bar", "alias a {\n  ; a | b\n  echo x\n}", ""},
      {"operator beside a call, not in it", "alias a { if ($gettok($1,1,>) == x) { y } }", ""},
      {"carriage returns before line feeds",
       "on *:TEXT:!a:#:\r\n{\r\n  if (1) {\r\n    echo x\r\n  }\r\n  else { y }\r\n}\r\n", ""},
      {"block on the next line", "alias a {\n  if (1)\n  {\n    x\n  }\n  else\n  { y }\n}", ""},

      {"break and continue in a loop",
       "alias a {\n  while (1) {\n    if (1) { break }\n    else { /Continue }\n  }\n}", ""},
      {"break outside a loop",
       "alias a {\n  while (1) { x }\n  break\n  if (1) { continue }\n  while (1) { break now }\n}",
       "3:3-8 loop-control\n4:12-20 loop-control\n5:15-20 loop-control\n"},

      {"aliases called as commands and functions, IRC commands",
       "alias greet { x }\nalias b { greet bob | /GREET | echo $greet(1) $greet }\n"
       "alias c { privmsg #c :hi | away | whois x | umode +i | quote mgs x | nickserv identify }",
       ""},
      {"alias shadowed by a command or a statement",
       "alias echo { x }\nalias If { y }\nalias quote { z }\nalias echo2 { w }",
       "1:7-11 alias-shadowed\n2:7-9 alias-shadowed\n3:7-12 alias-shadowed\n"},
      {"verb a typo away from a command, an alias or an IRC command",
       "alias greet { x }\nalias b {\n  mgs #c hi\n  greta bob\n  privmgs #c :x\n  /Jion #c\n}",
       "3:3-6 unknown-command\n4:3-8 unknown-command\n5:3-10 unknown-command\n"
       "6:3-8 unknown-command\n"},

      // Structure.
      {"unclosed block", "alias a {\n  echo hi\n", "1:9-10 unclosed-block\n"},
      {"item swallowed by a block", "alias a {\n  if (1) {\n    echo\n}\nalias b { echo b }\n",
       "5:1-6 swallowed-item\n"},
      {"brace inside a command line", "alias a { echo {hi} there }",
       "1:16-17 brace-in-line\n1:21-28 ignored-text\n"},
      {"if( glued", "alias a { if($1) { echo x } }",
       "1:11-14 keyword-paren\n1:29-30 stray-brace\n"},
      {"while( glued", "alias a { while(%i < 3) { inc %i } }",
       "1:11-17 keyword-paren\n1:36-37 stray-brace\n"},
      {"elseif( glued", "alias a {\n if (1) { x }\n elseif(2) { y }\n}",
       "3:2-9 keyword-paren\n4:1-2 stray-brace\n"},
      {"else if apart", "alias a {\n if ($1 == a) { x }\n else if ($1 == b) { y }\n}",
       "3:2-6 else-if\n"},
      {"if without a block", "alias a { if ($1) echo hi }", "1:11-13 missing-block\n"},
      {"while without a body", "alias a { while (%i < 3) inc %i }", "1:11-16 missing-block\n"},
      {"else without a block", "alias a { if (1) { x } else echo y }", "1:24-28 missing-block\n"},
      {"if without a condition", "alias a {\n  if $1 { x }\n}",
       "2:3-5 missing-paren\n2:9-10 brace-in-line\n3:1-2 stray-brace\n"},
      {"unclosed condition", "alias a { if ($1 == x { echo }",
       "1:9-10 unclosed-block\n1:14-15 unclosed-paren\n"},
      {"else after a while", "alias a { while (1) { halt } else { x } }",
       "1:30-34 stray-else\n1:41-42 stray-brace\n"},
      {"bar after a block", "alias a { if (1) { x } | echo y }", "1:24-25 pipe-after-block\n"},
      {"one-line body that is a statement", "alias a if ($1) echo hi",
       "1:9-11 one-line-statement\n"},
      {"text after the bar of a one-line body", "alias a echo one | echo two",
       "1:18-19 alias-pipe\n"},
      {"new item after the bar", "alias a echo x | alias b echo y", "1:16-17 alias-pipe\n"},
      {"closing brace after a one-line body", "alias a echo x }", "1:16-17 stray-brace\n"},
      {"code outside any item", "echo hi\nalias a x\n{ y }",
       "1:1-8 ignored-text\n3:1-2 stray-brace\n3:3-6 ignored-text\n"},
      {"alias defined twice", "alias a x\nalias A y", "2:7-8 duplicate-alias\n"},
      {"comment hides the closing brace", "alias a { ; nothing }\nalias b x",
       "1:9-10 unclosed-block\n1:11-22 comment-swallow\n2:1-6 swallowed-item\n"},
      {"comment after code hides commands", "alias a {\n  echo a | ; note | echo b\n}",
       "2:12-27 comment-swallow\n"},

      // Handlers.
      {"on header swallows lines", "on *:TEXT:hi:#:\necho oops\n{ echo x }",
       "1:1-3 on-header-lines\n"},
      {"on without a body", "alias a { x }\non *:TEXT:hi:#:\nalias b y", "2:1-3 on-without-body\n"},
      {"on without fields", "on TEXT { x }", "1:1-3 on-fields\n"},
      {"level field left out", "on TEXT:!hi:#:{ x }", "1:9-12 unknown-event\n"},
      {"level not a plain number", "on +100:TEXT:!hi:#:{ x }", "1:4-8 on-level\n"},

      // Conditions and expansion.
      {"grouping parentheses", "alias a { if (($1 == a) || ($1 == b)) { x } }",
       "1:15-16 cond-paren\n"},
      {"operator inside an argument list", "alias a { if ($left($1,2) == $upper(a||b)) { y } }",
       "1:38-40 cond-cut\n"},
      {"channel question written as a word", "alias a { if ($me isop $chan) { x } }",
       "1:19-23 cond-word\n"},
      {"each word: the first one is reported",
       "alias a { if (a && bob ISVOICE #c || c ison #d) { x } }", "1:24-31 cond-word\n"},
      {"channel questions as identifiers, and a word that is compared",
       "alias a { if ($isop($me,$chan) && $ison(bob,#c)) { x } }\n"
       "alias b { if (a isop b == $1) { y } }",
       ""},
      {"unknown identifiers", "alias a { echo $foo(bar) $upper(x) $nick2 }",
       "1:16-20 unknown-identifier\n1:36-42 unknown-identifier\n"},
      {"unknown identifier in a condition", "alias a { if ($nik == bob) { x } }",
       "1:15-19 unknown-identifier\n"},
      {"library identifier arguments",
       "alias a { echo $calc(1 + 2) $round(1.5) $abs(1,2) $calc() $base(1,2) $abs($calc(1)) }",
       "1:16-21 identifier-arguments\n1:41-45 identifier-arguments\n"
       "1:51-56 identifier-arguments\n1:59-64 identifier-arguments\n"},
      {"refused regular expression",
       "alias a { echo $regex($1,a**) $regsub($1,[ab],x) $regex($1,%p**) }",
       "1:26-29 regex-pattern\n"},
      {"join at the start", "alias a { echo $+ a b }", "1:16-18 join-edge\n"},
      {"join at the end", "alias a { set %x a b $+ }", "1:22-24 join-edge\n"},

      // Tables.
      {"table forms in full",
       "alias a { hadd t k v | hadd %x | hdel t $1 | hfree t | echo $hget(t,k) $hcount(t) "
       "$hkey(t,1) $hfind(t,*,1) $hget(t,(a) }",
       ""},
      {"table forms short of words or arguments",
       "alias a {\n  hadd t\n  hfree\n  hdel %t\n  echo $hget(t) $hcount $hkey(t,1) $hfind(t,*)\n"
       "  if ($HKEY(t) == x) { y }\n}",
       "2:3-7 table-args\n3:3-8 table-args\n5:8-13 table-args\n5:17-24 table-args\n"
       "5:36-42 table-args\n6:7-12 table-args\n"},

      // Timers.
      {"timer with message text", "on *:TEXT:!remind *:#:{ timer 60 1 msg #go $2- }",
       "1:44-47 timer-expansion\n"},
      {"each piece of message text", "on *:TEXT:*:#:{ timer 5 1 msg $chan $1 $+ $2 }",
       "1:31-36 timer-expansion\n1:37-39 timer-expansion\n1:43-45 timer-expansion\n"},
      {"timer with the sender's nick", "on *:JOIN:#:{ timer 5 1 notice $nick hi }",
       "1:32-37 timer-expansion\n"},
      {"timer with an alias parameter", "alias r { timer 5 1 echo $1 }",
       "1:26-28 timer-expansion\n"},
      {"timer with a variable set from the message",
       "on *:TEXT:*:#:{\n  var %t $1-\n  if (1) { timer 5 1 echo %t }\n}",
       "3:27-29 timer-expansion\n"},
      {"timer with the deferred form", "on *:TEXT:*:#:{ timer 5 1 msg $ $+ chan $ $+ 1- }", ""},
      {"timer with the count or own text", "on *:TEXT:*:#:{ timer 5 1 echo $0 $me %x }", ""},
      {"alias nick is the client's own", "alias r { timer 5 1 echo $nick }", ""},
      {"named timer with message text", "on *:TEXT:!remind *:#:{ timerQuiz 60 1 msg #go $2- }",
       "1:48-51 timer-expansion\n"},
      {"named timers, their list and $timer are known",
       "alias a { timerquiz 1 5 echo $1 | timers $1 | echo $timer(quiz) $timerx | timerquiz off }",
       "1:30-32 timer-expansion\n1:65-72 unknown-identifier\n"},
      // No timer-expansion finding for them; timer2 is a typo's distance
      // from timer1 and timers, which the unknown-command finding says.
      {"a verb that names no timer is no timer", "alias a { timer2 5 echo $1 | timer-x 1 $1 }",
       "1:11-17 unknown-command\n"},
      {"a timer line that sets nothing",
       "alias a { timer quiz 1 30 x | timer1 off | timerq x 1 | timerq OFF | timer %n 1 x }",
       "1:17-21 timer-form\n1:38-41 timer-form\n1:51-52 timer-form\n"},
  };
  // Collects every code produced by any row, so it can be matched afterwards against the
  // documented codes.
  std::set<std::string> codes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ds = Diagnose(c.src);
    // Streaming the source makes a failure show the script next to the two summaries.
    EXPECT_EQ(Summary(ds), c.want) << c.src;
    // Codes are gathered from the actual findings, not from the expected text, so a row that fails
    // still counts the codes it produced.
    for (const Diagnostic& d : ds) codes.insert(d.Code);
  }
  // The table reaches every code, and each has its entry in the reference,
  // which the messages of the command point to.
  std::ifstream doc(IRCSCRIPT_SOURCE_DIR "/docs/LANGUAGE.md");
  // Holds the "### " headings found under the lint section of the language reference.
  std::set<std::string> documented;
  // True only while reading between the "## Lint diagnostics" heading and the next "## " heading.
  bool inLint = false;
  for (std::string line; std::getline(doc, line);) {
    // A "### " line does not match the "## " prefix because its third character is "#", so
    // subheadings leave inLint unchanged. Each second-level heading sets it again: true for the
    // lint heading only, false for any other.
    if (line.rfind("## ", 0) == 0) inLint = line == "## Lint diagnostics";
    // substr(4) drops "### ", so a heading must be exactly the code with no added words.
    if (inLint && line.rfind("### ", 0) == 0) documented.insert(line.substr(4));
  }
  // Set equality fails both ways: a produced code with no heading, or a documented code that no
  // row reaches. If the file cannot be opened, getline fails at once, documented stays empty, and
  // the check fails.
  EXPECT_EQ(codes, documented);
}

// The lint finds a condition's word operators where the engine cuts it,
// letter case folded the same way (the Unicode mapping, not ASCII alone):
// for each condition "b WORD xay", the engine's verdict tells whether it
// was cut (as a whole text it is true; cut, "b" is neither in "xay" nor a
// pattern of it), and the lint, given the same words inside an argument
// list, must warn of the cut exactly then.
TEST(Diagnose, WordOperatorsAreFoundWhereTheEngineCuts) {
  // word is placed between "b" and "xay". cut says whether the engine treats it as a word operator
  // and splits the condition there.
  struct Row {
    const char* word;
    bool cut;
  };
  // A row with cut true is one the engine splits: in "b ISIN xay", "b" is not in "xay", so the
  // condition is false and the alias echoes "cut". A row with cut false is read as one non-empty
  // text, which is true, so it echoes "whole".
  const Row rows[] = {
      {"isin", true},          {"ISIN", true},
      {"IsWm", true},          {"\xC4\xB0SIN", true},   // capital I with a dot above folds to "i"
      {"\xC4\xB0SWM", true},   {"is\xC4\xB1n", false},  // a dotless i does not
      {"isin\xC2\xA0", false},                          // a no-break space is no space
      {"isins", false},        {"sin", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word);
    // For the first row this builds "b isin xay".
    const std::string cond = std::string("b ") + r.word + " xay";
    testing::RecordingHost host;
    auto engine = Engine::New(host);
    engine->Load("alias t { if (" + cond + ") { echo whole } else { echo cut } }");
    // ASSERT rather than EXPECT, because after a failed run the recorded calls say nothing about
    // the condition.
    ASSERT_EQ(engine->Run("t"), Outcome::kCompleted);
    // Exactly one host call is expected, and its text tells which branch the engine chose.
    EXPECT_EQ(host.calls(), std::vector<std::string>{r.cut ? "echo cut" : "echo whole"});
    // Wrapping the same words in "$len(...)" puts them inside an argument list. There the lint
    // reports cond-cut only when it finds an operator that the engine would cut at.
    const auto ds = Diagnose("alias t { if ($len(" + cond + ")) { echo x } }");
    const bool warned =
        std::any_of(ds.begin(), ds.end(), [](const Diagnostic& d) { return d.Code == "cond-cut"; });
    // Printing the Summary on failure shows what the lint found instead.
    EXPECT_EQ(warned, r.cut) << Summary(ds);
  }
}

// The lint reads lines, verbs and conditions with the engine's own readers.
// Each row is a tricky line or condition: what the engine does with it
// (an alias run with a recording host, parameters "a b c"), and what the
// lint finds in the same text. Where the engine expands a reference, the
// lint judges it, and only then; where the engine reads a verb as a
// command, a keyword or a raw line, so does the lint.
TEST(Diagnose, LintReadsLinesAsTheEngineRunsThem) {
  // One tricky line. The engine's recorded host calls and the lint's codes are both checked
  // against this same text.
  struct Row {
    const char* name;
    std::string body;  // of alias t
    std::vector<std::string> calls;
    std::string codes;      // the lint's findings, in order, one per line
    // Defaults to empty, so most rows give only four initializers and the script has just alias t.
    std::string more = "";  // the script's other aliases
  };
  // Rows with an empty calls list expect the alias to make no host call at all.
  const Row rows[] = {
      // References.
      {"an argument the word ends before its \")\" is dropped, unread",
       "echo $asc(a,$nosuch",
       {"echo 97"},
       "identifier-arguments\n"},
      {"an unknown identifier inside a closed call is read",
       "echo $len($nosuch)",
       {"echo 0"},
       "unknown-identifier\n"},
      {"\"()\" is one empty argument, counted as none",
       "echo [$asc()]",
       {"echo []"},
       "identifier-arguments\n"},
      {"\"$+\" alone as an argument is nothing", "echo $len($+)", {"echo 0"}, ""},
      {"\"%\" alone is text", "echo 100 % %", {"echo 100 % %"}, ""},
      {"\"$1-\" at the end of the line", "echo x $2-", {"echo x b c"}, ""},
      {"\"$1-\" glued to text", "echo [$1-]", {"echo [a b c]"}, ""},
      {"\"$+\" at the start joins the second word onto the first",
       "echo $+ x y",
       {"echo xy"},
       "join-edge\n"},
      {"\"$+\" at the end is dropped", "echo x y $+", {"echo x y"}, "join-edge\n"},
      {"\"$+\" between words joins", "echo x $+ y", {"echo xy"}, ""},
      {"return's text is expanded",
       "echo [$f]",
       {"echo [2 z]"},
       "",
       "alias f { return $len(ab) $+ $chr(32) $+ z }"},
      {"return's text: an unknown identifier in it",
       "echo [$f]",
       {"echo [z]"},
       "unknown-identifier\n",
       "alias f { return $nosuch z }"},
      {"return's text: a \"$+\" at its end",
       "echo [$f]",
       {"echo [z]"},
       "join-edge\n",
       "alias f { return z $+ }"},
      // Verbs.
      {"a verb with \"/\"", "/ECHO hi", {"echo hi"}, ""},
      {"a verb with \"/\" that no one knows", "/ecoh hi", {"raw ECOH hi"}, "unknown-command\n"},
      {"a verb in non-ASCII upper case is the command",
       "set %x 1 | \xC4\xB0NC %x | echo %x",
       {"echo 2"},
       ""},
      {"the Kelvin sign folds to k", "\xE2\x84\xAAICK #c bob", {"raw KICK #c bob"}, ""},
      {"a tab does not cut the verb", "echo\tx", {"raw ECHO\tX"}, ""},
      {"continue in non-ASCII upper case is not the loop's",
       "var %i 0 | while (%i < 2) { inc %i | CONT\xC4\xB0NUE | echo %i }",
       {"raw CONTINUE", "echo 1", "raw CONTINUE", "echo 2"},
       "loop-control\n"},
      {"break with text after a tab is not the loop's",
       "var %i 0 | while (%i < 1) { inc %i | break\tnow }",
       {"raw BREAK\tNOW"},
       "loop-control\n"},
      {"continue in ASCII upper case is the loop's",
       "var %i 0 | while (%i < 2) { inc %i | /CONTINUE | echo %i }",
       {},
       ""},
      {"\"if(\" in non-ASCII upper case is a raw line",
       "\xC4\xB0"
       "F(1) x",
       {"raw IF(1) x"},
       "keyword-paren\n"},
      {"an item word in non-ASCII upper case inside a block",
       "AL\xC4\xB0"
       "AS x y",
       {"raw ALIAS x y"},
       "swallowed-item\n"},
      // Conditions.
      {"glued operators cut",
       "if (1==1) { echo y }\nif (3>=2) { echo z }",
       {"echo y", "echo z"},
       ""},
      {"a comparison inside an argument list cuts it",
       "if ($len(a==b)) { echo y } else { echo n }",
       {"echo n"},
       "cond-cut\n"},
      {"the order of the operators, not their place, decides",
       "if (a < b == b) { echo y } else { echo n }",
       {"echo n"},
       ""},
      {"a word operator in non-ASCII upper case cuts",
       "if (b \xC4\xB0SIN xay) { echo y } else { echo n }",
       {"echo n"},
       ""},
      {"a dotless i does not fold to i",
       "if (b is\xC4\xB1n xay) { echo y } else { echo n }",
       {"echo y"},
       ""},
      {"an unclosed argument list in an operand",
       "if ($asc(a,b c) == 97) { echo y } else { echo n }",
       {"echo n"},
       "identifier-arguments\n"},
      {"an unknown identifier in the right operand is read",
       "if (x==$nosuch) { echo y } else { echo n }",
       {"echo n"},
       "unknown-identifier\n"},
      {"an operand after \"&&\" is read on its own",
       "if ($len(x&&$nosuch) == 1) { echo y } else { echo n }",
       {"echo n"},
       "cond-cut\nunknown-identifier\n"},
      {"a channel question after \"&&\" is no operator",
       "if (1 && ison x) { echo y } else { echo n }",
       {"echo y"},
       "cond-word\n"},
  };
  // Each row gets a fresh engine and host, so calls and globals from earlier rows cannot leak into
  // it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string script = "alias t {\n" + r.body + "\n}\n" + r.more;
    testing::RecordingHost host;
    auto engine = Engine::New(host);
    engine->Load(script);
    // With these parameters $1 is "a" and $2- is "b c", which is what the "$2-" rows echo.
    const std::string_view params[] = {"a", "b", "c"};
    // Every row must complete, including those whose lines go to the host as raw text.
    EXPECT_EQ(engine->Run("t", params), Outcome::kCompleted);
    EXPECT_EQ(host.calls(), r.calls);
    std::string codes;
    // Only the codes and their order are compared. Positions appear only in the failure message,
    // through a second Diagnose call.
    for (const Diagnostic& d : Diagnose(script)) codes += d.Code + "\n";
    EXPECT_EQ(codes, r.codes) << Summary(Diagnose(script));
  }
}

TEST(Diagnose, MessagesSayWhatHappensInstead) {
  const auto ds = Diagnose("alias a {\n  if($1) { echo x }\n}\non TEXT:x:#:{ y }\n");
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].Code, "keyword-paren");
  // keyword-paren is a warning; the unclosed block checked at the end is an error.
  EXPECT_EQ(ds[0].Level, Severity::kWarning);
  EXPECT_EQ(ds[0].Message,
            "\"if(\" is not an if statement: without a space before \"(\" the line is a command "
            "sent to the server");
  EXPECT_EQ(ds[1].Code, "stray-brace");
  EXPECT_EQ(ds[2].Code, "unknown-event");
  // Only part of the message is checked: the event field is quoted upper-cased even though the
  // script wrote "x".
  EXPECT_NE(ds[2].Message.find("\"X\" is not an event"), std::string::npos);

  // No space after "!remind", unlike the table rows. The message must propose the deferred
  // spelling of the "$2-" reference.
  const auto timer = Diagnose("on *:TEXT:!remind*:#:{ timer 60 1 msg #go $2- }");
  ASSERT_EQ(timer.size(), 1u);
  // Printing the message on failure shows the wording actually produced.
  EXPECT_NE(timer[0].Message.find("write \"$ $+ 2-\""), std::string::npos) << timer[0].Message;

  // Quoted script text is cut short.
  const auto longName =
      Diagnose("alias " + std::string(100, 'x') + " a\nalias " + std::string(100, 'X') + " b");
  ASSERT_EQ(longName.size(), 1u);
  EXPECT_EQ(longName[0].Message, "alias " + std::string(40, 'X') +
                                     "... is defined again here: this definition replaces the "
                                     "one on line 1");

  const auto open = Diagnose("alias a {");
  ASSERT_EQ(open.size(), 1u);
  // Of the findings shown here, an unclosed block is the one reported at error level.
  EXPECT_EQ(open[0].Level, Severity::kError);
}

// "; lint-ignore CODE ..." on a line of its own silences those codes on the
// next line, and nothing else; the script runs as without it.
TEST(Diagnose, IgnoreCommentSilencesTheNextLine) {
  // Each row checks that an ignore line hides only the listed codes on the very next line. Codes
  // may be separated by blanks, commas or both, and the ";" may be followed directly by the word.
  // A blank line in between, a ";" inside a command, a longer word, or no codes at all each leave
  // the finding in place.
  const std::vector<Case> cases = {
      {"the named code on the next line only",
       "alias a {\n  ; lint-ignore keyword-paren\n  if($1) echo x\n  if($1) echo y\n}",
       "4:3-6 keyword-paren\n"},
      {"several codes, after blanks and commas",
       "alias a {\n\t;lint-ignore   unknown-command,keyword-paren , missing-block\n"
       "  if($1) x | mgs #c hi | if (1) echo $nick2\n}",
       "3:38-44 unknown-identifier\n"},
      {"another code stays", "alias a {\n  ; lint-ignore unknown-command\n  if($1) x\n}",
       "3:3-6 keyword-paren\n"},
      {"a ; inside a command line is text",
       "alias a {\n  echo ; lint-ignore keyword-paren\n  if($1) x\n}", "3:3-6 keyword-paren\n"},
      {"the word must stand alone", "alias a {\n  ; lint-ignored keyword-paren\n  if($1) x\n}",
       "3:3-6 keyword-paren\n"},
      {"a blank line between", "alias a {\n  ; lint-ignore keyword-paren\n\n  if($1) x\n}",
       "4:3-6 keyword-paren\n"},
      {"at the top level, and CR LF", "; lint-ignore ignored-text\r\necho loaded\r\necho too\r\n",
       "3:1-9 ignored-text\n"},
      {"no codes silence nothing", "; lint-ignore\necho loaded\n", "2:1-12 ignored-text\n"},
  };
  for (const Case& c : cases) {
    // Traces failures by the row name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Summary(Diagnose(c.src)), c.want) << c.src;
  }
  // Runs the same script: "if($1)" is still sent to the host as a raw line, so the ignore comment
  // changes the findings only, never the run.
  testing::Fixture f("alias a {\n  ; lint-ignore keyword-paren\n  if($1) x\n}");
  EXPECT_EQ(f.run("a", {"go"}), (testing::Calls{"raw IF($1) x"}));
}

// The deferred form that the timer warning proposes keeps the message's
// text from being expanded a second time.
TEST(Diagnose, DeferredTimerFormReadsTheMessageOnce) {
  // Two handlers with one-second, one-shot timers: the first builds its references with "$ $+",
  // the second writes them directly.
  testing::ManualFixture f(
      "on *:TEXT:!remind*:#:{ timer 1 1 msg $ $+ chan $ $+ 2- }\n"
      "on *:TEXT:!unsafe*:#:{ timer 1 1 msg $chan $2- }");
  // A global whose value shows up in the output only if the message text is expanded a second
  // time.
  f.engine->SetGlobal("secret", "hunter2");
  // The deferred form joins "$ $+ chan" into "$chan" and "$ $+ 2-" into "$2-" when the line runs.
  // The timer expands them once, when it fires, so the message words "%secret $me" stay literal.
  f.engine->OnText("eve", "#go", "!remind %secret $me");
  // The direct form expands "$2-" to "%secret" when the line runs. The timer expands it again when
  // it fires, which reads the global.
  f.engine->OnText("eve", "#go", "!unsafe %secret");
  // One second is the delay of both timers, so each fires once.
  f.advance(std::chrono::seconds(1));
  // At least two calls are required before the whole list is compared.
  ASSERT_GE(f.host.count(), 2u);
  auto calls = f.host.calls();
  // Sorting makes the comparison independent of which timer fires first.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (testing::Calls{"privmsg #go|%secret $me", "privmsg #go|hunter2"}));
}

// The observer sees the text; the tree it yields is Parse's, byte for byte.
TEST(Diagnose, ObservedParseIsParse) {
  // Every callback has an empty body, so the observations are dropped. Only the tree that
  // parseObserved returns is compared.
  struct Quiet : internal::ParseObserver {
    void comment(std::string_view, bool) override {}
    void unclosedBlock(SourcePos) override {}
    void elseWithoutBlock(std::string_view) override {}
    void alias(std::string_view, std::string_view, const BlockPtr&) override {}
    void event(SourcePos, std::string_view, bool) override {}
    void ignored(std::string_view) override {}
  } quiet;
  // Besides well-formed scripts, the sources include an else without braces, a comment inside a
  // block, and the truncated "on x" and "alias", so the two parses must also agree on malformed
  // text.
  for (const char* src : {"alias a { if (1) { x } else y | z }\non *:TEXT:a:#:{ ; c\n }",
                          "alias a echo x | alias b { while (1) { ; } }", "on x", "alias"}) {
    SCOPED_TRACE(src);
    // Dump renders each tree as text, so any difference in the tree shows as a string mismatch.
    EXPECT_EQ(testing::Dump(internal::parseObserved(src, quiet)), testing::Dump(Parse(src)));
  }
}

TEST(Diagnose, DeepAndMalformedTextNeverCrashes) {
  // Opens 100000 nested levels of "{", "if (" and "$x(", none of them closed. The test requires
  // only that Diagnose returns, with at least one finding.
  std::string deep = "alias a ";
  for (int i = 0; i < 100000; ++i) deep += "{ if ($x( ";
  const auto ds = Diagnose(deep);
  EXPECT_FALSE(ds.empty());
  std::string junk;
  // 7919 is odd, so i*7919 mod 256 runs through all 256 byte values once in every 256 steps: 4096
  // bytes cover each value 16 times. The result is not checked; the call only has to return.
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 7919) % 256));
  Diagnose(junk);
  // Input cut short right after a keyword, and a condition left open at the end of the text; only
  // returning matters.
  Diagnose("on");
  Diagnose("alias");
  Diagnose("alias a {\n if (");
}

}  // namespace
}  // namespace ircscript
