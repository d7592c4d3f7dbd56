// SPDX-License-Identifier: MIT
// The grammar of script text, once, as a template over what it builds:
// Reader<Builder> reads the items, blocks and statements and hands each to
// its builder. Parse (parse.cpp) builds the public script model with it;
// Load (compile.cpp) builds the engine's program straight from the text,
// without the model in between, and the two read exactly the same
// structure because they share this reader. One forward pass; nested
// blocks use an explicit stack, so no nesting depth exhausts the stack.
#ifndef IRCSCRIPT_SRC_PARSE_HPP_
#define IRCSCRIPT_SRC_PARSE_HPP_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "ircscript/ircscript.hpp"
#include "limits.hpp"
#include "parse_observer.hpp"
#include "text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ircscript::internal {

// The byte classes of the format, looked up once per byte.
enum : std::uint8_t {
  kBlank = 1,     // space, tab, carriage return, line feed
  kWordStop = 2,  // a blank, "{" or "}"
  kStmtEnd = 4,   // line feed, "|" or "}"
  kParen = 8,     // "(" or ")"
};

inline constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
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

inline bool byteIs(char c, std::uint8_t cls) {
  return (kByteClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

// The word lower-cased equals `keyword` (ASCII, lower case). Only a word
// with non-ASCII bytes is lower-cased in full: a character that lower-cases
// to an ASCII letter is at most three bytes long (the Kelvin sign), so such
// a word has n to 3n bytes for a keyword of n letters.
inline bool isKeyword(std::string_view word, std::string_view keyword) {
  if (word.size() < keyword.size() || word.size() > 3 * keyword.size()) return false;
  if (isAscii(word)) {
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

// Where the first line feed, "|" or "}" at or after `p` stands, or `end`.
inline const char* findStatementEnd(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i bar = _mm_set1_epi8('|');
  const __m128i close = _mm_set1_epi8('}');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nl), _mm_cmpeq_epi8(v, bar)),
                                     _mm_cmpeq_epi8(v, close));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !byteIs(*p, kStmtEnd)) ++p;
  return p;
}

// The slot of a statement that waits for one of its blocks.
enum class Slot : std::uint8_t { kThen, kElif, kElse, kWhile };

// A builder is a class with these members; the reader calls them in the
// order of the text, each block's statements between its openBlock and
// closeBlock, and a statement's blocks between its begin and
// endStatement:
//
//   using Block = ...;           // a finished block, or an absent one
//   static constexpr bool kModel;   // builds the script model: it is given
//                                   // positions, and an observer sees it
//   Block absent();
//   void openBlock(SourcePos brace);
//   Block closeBlock();
//   void command(SourcePos at, std::string_view line);  // trimmed, not empty
//   void beginIf(SourcePos at, std::string_view cond);
//   void beginWhile(SourcePos at, std::string_view cond);
//   void addElseif(SourcePos at, std::string_view cond);
//   void setBlock(Slot slot, Block b);  // of the innermost open statement
//   void endStatement();                // appended to the innermost block
//   Block lineBody(SourcePos at, std::string_view line);  // may be empty
//   Mark mark(); void rollback(Mark);   // drops what was built since
//   void alias(std::string_view name, Block body);  // name not empty
//   bool event(SourcePos at, std::string_view level, std::string upperName,
//              std::string_view match, std::string_view target,
//              Block body);  // level: the first field, trimmed; false: dropped
//
// Texts are views into the script text, but for the "*" that stands for
// an empty match or target of a handler. Positions are worked out only for
// a builder of the model (the program keeps none); the others get {}.

// The line and column of offsets, asked for in the order the text is read,
// so that the line feeds are counted once in all; an offset behind the
// last one asked for is counted back.
class LineCounter {
 public:
  explicit LineCounter(std::string_view s) : s_(s) {}
  SourcePos at(std::size_t offset) {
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

 private:
  std::string_view s_;
  // The line `line_` starts at `lineStart_`, and no line feed lies in
  // [lineStart_, counted_).
  std::size_t counted_ = 0, lineStart_ = 0;
  std::uint32_t line_ = 1;
};

template <class Builder>
class Reader {
 public:
  using Block = typename Builder::Block;

  Reader(std::string_view s, Builder& builder, ParseObserver* observer = nullptr)
      : s_(s), b_(builder), observer_(observer), lines_(s) {}

