// SPDX-License-Identifier: MIT
// compile: script text -> program. Load builds the program straight from the
// text; it must hold exactly the statements that Parse's model of the same
// text holds, which these tests check by printing both the same way, over a
// table of shapes that parse in surprising ways and over many random texts.
#include "compile.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "commands.hpp"
#include "cond.hpp"
#include "events.hpp"
#include "expand.hpp"
#include "program.hpp"
#include "support.hpp"
#include "text.hpp"

namespace ircscript::internal {
namespace {

// Newline, carriage return and tab become backslash escapes, so each alias and handler stays on
// one printed line.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s)
    out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : std::string(1, c);
  return out;
}

// Dump(Parse(src)) as describe prints a program: the handlers of the events
// the engine fires, event by event, their patterns lower-cased.
std::string expected(std::string_view src) {
  const Script script = Parse(src);
  std::string out;
  for (const auto& [name, body] : script.Aliases)
    out += "alias " + escaped(name) + " " + testing::DumpBlock(body.get()) + "\n";
  // The kEvents rows drive the outer loop, so handlers print grouped by event kind in table order,
  // and in source order within a kind. An event whose folded name matches no row, such as NOSUCH,
  // prints nothing.
  for (const EventRow& row : kEvents) {
    for (const EventDef& e : script.Events) {
      const EventRow* r = eventFolded(toFold(e.Event));
      if (r == nullptr || r->kind != row.kind) continue;
      out += "on " + std::string(row.name) + ":" + escaped(toLower(e.Match)) + ":" +
             escaped(e.Target) + " " + testing::DumpBlock(e.Body.get()) + "\n";
    }
  }
  return out;
}

void expectSame(std::string_view src) {
  SCOPED_TRACE(std::string(src));
  // compile goes through Load; when the two prints differ, the trace names the source.
  EXPECT_EQ(describe(*compile(src)), expected(src));
}

TEST(Compile, TableMatchesTheModel) {
  // Each text is a shape that parses surprisingly. The shapes include unclosed or stray braces,
  // empty statements, comments between a header and its body, and CRLF ends. Others are duplicate
  // names in another case, a nameless alias, event headers with too few or too many colons, and
  // characters that case folding changes.
  const char* const cases[] = {
      "",
      "alias a { set %g hello } alias b { echo %g }",
      "ALIAS Count { var %i 1 | while (%i <= 3) { echo line %i | inc %i } }",
      "alias chk { if ($1 == admin) { echo yes } elseif ($1 == op) { echo op } else { echo no } }",
      "alias a echo one | alias b echo two",
      "alias a\n\n; a comment\n{ echo x }",
      "alias a { if (1) echo x }",
      "alias a { if (1) { a } else if (2) { b } }",
      "alias a { if(1) { a } elseif(2) { b } }",
      "alias a { if (1) { a }\n elseif (2) { b }\n else { c } }",
      "alias a { if (1) {a}else{b} }",
      "alias a { while (%i < 3) }",
      "alias a { while }",
      "alias a { x | | y }",
      "alias a { a|b }",
      "alias a { ; c } }\n echo after }",
      "alias a { if ((1) == (1) { echo }",
      "alias a { { x | y }",
      "alias a { \x0B\x0C }",
      "alias a \xC2\xA0",
      "on *:TEXT:!Ping:#:{ msg $chan pong $nick }",
      "on *:text::: { echo any }",
      "on *:JOIN:#Go:{ echo joined }",
      "on *:QUIT:{ echo bye }",
      "on *:NOSUCH:x:{ echo never }",
      "on header without colon { echo dropped }",
      "on *:TEXT:a:b:c:d { x }",
      "on *:TEXT:*\n alias b { x }",
      "menu x { a { b } }\nalias a { y }",
      "menu name\n{ a }\nalias a { y }",
      "alias dup { one }\nalias DUP { two }",
      "alias { nameless }\nalias ok { kept }",
      "} alias a { x }",
      "alias a { echo a\r\n echo b\r\n}\r\n",
      "alias a { if (%x == 1 || %y != 2 && $len(%z) > 3) { echo } }",
      "alias a { if (%x iswm *y* && %z isin abc) { echo } }",
      "alias a { \xE2\x84\xAA"
      "ick #c bob | \xC4\xB0"
      "f (1) { x } }",
      "on *:ACTION:*Wave*:?:{ describe $nick waves }",
      "alias a { if (1) { if (2) { if (3) { x } elseif (4) { y } } else { z } } elseif (5) { w } }",
  };
  for (const char* src : cases) expectSame(src);
}

// Random scripts: items, blocks and statements as the grammar reads them,
// nested a few deep, with the pieces it gives a meaning (and some it does
// not) sprinkled in: keywords in any case, braces, parentheses, statement
// ends, comments, operators and a few non-ASCII characters.
class RandomScript {
 public:
  // A fixed seed makes the same sequence of texts on every run.
  explicit RandomScript(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string s;
    // upTo(6) can be 0, so some texts are empty.
    for (int n = upTo(6); n > 0; --n) item(s);
    return s;
  }

