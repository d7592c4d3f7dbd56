// SPDX-License-Identifier: MIT
// Script text -> statement tree (the model). Entry point: Parse.
// One forward pass; nested blocks are read with an explicit stack instead of
// recursion, so no nesting depth can exhaust the thread's stack.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "events.hpp"
#include "ircscript/ircscript.hpp"
#include "limits.hpp"
#include "parse_observer.hpp"
#include "text.hpp"

namespace ircscript {

using internal::equalFold;
using internal::toLower;
using internal::toUpper;
using internal::trim;

namespace {

// Tearing a tree down. A block that only its parent holds would be destroyed
// from the parent's destructor, one stack frame per level, so ~Block takes
// such a subtree apart itself, without recursion and without allocating: no
// nesting depth exhausts the stack, and the teardown needs neither memory
// (it runs when memory has run out, as a Parse that ran out unwinds) nor any
// thread-local object (it runs during exit, after those are gone). The walk
// keeps its way back in the tree: the slot it descended through holds the
// block above, and that block's Pos says which slot it was. Only blocks that
// nothing else holds are changed, and only just before they are destroyed.

// Child block `k` of a statement: an if's Then, its elseif bodies and its
// Else, in that order; a while's Body. Null past the last.
BlockPtr* childSlot(Stmt& s, std::uint32_t k) noexcept {
  if (auto* i = std::get_if<IfStmt>(&s)) {
    if (k == 0) return &i->Then;
    if (k <= i->Elif.size()) return &i->Elif[k - 1].Body;
    return k == i->Elif.size() + 1 ? &i->Else : nullptr;
  }
  if (auto* w = std::get_if<WhileStmt>(&s)) return k == 0 ? &w->Body : nullptr;
  return nullptr;
}

// The first child of `b` from slot (stmt, k) on that nothing else holds,
// with (stmt, k) moved to it; null when there is none. Children that others
// hold too are let go on the way: that only drops a count.
BlockPtr* nextOwned(Block& b, std::uint32_t& stmt, std::uint32_t& k) noexcept {
  for (; stmt < b.Stmts.size(); ++stmt, k = 0) {
    for (BlockPtr* slot; (slot = childSlot(b.Stmts[stmt], k)) != nullptr; ++k) {
      if (!*slot) continue;
      if (slot->use_count() == 1) return slot;
      slot->reset();
    }
  }
  return nullptr;
}

// Destroys the tree of `root`, which nothing else holds, deepest blocks
// first. A block is released only once none of its children is its alone,
// so its own destructor goes no deeper.
void dismantle(BlockPtr root) noexcept {
  BlockPtr above;
  BlockPtr cur = std::move(root);
  std::uint32_t stmt = 0, k = 0;
  for (;;) {
    // The parser makes every block non-const; the model hands them out const.
    auto& b = const_cast<Block&>(*cur);
    if (BlockPtr* slot = nextOwned(b, stmt, k)) {
      BlockPtr child = std::move(*slot);
      *slot = std::move(above);
      b.Pos = SourcePos{stmt, k};
      above = std::move(cur);
      cur = std::move(child);
      stmt = k = 0;
      continue;
    }
    cur.reset();
    if (!above) return;
    cur = std::move(above);
    auto& up = const_cast<Block&>(*cur);
    stmt = up.Pos.Line;
    k = up.Pos.Column;
    above = std::move(*childSlot(up.Stmts[stmt], k));
    ++k;
  }
}

}  // namespace

Block::~Block() {
  std::uint32_t stmt = 0, k = 0;
  for (BlockPtr* slot; (slot = nextOwned(*this, stmt, k)) != nullptr; ++k)
    dismantle(std::move(*slot));
}

namespace {

// The byte classes of the format, looked up once per byte.
enum : std::uint8_t {
  kBlank = 1,     // space, tab, carriage return, line feed
  kWordStop = 2,  // a blank, "{" or "}"
  kStmtEnd = 4,   // line feed, "|" or "}"
  kParen = 8,     // "(" or ")"
};

constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned char c : {' ', '\t', '\r', '\n'}) t[c] |= kBlank | kWordStop;
  t['{'] |= kWordStop;
  t['}'] |= kWordStop | kStmtEnd;
  t['\n'] |= kStmtEnd;
  t['|'] |= kStmtEnd;
  t['('] |= kParen;
  t[')'] |= kParen;
  return t;
}();

inline bool is(char c, std::uint8_t cls) {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}
inline bool isBlank(char c) { return is(c, kBlank); }

// The cursor of one Parse call.
class Parser {
 public:
  explicit Parser(std::string_view s, internal::ParseObserver* observer = nullptr)
      : s_(s), observer_(observer) {}

