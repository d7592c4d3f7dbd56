// SPDX-License-Identifier: MIT
// Diagnose: the lint of a script text. Entry point: Diagnose.
// It parses the text with the parser's own rules (parseObserved), collects
// what the parser passed over on the way, then walks the tree and reports
// every construct that parses in a way its author probably did not mean.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "cond.hpp"
#include "events.hpp"
#include "expand.hpp"
#include "grammar.hpp"
#include "ircscript/ircscript.hpp"
#include "library_regex.hpp"
#include "parse.hpp"
#include "parse_observer.hpp"
#include "text.hpp"

namespace ircscript {

namespace {

using internal::isDigit;
using internal::isNameChar;
using internal::isNameStart;
using internal::splitWord;
using internal::toLower;
using internal::toUpper;
using internal::trim;
namespace leaf = internal::leaf;

// The commands of the IRC client protocol that servers and their services
// know, lower case: a verb of no command and no alias goes to the server as
// it stands, so a verb near one of these (or near a command or an alias)
// that is none of them is likely a typo.
constexpr std::string_view kIrcCommands[] = {
    "accept",   "admin",       "authenticate", "away",    "batch",    "botserv",  "cap",
    "chanserv", "chathistory", "cnotice",      "connect", "cprivmsg", "die",      "error",
    "help",     "helpop",      "hostserv",     "info",    "invite",   "ison",     "join",
    "kick",     "kill",        "knock",        "links",   "list",     "lusers",   "memoserv",
    "mode",     "monitor",     "motd",         "names",   "nick",     "nickserv", "notice",
    "oper",     "operserv",    "part",         "pass",    "ping",     "pong",     "privmsg",
    "quit",     "rehash",      "restart",      "rules",   "service",  "servlist", "setname",
    "silence",  "squery",      "squit",        "stats",   "summon",   "tagmsg",   "time",
    "topic",    "trace",       "umode",        "user",    "userhost", "users",    "version",
    "wallops",  "watch",       "who",          "whois",   "whowas",
};

// The edit distance of two short words, a swap of neighbours counting one
// (optimal string alignment); stops counting past `most`.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t most) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return most + 1;
  std::vector<std::size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
    }
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isWordStop(char c) { return isBlank(c) || c == '{' || c == '}'; }

// Script text quoted in a message, cut short, so that a message stays one
// readable sentence whatever the text holds.
constexpr std::size_t kMaxShown = 40;
std::string shown(std::string_view s) {
  if (s.size() <= kMaxShown) return std::string(s);
  std::size_t cut = kMaxShown;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A `$` or `%` reference that the engine evaluates in a line.
struct Ref {
  enum Kind { kParam, kIdent, kVar } kind;
  std::string_view text;  // the whole reference, "$" or "%" included
  std::string_view name;  // digits (with "-" for a range), identifier or variable name
  bool call = false;      // an identifier with an argument list
  std::span<const std::string_view> args;  // a call's arguments, as the engine cuts them
  bool closed = true;                      // a call's ")" stands in its token
};

// The lint's sink for the engine's reader of a line (grammar.hpp): it
// passes each reference to `onRef` and each "$+" at an edge of the line to
// `onJoin`, and nothing else.
template <class R, class J>
struct RefSink {
  R& onRef;
  J& onJoin;
  void gap(std::string_view) {}
  void join(std::string_view tok, internal::JoinEdge edge) { onJoin(tok, edge); }
  void literal(std::string_view) {}
  void variable(std::string_view ref, std::string_view name) {
    onRef(Ref{Ref::kVar, ref, name, false, {}, true});
  }
  void param(std::string_view ref, std::string_view, bool) {
    onRef(Ref{Ref::kParam, ref, ref.substr(1), false, {}, true});
  }
  void identifier(std::string_view ref, std::string_view name) {
    onRef(Ref{Ref::kIdent, ref, name, false, {}, true});
  }
  std::uint64_t callBegin(std::string_view ref, std::string_view name,
                          std::span<const std::string_view> args, bool closed) {
    onRef(Ref{Ref::kIdent, ref, name, true, args, closed});
    return 0;
  }
  void argumentEnd() {}
  void callEnd(std::uint64_t, std::string_view, std::size_t) {}
};

// Calls `f(ref)` for each reference that the engine evaluates in `line`,
// and `join(tok, edge)` for each "$+" that joins nothing, as the line
// compiler reads the line: the arguments of a call are read on, and an
// argument that its token ends before its "," or ")" is not.
template <class F, class J>
void readRefs(std::string_view line, F&& f, J&& join) {
  internal::LineReader reader;
  RefSink<F, J> sink{f, join};
  reader.read(line, sink);
}
template <class F>
void forEachRef(std::string_view line, F&& f) {
  readRefs(line, f, [](std::string_view, internal::JoinEdge) {});
}

// Where a run's text comes from: a handler's parameters, nick, channel and
// target come from the message; an alias's parameters from its caller.
enum class Origin { kAlias, kHandler };

class Lint final : public internal::ParseObserver {
 public:
  explicit Lint(std::string_view src) : src_(src) {
    lineStarts_.push_back(0);
    for (std::size_t i = 0; i < src.size(); ++i)
      if (src[i] == '\n') lineStarts_.push_back(i + 1);
  }

  std::vector<Diagnostic> run();

  // ParseObserver.
  void comment(std::string_view text, bool inBlock) override {
    if (inBlock && seenComments_.insert(text.data()).second) comments_.push_back(text);
  }
  void unclosedBlock(SourcePos open) override { unclosed_.push_back(open); }
  void elseWithoutBlock(std::string_view word) override { elses_.push_back(word); }
  void alias(std::string_view item, std::string_view name, const BlockPtr& body) override {
    aliases_.push_back({item, name, body});
  }
  void event(SourcePos keyword, std::string_view header, bool hasBody) override {
    events_.push_back({keyword, header, hasBody});
  }
  void ignored(std::string_view text) override { ignored_.push_back(text); }

 private:
  struct AliasItem {
    std::string_view item, name;
    BlockPtr body;
  };
  struct EventItem {
    SourcePos keyword;
    std::string_view header;
    bool hasBody;
  };
  // What one body's walk knows: where its text comes from, and the
  // variables it set from text of that origin, with the line of the `set`.
  struct Body {
    Origin origin;
    std::map<std::string, std::uint32_t> tainted;
  };

  std::size_t offsetOf(std::string_view v) const {
    return static_cast<std::size_t>(v.data() - src_.data());
  }
  std::size_t offsetOf(SourcePos p) const {
    if (p.Line == 0 || p.Line > lineStarts_.size()) return src_.size();
    return std::min(src_.size(), lineStarts_[p.Line - 1] + p.Column - 1);
  }
  SourcePos posOf(std::size_t offset) const {
    auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
    const std::size_t line = static_cast<std::size_t>(it - lineStarts_.begin());
    return SourcePos{static_cast<std::uint32_t>(line),
                     static_cast<std::uint32_t>(offset - lineStarts_[line - 1] + 1)};
  }
  std::size_t lineEnd(std::size_t offset) const {
    const std::size_t nl = src_.find('\n', offset);
    return nl == std::string_view::npos ? src_.size() : nl;
  }
  // skipSpace's rule: blanks, and ";" comments to the end of their line.
  std::size_t skipSpace(std::size_t i) const {
    while (i < src_.size()) {
      if (isBlank(src_[i])) {
        ++i;
      } else if (src_[i] == ';') {
        i = lineEnd(i);
      } else {
        break;
      }
    }
    return i;
  }
  // readWord's rule, from `i` on: the bytes up to a blank or a brace.
  std::string_view wordAt(std::size_t i) const {
    std::size_t end = i;
    while (end < src_.size() && !isWordStop(src_[end])) ++end;
    return src_.substr(i, end - i);
  }

  void add(std::size_t offset, std::size_t length, const char* code, Severity level,
           std::string message) {
    const SourcePos at = posOf(offset);
    const std::size_t end = std::min(offset + std::max<std::size_t>(length, 1), lineEnd(offset));
    const auto width = static_cast<std::uint32_t>(std::max<std::size_t>(end - offset, 1));
    out_.push_back(
        Diagnostic{at.Line, at.Column, at.Column + width, code, level, std::move(message)});
  }
  void warn(std::size_t offset, std::size_t length, const char* code, std::string message) {
    add(offset, length, code, Severity::kWarning, std::move(message));
  }

  void checkAlias(const AliasItem& a, std::map<std::string, std::uint32_t>& seen);
  void checkEvent(const EventItem& e);
  void checkLevel(std::string_view field);
  void checkIgnored(std::string_view text);
  void checkComment(std::string_view text);
  void checkElse(std::string_view word);
  void walk(const Block* body, Origin origin);
  void checkCommand(const CmdStmt& s, Body& body, bool inLoop);
  void checkTimer(std::string_view expanded, const Body& body);
  void checkTimerForm(std::string_view verb, std::string_view expanded);
  void checkCondition(std::string_view keyword, const std::string& cond, const BlockPtr& block,
                      std::size_t keywordAt);
  void checkRefs(std::string_view text);
  void checkTableVerb(const internal::CommandLine& cmd, std::size_t at, std::size_t verbLength);
  void checkTableCall(const Ref& r);
  void checkVerb(std::string_view verb, std::size_t at, std::size_t length);
  void checkArguments(const Ref& r, const internal::IdentRow& row);
  void checkPattern(const Ref& r);

  std::string_view src_;
  std::vector<std::size_t> lineStarts_;
  std::vector<std::string_view> comments_;
  std::set<const char*> seenComments_;
  std::vector<SourcePos> unclosed_;
  std::vector<std::string_view> elses_;
  std::vector<AliasItem> aliases_;
  std::vector<EventItem> events_;
  std::vector<std::string_view> ignored_;
  std::set<std::size_t> reported_;    // where alias-pipe already reported ignored text
  std::set<std::string> aliasNames_;  // lower case: they are verbs and identifiers too
  std::vector<Diagnostic> out_;
};

std::vector<Diagnostic> Lint::run() {
  const Script script = internal::parseObserved(src_, *this);
  for (const SourcePos& open : unclosed_)
    add(offsetOf(open), 1, "unclosed-block", Severity::kError,
        "this \"{\" is never closed: the block runs to the end of the file");
  for (std::string_view word : elses_) checkElse(word);
  for (std::string_view c : comments_) checkComment(c);
  std::map<std::string, std::uint32_t> seen;  // alias names, with their first line
  for (const AliasItem& a : aliases_)
    if (!a.name.empty()) aliasNames_.insert(toLower(a.name));
  for (const AliasItem& a : aliases_) {
    checkAlias(a, seen);
    walk(a.body.get(), Origin::kAlias);
  }
  for (const EventItem& e : events_) checkEvent(e);
  for (std::string_view text : ignored_) checkIgnored(text);
  for (const EventDef& def : script.Events) walk(def.Body.get(), Origin::kHandler);
  std::stable_sort(out_.begin(), out_.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return a.Line != b.Line ? a.Line < b.Line : a.Column < b.Column;
  });
  return std::move(out_);
}

// alias -> "alias" name (block | line ["|" rest of the line])
void Lint::checkAlias(const AliasItem& a, std::map<std::string, std::uint32_t>& seen) {
  const std::size_t at = offsetOf(a.item);
  if (!a.name.empty()) {
    const auto [first, fresh] = seen.emplace(toLower(a.name), posOf(at).Line);
    if (!fresh) {
      warn(offsetOf(a.name), a.name.size(), "duplicate-alias",
           "alias " + shown(a.name) +
               " is defined again here: this definition replaces the one on line " +
               std::to_string(first->second));
    }
  }
  if (!a.name.empty()) {
    const std::string lower = toLower(a.name);
    const bool keyword = lower == "if" || lower == "elseif" || lower == "else" || lower == "while";
    if (keyword || internal::findCommand(lower) != nullptr) {
      warn(offsetOf(a.name), a.name.size(), "alias-shadowed",
           "a command line \"" + shown(lower) + " ...\" is the engine's own " +
               (keyword ? "statement" : "command") +
               ", never a call of this alias; rename it (as a function, $" + shown(lower) +
               "(...) still calls it)");
    }
  }
  const std::size_t bodyAt = offsetOf(a.body->Pos);
  if (bodyAt < src_.size() && src_[bodyAt] == '{') return;
  // A one-line body: one command, whatever it says.
  if (a.body->Stmts.size() == 1) {
    const auto& cmd = std::get<CmdStmt>(a.body->Stmts[0]);
    // The verb as the engine folds it: it is the verb of a raw line.
    std::string buf;
    const internal::CommandLine line = internal::readCommand(cmd.Line, buf);
    const std::string_view first = line.verbText.starts_with('/') ? std::string_view() : line.verb;
    for (std::string_view kw : {"if", "while", "elseif", "else"}) {
      if (first == kw || startsWith(first, std::string(kw) + "(")) {
        warn(offsetOf(cmd.Pos), kw.size(), "one-line-statement",
             "the one-line body of an alias is one command: this \"" + std::string(kw) +
                 "\" is not a statement but a command sent to the server; put the body in { }");
        break;
      }
    }
  }
  if (!a.item.empty() && a.item.back() == '|') {
    const std::size_t bar = at + a.item.size() - 1;
    const std::string_view rest = trim(src_.substr(bar + 1, lineEnd(bar) - bar - 1));
    if (rest.empty()) return;
    // The words that start an item, as the parser knows them.
    std::string_view word = wordAt(offsetOf(rest));
    bool item = false;
    for (std::string_view kw : {"alias", "on", "menu", "dialog"}) {
      if (!internal::isKeyword(word, kw)) continue;
      item = true;
      word = kw;
    }
    reported_.insert(offsetOf(rest));
    warn(bar, 1, "alias-pipe",
         item ? "the one-line body of alias " + shown(a.name) + " ends at this \"|\": the \"" +
                    std::string(word) +
                    "\" after it starts a new item, not a second command of the alias"
              : "the one-line body of alias " + shown(a.name) +
                    " ends at this \"|\": the rest of the line is ignored; put several commands "
                    "in { }");
  }
}

// on -> "on" header "{" block, header = level ":" event [":" ...]
void Lint::checkEvent(const EventItem& e) {
  const std::size_t at = offsetOf(e.keyword);
  if (!e.hasBody) {
    add(at, 2, "on-without-body", Severity::kError,
        "this on handler has no \"{\": its header takes in the rest of the file, and nothing "
        "after it is defined");
    return;
  }
  const std::string_view header = trim(e.header);
  if (header.find('\n') != std::string_view::npos) {
    const std::size_t brace = offsetOf(e.header) + e.header.size();
    warn(at, 2, "on-header-lines",
         "this on header runs on to the \"{\" on line " + std::to_string(posOf(brace).Line) +
             ": every line before it, comments included, is part of the header");
  }
  const std::size_t colon = header.find(':');
  if (colon == std::string_view::npos) {
    warn(at, 2, "on-fields",
         "this on header has no \":\" fields, so the handler is dropped: write "
         "on *:EVENT:... { }");
    return;
  }
  checkLevel(header.substr(0, colon));
  const std::string_view rest = header.substr(colon + 1);
  const std::string_view raw = rest.substr(0, rest.find(':'));
  const std::string event = toUpper(trim(raw));
  // The events the Engine's entry points fire; a handler for any other name
  // never runs.
  if (internal::eventNamed(event) != nullptr) return;
  const std::string_view name = trim(raw);
  warn(name.empty() ? offsetOf(raw) : offsetOf(name), name.size(), "unknown-event",
       "\"" + shown(event) +
           "\" is not an event the engine fires, so this handler never runs; the " +
           "event is the second field, as in on *:TEXT:...");
}

// A level that looks like a number but is not a plain one ("+5", "-1",
// "10a") asks for nothing: the handler runs for everyone.
void Lint::checkLevel(std::string_view field) {
  const std::string_view level = trim(field);
  if (level.empty()) return;
  const std::size_t digit = level.front() == '+' || level.front() == '-' ? 1 : 0;
  if (digit >= level.size() || level[digit] < '0' || level[digit] > '9') return;
  if (digit == 0 && level.find_first_not_of("0123456789") == std::string_view::npos) return;
  warn(offsetOf(level), level.size(), "on-level",
       "\"" + shown(level) +
           "\" is not a plain number, so this handler asks for no level and runs for everyone; "
           "write the level in digits alone, as in on 100:TEXT:...");
}

// Top-level text that is no item is passed over without a word.
void Lint::checkIgnored(std::string_view text) {
  const std::size_t at = offsetOf(text);
  if (reported_.count(at) != 0) return;
  if (text == "}") {
    warn(at, 1, "stray-brace",
         "this \"}\" closes nothing: it stands outside any alias or handler, so a block ended "
         "before it");
  } else if (text == "{") {
    warn(at, 1, "stray-brace",
         "this \"{\" opens nothing: it stands outside any alias or handler, and the lines after "
         "it are read as top-level items");
  } else {
    warn(at, trim(text).size(), "ignored-text",
         "this line stands outside any alias or handler, so it is ignored");
  }
}

// A ";" comment inside a block runs to the end of its line, over any "}"
// or "|" that the author may have meant as code.
void Lint::checkComment(std::string_view text) {
  const std::size_t at = offsetOf(text);
  const auto opens = std::count(text.begin(), text.end(), '{');
  const auto closes = std::count(text.begin(), text.end(), '}');
  if (closes > opens) {
    warn(at, text.size(), "comment-swallow",
         "this \";\" comment runs to the end of the line and hides the \"}\" in it, so the block "
         "does not close here");
    return;
  }
  const std::size_t bar = text.find('|');
  if (bar == std::string_view::npos || trim(text.substr(bar + 1)).empty()) return;
  // A comment on a line of its own is plainly meant as one; one that follows
  // code on its line usually hides the commands after its "|".
  std::size_t lineStart = at;
  while (lineStart > 0 && src_[lineStart - 1] != '\n') --lineStart;
  if (trim(src_.substr(lineStart, at - lineStart)).empty()) return;
  warn(at, text.size(), "comment-swallow",
       "this \";\" comment runs to the end of the line: the commands after its \"|\" are part of "
       "the comment");
}

// An "else" without "{": its block is absent, and what follows is the next
// statement, which runs whatever the conditions were.
void Lint::checkElse(std::string_view word) {
  const std::size_t next = skipSpace(offsetOf(word) + word.size());
  if (internal::isKeyword(wordAt(next), "if")) {
    warn(offsetOf(word), word.size(), "else-if",
         "\"else if\" is not an elseif branch: this else has no block, and the if after it is a "
         "separate statement that runs whatever the first condition was; write elseif");
    return;
  }
  warn(offsetOf(word), word.size(), "missing-block",
       "no \"{\" follows this else, so it has no block: the command after it runs whatever the "
       "conditions were");
}

// Visits every statement of one alias or handler body in source order,
// with an explicit stack: no nesting depth exhausts this thread's stack.
void Lint::walk(const Block* root, Origin origin) {
  if (root == nullptr) return;
  Body body{origin, {}};
  struct Frame {
    const Block* block;
    std::size_t next;
    bool inLoop;  // inside a while's body: break and continue are its own
  };
  std::vector<Frame> stack{{root, 0, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.block->Stmts.size()) {
      stack.pop_back();
      continue;
    }
    const Stmt& stmt = top.block->Stmts[top.next++];
    const bool inLoop = top.inLoop;
    if (const auto* cmd = std::get_if<CmdStmt>(&stmt)) {
      checkCommand(*cmd, body, inLoop);
    } else if (const auto* ifs = std::get_if<IfStmt>(&stmt)) {
      checkCondition("if", ifs->Cond, ifs->Then, offsetOf(ifs->Pos));
      for (const CondBlock& e : ifs->Elif)
        checkCondition("elseif", e.Cond, e.Body, offsetOf(e.Pos));
      // Pushed in reverse, so that they are visited in source order.
      if (ifs->Else) stack.push_back({ifs->Else.get(), 0, inLoop});
      for (auto it = ifs->Elif.rbegin(); it != ifs->Elif.rend(); ++it)
        if (it->Body) stack.push_back({it->Body.get(), 0, inLoop});
      if (ifs->Then) stack.push_back({ifs->Then.get(), 0, inLoop});
    } else if (const auto* loop = std::get_if<WhileStmt>(&stmt)) {
      checkCondition("while", loop->Cond, loop->Body, offsetOf(loop->Pos));
      if (loop->Body) stack.push_back({loop->Body.get(), 0, true});
    }
  }
}

void Lint::checkCommand(const CmdStmt& s, Body& body, bool inLoop) {
  const std::size_t at = offsetOf(s.Pos);
  // The line is the source's own bytes, so views into it give offsets.
  const std::string_view line = src_.substr(at, s.Line.size());
  const std::string_view word = wordAt(at);
  // The line as the engine reads it: its verb folded as the engine folds
  // it, its row, and the part of it that is expanded.
  std::string buf;
  const internal::CommandLine cmd = internal::readCommand(line, buf);
  {
    // break and continue are a loop's only inside its body, alone, and
    // spelt in ASCII letters; any other line with that word first is a raw
    // line. The word (up to any white space) is folded as the engine folds
    // a verb.
    std::string wordBuf;
    const std::string_view verb = internal::readCommand(word, wordBuf).verb;
    if (verb == "break" || verb == "continue") {
      if (!inLoop) {
        warn(at, word.size(), "loop-control",
             "this \"" + std::string(verb) +
                 "\" stands in no while loop: it is a command line sent to the server as " +
                 toUpper(verb));
      } else if (trim(line).size() != word.size()) {
        warn(at, word.size(), "loop-control",
             "\"" + std::string(verb) +
                 "\" with text after it is not the loop's: it is a command line sent to the "
                 "server; write it alone");
      } else if (internal::loopControlOf(line) == internal::LoopControl::kNone) {
        warn(at, word.size(), "loop-control",
             "\"" + shown(cmd.verbText) + "\" is not the loop's " + std::string(verb) +
                 ": only the word in ASCII letters is; this is a command line sent to the server");
      }
    }
  }
  // The words the parser reads as keywords, folded as it folds them.
  auto keywordIs = [&](std::string_view kw) { return internal::isKeyword(word, kw); };
  for (std::string_view item : {"alias", "on", "menu", "dialog"}) {
    if (!keywordIs(item)) continue;
    add(at, word.size(), "swallowed-item", Severity::kError,
        "\"" + std::string(item) +
            "\" inside a block is a command line, not a new item: a \"}\" above is "
            "missing, and the block swallowed what follows");
    return;
  }
  // A verb written with "/" is never a keyword.
  const std::string_view first = cmd.verbText.starts_with('/') ? std::string_view() : cmd.verb;
  bool keyword = false;
  for (std::string_view kw : {"if(", "while(", "elseif("}) {
    if (startsWith(first, kw)) {
      const std::string what = std::string(kw.substr(0, kw.size() - 1));
      warn(at, kw.size(), "keyword-paren",
           "\"" + std::string(kw) + "\" is not " + (what == "while" ? "a " : "an ") + what +
               " statement: without a space before \"(\" the line is a command sent to the server");
      keyword = true;
      break;
    }
  }
  for (std::string_view kw : {"else", "elseif"}) {
    if (keyword || !keywordIs(kw)) continue;
    warn(at, word.size(), "stray-else",
         "this \"" + std::string(kw) +
             "\" follows no if statement: it is a command line sent to the "
             "server");
    keyword = true;
  }
  if (line[0] == '|') {
    warn(at, 1, "pipe-after-block",
         "a \"|\" that begins a statement does not separate anything: it is the first byte of a "
         "command line sent to the server");
  }
  // A "{" in a command line is text; the "}" that the author meant to close
  // it ends the line and closes the enclosing block instead.
  const std::size_t brace = line.find('{');
  if (!keyword && brace != std::string_view::npos) {
    std::size_t end = at + line.size();
    while (end < src_.size() && src_[end] != '\n' && src_[end] != '|' && src_[end] != '}') ++end;
    if (end < src_.size() && src_[end] == '}')
      warn(at + brace, 1, "brace-in-line",
           "a \"{\" inside a command line does not open a block: the \"}\" after it ends the line "
           "and closes the enclosing block");
  }

  checkTableVerb(cmd, at, word.size());
  if (!keyword && line[0] != '|') checkVerb(cmd.verb, at, word.size());
  if (cmd.line.empty()) return;
  // "$+" joins the token after it onto the one before it; the reader says
  // where one joins nothing.
  std::string_view leading, dropped;
  readRefs(
      cmd.line, [](const Ref&) {},
      [&](std::string_view tok, internal::JoinEdge edge) {
        std::string_view& seen = edge == internal::JoinEdge::kLeading ? leading : dropped;
        if (seen.empty()) seen = tok;
      });
  if (!leading.empty()) {
    warn(offsetOf(leading), 2, "join-edge",
         "\"$+\" at the start joins the second word onto the first (\"$+ a b\" gives \"ab\"), not "
         "onto anything before it");
  } else if (!dropped.empty()) {
    warn(offsetOf(dropped), 2, "join-edge", "\"$+\" at the end joins nothing: it is dropped");
  }
  checkRefs(cmd.line);
  if (cmd.verb == "timer" || cmd.verb == "timer1" || cmd.namedTimer()) {
    checkTimerForm(cmd.verb, cmd.line);
    checkTimer(cmd.line, body);
  }
  if (cmd.shape == internal::ArgShape::kVariable && !cmd.name.empty() &&
      (cmd.verb == "set" || cmd.verb == "var")) {
    // A variable set from the message's text carries it to later lines.
    bool fromMessage = false;
    forEachRef(cmd.line, [&](const Ref& r) {
      if (r.kind == Ref::kParam && r.name != "0") fromMessage = true;
      if (body.origin == Origin::kHandler && r.kind == Ref::kIdent) {
        const std::string name = toLower(r.name);
        if (name == "nick" || name == "chan" || name == "target") fromMessage = true;
      }
      if (r.kind == Ref::kVar && body.tainted.count(toLower(r.name)) != 0) fromMessage = true;
    });
    if (fromMessage) body.tainted.emplace(toLower(cmd.name), posOf(at).Line);
  }
}

// The command of a timer is expanded twice: when the timer is set and again
// when it fires. Text from a message that the first expansion inserts is
// therefore read again, so a sender who writes "%secret" or "$me" makes the
// timer read any variable or identifier.
void Lint::checkTimer(std::string_view expanded, const Body& body) {
  forEachRef(expanded, [&](const Ref& r) {
    const std::string name = toLower(r.name);
    std::string why, safe;
    if (r.kind == Ref::kParam && name != "0") {
      why = shown(r.text) + (body.origin == Origin::kHandler
                                 ? " holds text from the message"
                                 : " holds what the alias's caller passed, which may be "
                                   "text from a message");
      safe = "write \"$ $+ " + shown(name) + "\" so that the timer expands it only when it fires";
    } else if (r.kind == Ref::kIdent && body.origin == Origin::kHandler &&
               (name == "nick" || name == "chan" || name == "target")) {
      why = shown(r.text) + " comes from the message";
      safe = "write \"$ $+ " + shown(name) + "\" so that the timer expands it only when it fires";
    } else if (r.kind == Ref::kVar) {
      const auto found = body.tainted.find(name);
      if (found != body.tainted.end()) {
        why = shown(r.text) + " holds text from the message (set on line " +
              std::to_string(found->second) + ")";
        safe = "store it with set and write \"% $+ " + shown(r.name) +
               "\" so that the timer reads it only when it fires";
      }
    }
    if (why.empty()) return;
    warn(offsetOf(r.text), r.text.size(), "timer-expansion",
         why +
             ", and a timer expands its command again when it fires, so the sender can make it "
             "read any variable or identifier: " +
             safe);
  });
}

// A timer line whose first word is not a number sets no timer, silently:
// "timer quiz 1 30 x" is not the named timer "timerquiz". Only a word
// written out is judged: "$" or "%" may expand to a number.
void Lint::checkTimerForm(std::string_view verb, std::string_view expanded) {
  std::string_view first;
  internal::forEachWord(expanded, [&](std::string_view w) {
    if (first.empty()) first = w;
  });
  if (first.empty() || first.find_first_of("$%") != std::string_view::npos) return;
  const internal::IntText n = internal::readIntText(first);
  if (n.ok && n.inRange) return;
  const bool named = verb != "timer" && verb != "timer1";
  if (named && internal::equalFold(first, "off")) return;
  std::string hint;
  if (!named) {
    hint = internal::equalFold(first, "off")
               ? ": only a named timer can be stopped, with \"timerNAME off\""
               : ": to name a timer, join the name to the word timer, as in \"timer" +
                     shown(toLower(first)) + "\"";
  }
  warn(offsetOf(first), first.size(), "timer-form",
       "\"" + shown(first) + "\" is not a number, so this line sets no timer" + hint);
}

// A verb that is no command of the engine, no alias of the script and no
// command of the protocol goes to the server as it stands. When it lies
// within a typo of one of these (one edit for words of three or four
// letters, two for longer ones), it is most likely that one misspelt.
void Lint::checkVerb(std::string_view verb, std::size_t at, std::size_t length) {
  // Words of one or two letters are a typo away from too much to tell.
  if (verb.size() < 3 || verb.size() > 32) return;
  for (const char c : verb)
    if (!isNameChar(static_cast<unsigned char>(c))) return;
  if (internal::findCommand(verb) != nullptr || aliasNames_.count(std::string(verb)) != 0) return;
  if (verb == "break" || verb == "continue" || !internal::timerName(verb).empty()) return;
  for (std::string_view known : kIrcCommands)
    if (verb == known) return;
  const std::size_t most = verb.size() <= 4 ? 1 : 2;
  std::string_view nearest;
  std::size_t best = most + 1;
  auto consider = [&](std::string_view name) {
    const std::size_t d = editDistance(verb, name, most);
    if (d < best) {
      best = d;
      nearest = name;
    }
  };
  for (const internal::CommandRow& row : internal::commandRows()) consider(row.verb);
  for (const std::string& name : aliasNames_) consider(name);
  for (std::string_view known : kIrcCommands) consider(known);
  if (nearest.empty()) return;
  warn(at, length, "unknown-command",
       "\"" + shown(verb) +
           "\" is no command, no alias of this script and no IRC command, so the line goes to "
           "the server as it stands; did you mean \"" +
           std::string(nearest) + "\"? (send a line as written with quote)");
}

// Unknown identifiers expand to nothing, and take their argument list with
// them; the name of an alias of the script calls it.
void Lint::checkRefs(std::string_view text) {
  forEachRef(text, [&](const Ref& r) {
    if (r.kind != Ref::kIdent) return;
    const internal::IdentIndex id = internal::findIdent(toLower(r.name));
    if (id != internal::kNoIdent) {
      checkTableCall(r);
      checkArguments(r, internal::identRow(id));
      checkPattern(r);
      return;
    }
    if (aliasNames_.count(toLower(r.name)) != 0) return;
    warn(offsetOf(r.text), r.text.size(), "unknown-identifier",
         shown(r.text) + " is not an identifier the engine knows: it expands to nothing");
  });
}

// The words and arguments that the tables' commands and identifiers need:
// with fewer, a command does nothing and an identifier is empty (or 0).
struct TableForm {
  std::string_view name;
  std::size_t needs;
  std::string_view what;       // what the words or arguments are
  std::string_view otherwise;  // what the form does with fewer
};
constexpr TableForm kTableVerbs[] = {
    {"hadd", 2, "a table and a key", "stores nothing"},
    {"hdel", 2, "a table and a key", "removes nothing"},
    {"hfree", 1, "a table", "frees nothing"},
};
constexpr TableForm kTableCalls[] = {
    {"hget", 2, "a table and a key", "always empty"},
    {"hcount", 1, "a table", "always 0"},
    {"hkey", 2, "a table and a place", "always empty"},
    {"hfind", 3, "a table, a wildcard and a place", "always empty"},
};

std::string countOf(std::size_t n, std::string_view one) {
  return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

// hadd, hdel, hfree with fewer words than they cut from the expanded line.
// A word that holds a variable or an identifier may expand to several: the
// line is then left alone.
void Lint::checkTableVerb(const internal::CommandLine& cmd, std::size_t at,
                          std::size_t verbLength) {
  for (const TableForm& form : kTableVerbs) {
    if (cmd.verb != form.name) continue;
    std::size_t words = 0;
    bool refs = false;
    internal::forEachWord(cmd.line, [&](std::string_view w) {
      ++words;
      if (w.find_first_of("%$") != std::string_view::npos) refs = true;
    });
    if (refs || words >= form.needs) return;
    warn(at, verbLength, "table-args",
         std::string(form.name) + " needs " + std::string(form.what) + " but has " +
             countOf(words, "word") + ": it " + std::string(form.otherwise));
    return;
  }
}

// $hget, $hcount, $hkey, $hfind with fewer arguments than they read. An
// argument list that the token ends before its ")" is left to the reader.
void Lint::checkTableCall(const Ref& r) {
  const std::string name = toLower(r.name);
  for (const TableForm& form : kTableCalls) {
    if (name != form.name) continue;
    if (!r.closed) return;  // left to the reader
    const std::size_t args = r.args.size();
    if (args >= form.needs) return;
    warn(offsetOf(r.text), r.text.size(), "table-args",
         shown(r.text) + " needs " + std::string(form.what) + " but has " +
             countOf(args, "argument") + ": it is " + std::string(form.otherwise));
    return;
  }
}

// The library's identifiers need a number of arguments: the call is
// counted as the engine cuts it, within its word, "()" as none.
void Lint::checkArguments(const Ref& r, const internal::IdentRow& row) {
  if (row.minArgs < 0) return;
  // The arguments the engine passes; "()" is counted as none.
  const bool none = r.args.size() == 1 && r.args[0].empty();
  const std::size_t argc = none ? 0 : r.args.size();
  const bool closed = r.closed;
  const std::string name = shown(r.text);
  const std::size_t least = static_cast<unsigned char>(row.minArgs);  // not negative here
  const std::string needs =
      (least == row.arity ? std::to_string(row.arity)
                          : std::to_string(least) + " to " + std::to_string(row.arity)) +
      (row.arity == 1 ? " argument" : " arguments");
  const std::string gets = std::to_string(argc) + (argc == 1 ? " argument" : " arguments");
  if (!closed) {
    warn(offsetOf(r.text), r.text.size(), "identifier-arguments",
         "the argument list of " + name +
             " is not closed in its word (an argument cannot hold a space): it gets " + gets +
             " and takes the rest of the word");
  } else if (argc < least) {
    warn(offsetOf(r.text), r.text.size(), "identifier-arguments",
         name + " takes " + needs + " and gets " + gets +
             ": the missing ones read as the empty text");
  } else if (argc > row.arity) {
    warn(offsetOf(r.text), r.text.size(), "identifier-arguments",
         name + " takes " + needs + " and gets " + gets + ": the ones after them are ignored");
  }
}

// The pattern of $regex and $regsub, their second argument, when it is
// written out (it holds no "$" or "%"): a pattern that RE2 refuses makes
// the call give nothing, whatever the text.
void Lint::checkPattern(const Ref& r) {
  const std::string name = toLower(r.name);
  if ((name != "regex" && name != "regsub") || r.args.size() < 2) return;
  const std::string_view pattern = r.args[1];
  if (pattern.find_first_of("$%") != std::string_view::npos) return;
  const std::string why = internal::regexRefusal(pattern);
  if (why.empty()) return;
  warn(offsetOf(pattern), pattern.size(), "regex-pattern",
       "the pattern of " + shown(r.text) + " is refused (" + why + "), so the call gives nothing");
}

// cond -> "(" text ")". The evaluator cuts the raw text at "||", then "&&",
// then at the first comparison operator it finds, then at " isin " or
// " iswm ", and only then expands each piece: parentheses do not group, and
// an operator inside an identifier's argument list cuts there too.
void Lint::checkCondition(std::string_view keyword, const std::string& cond, const BlockPtr& block,
                          std::size_t keywordAt) {
  const std::string_view word = wordAt(keywordAt);
  const std::size_t paren = skipSpace(keywordAt + word.size());
  if (paren >= src_.size() || src_[paren] != '(') {
    warn(keywordAt, word.size(), "missing-paren",
         "no \"(\" follows this " + std::string(keyword) +
             ", so its condition is empty, which is false");
    return;
  }
  const std::size_t start = paren + 1;
  if (start + cond.size() >= src_.size()) {
    add(paren, 1, "unclosed-paren", Severity::kError,
        "this \"(\" is never closed: the condition runs to the end of the file");
    return;
  }
  if (!block) {
    warn(keywordAt, word.size(), "missing-block",
         keyword == "while"
             ? std::string("no \"{\" follows this while, so it has no body: the loop only "
                           "evaluates its condition, and the command after it runs once")
             : "no \"{\" follows this " + std::string(keyword) +
                   ", so it has no block: the command after it runs whatever the condition");
  }
  const std::string_view text = src_.substr(start, cond.size());

  // The argument lists of identifier calls, as the author wrote them.
  struct Call {
    std::string_view name;
    std::size_t open, close;  // offsets in `text`
  };
  std::vector<Call> calls;
  // One pass with a stack of the open parentheses, each with the call it
  // opens (or none), so that deep nesting costs no more than its length.
  std::vector<std::size_t> open;  // index into `calls`, or npos
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      std::size_t k = i;
      while (k > 0 && isNameChar(static_cast<unsigned char>(text[k - 1]))) --k;
      const bool call =
          k < i && k > 0 && text[k - 1] == '$' && isNameStart(static_cast<unsigned char>(text[k]));
      if (call) calls.push_back({text.substr(k - 1, i - k + 1), i, text.size()});
      open.push_back(call ? calls.size() - 1 : kNone);
    } else if (text[i] == ')' && !open.empty()) {
      if (open.back() != kNone) calls[open.back()].close = i;
      open.pop_back();
    }
  }
  // How many argument lists cover each byte, and where lists open: linear
  // in the condition's length however many calls it holds.
  std::vector<int> covered(text.size() + 1, 0);
  std::vector<bool> opens(text.size(), false);
  for (const Call& c : calls) {
    opens[c.open] = true;
    ++covered[c.open + 1];
    --covered[std::min(c.close, text.size())];
  }
  for (std::size_t i = 1; i < covered.size(); ++i) covered[i] += covered[i - 1];
  auto inCall = [&](std::size_t at) { return covered[at] > 0; };

