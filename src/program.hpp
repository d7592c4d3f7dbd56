// SPDX-License-Identifier: MIT
// The engine's private program: what Load builds from a script text (see
// compile.hpp) and all that a run reads. Plain data in a few flat arrays,
// built once and never changed, so that any number of runs read it at once.
//
// Every text a program refers to lies in its `text`: a copy of the script,
// followed by the few texts the compiler made (a name lower-cased, a
// literal whose white space was folded), all named by 32-bit offsets. A
// statement is a Node; a block is a run of consecutive nodes; a command
// line's expansion is a run of Instrs and a condition a run of words in
// `conds`. A timer's command, and text that runs once, are compiled the
// same way into a Code of their own.
#ifndef IRCSCRIPT_SRC_PROGRAM_HPP_
#define IRCSCRIPT_SRC_PROGRAM_HPP_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "index.hpp"
#include "wild.hpp"

namespace ircscript::internal {

// The longest script text a program holds: offsets into it are 32-bit. A
// longer text defines nothing.
inline constexpr std::size_t kMaxScriptBytes = std::size_t{UINT32_MAX} >> 1;

// ---- Lines -----------------------------------------------------------------

// The instructions of a compiled line (see expand.hpp for what each does).
enum class Op : std::uint8_t {
  kLit,         // append text [a, a+b)
  kSpace,       // append one space
  kVar,         // append the variable named text [a, a+b)
  kParam,       // append $a
  kParamRange,  // append $a-
  kIdent,       // append identifier `ident` without arguments
  kCallBegin,   // an identifier call's arguments follow
  kArgEnd,      // one argument of the innermost call is complete
  kName,        // the name text [a, a+b) of the kCallEnd that follows
  kCallEnd,     // apply identifier `ident` to the `a` arguments of the innermost call
};

// Where a name's lower-cased form is: the name itself, a copy of the same
// length right after it (text [a+b, a+2b)), or nowhere, to be worked out
// when it is needed (a name whose lower-cased form has another length,
// which only non-ASCII names of set, inc, dec and unset can have).
enum class Lower : std::uint8_t { kSame, kAfter, kAtRun };

// One instruction. kVar: the name as written, lower-cased as `lower` says
// (never kAtRun in a line: the names of lines are ASCII). kIdent of a name
// of no row (kNoIdent), which only an embedder's registration gives a
// value: text [a, a+b) is the name lower-cased; kCallEnd takes its name
// from the kName before it. (The program knows identifiers by their index
// alone, so that it depends on nothing that runs it.)
struct Instr {
  Op op = Op::kLit;
  std::uint8_t ident = 0xFF;  // an IdentIndex of ident.hpp; 0xFF is kNoIdent
  Lower lower = Lower::kSame;
  std::uint32_t a = 0, b = 0;
};

// A compiled line: literal text (a line with no variable, parameter or
// identifier), or a run of instructions.
class LineRef {
 public:
  LineRef() = default;
  static LineRef literal(std::uint32_t at, std::uint32_t len) { return {at, len | kLiteralBit}; }
  static LineRef code(std::uint32_t first, std::uint32_t count) { return {first, count}; }
  // What Node::c and Node::d hold of it.
  static LineRef from(std::uint32_t a, std::uint32_t n) { return {a, n}; }
  std::uint32_t rawA() const { return a_; }
  std::uint32_t rawN() const { return n_; }

  bool isLiteral() const { return (n_ & kLiteralBit) != 0; }
  // Literal: where its text starts; code: its first instruction.
  std::uint32_t at() const { return a_; }
  // Literal: its length; code: its instructions.
  std::uint32_t size() const { return n_ & ~kLiteralBit; }

  // The longest literal a LineRef holds; a longer one is compiled to kLit.
  static constexpr std::uint32_t kMaxLiteral = ~(std::uint32_t{1} << 31);

