// SPDX-License-Identifier: MIT
// The engine's private program: what Load builds from a script text (see
// compile.hpp) and all that a run reads. Plain data, built once and never
// changed, so that any number of runs read it at once.
//
// Each alias and handler body is one Body: one allocation that holds its
// statements and everything they refer to, in flat arrays named by 32-bit
// offsets. A statement is a Node; a block is a run of consecutive nodes; a
// command line's expansion is a run of Instrs and a condition a run of
// words in `conds`; the texts are a copy of the statements' own text with
// the few texts the compiler made (a name lower-cased, a literal whose
// white space was folded). A timer's command, and text that runs once, are
// compiled the same way into a Code of their own. Small allocations that
// a reloaded script reuses cost far less than large ones, which the system
// hands out as fresh pages each time.
#ifndef IRCSCRIPT_SRC_PROGRAM_HPP_
#define IRCSCRIPT_SRC_PROGRAM_HPP_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events.hpp"
#include "index.hpp"
#include "wild.hpp"

namespace ircscript::internal {

// What one body may hold: its offsets are 32-bit. A body that would hold
// more (an alias of more than 4 GiB) makes the Load fail, as when memory
// runs out.
inline constexpr std::size_t kMaxBodyBytes = UINT32_MAX;

// ---- Slots -----------------------------------------------------------------

// The first kSlots distinct names of variables that a body's lines and
// statements read or write (as written, case and all) are numbered when the
// body is compiled: a kVar instruction carries its name's slot in `ident`, a
// kVariable node in its flags. A run keeps, per slot, where the local of
// that name was found (Context::localAt), so that a loop reads its counter
// without looking the name up; locals are made and removed at run time
// (`var` may run under a condition, `unset` removes one), so what a slot
// remembers holds only while the run's locals are as they were when it was
// found, and is looked up by name again otherwise.
inline constexpr std::uint8_t kSlots = 7;
inline constexpr std::uint8_t kNoSlot = 0xFF;

// ---- Checks ----------------------------------------------------------------

// A checked build (IRCSCRIPT_CHECKED: Debug and the sanitizer builds, see
// CMakeLists.txt) asserts at each access to a statement, a condition leaf
// or an instruction that it is of the kind and shape the accessor reads,
// and aborts with a message that names the failed check otherwise. Other
// builds compile the checks away: the accessors are then the bare reads.
#ifdef IRCSCRIPT_CHECKED
[[noreturn]] void programCheckFailed(const char* check, const char* file, int line) noexcept;
#define IRCSCRIPT_PROGRAM_CHECK(cond) \
  ((cond) ? void(0) : ::ircscript::internal::programCheckFailed(#cond, __FILE__, __LINE__))
#else
#define IRCSCRIPT_PROGRAM_CHECK(cond) void(0)
#endif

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
// (never kAtRun in a line: the names of lines are ASCII), its slot in
// `ident` (kNoSlot for none). kIdent of a name
// of no row (kNoIdent), which only an embedder's registration gives a
// value: text [a, a+b) is the name lower-cased; kCallEnd takes its name
// from the kName before it. (The program knows identifiers by their index
// alone, so that it depends on nothing that runs it.)
//
// Instructions are made by the functions named for their op and read by
// the accessors named for what they read, each of which a checked build
// asserts is one of the ops it belongs to.
struct Instr {
  Op op = Op::kLit;
  std::uint8_t ident = 0xFF;  // an IdentIndex of ident.hpp; 0xFF is kNoIdent
  Lower lower = Lower::kSame;
  std::uint32_t a = 0, b = 0;

  static constexpr std::uint8_t kNoIdentIndex = 0xFF;

  static Instr lit(std::uint32_t at, std::uint32_t len) {
    return {Op::kLit, kNoIdentIndex, Lower::kSame, at, len};
  }
  static Instr space() { return {Op::kSpace, kNoIdentIndex, Lower::kSame, 0, 0}; }
  static Instr var(std::uint8_t slot, Lower lower, std::uint32_t at, std::uint32_t len) {
    return {Op::kVar, slot, lower, at, len};
  }
  static Instr param(std::uint32_t n) { return {Op::kParam, kNoIdentIndex, Lower::kSame, n, 0}; }
  static Instr paramRange(std::uint32_t n) {
    return {Op::kParamRange, kNoIdentIndex, Lower::kSame, n, 0};
  }
  // An identifier of row `ident`, or of no row with its name lower-cased.
  static Instr identifier(std::uint8_t ident, std::uint32_t nameAt, std::uint32_t nameLen) {
    return {Op::kIdent, ident, Lower::kSame, nameAt, nameLen};
  }
  static Instr callBegin() { return {Op::kCallBegin, kNoIdentIndex, Lower::kSame, 0, 0}; }
  static Instr argEnd() { return {Op::kArgEnd, kNoIdentIndex, Lower::kSame, 0, 0}; }
  static Instr name(std::uint32_t at, std::uint32_t len) {
    return {Op::kName, kNoIdentIndex, Lower::kSame, at, len};
  }
  static Instr callEnd(std::uint8_t ident, std::uint32_t argc) {
    return {Op::kCallEnd, ident, Lower::kSame, argc, 0};
  }

  // kLit: its text.
  std::uint32_t litAt() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kLit);
    return a;
  }
  std::uint32_t litLength() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kLit);
    return b;
  }
  // kLit: `len` more of the text right after it.
  void extendLit(std::uint32_t len) {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kLit);
    b += len;
  }
  // kVar, kIdent and kName: the name (kIdent of a row: empty).
  std::uint32_t nameAt() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kVar || op == Op::kIdent || op == Op::kName);
    return a;
  }
  std::uint32_t nameLength() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kVar || op == Op::kIdent || op == Op::kName);
    return b;
  }
  // kVar: where the name is lower-cased, and its slot.
  Lower nameLower() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kVar);
    return lower;
  }
  // kVar: where the lower-cased name stands, unless it is worked out at
  // run time (kAtRun, which a line's names never are).
  std::uint32_t lowerAt() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kVar);
    return lower == Lower::kSame ? a : a + b;
  }
  std::uint8_t varSlot() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kVar);
    return ident;
  }
  // kParam and kParamRange: the parameter's number.
  std::uint32_t paramNumber() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kParam || op == Op::kParamRange);
    return a;
  }
  // kIdent and kCallEnd: the identifier's row, or kNoIdent.
  std::uint8_t identIndex() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kIdent || op == Op::kCallEnd);
    return ident;
  }
  // kCallEnd: the number of the call's arguments.
  std::uint32_t argCount() const {
    IRCSCRIPT_PROGRAM_CHECK(op == Op::kCallEnd);
    return a;
  }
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
// kQuick, one operand a literal number and the other one `%name`: a
// counter compared with a bound, the condition of most loops. Only with
// kQuick: in a kConst leaf this bit is part of the length.
inline constexpr std::uint32_t kVarNum = 1u << 11;
// kConst: whether the piece holds, and its length: a piece longer than a
// run's text bound halts the run as its expansion would.
inline constexpr std::uint32_t kHolds = 1u << 9;
inline constexpr int kLengthShift = 10;
inline constexpr std::uint32_t kMaxConstLength = (1u << (32 - kLengthShift)) - 1;
// After the header: the left operand's LineRef (two words) unless kFalse
// or kConst, the right one's for the comparisons and word operators, then
// the numbers of kLeftNum and kRightNum (two words each).
}  // namespace leaf

