// SPDX-License-Identifier: MIT
// A variable's value: its text, and the integer that text holds, worked out
// once. The text is always the value; the integer only saves reading it
// again, so `inc` in a loop and numeric comparisons of a counter never
// convert between text and number.
#ifndef IRCSCRIPT_SRC_VALUE_HPP_
#define IRCSCRIPT_SRC_VALUE_HPP_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "text.hpp"

namespace ircscript::internal {

class Value {
 public:
  Value() = default;
  explicit Value(std::string_view text) : text_(text) {}

  void assign(std::string_view text) {
    // A value that held a long text and now holds a short one lets the long
    // buffer go: what a variable holds stays close to what it counts.
    if (text_.capacity() > kKeptSlack && text_.capacity() / 2 > text.size()) {
      std::string(text).swap(text_);
    } else {
      text_.assign(text);
    }
    state_ = kText;
  }

  // The bytes the value counts as holding: its text, and at least
  // kIntBytes, room for any integer that inc and dec write. It does not
  // change when an integer's text is written out on its first read.
  std::size_t heldBytes() const noexcept { return std::max(text_.size(), kIntBytes); }
  static constexpr std::size_t kIntBytes = 20;

  // The text of the value.
  std::string_view text() const {
    if (state_ == kIntOnly) {
      // An integer written by inc/dec: the text follows on first read.
      text_.clear();
      appendInt(text_, int_);
      state_ = kTextAndInt;
    }
    return text_;
  }

  // True, with the integer, when the text is an integer text within the
  // 64-bit range.
  bool integer(std::int64_t& out) const {
    if (state_ == kText) {
      const IntText n = readIntText(text_);
      if (n.ok && n.inRange) {
        int_ = n.value;
        state_ = kTextAndInt;
      } else {
        state_ = kNotInt;
      }
    }
    if (state_ == kNotInt) return false;
    out = int_;
    return true;
  }

  // inc/dec: the value read as an integer text (saturated at the 64-bit
  // bounds; anything else counts as 0), plus `delta`, wrapping around.
  void add(std::uint64_t delta) {
    if (state_ == kIntOnly) {  // a counter that nothing read as text
      int_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(int_) + delta);
      return;
    }
    std::int64_t cur;
    if (!integer(cur)) {
      const IntText n = readIntText(text_);
      cur = n.ok ? n.value : 0;
    }
    int_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(cur) + delta);
    if (state_ != kIntOnly) {
      // The text is stale from now on, and written out again on the first
      // read; a long one is let go at once.
      if (text_.capacity() > kKeptSlack) {
        std::string().swap(text_);
      } else {
        text_.clear();
      }
      state_ = kIntOnly;
    }
  }

 private:
  // Buffers up to this size are kept when a shorter text replaces theirs.
  static constexpr std::size_t kKeptSlack = 64;
  enum State : std::uint8_t {
    kText,        // the integer is not worked out yet
    kTextAndInt,  // both hold
    kIntOnly,     // the text is stale; the integer is the value
    kNotInt,      // the text is no integer text within range
  };
  mutable std::string text_;
  mutable std::int64_t int_ = 0;
  mutable State state_ = kText;
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_VALUE_HPP_