 private:
  // Both bounds are included: upTo(99) has 100 outcomes, so chance(p) holds with probability p
  // percent.
  int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }
  bool chance(int percent) { return upTo(99) < percent; }
  template <std::size_t N>
  const char* any(const char* const (&pieces)[N]) {
    return pieces[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng_)];
  }
  void noise(std::string& s) {
    static const char* const kNoise[] = {
        "{",    "}",  "(",        ")",  "|",    " | ",      "\n",           "\r\n",     "\t",
        " ",    ";",  "; note\n", ":",  "$+",   "\xC3\xA9", "\xE2\x84\xAA", "\xC2\xA0", "\xC4\xB0",
        "\x0B", "||", "&&",       "==", "else", "ELSEIF",   "if",           "While",    "x",
    };
    // Only 8% of calls add noise, so most texts stay close to the grammar.
    if (chance(8)) s += any(kNoise);
  }
  void gap(std::string& s) {
    // Some gaps hold a ';' comment running to the end of the line.
    static const char* const kGaps[] = {" ", "  ", "\n", "\r\n", "\t", " ; c\n ", "\n\n"};
    s += any(kGaps);
    noise(s);
  }
  void cond(std::string& s) {
    static const char* const kConds[] = {
        "($1 == x)",
        "(%i < 3)",
        "(1)",
        "()",
        "( %a || %b && %c )",
        "($len($2) >= 4)",
        "(%x iswm *a*)",
        "(b ISIN abc)",
        "((1) == (1))",
        "(",
        "(a\nb)",
        "($upper(%x) != Y)",
    };
    // One time in ten the keyword gets no condition at all.
    if (!chance(10)) s += any(kConds);
    gap(s);
  }
  void command(std::string& s) {
    // Some lines hold braces, bars or an unclosed call, to test where a statement ends when the
    // command itself contains them.
    static const char* const kCommands[] = {
        "echo hello $nick",
        "msg $chan a  b",
        "set %X 1",
        "inc %i",
        "unset %a %B",
        "halt",
        "var %x $upper($1) $+ !",
        "timer 1 2 echo x",
        "raw text",
        "/join #c",
        "\xE2\x84\xAAick #c",  // the Kelvin sign, which folds to k
        "echo $len(%x,",
        "x|y",
        "}",
        "{ a",
    };
    s += any(kCommands);
  }
  void block(std::string& s, int depth) {
    s += "{";
    gap(s);
    for (int n = upTo(4); n > 0; --n) {
      statement(s, depth + 1);
      // A statement is ended by a newline or by a bar, half the time each.
      s += chance(50) ? "\n" : " | ";
      noise(s);
    }
    // One block in twenty is left unclosed.
    if (!chance(5)) s += "}";
    gap(s);
  }
  void statement(std::string& s, int depth) {
    // Past depth 4 only plain commands are drawn, which bounds the nesting. upTo(3) gives 0 to 3,
    // and both 0 and 3 fall to the command case.
    const int kind = depth > 4 ? 0 : upTo(3);
    static const char* const kIf[] = {"if ", "If ", "IF ", "if"};
    static const char* const kElseif[] = {"elseif ", "ElseIf ", "ELSEIF "};
    static const char* const kElse[] = {"else ", "Else", "ELSE "};
    static const char* const kWhile[] = {"while ", "WHILE ", "While"};
    switch (kind) {
      case 1:
        s += any(kIf);
        cond(s);
        // One if in ten has no block after it, and likewise each elseif, else and while.
        if (!chance(10)) block(s, depth);
        for (int n = upTo(3); n > 0; --n) {
          s += any(kElseif);
          cond(s);
          if (!chance(10)) block(s, depth);
        }
        if (chance(50)) {
          s += any(kElse);
          if (!chance(10)) block(s, depth);
        }
        break;
      case 2:
        s += any(kWhile);
        cond(s);
        if (!chance(10)) block(s, depth);
        break;
      default:
        command(s);
        break;
    }
  }
  void item(std::string& s) {
    // The empty name and the pair dup and DUP exercise nameless and duplicate aliases.
    static const char* const kNames[] = {"a", "B", "dup", "DUP", "x1", "\xC3\x89t\xC3\xA9", ""};
    static const char* const kHeaders[] = {
        "*:TEXT:!Cmd*:#:",
        "*:text:::",
        "*:JOIN:#Go:",
        "*:QUIT:",
        "*:NOSUCH:x:",
        "no colon ",
        "*:ACTION:*Wave*:?:",
        "*:TEXT:a:b:c:d ",
        "*:notice:\xC3\x89*:&x:",
    };
    // upTo(5) gives 0 to 5: two outcomes make an alias, two an event, one a menu or dialog, and
    // one a comment line whose text after '|' reads like an alias.
    switch (upTo(5)) {
      case 0:
      case 1:
        s += chance(80) ? "alias " : "ALIAS ";
        s += any(kNames);
        gap(s);
        // Most aliases get a block; the rest get a single command on the header line.
        if (chance(80)) {
          block(s, 0);
        } else {
          command(s);
        }
        break;
      case 2:
      case 3:
        s += chance(80) ? "on " : "On ";
        s += any(kHeaders);
        block(s, 0);
        break;
      case 4:
        s += chance(50) ? "menu " : "dialog name ";
        block(s, 0);
        break;
      default:
        s += "; a comment | alias x { y }";
        break;
    }
    gap(s);
  }

  // All helpers draw from this one engine, so the text depends on the order of their calls.
  std::mt19937 rng_;
};

