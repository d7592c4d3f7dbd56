// Script text -> statement tree (the model). Entry point: Parse.
// One forward pass; nested blocks are read with an explicit stack instead of
// recursion, so no nesting depth can exhaust the thread's stack.
#include <cstdint>
#include <optional>
#include <utility>

#include "ircscript/ircscript.hpp"
#include "text.hpp"

namespace ircscript {

using internal::equalFold;
using internal::toLower;
using internal::toUpper;
using internal::trim;

// Nested blocks are moved out into a work list and released one by one, so
// tearing down a deep tree takes no recursion.
Block::~Block() {
  std::vector<BlockPtr> pending;
  auto takeChildren = [&pending](std::vector<Stmt>& stmts) {
    for (Stmt& s : stmts) {
      if (auto* i = std::get_if<IfStmt>(&s)) {
        if (i->Then) pending.push_back(std::move(i->Then));
        for (CondBlock& e : i->Elif)
          if (e.Body) pending.push_back(std::move(e.Body));
        if (i->Else) pending.push_back(std::move(i->Else));
      } else if (auto* w = std::get_if<WhileStmt>(&s)) {
        if (w->Body) pending.push_back(std::move(w->Body));
      }
    }
  };
  takeChildren(Stmts);
  while (!pending.empty()) {
    BlockPtr b = std::move(pending.back());
    pending.pop_back();
    // Only the last owner may take the children; blocks are made mutable by
    // the parser and only viewed as const, so the cast is sound.
    if (b.use_count() == 1) takeChildren(const_cast<Block&>(*b).Stmts);
  }
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isWordStop(char c) { return isBlank(c) || c == '{' || c == '}'; }

// The cursor of one Parse call.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Script parse();

 private:
  // A statement of an enclosing block that waits for one of its blocks.
  struct Pending {
    enum Slot { kThen, kElif, kElse, kWhile } slot;
    IfStmt ifs;
    WhileStmt loop;
  };
  // A block being read, and the statement it belongs to (none for the
  // outermost block of one parseBlock call).
  struct Frame {
    std::shared_ptr<Block> block;
    std::optional<Pending> owner;
  };

  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }

  void skipLine();
  void skipSpace();
  std::string_view readWord();
  std::string_view readRestOfStatement();
  BlockPtr readBlockOrLine();
  BlockPtr parseBlock();
  std::string readParen();
  bool matchWord(std::string_view w);
  std::optional<EventDef> readEvent();
  void skipBalancedBlock();

  void openOrFill(std::vector<Frame>& stack, Pending p);
  bool advance(std::vector<Frame>& stack, Pending& p);
  static void fill(Pending& p, BlockPtr b);

  std::string_view s_;
  std::size_t pos_ = 0;
};

// skipLine: up to the next line feed, which stays unread.
void Parser::skipLine() {
  while (!eof() && peek() != '\n') ++pos_;
}

// skipSpace: blanks, and ";" comments up to the end of their line.
void Parser::skipSpace() {
  while (!eof()) {
    char c = peek();
    if (isBlank(c)) {
      ++pos_;
    } else if (c == ';') {
      skipLine();
    } else {
      return;
    }
  }
}

// readWord -> blanks, then bytes up to a blank, "{" or "}" (not consumed).
std::string_view Parser::readWord() {
  while (!eof() && isBlank(peek())) ++pos_;
  std::size_t start = pos_;
  while (!eof() && !isWordStop(peek())) ++pos_;
  return s_.substr(start, pos_ - start);
}

// readRestOfStatement -> bytes up to a line feed, "|" or "}"; only "|" is consumed.
std::string_view Parser::readRestOfStatement() {
  std::size_t start = pos_;
  while (!eof()) {
    char c = peek();
    if (c == '\n' || c == '}') break;
    if (c == '|') {
      std::string_view r = s_.substr(start, pos_ - start);
      ++pos_;
      return r;
    }
    ++pos_;
  }
  return s_.substr(start, pos_ - start);
}

// aliasBody -> block | line. A one-line body is one command, whatever it
// begins with.
BlockPtr Parser::readBlockOrLine() {
  skipSpace();
  if (!eof() && peek() == '{') return parseBlock();
  std::string_view line = trim(readRestOfStatement());
  auto b = std::make_shared<Block>();
  if (!line.empty()) b->Stmts.emplace_back(CmdStmt{std::string(line), {}});
  return b;
}

// paren -> "(" text up to the matching ")" | nothing. Never trimmed; an
// unclosed condition runs to the end of the text.
std::string Parser::readParen() {
  skipSpace();
  if (eof() || peek() != '(') return {};
  ++pos_;
  std::size_t start = pos_;
  std::int64_t depth = 1;
  while (!eof()) {
    char c = peek();
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) {
        std::string r(s_.substr(start, pos_ - start));
        ++pos_;
        return r;
      }
      --depth;
    }
    ++pos_;
  }
  return std::string(s_.substr(start));
}

// matchWord: the next word if it equals `w` without regard to case;
// otherwise nothing is consumed.
bool Parser::matchWord(std::string_view w) {
  std::size_t saved = pos_;
  skipSpace();
  if (equalFold(readWord(), w)) return true;
  pos_ = saved;
  return false;
}

// Gives the statement waiting in `p` the block for its current slot.
void Parser::fill(Pending& p, BlockPtr b) {
  switch (p.slot) {
    case Pending::kThen: p.ifs.Then = std::move(b); break;
    case Pending::kElif: p.ifs.Elif.back().Body = std::move(b); break;
    case Pending::kElse: p.ifs.Else = std::move(b); break;
    case Pending::kWhile: p.loop.Body = std::move(b); break;
  }
}

