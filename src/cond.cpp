// SPDX-License-Identifier: MIT
// evalCond: compileCond cuts a condition at "||", "&&", the comparison
// operators and the word operators once, into leaves (program.hpp);
// evalCond expands the operands of each run. Also the number literal
// reader and compare.
#include "cond.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "globals.hpp"
#include "text.hpp"
#include "wild.hpp"

namespace ircscript::internal {

namespace {

bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool equalsAsciiFold(std::string_view a, std::string_view lowerWord) {
  if (a.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerWord[i]) return false;
  }
  return true;
}

bool truth(std::string_view t) { return !(t.empty() || t == "0" || equalFold(t, "$false")); }

// After std::from_chars reports a literal out of range: true when it is too
// large (not a number), false when it is too small (it rounds to zero).
// `mantissa` holds digits and at most one "."; `exp` the exponent as written.
bool tooLarge(std::string_view mantissa, std::string_view exp, int bitsPerDigit, int expScale) {
  // The value is 0.dddd x base^(intDigits - leadingZeros) x expBase^exp.
  std::int64_t intDigits = 0, leading = 0;
  bool seenDot = false, seenNonZero = false;
  for (char c : mantissa) {
    if (c == '.') {
      seenDot = true;
      continue;
    }
    if (!seenDot) ++intDigits;
    if (!seenNonZero) {
      if (c != '0') {
        seenNonZero = true;
      } else {
        ++leading;
      }
    }
  }
  std::int64_t e = 0;
  bool negExp = false;
  for (char c : exp) {
    if (c == '-') negExp = true;
    if (isDigit(static_cast<unsigned char>(c)) && e < 1'000'000'000) e = e * 10 + (c - '0');
  }
  if (negExp) e = -e;
  // Scaled to bits (hex) or decimal digits; only the sign of the sum counts.
  return (intDigits - leading) * bitsPerDigit + e * expScale > 0;
}

}  // namespace

bool readNumber(std::string_view s, double& out) noexcept {
  // Most numbers are small integers: up to 15 digits, which a double holds
  // exactly, read without the general reader.
  if (!s.empty() && s.size() <= 16) {
    std::size_t d = s[0] == '+' || s[0] == '-' ? 1 : 0;
    if (d < s.size() && s.size() - d <= 15) {
      std::int64_t v = 0;
      std::size_t k = d;
      for (; k < s.size() && isDigit(static_cast<unsigned char>(s[k])); ++k)
        v = v * 10 + (s[k] - '0');
      if (k == s.size()) {
        out = s[0] == '-' ? -static_cast<double>(v) : static_cast<double>(v);
        return true;
      }
    }
  }
  std::size_t i = 0;
  bool neg = false, hasSign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    hasSign = true;
    i = 1;
  }
  const std::string_view body = s.substr(i);
  if (equalsAsciiFold(body, "inf") || equalsAsciiFold(body, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (equalsAsciiFold(body, "nan")) {
    if (hasSign) return false;
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  // The literal without sign, prefix and underscores, as std::from_chars reads it.
  char small[64];
  std::string big;
  std::size_t len = 0;
  auto put = [&](char c) {
    if (len < sizeof small) {
      small[len++] = c;
      return;
    }
    if (big.empty()) big.assign(small, len);
    big.push_back(c);
    ++len;
  };
  auto isMantissaDigit = [hex](unsigned char c) { return hex ? isHexDigit(c) : isDigit(c); };

  std::size_t j = hex ? 2 : 0;
  // A "_" stands between two digits, or right after the "0x" prefix.
  bool afterDigit = hex;
  std::size_t digits = 0;
  bool dot = false;
  while (j < body.size()) {
    const auto c = static_cast<unsigned char>(body[j]);
    if (isMantissaDigit(c)) {
      put(static_cast<char>(c));
      ++digits;
      afterDigit = true;
    } else if (c == '_') {
      if (!afterDigit || j + 1 >= body.size() ||
          !isMantissaDigit(static_cast<unsigned char>(body[j + 1])))
        return false;
      afterDigit = false;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
      put('.');
      afterDigit = false;
    } else {
      break;
    }
    ++j;
  }
  if (digits == 0) return false;
  const std::size_t mantissaLen = len;
  const bool hasExp = j < body.size() && (hex ? (body[j] == 'p' || body[j] == 'P')
                                              : (body[j] == 'e' || body[j] == 'E'));
  if (hex && !hasExp) return false;  // a hexadecimal literal needs its binary exponent
  if (hasExp) {
    put(hex ? 'p' : 'e');
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) put(body[j++]);
    std::size_t expDigits = 0;
    afterDigit = false;
    while (j < body.size()) {
      const auto c = static_cast<unsigned char>(body[j]);
      if (isDigit(c)) {
        put(static_cast<char>(c));
        ++expDigits;
        afterDigit = true;
      } else if (c == '_') {
        if (!afterDigit || j + 1 >= body.size() ||
            !isDigit(static_cast<unsigned char>(body[j + 1])))
          return false;
        afterDigit = false;
      } else {
        break;
      }
      ++j;
    }
    if (expDigits == 0) return false;
  }
  if (j != body.size()) return false;

  const char* first = big.empty() ? small : big.data();
  double v = 0;
  const auto res = std::from_chars(first, first + len, v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != first + len) return false;
  if (res.ec == std::errc::result_out_of_range) {
    const std::string_view all(first, len);
    const std::string_view mantissa = all.substr(0, mantissaLen);
    const std::string_view exp = all.substr(std::min(mantissaLen + 1, len));
    // A literal that underflows lies inside the range: it reads as zero.
    if (tooLarge(mantissa, exp, hex ? 4 : 1, 1)) return false;
    v = 0;
  } else if (res.ec != std::errc()) {
    return false;
  }
  out = neg ? -v : v;
  return true;
}

namespace {

// Appends one leaf: `t` is the trimmed piece, at text[base, ...).
void compileLeaf(Code& code, std::string_view t, std::uint32_t base, LineCompiler& lines) {
  std::vector<std::uint32_t>& words = code.conds;
  if (t.empty()) {
    Leaf::appendFalse(words);
    return;
  }
  auto at = [&](std::string_view piece) {
    return static_cast<std::uint32_t>(base + (piece.data() - t.data()));
  };
  auto operands = [&](std::string_view l, std::string_view r) {
    const LineRef left = lines.compile(code, l, at(l));
    const LineRef right = lines.compile(code, r, at(r));
    return std::pair<LineRef, LineRef>(left, right);
  };
  const LeafCut cut = cutLeaf(t);
  if (cut.kind == leaf::kIsIn || cut.kind == leaf::kIsWm) {
    const auto [left, right] = operands(cut.left, cut.right);
    Leaf::appendBinary(words, cut.kind, 0, left, right);
    return;
  }
  if (cut.kind != leaf::kTruth) {
    const std::uint32_t kind = cut.kind;
    const auto [left, right] = operands(cut.left, cut.right);
    double leftNum = 0, rightNum = 0;
    const CodeView view = code.view();
    const bool leftIsNum = left.isLiteral() && readNumber(trim(view.literalOf(left)), leftNum);
    const bool rightIsNum = right.isLiteral() && readNumber(trim(view.literalOf(right)), rightNum);
    const bool ordering = kind != leaf::kEq && kind != leaf::kNe;
    std::uint32_t flags = 0;
    if (leftIsNum) flags |= leaf::kLeftNum;
    if (rightIsNum) flags |= leaf::kRightNum;
    if (ordering && (leftIsNum || view.singleVar(left)) && (rightIsNum || view.singleVar(right))) {
      flags |= leaf::kQuick;
      if (leftIsNum != rightIsNum) flags |= leaf::kVarNum;
    }
    Leaf::appendBinary(words, kind, flags, left, right, leftNum, rightNum);
    return;
  }
  const LineRef whole = lines.compile(code, t, base);
  // Literal text is judged now; its length stays, as a text over the run's
  // bound halts the run whatever it says.
  if (whole.isLiteral() && whole.size() <= leaf::kMaxConstLength) {
    Leaf::appendConst(words, truth(trim(code.view().literalOf(whole))), whole.size());
    return;
  }
  Leaf::appendTruth(words, whole);
}

}  // namespace

// Finds " word " in `s` comparing lower-cased characters, and cuts `s` at
// the match's own place: lower-casing a character before it may change the
// character's length in bytes, so positions are tracked in `s` itself.
namespace {
bool splitWordSlow(std::string_view s, std::string_view word, std::string_view& left,
                   std::string_view& right) {
  std::u32string lowered;  // one lower-cased code point per character of `s`
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < s.size();) {
    const Char c = decodeAt(s, i);
    lowered.push_back(lowerChar(c.cp));
    at.push_back(i);
    i += c.len;
  }
  at.push_back(s.size());
  std::u32string needle;
  needle.push_back(U' ');
  for (char c : word) needle.push_back(static_cast<char32_t>(c));
  needle.push_back(U' ');
  const std::size_t k = lowered.find(needle);
  if (k == std::u32string::npos) return false;
  left = s.substr(0, at[k]);
  right = s.substr(at[k + needle.size()]);
  return true;
}

}  // namespace

// splitWordSlow, for text that is all ASCII, whose characters lower-case
// byte for byte.
bool splitWord(std::string_view s, std::string_view word, std::string_view& left,
               std::string_view& right) {
  if (!isAscii(s)) return splitWordSlow(s, word, left, right);
  const std::size_t n = word.size() + 2;
  for (std::size_t i = s.find(' '); i != std::string_view::npos && i + n <= s.size();
       i = s.find(' ', i + 1)) {
    if (s[i + n - 1] != ' ') continue;
    bool same = true;
    for (std::size_t k = 0; k < word.size() && same; ++k) {
      char c = s[i + 1 + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      same = c == word[k];
    }
    if (!same) continue;
    left = s.substr(0, i);
    right = s.substr(i + n);
    return true;
  }
  return false;
}

namespace {

// The four orderings of two numbers; a NaN on either side makes all false.
bool orderHolds(double a, double b, std::uint32_t op) {
  switch (op) {
    case leaf::kGe:
      return a >= b;
    case leaf::kLe:
      return a <= b;
    case leaf::kGt:
      return a > b;
    default:
      return a < b;
  }
}

// Text order: unsigned bytes, a prefix before the longer text. Case counts.
bool textOrderHolds(std::string_view l, std::string_view r, std::uint32_t op) {
  const int c = l.compare(r);
  switch (op) {
    case leaf::kGe:
      return c >= 0;
    case leaf::kLe:
      return c <= 0;
    case leaf::kGt:
      return c > 0;
    default:
      return c < 0;
  }
}

}  // namespace

bool compare(std::string_view l, std::string_view r, std::uint32_t op) {
  if (op == leaf::kEq) return equalFold(l, r);
  if (op == leaf::kNe) return !equalFold(l, r);
  double a, b;
  if (readNumber(l, a) && readNumber(r, b)) return orderHolds(a, b, op);
  return textOrderHolds(l, r, op);
}

LeafCut cutLeaf(std::string_view t) {
  LeafCut cut;
  if (t.empty()) return cut;
  // One pass finds where each comparison operator stands first; the order
  // of trying, not the position in the text, decides.
  static constexpr std::uint32_t kKinds[] = {leaf::kEq, leaf::kNe, leaf::kGe,
                                             leaf::kLe, leaf::kGt, leaf::kLt};
  constexpr std::size_t kNowhere = std::string_view::npos;
  std::size_t first[6] = {kNowhere, kNowhere, kNowhere, kNowhere, kNowhere, kNowhere};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool eqNext = i + 1 < t.size() && t[i + 1] == '=';
    auto note = [&](int k) {
      if (first[k] == kNowhere) first[k] = i;
    };
    switch (c) {
      case '=':
        if (eqNext) note(0);
        break;
      case '!':
        if (eqNext) note(1);
        break;
      case '>':
        if (eqNext) note(2);
        note(4);
        break;
      case '<':
        if (eqNext) note(3);
        note(5);
        break;
      default:
        break;
    }
  }
  for (int k = 0; k < 6; ++k) {
    const std::size_t pos = first[k];
    if (pos == kNowhere) continue;
    const std::size_t opLen = k < 4 ? 2 : 1;
    cut.kind = kKinds[k];
    cut.left = t.substr(0, pos);
    cut.op = t.substr(pos, opLen);
    cut.right = t.substr(pos + opLen);
    return cut;
  }
  for (const auto& [word, kind] :
       {std::pair<std::string_view, std::uint32_t>{"isin", leaf::kIsIn},
        std::pair<std::string_view, std::uint32_t>{"iswm", leaf::kIsWm}}) {
    if (!splitWord(t, word, cut.left, cut.right)) continue;
    cut.kind = kind;
    // The word as written: folding may have changed its length.
    const std::size_t from = cut.left.size() + 1;
    cut.op = t.substr(from, static_cast<std::size_t>(cut.right.data() - t.data()) - 1 - from);
    return cut;
  }
  cut.kind = leaf::kTruth;
  cut.left = t;
  return cut;
}

std::uint32_t compileCond(Code& code, std::string_view cond, std::uint32_t base,
                          LineCompiler& lines) {
  std::vector<std::uint32_t>& words = code.conds;
  const auto start = static_cast<std::uint32_t>(words.size());
  Leaf::appendCondHeader(words, base, static_cast<std::uint32_t>(cond.size()));
  const std::string_view t = trim(cond);
  if (t.empty()) {
    // No group holds.
    Leaf::appendFalse(words, leaf::kEndGroup | leaf::kEndCond);
    return start;
  }
  auto offsetOf = [&](std::string_view piece) {
    return static_cast<std::uint32_t>(base + (piece.data() - cond.data()));
  };
  std::size_t last = 0;
  forEachLeaf(t, [&](std::string_view piece, std::string_view, bool endsGroup) {
    last = words.size();
    compileLeaf(code, piece, offsetOf(piece), lines);
    if (endsGroup) Leaf::markEnd(words, last, leaf::kEndGroup);
  });
  Leaf::markEnd(words, last, leaf::kEndCond);
  return start;
}

std::unique_ptr<const CondPlan> compileCond(std::string_view cond) {
  auto plan = std::make_unique<CondPlan>();
  plan->code.text.assign(cond);
  LineCompiler lines;
  plan->at = compileCond(plan->code, cond, 0, lines);
  return plan;
}

std::string_view condText(const CodeView& code, std::uint32_t at) { return code.condSource(at); }

namespace {

// An operand's number without expanding it: a literal read when the
// condition was compiled, or a variable whose value is an integer.
inline bool quickNumber(Globals& vars, const Context& ctx, const CodeView& code, LineRef line,
                        bool isNumber, double number, double& out) {
  if (isNumber) {
    out = number;
    return true;
  }
  const Instr& in = code.instrs[line.at()];
  std::int64_t v;
  if (!vars.varInteger(ctx, code, in.varSlot(), code.nameOf(in), code.lowerNameOf(in), v))
    return false;
  // The nearest double, as reading the integer's text as a number gives.
  out = static_cast<double>(v);
  return true;
}

// Expands an operand of a word operator into `raw`, and lower-cases it into `lowered`.
void expandLowered(Context& ctx, const CodeView& code, LineRef line, std::string& raw,
                   std::string& lowered) {
  raw.clear();
  evalPlan(ctx, code, line, raw);
  lowered.clear();
  appendLower(lowered, raw);
}

// The slow path of evalLeaf, kept out of line so that the quick path of a
// loop's counter stays small.
[[gnu::noinline]] bool evalLeafExpanded(Context& ctx, const CodeView& code, Leaf lf) {
  Scratch& sc = *ctx.scratch;
  const std::uint32_t kind = lf.kind();
  switch (kind) {
    case leaf::kFalse:
      return false;
    case leaf::kConst:
      if (lf.constLength() > ctx.maxText) {
        stopRun(ctx, Outcome::kTextLimit);
        return false;
      }
      return lf.holds();
    case leaf::kTruth:
      sc.left.clear();
      evalPlan(ctx, code, lf.piece(), sc.left);
      return truth(trim(sc.left));
    case leaf::kIsIn: {
      // The right operand is expanded first. Neither is trimmed.
      expandLowered(ctx, code, lf.right(), sc.right, sc.line);
      expandLowered(ctx, code, lf.left(), sc.left, sc.value);
      if (ctx.halt || addWork(ctx, kCallWork + sc.line.size() + sc.value.size())) return false;
      // memmem searches in linear time, whatever the two texts hold.
      return memmem(sc.line.data(), sc.line.size(), sc.value.data(), sc.value.size()) != nullptr;
    }
    case leaf::kIsWm: {
      expandLowered(ctx, code, lf.left(), sc.left, sc.line);
      expandLowered(ctx, code, lf.right(), sc.right, sc.value);
      if (ctx.halt || addWork(ctx, kCallWork + sc.line.size() + sc.value.size())) return false;
      if (!ctx.hasDeadline) return wild(sc.line, sc.value);
      // One match of long operands can take seconds: it reads the clock as
      // it goes, and the deadline halts the run in the middle of it.
      const std::optional<bool> m = wildUnless(
          sc.line, sc.value, [&] { return std::chrono::steady_clock::now() >= ctx.deadline; });
      if (!m) stopRun(ctx, Outcome::kTimeLimit);
      return m.value_or(false);
    }
    default:
      break;
  }
  const bool ordering = kind != leaf::kEq && kind != leaf::kNe;
  sc.left.clear();
  evalPlan(ctx, code, lf.left(), sc.left);
  sc.right.clear();
  evalPlan(ctx, code, lf.right(), sc.right);
  // Comparing long operands takes time too; a stopped run compares nothing.
  if (ctx.halt || addWork(ctx, kCallWork + sc.left.size() + sc.right.size())) return false;
  const std::string_view l = trim(sc.left), r = trim(sc.right);
  if (!ordering) return compare(l, r, kind);
  double a, b;
  bool haveA, haveB;
  if (lf.leftIsNumber()) {
    a = lf.leftNumber();
    haveA = true;
  } else {
    haveA = readNumber(l, a);
  }
  if (lf.rightIsNumber()) {
    b = lf.rightNumber();
    haveB = true;
  } else {
    haveB = haveA && readNumber(r, b);
  }
  if (haveA && haveB) return orderHolds(a, b, kind);
  return textOrderHolds(l, r, kind);
}

bool evalLeaf(Context& ctx, const CodeView& code, Leaf lf) {
  if (lf.isQuick()) {
    const bool leftNum = lf.leftIsNumber(), rightNum = lf.rightIsNumber();
    double a, b;
    if (quickNumber(*ctx.vars, ctx, code, lf.left(), leftNum, leftNum ? lf.leftNumber() : 0, a) &&
        quickNumber(*ctx.vars, ctx, code, lf.right(), rightNum, rightNum ? lf.rightNumber() : 0, b))
      return orderHolds(a, b, lf.kind());
  }
  return evalLeafExpanded(ctx, code, lf);
}

// The groups of leaves of a condition from `lf` on, as evalCond; out of
// line, so that evalCond's quick path saves no registers.
[[gnu::noinline]] bool evalGroups(Context& ctx, const CodeView& code, Leaf lf) {
  // A condition evaluated once more after its run has halted (a while
  // loop's, after a halt in its body) is evaluated in full.
  const bool halted = ctx.halt;
  for (;;) {
    bool all = true;
    bool endGroup, endCond;
    do {
      if (all) {
        all = evalLeaf(ctx, code, lf);
        // A leaf that stopped the run ends the condition: no later one runs.
        if (ctx.halt && !halted) return false;
      }
      endGroup = lf.endsGroup();
      endCond = lf.endsCond();
      lf = lf.next();
    } while (!endGroup);
    if (all) return true;
    if (endCond) return false;
  }
}

}  // namespace

bool evalCond(Context& ctx, const CodeView& code, std::uint32_t at) {
  const Leaf lf = code.firstLeaf(at);
  if (lf.isCounter()) {
    // A counter against a bound, the whole condition: one look at the
    // variable's integer, no text.
    const bool varLeft = lf.counterOnLeft();
    const Instr& in = code.instrs[lf.counterVar()];
    std::int64_t v;
    if (ctx.vars->varInteger(ctx, code, in.varSlot(), code.nameOf(in), code.lowerNameOf(in), v)) {
      const double n = lf.counterBound(), x = static_cast<double>(v);
      return varLeft ? orderHolds(x, n, lf.kind()) : orderHolds(n, x, lf.kind());
    }
    return evalLeafExpanded(ctx, code, lf);
  }
  return evalGroups(ctx, code, lf);
}

}  // namespace ircscript::internal