// One leaf of a condition, read in place: its header and operands, each by
// an accessor that a checked build asserts belongs to the leaf's kind.
// Leaves are written by the append functions, the header's end marks
// afterwards by markEnd.
class Leaf {
 public:
  explicit Leaf(const std::uint32_t* p) : p_(p) {}

  std::uint32_t kind() const { return p_[0] & leaf::kKindMask; }
  bool endsGroup() const { return (p_[0] & leaf::kEndGroup) != 0; }
  bool endsCond() const { return (p_[0] & leaf::kEndCond) != 0; }
  // The leaf after it in the condition (past the last leaf: no leaf).
  Leaf next() const { return Leaf(p_ + words()); }
  // The words it takes in `conds`.
  std::size_t words() const {
    const std::uint32_t k = kind();
    if (k == leaf::kFalse || k == leaf::kConst) return 1;
    std::size_t n = k == leaf::kTruth ? 3 : 5;
    if ((p_[0] & leaf::kLeftNum) != 0) n += 2;
    if ((p_[0] & leaf::kRightNum) != 0) n += 2;
    return n;
  }

  // kConst: whether the piece holds, and its length.
  bool holds() const {
    IRCSCRIPT_PROGRAM_CHECK(kind() == leaf::kConst);
    return (p_[0] & leaf::kHolds) != 0;
  }
  std::uint32_t constLength() const {
    IRCSCRIPT_PROGRAM_CHECK(kind() == leaf::kConst);
    return p_[0] >> leaf::kLengthShift;
  }
  // kTruth: the piece judged by its truth.
  LineRef piece() const {
    IRCSCRIPT_PROGRAM_CHECK(kind() == leaf::kTruth);
    return line(1);
  }
  // The comparisons and word operators: the operands.
  LineRef left() const {
    IRCSCRIPT_PROGRAM_CHECK(binary());
    return line(1);
  }
  LineRef right() const {
    IRCSCRIPT_PROGRAM_CHECK(binary());
    return line(3);
  }
  // A comparison's operand that is a literal number, read when it was
  // compiled.
  bool leftIsNumber() const {
    IRCSCRIPT_PROGRAM_CHECK(binary());
    return (p_[0] & leaf::kLeftNum) != 0;
  }
  bool rightIsNumber() const {
    IRCSCRIPT_PROGRAM_CHECK(binary());
    return (p_[0] & leaf::kRightNum) != 0;
  }
  double leftNumber() const {
    IRCSCRIPT_PROGRAM_CHECK(leftIsNumber());
    return number(5);
  }
  double rightNumber() const {
    IRCSCRIPT_PROGRAM_CHECK(rightIsNumber());
    return number(leftIsNumber() ? 7 : 5);
  }
  // An ordering of operands that are literal numbers or `%name` alone:
  // compared without expanding them while the variables hold integers.
  bool isQuick() const { return (p_[0] & leaf::kQuick) != 0; }
  // A quick ordering of `%name` and a literal number, the whole condition:
  // a loop's counter against its bound.
  bool isCounter() const {
    constexpr std::uint32_t kCounter = leaf::kEndCond | leaf::kQuick | leaf::kVarNum;
    return (p_[0] & kCounter) == kCounter;
  }
  // isCounter: whether the variable is the left operand, its kVar
  // instruction, and the bound.
  bool counterOnLeft() const {
    IRCSCRIPT_PROGRAM_CHECK(isCounter());
    return (p_[0] & leaf::kRightNum) != 0;
  }
  std::uint32_t counterVar() const {
    IRCSCRIPT_PROGRAM_CHECK(isCounter());
    return counterOnLeft() ? p_[1] : p_[3];
  }
  double counterBound() const {
    IRCSCRIPT_PROGRAM_CHECK(isCounter());
    return number(5);
  }