 private:
  LineRef(std::uint32_t a, std::uint32_t n) : a_(a), n_(n) {}
  static constexpr std::uint32_t kLiteralBit = std::uint32_t{1} << 31;
  std::uint32_t a_ = 0, n_ = kLiteralBit;
};

// ---- Conditions ------------------------------------------------------------

// A condition is a run of leaves in Code::conds, each a header word and
// its operands. "||" binds loosest, then "&&": the condition holds when
// every leaf of one of its groups holds.
namespace leaf {
enum Kind : std::uint32_t {
  kFalse,  // an empty piece
  kConst,  // a literal piece judged by its truth: its value is known
  kEq,
  kNe,
  kGe,
  kLe,
  kGt,
  kLt,
  kIsIn,
  kIsWm,
  kTruth,  // the piece's expansion judged by its truth
};
// Header bits.
inline constexpr std::uint32_t kKindMask = 0xF;
inline constexpr std::uint32_t kEndGroup = 1u << 4;  // the last leaf of its group
inline constexpr std::uint32_t kEndCond = 1u << 5;   // the last leaf of the condition
inline constexpr std::uint32_t kQuick = 1u << 6;     // an ordering of numbers or variables
inline constexpr std::uint32_t kLeftNum = 1u << 7;   // the literal left operand is a number
inline constexpr std::uint32_t kRightNum = 1u << 8;  // the literal right operand is a number
// kConst: whether the piece holds, and its length: a piece longer than a
// run's text bound halts the run as its expansion would.
inline constexpr std::uint32_t kHolds = 1u << 9;
inline constexpr int kLengthShift = 10;
inline constexpr std::uint32_t kMaxConstLength = (1u << (32 - kLengthShift)) - 1;
// After the header: the left operand's LineRef (two words) unless kFalse
// or kConst, the right one's for the comparisons and word operators, then
// the numbers of kLeftNum and kRightNum (two words each).
}  // namespace leaf

// ---- Statements ------------------------------------------------------------

using BlockRef = std::uint32_t;
inline constexpr BlockRef kNoBlock = UINT32_MAX;  // an absent block

// One statement. A command line keeps its text (trimmed) and its command's
// row; what the row's shape reads is compiled into a, b, c, d:
//   kExpanded: the arguments' LineRef (a, b); c is the verb's length
//   kVariable: the name (without "%") at text [a, a+b), lower-cased as
//              `lower` says; the value's LineRef (c, d), given when
//              kHasAmount
//   kNames:    the names, as kVar instructions [a, a+b)
// An if statement: its conditions with their blocks, branches [a, a+b)
// (the if's own, then its elseifs in order), and its else block c.
// A while loop: its condition at conds[a], and its body c.
struct Node {
  enum Kind : std::uint8_t { kCmd, kIf, kWhile };
  static constexpr std::uint8_t kEmptyLine = 0xFF;  // row of an empty line
  static constexpr std::uint8_t kRawLine = 0xFE;    // row of a verb of no row
  static constexpr std::uint8_t kHasAmount = 1;

  Kind kind = kCmd;
  std::uint8_t row = kEmptyLine;
  std::uint8_t flags = 0;
  Lower lower = Lower::kSame;
  std::uint32_t text = 0, len = 0;
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
};

// A block: nodes [first, first + count).
struct Block {
  std::uint32_t first = 0, count = 0;
};

// One condition of an if statement, and the block it selects.
struct Branch {
  std::uint32_t cond = 0;
  BlockRef body = kNoBlock;
};

// The compiled texts: what instructions and conditions refer to.
struct Code {
  std::string text;
  std::vector<Instr> instrs;
  std::vector<std::uint32_t> conds;

  std::string_view textAt(std::uint32_t at, std::uint32_t len) const {
    return std::string_view(text.data() + at, len);
  }
  // The text of a literal line.
  std::string_view literalOf(LineRef l) const { return textAt(l.at(), l.size()); }
  // True when the line is one `%name` and nothing else.
  bool singleVar(LineRef l) const {
    return !l.isLiteral() && l.size() == 1 && instrs[l.at()].op == Op::kVar;
  }
  // A command line's text.
  std::string_view lineOf(const Node& n) const { return textAt(n.text, n.len); }
};

// A command line compiled on its own: a timer's command, or a line that
// runs once.
struct CmdPlan {
  Code code;
  Node node;
};

// A condition compiled on its own.
struct CondPlan {
  Code code;
  std::uint32_t at = 0;
};

// ---- The program -----------------------------------------------------------

struct Program : Code {
  struct Alias {
    std::uint32_t name = 0, len = 0;  // lower case
    BlockRef body = kNoBlock;
  };
  // One `on` handler, with what dispatch works out once per Load.
  struct Handler {
    BlockRef body = kNoBlock;
    enum TargetKind : std::uint8_t { kAny, kChannels, kOthers, kExact } targetKind = kAny;
    std::uint32_t target = 0, targetLen = 0;  // kExact: compared without regard to case
    std::uint32_t match = 0, matchLen = 0;    // the pattern, lower-cased
    WildFilter filter;                        // what the pattern demands of a text
  };

  std::vector<Node> nodes;
  std::vector<Block> blocks;
  std::vector<Branch> branches;
  // The aliases by lower-cased name, in byte order.
  std::vector<Alias> aliases;
  // The handlers of each event the engine fires, in script order, and for
  // the events with a text, which handlers a text may fit. Handlers of any
  // other event never run, and are not kept.
  std::array<std::vector<Handler>, kEventKinds> handlers;
  std::array<HandlerIndex, kEventKinds> index;

  // The alias `lowerName`, or null.
  const Alias* findAlias(std::string_view lowerName) const noexcept {
    auto it =
        std::lower_bound(aliases.begin(), aliases.end(), lowerName,
                         [this](const Alias& a, std::string_view n) { return nameOf(a) < n; });
    return it != aliases.end() && nameOf(*it) == lowerName ? &*it : nullptr;
  }
  const std::vector<Handler>& handlersOf(EventKind kind) const noexcept {
    return handlers[static_cast<std::size_t>(kind)];
  }
  std::string_view nameOf(const Alias& a) const { return textAt(a.name, a.len); }
  std::string_view matchOf(const Handler& h) const { return textAt(h.match, h.matchLen); }
  std::string_view targetOf(const Handler& h) const { return textAt(h.target, h.targetLen); }
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_PROGRAM_HPP_