  // The operators the evaluator cuts at, with their offsets in `text`.
  std::vector<std::pair<std::size_t, std::string_view>> cuts;
  // The first channel question written as a word operator, in `text`.
  std::pair<std::size_t, std::string_view> wordOp;  // where, and the word as written
  std::string_view wordName;                        // the identifier to ask instead
  auto offsetIn = [&](std::string_view piece) {
    return static_cast<std::size_t>(piece.data() - text.data());
  };
  // The engine's own cut (cond.hpp): its leaves, their operators, and the
  // operands it expands, each read as the line compiler reads them.
  internal::forEachLeaf(text, [&](std::string_view piece, std::string_view sep, bool) {
    if (!sep.empty()) cuts.emplace_back(offsetIn(sep), sep);
    const internal::LeafCut cut = internal::cutLeaf(piece);
    if (cut.kind == leaf::kTruth) {
      checkRefs(cut.left);
    } else if (cut.kind != leaf::kFalse) {
      cuts.emplace_back(offsetIn(cut.op), cut.op);
      checkRefs(cut.left);
      checkRefs(cut.right);
    }
    if (cut.kind != leaf::kTruth) return;
    // A leaf with no operator is judged by the truth of its text: a word
    // that reads like a channel question is no operator. The leaf's own
    // first word counts too, after the blank that the cut trimmed off.
    std::string_view s = piece;
    if (offsetIn(s) > 0 && text[offsetIn(s) - 1] == ' ')
      s = text.substr(offsetIn(s) - 1, s.size() + 1);
    std::string_view left, right;
    for (std::string_view op : {"ison", "isop", "isvoice"}) {
      if (!splitWord(s, op, left, right)) continue;
      const std::size_t from = left.size() + 1;
      const std::size_t at = offsetIn(s) + from;
      if (wordOp.second.empty() || at < wordOp.first) {
        wordOp = {at, s.substr(from, static_cast<std::size_t>(right.data() - s.data()) - 1 - from)};
        wordName = op;
      }
    }
  });
  if (!wordOp.second.empty()) {
    const std::string op(wordName);
    warn(start + wordOp.first, wordOp.second.size(), "cond-word",
         "\"" + op +
             "\" is no operator: this text is true whenever it is not empty, 0 or $false; "
             "ask $" +
             op + "(NICK,#CHAN) instead");
  }
  std::sort(cuts.begin(), cuts.end());
  for (const auto& [at, op] : cuts) {
    if (!inCall(at)) continue;
    // The innermost call around the cut names the identifier.
    const Call* around = nullptr;
    for (const Call& c : calls)
      if (at > c.open && at < c.close) around = &c;
    warn(start + at, op.size(), "cond-cut",
         "the condition is cut at this \"" + std::string(op) +
             "\" although it stands inside the argument list of " + shown(around->name) +
             ": the identifier gets only the text before it");
    break;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '(' || inCall(i) || opens[i]) continue;
    warn(start + i, 1, "cond-paren",
         "parentheses do not group inside a condition: this \"(\" stays part of the text that is "
         "compared");
    break;
  }
}

}  // namespace

