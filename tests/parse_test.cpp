// SPDX-License-Identifier: MIT
// Parse: script text -> the tree, printed compactly (see support.hpp).
#include <pthread.h>

#include <string>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Dump;

// One table row: a name that SCOPED_TRACE reports, the script source, and the expected text,
// either the Dump output or a position string.
struct ParseCase {
  const char* name;
  std::string src;
  std::string want;
};

// Each row goes through Parse and then Dump; an empty want means the parser produced no aliases
// and no handlers.
TEST(Parse, Table) {
  const ParseCase cases[] = {
      // Nothing defined.
      {"empty", "", ""},
      {"blanks only", "  \n\t \r\n ", ""},
      {"comments only", "; one\n  ; two\n;three", ""},
      {"other top-level lines", "echo hi\nset %x 1 { y }\n", ""},

      // Aliases.
      {"loop alias", "alias count { var %i 1 | while (%i <= 3) { echo line %i | inc %i } }",
       "alias count {[var %i 1] while(%i <= 3){[echo line %i] [inc %i]}}\n"},
      {"if else alias", "alias chk { if ($1 == admin) { echo yes } else { echo no } }",
       "alias chk {if($1 == admin){[echo yes]} else{[echo no]}}\n"},
      {"two lines", "alias a { set %g hello }\nalias b { echo %g }",
       "alias a {[set %g hello]}\nalias b {[echo %g]}\n"},
      {"two items on one line", "alias a { set %g hello } alias b { echo %g }",
       "alias a {[set %g hello]}\nalias b {[echo %g]}\n"},
      {"keywords in any case", "ALIAS Hello { Echo Hi }\nAlIaS x { IF (1) { y } ELSE { z } }",
       "alias hello {[Echo Hi]}\nalias x {if(1){[y]} else{[z]}}\n"},
      {"unicode lower-casing finds the keyword", "ALİAS a { İF (1) { b } }",
       "alias a {if(1){[b]}}\n"},
      {"later definition wins whatever the case", "alias Foo { a }\nalias FOO { b }",
       "alias foo {[b]}\n"},
      {"no body at the end of the text", "alias empty", "alias empty {}\n"},
      {"no body, comments after", "alias empty ; nothing\n; more\n", "alias empty {}\n"},
      {"empty braces", "alias e {}", "alias e {}\n"},
      {"one-line body ends at |", "alias a echo one | echo two", "alias a {[echo one]}\n"},
      {"text after | is a new item", "alias a echo x | alias b echo y",
       "alias a {[echo x]}\nalias b {[echo y]}\n"},
      {"body on a later line", "alias a\n\n; c\n  { echo x }", "alias a {[echo x]}\n"},
      {"one-line body on a later line", "alias a\n  echo y\nalias b z",
       "alias a {[echo y]}\nalias b {[z]}\n"},
      {"one-line body is never a statement", "alias a if (x) { y }", "alias a {[if (x) { y]}\n"},
      {"name on a later line, ; in the name", "alias\n;x y", "alias ;x {[y]}\n"},
      {"no name: the body is dropped", "alias { echo x }\nalias b y", "alias b {[y]}\n"},
      {"white-space one-line body", "alias a \v\f", "alias a {}\n"},

      // Blocks and statements.
      {"brace of if, else on later lines",
       "alias a { if (x)\n\n; c\n { echo y }\n else\n ; d\n { echo z } }",
       "alias a {if(x){[echo y]} else{[echo z]}}\n"},
      {"elseif chain", "alias a { if (1) { a } elseif (2) { b } ELSEIF (3) c }",
       "alias a {if(1){[a]} elseif(2){[b]} elseif(3)- [c]}\n"},
      {"if followed by a command", "alias a { if (x) echo y }", "alias a {if(x)- [echo y]}\n"},
      {"else if written apart", "alias a { if (x) { a } else if (y) { b } }",
       "alias a {if(x){[a]} if(y){[b]}}\n"},
      {"if against its paren is a command", "alias a { if(x) { echo a } }",
       "alias a {[if(x) { echo a]}\n"},
      {"elseif against its paren is a command", "alias a { if (x) { a } elseif(y) { b } }",
       "alias a {if(x){[a]} [elseif(y) { b]}\n"},
      {"else does not match elseif", "alias a { if (x) { a } elsefoo { b } }",
       "alias a {if(x){[a]} [elsefoo { b]}\n"},
      {"braces need no blanks", "alias a { if (x) { a }else{ b } }",
       "alias a {if(x){[a]} else{[b]}}\n"},
      {"| after an if starts the next line", "alias a { if (x) { a } | echo b }",
       "alias a {if(x){[a]} [| echo b]}\n"},
      {"| after a | starts the next line", "alias a { echo a | | echo b }",
       "alias a {[echo a] [| echo b]}\n"},
      {"| inside the first word", "alias a { ec|ho b }", "alias a {[ec|ho b]}\n"},
      {"} inside a line closes the block", "alias a { echo a } b }\nalias c d",
       "alias a {[echo a]}\nalias c {[d]}\n"},
      {"{ at a statement's start", "alias a { { echo } }", "alias a {[{ echo]}\n"},
      {"white space that is not blank", "alias a { \v\f\xC2\xA0 | echo b }",
       "alias a {[echo b]}\n"},
      {"comment runs over | and }", "alias a { ; c | }\n echo x }", "alias a {[echo x]}\n"},
      {"; inside a line is text", "alias a { echo a;b }", "alias a {[echo a;b]}\n"},
      {"CRLF lines", "alias a {\r\n echo x\r\n if (y\r\n) { z }\r\n}\r\n",
       "alias a {[echo x] if(y\\r\\n){[z]}}\n"},
      {"condition kept as written", "alias a { while ( (a) (b) ) { c } }",
       "alias a {while( (a) (b) ){[c]}}\n"},
      {"condition spans braces and lines", "alias a { if (x {\n|;) { y } }",
       "alias a {if(x {\\n|;){[y]}}\n"},
      {"missing ) runs to the end", "alias a { if (x { y }", "alias a {if(x { y })-}\n"},
      {"no ( gives an empty condition", "alias a { if { y } while { z } }",
       "alias a {if(){[y]} while(){[z]}}\n"},
      {"missing } ends at the end", "alias a { echo x\n if (y) { echo z",
       "alias a {[echo x] if(y){[echo z]}}\n"},
      {"while with a command after", "alias a { while (x) { inc %i } echo done }",
       "alias a {while(x){[inc %i]} [echo done]}\n"},

      // Handlers.
      {"text handler", "on *:TEXT:!ping:#:{ msg $chan pong $nick }",
       "on TEXT:!ping:# {[msg $chan pong $nick]}\n"},
      {"event in lower case", "on *:text:!ping:#:{ x }", "on TEXT:!ping:# {[x]}\n"},
      {"other events take the third field as target", "on *:join:#go:{ x }",
       "on JOIN:*:#go {[x]}\n"},
      {"empty fields become *", "on *:TEXT:::{ x }\non *:NOTICE{ y }",
       "on TEXT:*:* {[x]}\non NOTICE:*:* {[y]}\n"},
      {"fields are trimmed", "on * : action : hi there : #go : { x }",
       "on ACTION:hi there:#go {[x]}\n"},
      {": in the match splits it", "on *:TEXT:!a:b:#:{ x }", "on TEXT:!a:b {[x]}\n"},
      {"any event name, the empty one too", "on 1:Foo:x:{ a }\non *::{ b }",
       "on FOO:*:x {[a]}\non :*:* {[b]}\n"},
      {"handlers repeat", "on *:TEXT:a:#:{ x }\non *:TEXT:a:#:{ x }",
       "on TEXT:a:# {[x]}\non TEXT:a:# {[x]}\n"},
      {"brace on a later line joins the header", "on *:TEXT:x:#\n; note\n{ y }",
       "on TEXT:x:#\\n; note {[y]}\n"},
      {"missing { takes the next one", "on *:TEXT:x:#\nalias a { echo }",
       "on TEXT:x:#\\nalias a {[echo]}\n"},
      {"no { at all consumes the rest", "on *:TEXT:x:#\nalias a b", ""},
      {"header without : drops the block", "on foo { echo }\nalias b x", "alias b {[x]}\n"},

      // Sections passed over.
      {"menu block", "menu { a { b } ; }\n c }\nalias x y", "alias x {[y]}\n"},
      {"dialog on a later line", "dialog\n; c\n{ alias q w }\nalias x y", "alias x {[y]}\n"},
      {"named section: only its line", "menu name {\n alias q w\n}\nalias x y",
       "alias q {[w]}\nalias x {[y]}\n"},
      {"stray braces at top level", "} alias a b\n{ alias c d }", "alias a {[b]}\nalias c {[d]}\n"},
  };
  // The name marks a failing row in the test output, and the source is printed next to the
  // mismatch.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dump(Parse(c.src)), c.want) << "source: " << c.src;
  }
}