  // Writing. A condition starts with where its text stands, [at, at +
  // len), before its first leaf (CodeView::condSource).
  static void appendCondHeader(std::vector<std::uint32_t>& words, std::uint32_t at,
                               std::uint32_t len) {
    words.push_back(at);
    words.push_back(len);
  }
  // A leaf of kFalse, with the end marks `ends`.
  static void appendFalse(std::vector<std::uint32_t>& words, std::uint32_t ends = 0) {
    words.push_back(leaf::kFalse | ends);
  }
  // A kConst leaf: `length` is at most leaf::kMaxConstLength.
  static void appendConst(std::vector<std::uint32_t>& words, bool holds, std::uint32_t length) {
    words.push_back(leaf::kConst | (holds ? leaf::kHolds : 0) | (length << leaf::kLengthShift));
  }
  static void appendTruth(std::vector<std::uint32_t>& words, LineRef piece) {
    words.push_back(leaf::kTruth);
    pushLine(words, piece);
  }
  // A comparison or word operator of `kind`, with the header bits `flags`
  // (kQuick, kVarNum, kLeftNum, kRightNum); the numbers follow for the
  // last two.
  static void appendBinary(std::vector<std::uint32_t>& words, std::uint32_t kind,
                           std::uint32_t flags, LineRef left, LineRef right, double leftNum = 0,
                           double rightNum = 0) {
    words.push_back(kind | flags);
    pushLine(words, left);
    pushLine(words, right);
    if ((flags & leaf::kLeftNum) != 0) pushNumber(words, leftNum);
    if ((flags & leaf::kRightNum) != 0) pushNumber(words, rightNum);
  }
  // Marks the leaf that starts at words[at] with kEndGroup and/or kEndCond.
  static void markEnd(std::vector<std::uint32_t>& words, std::size_t at, std::uint32_t ends) {
    words[at] |= ends;
  }

