// SPDX-License-Identifier: MIT
// The grammar of a line, one level below the statements: how a line is cut
// into tokens, "$+" joins and references (`%name`, `$n`, `$n-`, `$name`,
// `$name(args)`). LineReader reads a line once and tells a sink what it
// finds, in the order the line is evaluated: the line compiler
// (expand.cpp) builds its instructions from it, and the lint (diagnose.cpp)
// observes the same reading, so that the two cannot disagree on where a
// reference starts or ends. It depends on the text rules alone.
#ifndef IRCSCRIPT_SRC_GRAMMAR_HPP_
#define IRCSCRIPT_SRC_GRAMMAR_HPP_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "text.hpp"

namespace ircscript::internal {

// Where a "$+" that joins nothing stands.
enum class JoinEdge : std::uint8_t {
  kLeading,  // before the line's first value: it joins the second onto the first
  kDropped,  // still waiting at the end of the line: it is dropped
};

// Reads lines for a sink, reusing its scratch space from line to line.
// Every view it hands on lies inside the line it reads. A sink has:
//   void gap(std::string_view white);   // between two values: the white
//                                       // space of the text there
//   void join(std::string_view tok, JoinEdge edge);  // a "$+" at an edge
//   void literal(std::string_view text);
//   void variable(std::string_view ref, std::string_view name);  // "%name"
//   void param(std::string_view ref, std::string_view digits, bool range);
//   void identifier(std::string_view ref, std::string_view name);  // no "("
//   std::uint64_t callBegin(std::string_view ref, std::string_view name,
//                           std::span<const std::string_view> args, bool closed);
//   void argumentEnd();
//   void callEnd(std::uint64_t tag, std::string_view name, std::size_t argc);
// A call's events are postfix: callBegin, then each argument's own events
// followed by argumentEnd, then callEnd with the tag callBegin returned.
// `args` are the arguments the call gets, as written; `closed` says whether
// its ")" stands in the token (an argument that the token ends before its
// "," or ")" is dropped, and the call then takes the rest of the token).
class LineReader {
 public:
  template <class Sink>
  void read(std::string_view line, Sink& sink) {
    std::size_t elements = 0;
    bool pending = false;  // a "$+" waits to join the next value onto the last
    std::string_view lastJoin;
    std::size_t prevEnd = 0;
    forEachWord(line, [&](std::string_view tok) {
      const auto start = static_cast<std::size_t>(tok.data() - line.data());
      if (tok == "$+") {
        if (elements == 0) sink.join(tok, JoinEdge::kLeading);
        pending = true;
        lastJoin = tok;
        return;
      }
      // "$+" before any output stays pending through the first token.
      if (pending && elements > 0) {
        pending = false;
      } else {
        if (elements > 0) sink.gap(line.substr(prevEnd, start - prevEnd));
        ++elements;
      }
      token(tok, sink);
      prevEnd = start + tok.size();
    });
    if (pending && elements > 0) sink.join(lastJoin, JoinEdge::kDropped);
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  struct Task {
    enum Kind : std::uint8_t { kRange, kArgEnd, kCallEnd } kind;
    std::uint64_t tag = 0;         // kCallEnd: what callBegin returned
    std::size_t from = 0, to = 0;  // kRange: the range; kCallEnd: `from` is the argument count
    std::string_view name;         // kCallEnd: the identifier's name
  };

  // One token, left to right; an identifier call with arguments pushes its
  // arguments (each read as a token of its own) and the rest of the
  // enclosing range on an explicit work list, so nesting costs heap, not
  // stack.
  template <class Sink>
  void token(std::string_view tok, Sink& sink) {
    // Most tokens are plain words: one literal run.
    bool plain = true;
    for (const char c : tok) plain &= c != '$' && c != '%';
    if (plain) {
      sink.literal(tok);
      return;
    }
    work_.clear();
    bool linked = false;
    work_.push_back({Task::kRange, 0, 0, tok.size(), {}});
    while (!work_.empty()) {
      const Task task = work_.back();
      work_.pop_back();
      if (task.kind == Task::kArgEnd) {
        sink.argumentEnd();
        continue;
      }
      if (task.kind == Task::kCallEnd) {
        sink.callEnd(task.tag, task.name, task.from);
        continue;
      }
      std::size_t i = task.from;
      const std::size_t end = task.to;
      while (i < end) {
        const char c = tok[i];
        if (c == '%') {
          std::size_t k = i + 1;
          while (k < end && isNameChar(static_cast<unsigned char>(tok[k]))) ++k;
          if (k == i + 1) {
            sink.literal(tok.substr(i, 1));
          } else {
            sink.variable(tok.substr(i, k - i), tok.substr(i + 1, k - i - 1));
          }
          i = k;
          continue;
        }
        if (c != '$') {
          std::size_t k = i + 1;
          while (k < end && tok[k] != '$' && tok[k] != '%') ++k;
          sink.literal(tok.substr(i, k - i));
          i = k;
          continue;
        }
        // "$": a parameter, an identifier, or a plain "$".
        const std::size_t j = i + 1;
        const auto d = j < end ? static_cast<unsigned char>(tok[j]) : 0;
        if (j < end && isDigit(d)) {
          std::size_t k = j;
          while (k < end && isDigit(static_cast<unsigned char>(tok[k]))) ++k;
          const std::string_view digits = tok.substr(j, k - j);
          const bool range = k < end && tok[k] == '-';
          if (range) ++k;
          sink.param(tok.substr(i, k - i), digits, range);
          i = k;
          continue;
        }
        if (j >= end || !isNameStart(d)) {
          sink.literal(tok.substr(i, 1));
          i = j;
          continue;
        }
        std::size_t k = j;
        while (k < end && isNameChar(static_cast<unsigned char>(tok[k]))) ++k;
        const std::string_view ref = tok.substr(i, k - i);
        const std::string_view name = tok.substr(j, k - j);
        if (k >= end || tok[k] != '(') {
          sink.identifier(ref, name);
          i = k;
          continue;
        }
        // The argument list: commas split at depth 1.
        if (!linked) {
          link(tok);
          linked = true;
        }
        args_.clear();
        std::size_t after = end;
        bool closed = false;
        for (std::size_t cur = k;;) {
          const std::size_t nx = links_[cur];
          if (nx == kNone || nx >= end) break;
          args_.push_back(tok.substr(cur + 1, nx - cur - 1));
          if (tok[nx] == ')') {
            after = nx + 1;
            closed = true;
            break;
          }
          cur = nx;
        }
        const std::uint64_t tag = sink.callBegin(ref, name, args_, closed);
        work_.push_back({Task::kRange, 0, after, end, {}});
        work_.push_back({Task::kCallEnd, tag, args_.size(), 0, name});
        for (auto it = args_.rbegin(); it != args_.rend(); ++it) {
          work_.push_back({Task::kArgEnd, 0, 0, 0, {}});
          // An argument is a line of one token: "$+" alone expands to nothing.
          if (*it != "$+") {
            const auto from = static_cast<std::size_t>(it->data() - tok.data());
            work_.push_back({Task::kRange, 0, from, from + it->size(), {}});
          }
        }
        break;
      }
    }
  }

  // For every "(" and "," of the token: the position of the next "," or
  // ")" at the same depth, or kNone when the token ends first.
  void link(std::string_view tok) {
    links_.assign(tok.size(), kNone);
    open_.clear();
    for (std::size_t p = 0; p < tok.size(); ++p) {
      const char ch = tok[p];
      if (ch == '(') {
        open_.push_back(p);
      } else if (ch == ',' && !open_.empty()) {
        links_[open_.back()] = p;
        open_.back() = p;
      } else if (ch == ')' && !open_.empty()) {
        links_[open_.back()] = p;
        open_.pop_back();
      }
    }
  }

  std::vector<Task> work_;
  std::vector<std::size_t> links_, open_;
  std::vector<std::string_view> args_;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_GRAMMAR_HPP_