  // script -> { "alias" name body | "on" event | ("menu" | "dialog") section | other line }
  void run() {
    for (;;) {
      skipSpace();
      if (eof()) return;
      std::string_view word = readWord();
      if (word.empty()) {
        // A stray "{" or "}" where an item should begin is passed over like a
        // blank, so that an item after it on the same line still counts.
        if (observer_) observer_->ignored(s_.substr(pos_, 1));
        ++pos_;
        continue;
      }
      if (isKeyword(word, "alias")) {
        const auto mark = b_.mark();
        std::string_view name = readWord();
        Block body = readBlockOrLine();
        if constexpr (Builder::kModel) {
          if (observer_) {
            const std::size_t at = offsetOf(word);
            observer_->alias(s_.substr(at, pos_ - at), name, body);
          }
        }
        if (name.empty()) {
          b_.rollback(mark);
        } else {
          b_.alias(name, std::move(body));
        }
      } else if (isKeyword(word, "on")) {
        readEvent(position(offsetOf(word)));
      } else if (isKeyword(word, "menu") || isKeyword(word, "dialog")) {
        skipBalancedBlock();
      } else {
        const std::size_t at = offsetOf(word);
        skipLine();
        if (observer_) observer_->ignored(s_.substr(at, pos_ - at));
      }
    }
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  std::size_t offsetOf(std::string_view piece) const {
    return static_cast<std::size_t>(piece.data() - s_.data());
  }
  SourcePos position(std::size_t offset) {
    if constexpr (Builder::kModel) {
      return lines_.at(offset);
    } else {
      return {};
    }
  }

  // skipLine: up to the next line feed, which stays unread.
  void skipLine() {
    const void* nl = std::memchr(s_.data() + pos_, '\n', s_.size() - pos_);
    pos_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) : s_.size();
  }