  Script parse();

 private:
  // A statement of an enclosing block that waits for one of its blocks.
  struct Pending {
    enum Slot { kThen, kElif, kElse, kWhile } slot;
    IfStmt ifs;
    WhileStmt loop;
  };
  // Blocks being read, innermost last. A block's statements so far wait in
  // stmts_[its depth], whose capacity later blocks at that depth reuse, and
  // each block gets a vector of exactly its own size when it closes. A
  // block that belongs to a statement (all but the outermost of one
  // parseBlock) has that statement on top of pending_ when it closes: the
  // statements inside it have been finished and popped by then. Statements
  // are built in place there and moved once, into their block.
  struct Frame {
    bool owned;
    SourcePos open;  // where its "{" stands
  };

  bool eof() const { return pos_ >= s_.size(); }
  SourcePos posAt(std::size_t offset);
  char peek() const { return s_[pos_]; }

  void skipLine();
  void skipSpace();
  std::string_view readWord();
  std::string_view readRestOfStatement();
  BlockPtr readBlockOrLine();
  BlockPtr parseBlock();
  std::string readParen();
  bool matchWord(std::string_view w);
  std::optional<EventDef> readEvent(SourcePos at);
  void skipBalancedBlock();

  void openBlock(bool owned, SourcePos open);
  BlockPtr closeBlock();
  std::vector<Stmt>& current() { return stmts_[frames_.size() - 1]; }
  void openOrFill();
  bool advance();
  void fill(BlockPtr b);
  Pending& beginStatement(Pending::Slot slot);

  std::string_view s_;
  internal::ParseObserver* observer_;  // null for Parse
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::vector<std::vector<Stmt>> stmts_;
  std::vector<Pending> pending_;
  // Where the last word matchWord read began.
  std::size_t wordStart_ = 0;
  // posAt counts line feeds from here on: the line `line_` starts at
  // `lineStart_`, and no line feed lies in [lineStart_, counted_).
  std::size_t counted_ = 0, lineStart_ = 0;
  std::uint32_t line_ = 1;
};

// The word lower-cased equals `keyword` (ASCII, lower case). Only a word
// with non-ASCII bytes is lower-cased in full: a character that lower-cases
// to an ASCII letter is at most three bytes long (the Kelvin sign), so such
// a word has n to 3n bytes for a keyword of n letters.
bool isKeyword(std::string_view word, std::string_view keyword) {
  if (word.size() < keyword.size() || word.size() > 3 * keyword.size()) return false;
  if (internal::isAscii(word)) {
    if (word.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const auto c = static_cast<unsigned char>(word[i]);
      if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(keyword[i]))
        return false;
    }
    return true;
  }
  return toLower(word) == keyword;
}

// The line and column of byte `offset`. Positions are asked for in the order
// the text is read, so the line feeds are counted once in all; a position
// behind the last one asked for is counted back.
SourcePos Parser::posAt(std::size_t offset) {
  if (offset >= counted_) {
    for (const char *p = s_.data() + counted_, *end = s_.data() + offset;;) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr) break;
      ++line_;
      p = static_cast<const char*>(nl) + 1;
      lineStart_ = static_cast<std::size_t>(p - s_.data());
    }
  } else {
    for (std::size_t i = offset; i < counted_; ++i) line_ -= s_[i] == '\n';
    const std::string_view before = s_.substr(0, offset);
    const std::size_t nl = before.rfind('\n');
    lineStart_ = nl == std::string_view::npos ? 0 : nl + 1;
  }
  counted_ = offset;
  return SourcePos{line_, static_cast<std::uint32_t>(offset - lineStart_ + 1)};
}

// skipLine: up to the next line feed, which stays unread.
void Parser::skipLine() {
  const void* nl = std::memchr(s_.data() + pos_, '\n', s_.size() - pos_);
  pos_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) : s_.size();
}

// skipSpace: blanks, and ";" comments up to the end of their line.
void Parser::skipSpace() {
  const std::size_t n = s_.size();
  while (pos_ < n) {
    const char c = s_[pos_];
    if (isBlank(c)) {
      ++pos_;
    } else if (c == ';') {
      const std::size_t start = pos_;
      skipLine();
      if (observer_) observer_->comment(s_.substr(start, pos_ - start), !frames_.empty());
    } else {
      return;
    }
  }
}

// readWord -> blanks, then bytes up to a blank, "{" or "}" (not consumed).
std::string_view Parser::readWord() {
  const std::size_t n = s_.size();
  while (pos_ < n && isBlank(s_[pos_])) ++pos_;
  const std::size_t start = pos_;
  while (pos_ < n && !is(s_[pos_], kWordStop)) ++pos_;
  return s_.substr(start, pos_ - start);
}

