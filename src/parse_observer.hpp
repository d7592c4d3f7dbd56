// SPDX-License-Identifier: MIT
// What the parser can tell an observer beside the tree it builds: the places
// where the text parses in a way its author may not have meant, which the
// tree alone does not show. Diagnose is the observer; Parse passes none.
#ifndef IRCSCRIPT_SRC_PARSE_OBSERVER_HPP_
#define IRCSCRIPT_SRC_PARSE_OBSERVER_HPP_

#include <string_view>

#include "ircscript/ircscript.hpp"

namespace ircscript::internal {

// Every text handed over is a view into the parsed source, so its offset is
// `view.data() - src.data()`. A callback may be called more than once for one
// comment: matchWord reads ahead and puts the cursor back.
class ParseObserver {
 public:
  virtual ~ParseObserver() = default;
  // A ";" comment that the parser passed over: from the ";" to its line end.
  // `inBlock` when a block was open around it.
  virtual void comment(std::string_view text, bool inBlock) = 0;
  // A block that reached the end of the text before its "}"; `open` is its "{".
  virtual void unclosedBlock(SourcePos open) = 0;
  // An "else" after which no "{" came: its block is absent.
  virtual void elseWithoutBlock(std::string_view word) = 0;
  // An alias item, stored or not (an empty name, a later definition): `item`
  // runs from the word "alias" to where the item ended, just past the "|"
  // that ended a one-line body.
  virtual void alias(std::string_view item, std::string_view name, const BlockPtr& body) = 0;
  // An "on" item: where its keyword stands, its header as read (up to the "{" or the end of
  // the text, untrimmed) and whether a body followed.
  virtual void event(SourcePos keyword, std::string_view header, bool hasBody) = 0;
  // Top-level text that is no item: a line that begins with another word,
  // up to its end, or a lone "{" or "}".
  virtual void ignored(std::string_view text) = 0;
};

// Parse, telling `observer` what it passes on the way.
Script parseObserved(std::string_view src, ParseObserver& observer);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_PARSE_OBSERVER_HPP_