TEST(Compile, RandomScriptsMatchTheModel) {
  RandomScript random(20261216);
  std::size_t statements = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string src = random.next();
    const std::string want = expected(src);
    // The count of '[' in the model's print is the test's measure of how many statements the texts
    // hold.
    statements += static_cast<std::size_t>(std::count(want.begin(), want.end(), '['));
    // ASSERT stops at the first mismatch and prints the script that caused it.
    ASSERT_EQ(describe(*compile(src)), want) << "script: " << src;
  }
  EXPECT_GT(statements, 20000u);  // the scripts define many statements, not none
}

// Both shapes of the benchmark's scripts, and one deeply nested body.
TEST(Compile, LargeScriptsMatchTheModel) {
  std::string units;
  // Fifty units, each an alias with a while loop holding if, elseif and else, plus a TEXT handler
  // that calls the alias.
  for (int k = 0; k < 50; ++k) {
    const std::string n = std::to_string(k);
    units += "; unit " + n + "\nalias tally" + n +
             " {\n  var %i 1 | var %sum 0\n  while (%i <= $1) {\n"
             "    if (%i == 3 || %i == 5) { inc %sum %i }\n    elseif (%i == " +
             n + ") { echo -a reached }\n    else { dec %sum }\n    inc %i\n  }\n}\n" +
             "on *:TEXT:!tally" + n + "*:#:{ tally" + n + " $2 $3 }\n";
  }
  expectSame(units);
  std::string deep = "alias deep ";
  // 5000 levels, each a block holding an if whose body is the next level, closed by as many
  // braces.
  for (int i = 0; i < 5000; ++i) deep += "{ if (1) ";
  deep += "{ echo bottom }";
  for (int i = 0; i < 5000; ++i) deep += " }";
  // Both printers recurse once per block (Load and Parse do not): they get
  // a stack that a sanitizer's larger frames fit in too.
  std::function<void()> compare = [&] { expectSame(deep); };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 << 20 is 268435456 bytes, or 256 MiB.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{256} << 20), 0);
  pthread_t thread;
  // pthread_create takes a plain function, so the captureless lambda converts to one and receives
  // the std::function through the void* argument.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* f) -> void* {
                  (*static_cast<std::function<void()>*>(f))();
                  return nullptr;
                },
                &compare),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Every statement is compiled by Load: a literal condition is judged once,
// and a line without anything to expand is its text.
TEST(Compile, StatementsAreCompiledAtLoad) {
  // 1||0 holds no variable, so Load judges it once; the echo text has nothing to expand, so it
  // stays a literal.
  const auto program = compile("alias a { if (1||0) { echo plain text } }");
  const Program::Alias* a = program->findAlias("a");
  ASSERT_NE(a, nullptr);
  const Body& body = *a->body;
  // The if is the first node of the alias's root block, and its a field indexes its first branch.
  const Node& ifNode = body.nodes()[body.blocks()[body.root()].first];
  ASSERT_EQ(ifNode.kind, Node::kIf);
  const CodeView code = body.code();
  const std::uint32_t* leaf = code.conds + body.branches()[ifNode.a].cond + 2;
  // The leaf's kind bits say constant, and its kHolds bit records that the condition came out
  // true.
  EXPECT_EQ(*leaf & leaf::kKindMask, leaf::kConst);
  EXPECT_NE(*leaf & leaf::kHolds, 0u);
  const Node& echo = body.nodes()[body.blocks()[body.branches()[ifNode.a].body].first];
  // A literal line's a and b fields make a LineRef whose text the code returns directly.
  EXPECT_TRUE(LineRef::from(echo.a, echo.b).isLiteral());
  EXPECT_EQ(code.literalOf(LineRef::from(echo.a, echo.b)), "plain text");
}

