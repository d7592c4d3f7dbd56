// SPDX-License-Identifier: MIT
// evalCond: compileCond cuts a condition at "||", "&&", the comparison
// operators and the word operators once; evalCond expands the operands of
// each run. Also the number literal reader and compare.
#include "cond.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "context.hpp"
#include "engine.hpp"
#include "text.hpp"
#include "wild.hpp"

namespace ircscript::internal {

namespace {

// The pieces of `s` cut at every occurrence of `sep`, left to right; the
// whole of `s` when it holds none.
std::vector<std::string_view> splitTop(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(from));
      return pieces;
    }
    pieces.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
}

// Finds " word " in `s` comparing lower-cased characters, and cuts `s` at
// the match's own place: lower-casing a character before it may change the
// character's length in bytes, so positions are tracked in `s` itself.
bool splitWord(std::string_view s, std::string_view word, std::string_view& left,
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

CondLeaf compileLeaf(std::string_view t) {
  CondLeaf leaf{CondLeaf::kTruth, {}, {}};
  if (t.empty()) {
    leaf.kind = CondLeaf::kFalse;
    return leaf;
  }
  struct OpEntry {
    std::string_view text;
    CondLeaf::Kind kind;
  };
  // The order of trying, not the position in the text, decides.
  static constexpr OpEntry kOps[] = {{"==", CondLeaf::kEq}, {"!=", CondLeaf::kNe},
                                     {">=", CondLeaf::kGe}, {"<=", CondLeaf::kLe},
                                     {">", CondLeaf::kGt},  {"<", CondLeaf::kLt}};
  for (const OpEntry& op : kOps) {
    const std::size_t at = t.find(op.text);
    if (at == std::string_view::npos) continue;
    leaf.kind = op.kind;
    leaf.left = compileLine(t.substr(0, at));
    leaf.right = compileLine(t.substr(at + op.text.size()));
    if (leaf.left.literal) leaf.leftIsNum = readNumber(trim(leaf.left.literalText()), leaf.leftNum);
    if (leaf.right.literal)
      leaf.rightIsNum = readNumber(trim(leaf.right.literalText()), leaf.rightNum);
    leaf.quick = op.kind != CondLeaf::kEq && op.kind != CondLeaf::kNe &&
                 (leaf.leftIsNum || leaf.left.singleVar()) &&
                 (leaf.rightIsNum || leaf.right.singleVar());
    return leaf;
  }
  std::string_view l, r;
  if (splitWord(t, "isin", l, r)) {
    leaf.kind = CondLeaf::kIsIn;
  } else if (splitWord(t, "iswm", l, r)) {
    leaf.kind = CondLeaf::kIsWm;
  } else {
    leaf.left = compileLine(t);
    return leaf;
  }
  leaf.left = compileLine(l);
  leaf.right = compileLine(r);
  return leaf;
}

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

// The four orderings of two numbers; a NaN on either side makes all false.
bool orderHolds(double a, double b, CondLeaf::Kind op) {
  switch (op) {
    case CondLeaf::kGe:
      return a >= b;
    case CondLeaf::kLe:
      return a <= b;
    case CondLeaf::kGt:
      return a > b;
    default:
      return a < b;
  }
}

// Text order: unsigned bytes, a prefix before the longer text. Case counts.
bool textOrderHolds(std::string_view l, std::string_view r, CondLeaf::Kind op) {
  const int c = l.compare(r);
  switch (op) {
    case CondLeaf::kGe:
      return c >= 0;
    case CondLeaf::kLe:
      return c <= 0;
    case CondLeaf::kGt:
      return c > 0;
    default:
      return c < 0;
  }
}

// An expanded operand's number: read when the condition was compiled for a
// literal, otherwise now.
bool numberOf(bool isNum, double num, std::string_view text, double& out) {
  if (isNum) {
    out = num;
    return true;
  }
  return readNumber(text, out);
}

bool isOrdering(CondLeaf::Kind op) {
  return op == CondLeaf::kGe || op == CondLeaf::kLe || op == CondLeaf::kGt || op == CondLeaf::kLt;
}

}  // namespace

bool compare(std::string_view l, std::string_view r, CondLeaf::Kind op) {
  if (op == CondLeaf::kEq) return equalFold(l, r);
  if (op == CondLeaf::kNe) return !equalFold(l, r);
  double a, b;
  if (readNumber(l, a) && readNumber(r, b)) return orderHolds(a, b, op);
  return textOrderHolds(l, r, op);
}