  // skipSpace: blanks, and ";" comments up to the end of their line.
  void skipSpace() {
    const std::size_t n = s_.size();
    while (pos_ < n) {
      const char c = s_[pos_];
      if (byteIs(c, kBlank)) {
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
  std::string_view readWord() {
    const std::size_t n = s_.size();
    while (pos_ < n && byteIs(s_[pos_], kBlank)) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < n && !byteIs(s_[pos_], kWordStop)) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // readRestOfStatement -> bytes up to a line feed, "|" or "}"; only "|" is consumed.
  std::string_view readRestOfStatement() {
    const std::size_t start = pos_;
    pos_ = static_cast<std::size_t>(findStatementEnd(s_.data() + pos_, s_.data() + s_.size()) -
                                    s_.data());
    std::string_view r = s_.substr(start, pos_ - start);
    if (pos_ < s_.size() && s_[pos_] == '|') ++pos_;
    return r;
  }

  // aliasBody -> block | line. A one-line body is one command, whatever it
  // begins with.
  Block readBlockOrLine() {
    skipSpace();
    if (!eof() && peek() == '{') return parseBlock();
    const std::size_t start = pos_;
    std::string_view line = trim(readRestOfStatement());
    return b_.lineBody(position(line.empty() ? start : offsetOf(line)), line);
  }

  // paren -> "(" text up to the matching ")" | nothing. Never trimmed; an
  // unclosed condition runs to the end of the text.
  std::string_view readParen() {
    skipSpace();
    if (eof() || peek() != '(') return {};
    ++pos_;
    const std::size_t start = pos_;
    std::int64_t depth = 1;
    const std::size_t n = s_.size();
    while (pos_ < n) {
      const char c = s_[pos_];
      if (!byteIs(c, kParen)) {
        ++pos_;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (depth == 1) {
        std::string_view r = s_.substr(start, pos_ - start);
        ++pos_;
        return r;
      } else {
        --depth;
      }
      ++pos_;
    }
    return s_.substr(start);
  }

  // matchWord: the next word if it equals `w` without regard to case;
  // otherwise nothing is consumed.
  bool matchWord(std::string_view w) {
    const std::size_t saved = pos_;
    skipSpace();
    const std::string_view word = readWord();
    wordStart_ = offsetOf(word);
    // An ASCII word of another length cannot fold to the ASCII keyword.
    if ((word.size() == w.size() || !isAscii(word)) && equalFold(word, w)) return true;
    pos_ = saved;
    return false;
  }

  // After the innermost open statement got a block: reads on to its next
  // branch, if any. Returns true when it now waits for another block;
  // otherwise the finished statement has been appended to the enclosing
  // block.
  //   if -> "if" paren block? { "elseif" paren block? } [ "else" block? ]
  bool advance() {
    Slot& slot = pending_.back();
    if (slot == Slot::kThen || slot == Slot::kElif) {
      if (matchWord("elseif")) {
        const SourcePos at = position(wordStart_);
        const std::string_view cond = readParen();
        b_.addElseif(at, cond);
        slot = Slot::kElif;
        return true;
      }
      if (matchWord("else")) {
        slot = Slot::kElse;
        return true;
      }
    }
    b_.endStatement();
    pending_.pop_back();
    return false;
  }

  // Reads the block that the innermost open statement waits for: a "{"
  // opens a frame for it; without one the block is absent and the
  // statement reads on at once.
  void openOrFill() {
    for (;;) {
      skipSpace();
      if (!eof() && peek() == '{') {
        ++pos_;
        openBlock(true);
        return;
      }
      if (observer_ && pending_.back() == Slot::kElse) {
        std::size_t end = wordStart_;
        while (end < s_.size() && !byteIs(s_[end], kWordStop)) ++end;
        observer_->elseWithoutBlock(s_.substr(wordStart_, end - wordStart_));
      }
      b_.setBlock(pending_.back(), b_.absent());
      if (!advance()) return;
    }
  }

  // With the cursor just past a "{".
  void openBlock(bool owned) {
    const SourcePos brace = position(pos_ - 1);
    frames_.push_back(Frame{owned, brace});
    b_.openBlock(brace);
  }

  // block -> "{" { statement } "}" | nothing (absent).
  // statement -> if | "while" paren block? | command line
  Block parseBlock() {
    skipSpace();
    if (eof() || peek() != '{') return b_.absent();
    ++pos_;
    openBlock(false);
    for (;;) {
      skipSpace();
      if (eof() || peek() == '}') {
        if (!eof()) {
          ++pos_;
        } else if (observer_) {
          observer_->unclosedBlock(frames_.back().brace);
        }
        Block done = b_.closeBlock();
        const bool owned = frames_.back().owned;
        frames_.pop_back();
        if (!owned) return done;
        b_.setBlock(pending_.back(), std::move(done));
        if (advance()) openOrFill();
        continue;
      }
      const std::size_t start = pos_;
      std::string_view word = readWord();
      // Keywords start with a letter that lower-cases to "i" or "w", which
      // is ASCII or not a letter of its own.
      const auto first = word.empty() ? 0 : static_cast<unsigned char>(word[0]) | 0x20;
      const bool maybeKeyword = first == 'i' || first == 'w' || first >= 0x80;
      if (maybeKeyword && isKeyword(word, "if")) {
        const SourcePos at = position(start);
        const std::string_view cond = readParen();
        pending_.push_back(Slot::kThen);
        b_.beginIf(at, cond);
        openOrFill();
      } else if (maybeKeyword && isKeyword(word, "while")) {
        const SourcePos at = position(start);
        const std::string_view cond = readParen();
        pending_.push_back(Slot::kWhile);
        b_.beginWhile(at, cond);
        openOrFill();
      } else {
        std::string_view rest = readRestOfStatement();
        const std::size_t end = offsetOf(rest) + rest.size();
        std::string_view line = trim(s_.substr(start, end - start));
        if (!line.empty()) b_.command(position(offsetOf(line)), line);
      }
    }
  }

  // event -> header "{" block, header = text up to the first "{", split at ":".
  void readEvent(SourcePos at) {
    const auto mark = b_.mark();
    const std::size_t start = pos_;
    const void* brace = std::memchr(s_.data() + pos_, '{', s_.size() - pos_);
    pos_ =
        brace ? static_cast<std::size_t>(static_cast<const char*>(brace) - s_.data()) : s_.size();
    std::string_view header = trim(s_.substr(start, pos_ - start));
    const std::size_t braceAt = pos_;
    Block body = parseBlock();
    if (observer_) observer_->event(at, s_.substr(start, braceAt - start), brace != nullptr);
    if (brace == nullptr) return;
    // The pieces between the colons; only the first kHeaderFields count.
    std::string_view pieces[kHeaderFields];
    std::size_t count = 0;
    for (std::size_t from = 0;;) {
      const std::size_t colon = header.find(':', from);
      const std::string_view piece = header.substr(
          from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
      if (count < kHeaderFields) pieces[count] = piece;
      ++count;
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    if (count < 2) {
      b_.rollback(mark);
      return;
    }
    std::string event = toUpper(trim(pieces[1]));
    std::string_view match, target;
    const EventRow* row = eventNamed(event);
    if (row != nullptr && row->takesText) {
      if (count > 2) match = trim(pieces[2]);
      if (count > 3) target = trim(pieces[3]);
    } else if (count > 2) {
      target = trim(pieces[2]);
    }
    if (!b_.event(at, trim(pieces[0]), std::move(event),
                  match.empty() ? std::string_view("*") : match,
                  target.empty() ? std::string_view("*") : target, std::move(body)))
      b_.rollback(mark);
  }

  // section -> ("menu" | "dialog") ( "{" balanced "}" | rest of line )
  void skipBalancedBlock() {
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

  // A block being read: whether a statement waits for it (all but the
  // outermost of one parseBlock), and where its "{" stands. The statement
  // that owns it is on top of pending_ when it closes: the statements
  // inside it have been finished and popped by then.
  struct Frame {
    bool owned;
    SourcePos brace;
  };

  std::string_view s_;
  Builder& b_;
  ParseObserver* observer_;
  LineCounter lines_;
  std::size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::vector<Slot> pending_;
  // Where the last word matchWord read began.
  std::size_t wordStart_ = 0;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_PARSE_HPP_