// Checks the parsed model's fields directly instead of through Dump.
TEST(Parse, FieldsOfTheModel) {
  // A handler followed by `alias e` with no body at the end of the text.
  Script s = Parse("on *:TEXT:!ping:#:{ msg $chan pong $nick }\nalias e");
  ASSERT_EQ(s.Events.size(), 1u);
  EXPECT_EQ(s.Events[0].Event, "TEXT");
  EXPECT_EQ(s.Events[0].Match, "!ping");
  EXPECT_EQ(s.Events[0].Target, "#");
  ASSERT_NE(s.Events[0].Body, nullptr);
  ASSERT_EQ(s.Aliases.count("e"), 1u);
  ASSERT_NE(s.Aliases.at("e"), nullptr);
  // A body-less alias still gets a non-null Block, just one with no statements.
  EXPECT_TRUE(s.Aliases.at("e")->Stmts.empty());
}

// Every statement, block and handler, with where it starts, in source
// order: "{@L:C", "cmd@L:C", "if@L:C", "elseif@L:C", "while@L:C", "on@L:C".
std::string positions(const Block* b);

// Formats a position as what@Line:Column; at("cmd", {1, 11}) gives "cmd@1:11".
std::string at(const char* what, SourcePos p) {
  return std::string(what) + "@" + std::to_string(p.Line) + ":" + std::to_string(p.Column);
}