 private:
  bool binary() const {
    const std::uint32_t k = kind();
    return k >= leaf::kEq && k <= leaf::kIsWm;
  }
  LineRef line(int at) const { return LineRef::from(p_[at], p_[at + 1]); }
  double number(int at) const {
    double v;
    std::memcpy(&v, p_ + at, sizeof v);
    return v;
  }
  static void pushLine(std::vector<std::uint32_t>& words, LineRef l) {
    words.push_back(l.rawA());
    words.push_back(l.rawN());
  }
  static void pushNumber(std::vector<std::uint32_t>& words, double v) {
    std::uint32_t w[2];
    std::memcpy(w, &v, sizeof v);
    words.push_back(w[0]);
    words.push_back(w[1]);
  }

  const std::uint32_t* p_;
};

// ---- Statements ------------------------------------------------------------

using BlockRef = std::uint32_t;
inline constexpr BlockRef kNoBlock = UINT32_MAX;  // an absent block

// What a command node's a, b, c, d hold, by its row's argument shape
// (ArgShape, commands.hpp): nothing, a variable's name and value, names,
// or the rest of the line.
enum class Operands : std::uint8_t { kNone, kVariable, kNames, kArgs };
// The operands of a command node of row `row` (commands.cpp).
Operands operandsOf(std::uint8_t row) noexcept;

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
//
// Nodes are made by command, ifStatement and whileLoop and filled in by
// the setters; the accessors read them by what they mean, each asserting
// in a checked build the kind (and for a command, the row's shape) it
// belongs to.
struct Node {
  enum Kind : std::uint8_t { kCmd, kIf, kWhile };
  static constexpr std::uint8_t kEmptyLine = 0xFF;  // row of an empty line
  static constexpr std::uint8_t kRawLine = 0xFE;    // row of a verb of no row
  static constexpr std::uint8_t kHasAmount = 1;
  // inc or dec by one: the loop's step, carried out without the command
  // table while no embedder's command replaces it.
  static constexpr std::uint8_t kStep = 2;
  static constexpr std::uint8_t kStepDown = 4;  // with kStep: dec
  // `continue` inside a while loop's body (its blocks included): the loop's
  // next pass; with kBreak, `break`: the loop ends. Anywhere else the same
  // words are command lines like any other.
  static constexpr std::uint8_t kJump = 8;
  static constexpr std::uint8_t kBreak = 16;
  // kVariable: the name's slot plus one in the top bits (see kSlots); 0
  // when it has none.
  static constexpr int kSlotShift = 5;

  // ---- Making