std::unique_ptr<const CondPlan> compileCond(std::string_view cond) {
  auto plan = std::make_unique<CondPlan>();
  const std::string_view t = trim(cond);
  if (t.empty()) return plan;  // no group holds
  for (std::string_view orPiece : splitTop(t, "||")) {
    std::vector<CondLeaf>& group = plan->groups.emplace_back();
    for (std::string_view andPiece : splitTop(trim(orPiece), "&&"))
      group.push_back(compileLeaf(trim(andPiece)));
  }
  plan->single = plan->groups.size() == 1 && plan->groups[0].size() == 1;
  return plan;
}

namespace {

// An operand's number without expanding it: a literal read when the
// condition was compiled, or a variable whose value is an integer.
inline bool quickNumber(EngineImpl& eng, const Context& ctx, const LinePlan& plan, bool isNum,
                        double num, double& out) {
  if (isNum) {
    out = num;
    return true;
  }
  if (!plan.singleVar()) return false;
  const Instr& in = plan.code[0];
  std::int64_t v;
  if (!eng.varInteger(ctx, plan.text(in.a, in.b), plan.text(in.c, in.b), v)) return false;
  // The nearest double, as reading the integer's text as a number gives.
  out = static_cast<double>(v);
  return true;
}

}  // namespace

namespace {

// Expands an operand of a word operator into `raw`, and lower-cases it into `lowered`.
void expandLowered(Context& ctx, const LinePlan& plan, std::string& raw, std::string& lowered) {
  raw.clear();
  evalPlan(ctx, plan, raw);
  lowered.clear();
  appendLower(lowered, raw);
}

// The slow path of evalLeaf, kept out of line so that the quick path of a
// loop's counter stays small.
[[gnu::noinline]] bool evalLeafExpanded(Context& ctx, const CondLeaf& leaf) {
  Scratch& sc = *ctx.scratch;
  switch (leaf.kind) {
    case CondLeaf::kFalse:
      return false;
    case CondLeaf::kTruth:
      sc.left.clear();
      evalPlan(ctx, leaf.left, sc.left);
      return truth(trim(sc.left));
    case CondLeaf::kIsIn: {
      // The right operand is expanded first. Neither is trimmed.
      expandLowered(ctx, leaf.right, sc.right, sc.line);
      expandLowered(ctx, leaf.left, sc.left, sc.value);
      if (ctx.halt || addWork(ctx, kCallWork + sc.line.size() + sc.value.size())) return false;
      // memmem searches in linear time, whatever the two texts hold.
      return memmem(sc.line.data(), sc.line.size(), sc.value.data(), sc.value.size()) != nullptr;
    }
    case CondLeaf::kIsWm: {
      expandLowered(ctx, leaf.left, sc.left, sc.line);
      expandLowered(ctx, leaf.right, sc.right, sc.value);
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
  double a, b;
  const bool ordering = isOrdering(leaf.kind);
  sc.left.clear();
  evalPlan(ctx, leaf.left, sc.left);
  sc.right.clear();
  evalPlan(ctx, leaf.right, sc.right);
  // Comparing long operands takes time too; a stopped run compares nothing.
  if (ctx.halt || addWork(ctx, kCallWork + sc.left.size() + sc.right.size())) return false;
  const std::string_view l = trim(sc.left), r = trim(sc.right);
  if (!ordering) return compare(l, r, leaf.kind);
  if (numberOf(leaf.leftIsNum, leaf.leftNum, l, a) &&
      numberOf(leaf.rightIsNum, leaf.rightNum, r, b))
    return orderHolds(a, b, leaf.kind);
  return textOrderHolds(l, r, leaf.kind);
}

bool evalLeaf(Context& ctx, const CondLeaf& leaf) {
  double a, b;
  if (leaf.quick && quickNumber(*ctx.eng, ctx, leaf.left, leaf.leftIsNum, leaf.leftNum, a) &&
      quickNumber(*ctx.eng, ctx, leaf.right, leaf.rightIsNum, leaf.rightNum, b))
    return orderHolds(a, b, leaf.kind);
  return evalLeafExpanded(ctx, leaf);
}

}  // namespace

bool evalCond(Context& ctx, const CondPlan& plan) {
  if (plan.single) return evalLeaf(ctx, plan.groups[0][0]);
  for (const std::vector<CondLeaf>& group : plan.groups) {
    bool all = true;
    for (const CondLeaf& leaf : group) {
      if (!evalLeaf(ctx, leaf)) {
        // A leaf that stopped the run ends the condition: no later one runs.
        if (ctx.halt) return false;
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

}  // namespace ircscript::internal