namespace {

// "; lint-ignore CODE ..." on a line of its own: the findings of those codes
// (separated by blanks or commas) on the next line are not reported. It is a
// comment like any other to the parser, so the script runs as before.
void dropSilenced(std::string_view src, std::vector<Diagnostic>& found) {
  constexpr std::string_view kSilence = "lint-ignore";
  std::map<std::uint32_t, std::vector<std::string_view>> silenced;  // line -> codes
  std::uint32_t line = 1;
  for (std::size_t at = 0; at < src.size(); ++line) {
    std::size_t end = src.find('\n', at);
    if (end == std::string_view::npos) end = src.size();
    std::string_view text = trim(src.substr(at, end - at));
    at = end + 1;
    if (text.empty() || text.front() != ';') continue;
    text = trim(text.substr(1));
    if (!startsWith(text, kSilence) ||
        (text.size() > kSilence.size() && !isBlank(text[kSilence.size()])))
      continue;
    text.remove_prefix(kSilence.size());
    while (!text.empty()) {
      const std::size_t from = text.find_first_not_of(" \t\r,");
      if (from == std::string_view::npos) break;
      const std::size_t to = std::min(text.find_first_of(" \t\r,", from), text.size());
      silenced[line + 1].push_back(text.substr(from, to - from));
      text.remove_prefix(to);
    }
  }
  if (silenced.empty()) return;
  std::erase_if(found, [&](const Diagnostic& d) {
    const auto codes = silenced.find(d.Line);
    return codes != silenced.end() &&
           std::find(codes->second.begin(), codes->second.end(), d.Code) != codes->second.end();
  });
}

}  // namespace

std::vector<Diagnostic> Diagnose(std::string_view src) {
  try {
    Lint lint(src);  // its tables take memory too
    std::vector<Diagnostic> found = lint.run();
    if (!found.empty()) dropSilenced(src, found);
    return found;
  } catch (...) {
    return {};  // out of memory
  }
}

}  // namespace ircscript