// The dump pins what Load builds for each kind of statement, each shape of
// command line, each instruction of a line and each leaf of a condition.
TEST(Compile, DumpShowsTheCompiledForms) {
  struct Case {
    const char* script;
    const char* dump;
  };
  // In these dumps, @n numbers each distinct variable of a body in order of first use, and a
  // capitalised name shows its lower-cased form after '>'. inc and dec without an amount print
  // step, and numbers in a comparison appear as #L or #R.
  const Case statements[] = {
      {"alias a { set %Count 5 }", "alias a {[set %Count>count@0 [\"5\"]]}\n"},
      {"alias a { var %x | set %y }", "alias a {[var %x@0] [set %y@1]}\n"},
      {"alias a { inc %i | dec %i | inc %j 2 }",
       "alias a {[inc %i@0 step] [dec %i@0 step-down] [inc %j@1 [\"2\"]]}\n"},
      {"alias a { unset %a B }", "alias a {[unset names[%a %B>b]]}\n"},
      {"alias a { halt | return $1 | echo -s hi }",
       "alias a {[halt] [return [$1]] [echo [\"-s hi\"]]}\n"},
      {"alias a { JOIN #c | WHO #c | timerping 1 5 echo | | x }",
       "alias a {[join [\"#c\"]] [raw:WHO [\"#c\"]] [timer-named:timerping [\"1 5 echo\"]] "
       "[raw:| [\"x\"]]}\n"},
      {"alias a { if (%x) { echo 1 } elseif (0) { echo 2 } else { echo 3 } }",
       "alias a {if(truth[%x@0]){[echo [\"1\"]]} elseif(const:false/1){[echo [\"2\"]]} "
       "else{[echo [\"3\"]]}}\n"},
      {"alias a { if (1) { echo } }", "alias a {if(const:true/1){[echo [\"\"]]}}\n"},
      {"alias a { while (%i < 3) { inc %i | if (%i == 2) { continue }\n break } }",
       "alias a {while(<[%i@0][\"3\"] #R=3 quick counter){[inc %i@0 step] "
       "if(==[%i@0][\"2\"] #R=2){[raw:continue [\"\"] continue]} [raw:break [\"\"] break]}}\n"},
      {"alias a { while (1) }", "alias a {while(const:true/1)-}\n"},
      {"on *:TEXT:*:#:{ break }", "on TEXT:*:# {[raw:break [\"\"]]}\n"},
  };
  for (const Case& c : statements) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(dump(*compile(c.script)), c.dump);
  }

  // A line compiled on its own: an empty one has no row.
  const Case commands[] = {
      {"  ", "empty"},
      {"/Msg #c  hi ", "msg [\"#c hi\"]"},
      {"timer1 5 echo", "timer1 [\"5 echo\"]"},
  };
  for (const Case& c : commands) {
    SCOPED_TRACE(c.script);
    // compileCommand builds one line outside any script. The leading slash goes, the verb is
    // lower-cased and runs of spaces collapse, while a blank line gives no row.
    const auto plan = compileCommand(c.script);
    EXPECT_EQ(dumpCommand(plan->code.view(), plan->node), c.dump);
  }

  // $+ joins its neighbours, so "a $+ b" is "ab". An unknown identifier prints as $?bar, and a
  // call of an unknown function carries its name as =f.
  const Case lines[] = {
      {"plain  text", "[\"plain text\"]"},
      {"a $+ b", "[\"ab\"]"},
      {"%x y", "[%x@0 \" y\"]"},
      {"%A %a", "[%A>a@0 \" \" %a@1]"},
      {"$1 $2-  $0", "[$1 \" \" $2- _ $0]"},
      {"$nick $Bar", "[$nick \" \" $?bar]"},
      {"$len(%x)", "[( %x@0 , )len/1]"},
      {"<$left($1,2)>", "[\"<\" ( $1 , \"2\" , )left/2 \">\"]"},
      {"$f(a,$g)", "[( \"a\" , $?g , =f )?/2]"},
      {"$upper($lower(A))", "[( ( \"A\" , )lower/1 , )upper/1]"},
  };
  for (const Case& c : lines) {
    SCOPED_TRACE(c.script);
    // The line's text goes into code.text before compiling, and the dump reads the result back
    // through code.view().
    Code code;
    code.text = c.script;
    LineCompiler compiler;
    const LineRef line = compiler.compile(code, c.script, 0);
    EXPECT_EQ(dumpLine(code.view(), line), c.dump);
  }

  // Numbers in a comparison are read at load: 1e1 gives 10, and 0x1p4, one times two to the
  // fourth, gives 16. A word alone, such as a or yes, is a constant true, and 0 is a constant
  // false. "a<b" with no spaces still splits on the operator.
  const Case conds[] = {
      {"", "empty"},
      {" 0 ", "const:false/1"},
      {"a || yes", "const:true/1 || const:true/3"},
      {"%x", "truth[%x@0]"},
      {"%i < 5", "<[%i@0][\"5\"] #R=5 quick counter"},
      {"1e1 >= %i", ">=[\"1e1\"][%i@0] #L=10 quick counter"},
      {"%i > 5 && 0", ">[%i@0][\"5\"] #R=5 quick && const:false/1"},
      {"%a <= %b", "<=[%a@0][%b@1] quick"},
      {"0x1p4 > 2", ">[\"0x1p4\"][\"2\"] #L=16 #R=2 quick"},
      {"$1 != 1", "!=[$1][\"1\"] #R=1"},
      {"a == %b", "==[\"a\"][%b@0]"},
      {"a isin $1 || b ISWM c* && x", "isin[\"a\"][$1] || iswm[\"b\"][\"c*\"] && const:true/1"},
      {"a<b", "<[\"a\"][\"b\"]"},
  };
  for (const Case& c : conds) {
    SCOPED_TRACE(c.script);
    const auto plan = compileCond(c.script);
    EXPECT_EQ(dumpCond(plan->code.view(), plan->at), c.dump);
  }
}