// Walks a block recursively and writes each statement in source order. An if prints its Then
// block, then every elseif, then any else, all inside parentheses; a null block prints "-".
std::string positions(const Block* b) {
  if (b == nullptr) return "-";
  std::string out = at("{", b->Pos);
  for (const Stmt& st : b->Stmts) {
    out += " ";
    if (const auto* c = std::get_if<CmdStmt>(&st)) {
      out += at("cmd", c->Pos);
    } else if (const auto* i = std::get_if<IfStmt>(&st)) {
      out += at("if", i->Pos) + "(" + positions(i->Then.get());
      for (const CondBlock& e : i->Elif)
        out += " " + at("elseif", e.Pos) + " " + positions(e.Body.get());
      if (i->Else) out += " else " + positions(i->Else.get());
      out += ")";
    } else {
      // Anything that is neither a command nor an if is read as a while. std::get throws
      // std::bad_variant_access if the Stmt holds some other alternative.
      const auto& w = std::get<WhileStmt>(st);
      out += at("while", w.Pos) + "(" + positions(w.Body.get()) + ")";
    }
  }
  return out;
}

// Columns count bytes from 1. In "alias a { echo x | echo y }" the brace is byte 9, the first echo
// is byte 11 and the second echo is byte 20.
TEST(Parse, SourcePositions) {
  const ParseCase cases[] = {
      {"one line", "alias a { echo x | echo y }", "a: {@1:9 cmd@1:11 cmd@1:20"},
      {"one-line body", "alias a   echo x", "a: {@1:11 cmd@1:11"},
      {"empty one-line body", "alias a\n", "a: {@2:1"},
      {"lines, CRLF and tabs", "\r\n\talias b {\r\n\t if (1) {\r\n  x\r\n }\r\n}",
       "b: {@2:10 if@3:3({@3:10 cmd@4:3)"},
      {"branches", "alias c {\n if (1) { a }\n elseif (2) { b } else { c }\n while (3) { d } }",
       "c: {@1:9 if@2:2({@2:9 cmd@2:11 elseif@3:2 {@3:13 cmd@3:15 else {@3:24 cmd@3:26) "
       "while@4:2({@4:12 cmd@4:14)"},
      {"handler", "\n\n  on *:TEXT:*:#:{\n  msg $chan hi\n}", "on@3:3 {@3:17 cmd@4:3"},
      {"multi-byte text before counts bytes", "alias é { é | x }",
       "\xc3\xa9: {@1:10 cmd@1:12 cmd@1:17"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Script s = Parse(c.src);
    std::string got;
    // Aliases are joined with no separator, and handlers come after them. Each row defines only
    // one alias or one handler, so the map's order never affects the result.
    for (const auto& [name, body] : s.Aliases) got += name + ": " + positions(body.get());
    for (const EventDef& e : s.Events) got += at("on", e.Pos) + " " + positions(e.Body.get());
    EXPECT_EQ(got, c.want) << "source: " << c.src;
  }
}

// Deep nesting must parse and tear down without recursion, even on a thread
// with a 1 MiB stack.
struct DeepCase {
  // Shown by SCOPED_TRACE.
  const char* name;
  // The script to parse, 100000 nested blocks deep or a million braces long.
  std::string src;
  std::size_t depth;  // nested blocks expected under the alias body
};

// Follows only the first statement of each block, stepping into an if's Then block or a while's
// body and counting each step. It stops at a command, an empty block or null. It loops instead of
// recursing, so its stack use does not grow with depth. For `alias a { if (x) { while (y) { z } }
// }` it returns 2.
std::size_t nesting(const Block* b) {
  std::size_t depth = 0;
  while (b != nullptr && !b->Stmts.empty()) {
    const Stmt& s = b->Stmts.front();
    if (const auto* i = std::get_if<IfStmt>(&s)) {
      b = i->Then.get();
    } else if (const auto* w = std::get_if<WhileStmt>(&s)) {
      b = w->Body.get();
    } else {
      break;
    }
    ++depth;
  }
  return depth;
}

// Runs fn(arg) on a new thread whose stack is 1 << 20 = 1,048,576 bytes. It joins that thread
// before returning, so `call`, which lives in this frame, stays valid for the whole run.
void runOnSmallStack(void (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  // pthread_create passes its start routine only one void*, so the function and its argument
  // travel together in this struct.
  struct Call {
    void (*fn)(void*);
    void* arg;
  } call{fn, arg};
  pthread_t t;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // expects. If the thread cannot be created, ASSERT_EQ returns from this function without
  // joining.
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* c = static_cast<Call*>(p);
                  c->fn(c->arg);
                  return nullptr;
                },
                &call),
            0);
  // Joining makes the results the thread wrote into its argument visible to the caller.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Parse, DeepNestingOnASmallStack) {
  // 100000 levels would overflow a 1 MiB stack if parsing or destruction spent even a few bytes of
  // stack per level.
  constexpr std::size_t kDeep = 100000;
  std::string ifs = "alias a {", whiles = "alias a {";
  for (std::size_t i = 0; i < kDeep; ++i) {
    ifs += " if (x) {";
    // The while chain is split by newlines, and the innermost while gets an empty body. nesting
    // still counts all kDeep steps, because it stops only on that empty block.
    whiles += "\nwhile (x) {";
  }
  // Only the if chain gets an innermost command. Neither chain is closed; the parser ends the open
  // blocks at the end of the text.
  ifs += " echo deep";
  // Both million-brace rows expect a depth of 0. At top level, stray braces are passed over, so no
  // alias exists. Inside an alias, a { at a statement's start is command text, so the first
  // statement is a command.
  const DeepCase cases[] = {
      {"nested if", ifs, kDeep},
      {"nested while", whiles, kDeep},
      {"a million {", std::string(1000000, '{'), 0},
      {"a million { in an alias", "alias a " + std::string(1000000, '{'), 0},
  };
  for (const DeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Carries the input and the outputs across the thread boundary through one void*. depth stays
    // 0 when no alias was parsed.
    struct Job {
      const DeepCase* c;
      std::size_t depth = 0;
      std::size_t aliases = 0;
    } job{&c};
    runOnSmallStack(
        [](void* p) {
          auto* j = static_cast<Job*>(p);
          // Both the parse and the destruction of s happen on the 1 MiB thread. Recursive teardown
          // of the tree would therefore overflow here.
          Script s = Parse(j->c->src);
          j->aliases = s.Aliases.size();
          // begin() is the only alias in these inputs.
          if (j->aliases) j->depth = nesting(s.Aliases.begin()->second.get());
          // The script is destroyed here, on the small stack.
        },
        &job);
    // The depth was written on the other thread and is read only after runOnSmallStack has joined
    // it.
    EXPECT_EQ(job.depth, c.depth);
  }
}

}  // namespace
}  // namespace ircscript