  // A command line of row `row` whose trimmed text is [text, text + len).
  static Node command(std::uint32_t text, std::uint32_t len, std::uint8_t row) {
    Node n;
    n.text = text;
    n.len = len;
    n.row = row;
    return n;
  }
  // An if statement without branches or else block yet.
  static Node ifStatement() {
    Node n;
    n.kind = kIf;
    n.c = kNoBlock;
    return n;
  }
  // A while loop of the condition at conds[cond], without its body yet.
  static Node whileLoop(std::uint32_t cond) {
    Node n;
    n.kind = kWhile;
    n.a = cond;
    n.c = kNoBlock;
    return n;
  }
  // kVariable: the name at text [nameAt, nameAt + nameLen), lower-cased
  // as `nameLower` says, its slot (or kNoSlot), and the value or amount.
  void setVariable(std::uint32_t nameAt, std::uint32_t nameLen, Lower nameLower, std::uint8_t slot,
                   LineRef value, bool hasAmount) {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    a = nameAt;
    b = nameLen;
    lower = nameLower;
    if (slot != kNoSlot) flags |= static_cast<std::uint8_t>((slot + 1) << kSlotShift);
    if (hasAmount) flags |= kHasAmount;
    c = value.rawA();
    d = value.rawN();
  }
  // kVariable of inc or dec by one: the loop's step.
  void markStep(bool down) {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    flags |= down ? kStep | kStepDown : kStep;
  }
  // kNames: the names, kVar instructions [first, first + count).
  void setNames(std::uint32_t first, std::uint32_t count) {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kNames));
    a = first;
    b = count;
  }
  // kExpanded and kLine: the rest of the line, and the verb's length.
  void setArgs(LineRef args, std::uint32_t verbLen) {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kArgs));
    a = args.rawA();
    b = args.rawN();
    c = verbLen;
  }
  // A command line inside a while loop's body that is `break` (or
  // `continue`).
  void markJump(bool isBreak) {
    IRCSCRIPT_PROGRAM_CHECK(kind == kCmd);
    flags |= isBreak ? kJump | kBreak : kJump;
  }
  // kIf: its branches [first, first + count), and its else block.
  void setBranches(std::uint32_t first, std::uint32_t count) {
    IRCSCRIPT_PROGRAM_CHECK(kind == kIf);
    a = first;
    b = count;
  }
  void setElse(BlockRef block) {
    IRCSCRIPT_PROGRAM_CHECK(kind == kIf);
    c = block;
  }
  // kWhile: its body.
  void setLoopBody(BlockRef block) {
    IRCSCRIPT_PROGRAM_CHECK(kind == kWhile);
    c = block;
  }

  // ---- Reading

  // A command line: whether it is the loop's break or continue, and which
  // (kJump, with kBreak for break); whether it is a step.
  bool isJump() const {
    IRCSCRIPT_PROGRAM_CHECK(kind == kCmd);
    return (flags & kJump) != 0;
  }
  std::uint8_t jump() const {
    IRCSCRIPT_PROGRAM_CHECK(kind == kCmd);
    return flags & (kJump | kBreak);
  }
  bool isStep() const {
    IRCSCRIPT_PROGRAM_CHECK(kind == kCmd);
    return (flags & kStep) != 0;
  }
  // kVariable: a step's direction; whether a value or amount follows the
  // name; the name, its lower-cased form and slot; the value.
  bool stepsDown() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    return (flags & kStepDown) != 0;
  }
  bool hasAmount() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    return (flags & kHasAmount) != 0;
  }
  std::uint32_t nameAt() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    return a;
  }
  std::uint32_t nameLength() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    return b;
  }
  Lower nameLower() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    return lower;
  }
  // The slot of the name, or kNoSlot.
  std::uint8_t slot() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    return flags >> kSlotShift == 0 ? kNoSlot : (flags >> kSlotShift) - 1;
  }
  LineRef value() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kVariable));
    return LineRef::from(c, d);
  }
  // kNames: the names' instructions.
  std::uint32_t firstName() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kNames));
    return a;
  }
  std::uint32_t nameCount() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kNames));
    return b;
  }
  // kExpanded and kLine: the rest of the line, and the verb's length.
  LineRef args() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kArgs));
    return LineRef::from(a, b);
  }
  std::uint32_t verbLength() const {
    IRCSCRIPT_PROGRAM_CHECK(isCommandOf(Operands::kArgs));
    return c;
  }
  // kIf: its branches, and its else block (kNoBlock for none).
  std::uint32_t firstBranch() const {
    IRCSCRIPT_PROGRAM_CHECK(kind == kIf);
    return a;
  }
  std::uint32_t branchCount() const {
    IRCSCRIPT_PROGRAM_CHECK(kind == kIf);
    return b;
  }
  BlockRef elseBlock() const {
    IRCSCRIPT_PROGRAM_CHECK(kind == kIf);
    return c;
  }
  // kWhile: where its condition starts in conds, and its body.
  std::uint32_t loopCond() const {
    IRCSCRIPT_PROGRAM_CHECK(kind == kWhile);
    return a;
  }
  BlockRef loopBody() const {
    IRCSCRIPT_PROGRAM_CHECK(kind == kWhile);
    return c;
  }

  // A command line whose row's shape compiles into `operands`.
  bool isCommandOf(Operands operands) const { return kind == kCmd && operandsOf(row) == operands; }

  Kind kind = kCmd;
  std::uint8_t row = kEmptyLine;
  std::uint8_t flags = 0;
  Lower lower = Lower::kSame;
  std::uint32_t text = 0, len = 0;
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
};
static_assert(sizeof(Node) == 28 && sizeof(Instr) == 12, "the program's layout is fixed");

// A block: nodes [first, first + count).
struct Block {
  std::uint32_t first = 0, count = 0;
};

// One condition of an if statement, and the block it selects.
struct Branch {
  std::uint32_t cond = 0;
  BlockRef body = kNoBlock;
};

// The compiled texts, as a run reads them: what instructions, conditions
// and nodes refer to.
struct CodeView {
  const char* text = nullptr;
  const Instr* instrs = nullptr;
  const std::uint32_t* conds = nullptr;