#ifdef IRCSCRIPT_CHECKED
// In a checked build, reading a statement, an instruction or a leaf as
// what it is not aborts.
TEST(CompileDeathTest, WrongKindAccessAborts) {
  // This test is built only with IRCSCRIPT_CHECKED, where the accessors below check the kind of
  // what they read.
  const auto program = compile("alias a { if (1) { set %x 1 }\n while (%i < 2) { echo } }");
  const Body& body = *program->findAlias("a")->body;
  const Node* nodes = body.nodes();
  const Block root = body.blocks()[body.root()];
  const Node& ifNode = nodes[root.first];
  const Node& whileNode = nodes[root.first + 1];
  // The set is the first node in the body of the if's only branch.
  const Node& setNode = nodes[body.blocks()[body.branches()[ifNode.firstBranch()].body].first];
  const CodeView code = body.code();
  ASSERT_EQ(ifNode.kind, Node::kIf);
  ASSERT_EQ(whileNode.kind, Node::kWhile);
  ASSERT_EQ(setNode.kind, Node::kCmd);
  // The right reads work.
  EXPECT_EQ(code.textAt(setNode.nameAt(), setNode.nameLength()), "x");
  EXPECT_EQ(ifNode.branchCount(), 1u);
  EXPECT_TRUE(code.firstLeaf(body.branches()[ifNode.firstBranch()].cond).holds());
  const struct {
    const char* name;
    std::function<void()> read;
  } wrong[] = {
      {"if as a command", [&] { (void)ifNode.args(); }},
      {"if as a loop", [&] { (void)ifNode.loopBody(); }},
      {"while as an if", [&] { (void)whileNode.elseBlock(); }},
      {"set as a line of arguments", [&] { (void)setNode.args(); }},
      {"set as names", [&] { (void)setNode.firstName(); }},
      {"a space as a parameter", [] { (void)Instr::space().paramNumber(); }},
      {"a literal as a variable", [] { (void)Instr::lit(0, 1).varSlot(); }},
      {"a call's end as a literal", [] { (void)Instr::callEnd(0, 1).litAt(); }},
      {"a constant leaf as a comparison",
       [&] { (void)code.firstLeaf(body.branches()[ifNode.firstBranch()].cond).left(); }},
      {"a comparison as a constant", [&] { (void)code.firstLeaf(whileNode.loopCond()).holds(); }},
      {"a missing number", [&] { (void)code.firstLeaf(whileNode.loopCond()).leftNumber(); }},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.name);
    // EXPECT_DEATH runs each read in a child process and needs this message on its error output.
    EXPECT_DEATH(w.read(), "compiled program read as the wrong kind");
  }
}
#endif

}  // namespace
}  // namespace ircscript::internal