// readRestOfStatement -> bytes up to a line feed, "|" or "}"; only "|" is consumed.
std::string_view Parser::readRestOfStatement() {
  const std::size_t n = s_.size();
  const std::size_t start = pos_;
  while (pos_ < n && !is(s_[pos_], kStmtEnd)) ++pos_;
  std::string_view r = s_.substr(start, pos_ - start);
  if (pos_ < n && s_[pos_] == '|') ++pos_;
  return r;
}

// aliasBody -> block | line. A one-line body is one command, whatever it
// begins with.
BlockPtr Parser::readBlockOrLine() {
  skipSpace();
  if (!eof() && peek() == '{') return parseBlock();
  const std::size_t start = pos_;
  std::string_view line = trim(readRestOfStatement());
  auto b = std::make_shared<Block>();
  b->Pos = posAt(line.empty() ? start : static_cast<std::size_t>(line.data() - s_.data()));
  if (!line.empty()) b->Stmts.emplace_back(CmdStmt{std::string(line), b->Pos});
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
  const std::size_t n = s_.size();
  while (pos_ < n) {
    const char c = s_[pos_];
    if (!is(c, kParen)) {
      ++pos_;
      continue;
    }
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
  const std::string_view word = readWord();
  wordStart_ = static_cast<std::size_t>(word.data() - s_.data());
  // An ASCII word of another length cannot fold to the ASCII keyword.
  if ((word.size() == w.size() || !internal::isAscii(word)) && equalFold(word, w)) return true;
  pos_ = saved;
  return false;
}

Parser::Pending& Parser::beginStatement(Pending::Slot slot) {
  Pending& p = pending_.emplace_back();
  p.slot = slot;
  return p;
}

// Gives the statement on top of pending_ the block for its current slot.
void Parser::fill(BlockPtr b) {
  Pending& p = pending_.back();
  switch (p.slot) {
    case Pending::kThen:
      p.ifs.Then = std::move(b);
      break;
    case Pending::kElif:
      p.ifs.Elif.back().Body = std::move(b);
      break;
    case Pending::kElse:
      p.ifs.Else = std::move(b);
      break;
    case Pending::kWhile:
      p.loop.Body = std::move(b);
      break;
  }
}

// After `p` got a block: reads on to its next branch, if any. Returns true
// when `p` now waits for another block; otherwise the finished statement has
// been appended to the enclosing block (the top of the stack).
//   if -> "if" paren block? { "elseif" paren block? } [ "else" block? ]
bool Parser::advance() {
  Pending& p = pending_.back();
  if (p.slot == Pending::kThen || p.slot == Pending::kElif) {
    if (matchWord("elseif")) {
      const SourcePos at = posAt(wordStart_);
      std::string cond = readParen();
      p.ifs.Elif.push_back(CondBlock{std::move(cond), nullptr, at});
      p.slot = Pending::kElif;
      return true;
    }
    if (matchWord("else")) {
      p.slot = Pending::kElse;
      return true;
    }
  }
  auto& stmts = current();
  if (p.slot == Pending::kWhile) {
    stmts.emplace_back(std::move(p.loop));
  } else {
    stmts.emplace_back(std::move(p.ifs));
  }
  pending_.pop_back();
  return false;
}

// Reads the block that `p` waits for: a "{" opens a frame for it; without
// one the block is absent and `p` reads on at once.
void Parser::openOrFill() {
  for (;;) {
    skipSpace();
    if (!eof() && peek() == '{') {
      ++pos_;
      openBlock(true, posAt(pos_ - 1));
      return;
    }
    if (observer_ && pending_.back().slot == Pending::kElse) {
      std::size_t end = wordStart_;
      while (end < s_.size() && !is(s_[end], kWordStop)) ++end;
      observer_->elseWithoutBlock(s_.substr(wordStart_, end - wordStart_));
    }
    fill(nullptr);
    if (!advance()) return;
  }
}

void Parser::openBlock(bool owned, SourcePos open) {
  frames_.push_back(Frame{owned, open});
  if (stmts_.size() < frames_.size()) stmts_.emplace_back();
  current().clear();
}

BlockPtr Parser::closeBlock() {
  auto block = std::make_shared<Block>();
  block->Pos = frames_.back().open;
  std::vector<Stmt>& stmts = current();
  block->Stmts.reserve(stmts.size());
  for (Stmt& st : stmts) block->Stmts.push_back(std::move(st));
  stmts.clear();
  return block;
}

// block -> "{" { statement } "}" | nothing (absent).
// statement -> if | "while" paren block? | command line
BlockPtr Parser::parseBlock() {
  skipSpace();
  if (eof() || peek() != '{') return nullptr;
  ++pos_;
  openBlock(false, posAt(pos_ - 1));
  for (;;) {
    skipSpace();
    if (eof() || peek() == '}') {
      if (!eof()) {
        ++pos_;
      } else if (observer_) {
        observer_->unclosedBlock(frames_.back().open);
      }
      BlockPtr done = closeBlock();
      const bool owned = frames_.back().owned;
      frames_.pop_back();
      if (!owned) return done;
      fill(std::move(done));
      if (advance()) openOrFill();
      continue;
    }
    std::size_t start = pos_;
    std::string_view word = readWord();
    // Keywords start with a letter that lower-cases to "i" or "w", which
    // is ASCII or not a letter of its own.
    const auto first = word.empty() ? 0 : static_cast<unsigned char>(word[0]) | 0x20;
    const bool maybeKeyword = first == 'i' || first == 'w' || first >= 0x80;
    if (maybeKeyword && isKeyword(word, "if")) {
      Pending& p = beginStatement(Pending::kThen);
      p.ifs.Pos = posAt(start);
      p.ifs.Cond = readParen();
      openOrFill();
    } else if (maybeKeyword && isKeyword(word, "while")) {
      Pending& p = beginStatement(Pending::kWhile);
      p.loop.Pos = posAt(start);
      p.loop.Cond = readParen();
      openOrFill();
    } else {
      std::string_view rest = readRestOfStatement();
      std::size_t end = static_cast<std::size_t>(rest.data() - s_.data()) + rest.size();
      std::string_view line = trim(s_.substr(start, end - start));
      if (!line.empty())
        current().emplace_back(
            CmdStmt{std::string(line), posAt(static_cast<std::size_t>(line.data() - s_.data()))});
    }
  }
}

// event -> header "{" block, header = text up to the first "{", split at ":".
std::optional<EventDef> Parser::readEvent(SourcePos at) {
  std::size_t start = pos_;
  while (!eof() && peek() != '{') ++pos_;
  std::string_view header = trim(s_.substr(start, pos_ - start));
  const std::size_t brace = pos_;
  BlockPtr body = parseBlock();
  if (observer_) observer_->event(at, s_.substr(start, brace - start), body != nullptr);
  if (!body) return std::nullopt;
  // The pieces between the colons; only the first kHeaderFields count.
  std::string_view pieces[internal::kHeaderFields];
  std::size_t count = 0;
  for (std::size_t from = 0;;) {
    const std::size_t colon = header.find(':', from);
    const std::string_view piece = header.substr(
        from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    if (count < internal::kHeaderFields) pieces[count] = piece;
    ++count;
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (count < 2) return std::nullopt;
  EventDef ev;
  ev.Event = toUpper(trim(pieces[1]));
  std::string_view match, target;
  const internal::EventRow* row = internal::eventNamed(ev.Event);
  if (row != nullptr && row->takesText) {
    if (count > 2) match = trim(pieces[2]);
    if (count > 3) target = trim(pieces[3]);
  } else if (count > 2) {
    target = trim(pieces[2]);
  }
  ev.Match = match.empty() ? std::string_view("*") : match;
  ev.Target = target.empty() ? std::string_view("*") : target;
  ev.Body = std::move(body);
  ev.Pos = at;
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
      if (observer_) observer_->ignored(s_.substr(pos_, 1));
      ++pos_;
      continue;
    }
    if (isKeyword(word, "alias")) {
      std::string_view name = readWord();
      BlockPtr body = readBlockOrLine();
      if (observer_) {
        const std::size_t at = static_cast<std::size_t>(word.data() - s_.data());
        observer_->alias(s_.substr(at, pos_ - at), name, body);
      }
      if (!name.empty()) script.Aliases.insert_or_assign(toLower(name), std::move(body));
    } else if (isKeyword(word, "on")) {
      const SourcePos at = posAt(static_cast<std::size_t>(word.data() - s_.data()));
      if (auto ev = readEvent(at)) script.Events.push_back(std::move(*ev));
    } else if (isKeyword(word, "menu") || isKeyword(word, "dialog")) {
      skipBalancedBlock();
    } else {
      const std::size_t at = static_cast<std::size_t>(word.data() - s_.data());
      skipLine();
      if (observer_) observer_->ignored(s_.substr(at, pos_ - at));
    }
  }
}

}  // namespace

Script Parse(std::string_view src) {
  try {
    return Parser(src).parse();
  } catch (...) {
    // Memory ran out: the script of no text. What was built so far is torn
    // down on the way here, without allocating.
    return Script{};
  }
}

Script internal::parseObserved(std::string_view src, ParseObserver& observer) {
  return Parser(src, &observer).parse();
}

}  // namespace ircscript