  std::string_view textAt(std::uint32_t at, std::uint32_t len) const {
    return std::string_view(text + at, len);
  }
  // The text of a literal line.
  std::string_view literalOf(LineRef l) const { return textAt(l.at(), l.size()); }
  // True when the line is one `%name` and nothing else.
  bool singleVar(LineRef l) const {
    return !l.isLiteral() && l.size() == 1 && instrs[l.at()].op == Op::kVar;
  }
  // A command line's text.
  std::string_view lineOf(const Node& n) const { return textAt(n.text, n.len); }
  // The name a kVar, kIdent or kName instruction holds, and a kVar's name
  // lower-cased (unless worked out at run time).
  std::string_view nameOf(const Instr& in) const { return textAt(in.nameAt(), in.nameLength()); }
  std::string_view lowerNameOf(const Instr& in) const {
    return textAt(in.lowerAt(), in.nameLength());
  }
  // The condition at conds[at]: its text as written, and its first leaf.
  std::string_view condSource(std::uint32_t at) const { return textAt(conds[at], conds[at + 1]); }
  Leaf firstLeaf(std::uint32_t at) const { return Leaf(conds + at + 2); }
};

// Compiled texts being built, or compiled on their own.
struct Code {
  std::string text;
  std::vector<Instr> instrs;
  std::vector<std::uint32_t> conds;
  // The names given slots so far: where each stands in `text`, and its length.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slotNames;

  CodeView view() const { return {text.data(), instrs.data(), conds.data()}; }
  void clear() {
    text.clear();
    instrs.clear();
    conds.clear();
    slotNames.clear();
  }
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

// ---- Bodies and the program -------------------------------------------------

// One alias's or handler's statements, compiled, in one allocation: the
// header, then its nodes, blocks, branches, instructions, condition words
// and text.
class Body {
 public:
  struct Free {
    void operator()(const Body* b) const noexcept { ::operator delete(const_cast<Body*>(b)); }
  };
  using Ptr = std::unique_ptr<const Body, Free>;

  // A body of the nodes, blocks and branches given, whose texts are
  // `code`; `root` is the body's own block.
  static Ptr make(const Code& code, const std::vector<Node>& nodes,
                  const std::vector<Block>& blocks, const std::vector<Branch>& branches,
                  BlockRef root);

  BlockRef root() const noexcept { return root_; }
  const Node* nodes() const noexcept { return reinterpret_cast<const Node*>(this + 1); }
  const Block* blocks() const noexcept {
    return reinterpret_cast<const Block*>(nodes() + nodeCount_);
  }
  const Branch* branches() const noexcept {
    return reinterpret_cast<const Branch*>(blocks() + blockCount_);
  }
  CodeView code() const noexcept {
    const auto* instrs = reinterpret_cast<const Instr*>(branches() + branchCount_);
    const auto* conds = reinterpret_cast<const std::uint32_t*>(instrs + instrCount_);
    return {reinterpret_cast<const char*>(conds + condCount_), instrs, conds};
  }
  // The bytes it holds.
  std::size_t size() const noexcept;

 private:
  Body() = default;
  BlockRef root_ = kNoBlock;
  std::uint32_t nodeCount_ = 0, blockCount_ = 0, branchCount_ = 0, instrCount_ = 0, condCount_ = 0,
                textLen_ = 0;
};

struct Program {
  struct Alias {
    std::uint32_t name = 0, len = 0;  // in names, lower case
    Body::Ptr body;
  };
  // One `on` handler, with what dispatch works out once per Load.
  struct Handler {
    Body::Ptr body;
    enum TargetKind : std::uint8_t { kAny, kChannels, kOthers, kExact } targetKind = kAny;
    std::uint32_t target = 0, targetLen = 0;  // in names; kExact: compared without regard to case
    std::uint32_t match = 0, matchLen = 0;    // in names: the pattern, lower-cased
    WildFilter filter;                        // what the pattern demands of a text
    // The level its header asks for (headerLevel); at most 1 asks nothing.
    std::int64_t level = 0;
  };

  // The aliases' names, and the handlers' targets and patterns.
  std::string names;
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
  std::string_view nameOf(const Alias& a) const { return {names.data() + a.name, a.len}; }
  std::string_view matchOf(const Handler& h) const { return {names.data() + h.match, h.matchLen}; }
  std::string_view targetOf(const Handler& h) const {
    return {names.data() + h.target, h.targetLen};
  }
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_PROGRAM_HPP_