// After `p` got a block: reads on to its next branch, if any. Returns true
// when `p` now waits for another block; otherwise the finished statement has
// been appended to the enclosing block (the top of the stack).
//   if -> "if" paren block? { "elseif" paren block? } [ "else" block? ]
bool Parser::advance(std::vector<Frame>& stack, Pending& p) {
  if (p.slot == Pending::kThen || p.slot == Pending::kElif) {
    if (matchWord("elseif")) {
      std::string cond = readParen();
      p.ifs.Elif.push_back(CondBlock{std::move(cond), nullptr, {}});
      p.slot = Pending::kElif;
      return true;
    }
    if (matchWord("else")) {
      p.slot = Pending::kElse;
      return true;
    }
  }
  auto& stmts = stack.back().block->Stmts;
  if (p.slot == Pending::kWhile) {
    stmts.emplace_back(std::move(p.loop));
  } else {
    stmts.emplace_back(std::move(p.ifs));
  }
  return false;
}

// Reads the block that `p` waits for: a "{" opens a frame for it; without
// one the block is absent and `p` reads on at once.
void Parser::openOrFill(std::vector<Frame>& stack, Pending p) {
  for (;;) {
    skipSpace();
    if (!eof() && peek() == '{') {
      ++pos_;
      stack.push_back(Frame{std::make_shared<Block>(), std::move(p)});
      return;
    }
    fill(p, nullptr);
    if (!advance(stack, p)) return;
  }
}

// block -> "{" { statement } "}" | nothing (absent).
// statement -> if | "while" paren block? | command line
BlockPtr Parser::parseBlock() {
  skipSpace();
  if (eof() || peek() != '{') return nullptr;
  ++pos_;
  std::vector<Frame> stack;
  stack.push_back(Frame{std::make_shared<Block>(), std::nullopt});
  for (;;) {
    skipSpace();
    if (eof() || peek() == '}') {
      if (!eof()) ++pos_;
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (stack.empty()) return done.block;
      Pending& p = *done.owner;
      fill(p, std::move(done.block));
      if (advance(stack, p)) openOrFill(stack, std::move(p));
      continue;
    }
    std::size_t start = pos_;
    std::string_view word = readWord();
    // Keywords are ASCII, so a word of another length or with other bytes
    // cannot lower-case to one unless it holds non-ASCII letters.
    std::string lw = word.size() <= 16 ? toLower(word) : std::string();
    if (lw == "if") {
      Pending p{Pending::kThen, {}, {}};
      p.ifs.Cond = readParen();
      openOrFill(stack, std::move(p));
    } else if (lw == "while") {
      Pending p{Pending::kWhile, {}, {}};
      p.loop.Cond = readParen();
      openOrFill(stack, std::move(p));
    } else {
      std::string_view rest = readRestOfStatement();
      std::size_t end = static_cast<std::size_t>(rest.data() - s_.data()) + rest.size();
      std::string_view line = trim(s_.substr(start, end - start));
      if (!line.empty()) stack.back().block->Stmts.emplace_back(CmdStmt{std::string(line), {}});
    }
  }
}

// event -> header "{" block, header = text up to the first "{", split at ":".
std::optional<EventDef> Parser::readEvent() {
  std::size_t start = pos_;
  while (!eof() && peek() != '{') ++pos_;
  std::string_view header = trim(s_.substr(start, pos_ - start));
  BlockPtr body = parseBlock();
  if (!body) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    std::size_t colon = header.find(':', from);
    if (colon == std::string_view::npos) {
      pieces.push_back(header.substr(from));
      break;
    }
    pieces.push_back(header.substr(from, colon - from));
    from = colon + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  EventDef ev;
  ev.Event = toUpper(trim(pieces[1]));
  ev.Match = "*";
  ev.Target = "*";
  if (ev.Event == "TEXT" || ev.Event == "ACTION" || ev.Event == "NOTICE") {
    if (pieces.size() > 2) ev.Match = std::string(trim(pieces[2]));
    if (pieces.size() > 3) ev.Target = std::string(trim(pieces[3]));
  } else if (pieces.size() > 2) {
    ev.Target = std::string(trim(pieces[2]));
  }
  if (ev.Match.empty()) ev.Match = "*";
  if (ev.Target.empty()) ev.Target = "*";
  ev.Body = std::move(body);
  return ev;
}

// section -> ("menu" | "dialog") ( "{" balanced "}" | rest of line )
void Parser::skipBalancedBlock() {
  skipSpace();
  if (eof() || peek() != '{') {
    skipLine();
    return;
  }
  std::int64_t depth = 0;
  while (!eof()) {
    char c = s_[pos_++];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 1) return;
      --depth;
    }
  }
}

// script -> { "alias" name body | "on" event | ("menu" | "dialog") section | other line }
Script Parser::parse() {
  Script script;
  for (;;) {
    skipSpace();
    if (eof()) return script;
    std::string_view word = readWord();
    if (word.empty()) {
      // A stray "{" or "}" where an item should begin is passed over like a
      // blank, so that an item after it on the same line still counts.
      ++pos_;
      continue;
    }
    std::string lw = word.size() <= 32 ? toLower(word) : std::string();
    if (lw == "alias") {
      std::string_view name = readWord();
      BlockPtr body = readBlockOrLine();
      if (!name.empty()) script.Aliases.insert_or_assign(toLower(name), std::move(body));
    } else if (lw == "on") {
      if (auto ev = readEvent()) script.Events.push_back(std::move(*ev));
    } else if (lw == "menu" || lw == "dialog") {
      skipBalancedBlock();
    } else {
      skipLine();
    }
  }
}

}  // namespace

Script Parse(std::string_view src) { return Parser(src).parse(); }

}  // namespace ircscript
