// SPDX-License-Identifier: MIT
// Arithmetic: $calc's expression evaluator, $int, $round, $abs and $base,
// with the number reader and writer they share (readNumber, appendNumber).
#include <charconv>
#include <cmath>
#include <limits>

#include "library.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// The extent of a number literal at `i`: digits with at most one ".", and
// an exponent ("e", optional sign, digits) when digits follow it. Sets
// `integral` when it is digits alone. Returns `i` when there is none.
std::size_t scanLiteral(std::string_view s, std::size_t i, bool& integral) noexcept {
  std::size_t k = i, digits = 0;
  bool dot = false;
  for (; k < s.size(); ++k) {
    const char c = s[k];
    if (isDigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (digits == 0) return i;
  integral = !dot;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    if (e < s.size() && isDigit(static_cast<unsigned char>(s[e]))) {
      while (e < s.size() && isDigit(static_cast<unsigned char>(s[e]))) ++e;
      k = e;
      integral = false;
    }
  }
  return k;
}

// The literal s[from, to) as a number: an integer when it is digits that
// fit in 64 bits, else a double. False beyond a double's range.
bool literalValue(std::string_view s, std::size_t from, std::size_t to, bool integral,
                  Number& n) noexcept {
  const char* first = s.data() + from;
  const char* last = s.data() + to;
  if (integral) {
    std::int64_t v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc() && r.ptr == last) {
      n = {true, v, 0};
      return true;
    }
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
  n = {false, 0, d};
  return true;
}

Number real(double d) { return {false, 0, d}; }

bool finite(const Number& n) { return n.isInt || std::isfinite(n.d); }

Number negate(const Number& a) {
  if (a.isInt && a.i != kInt64Min) return {true, -a.i, 0};
  return real(-a.real());
}

// Integer power by squaring: at most 64 rounds whatever the exponent. An
// overflow goes over to doubles.
Number raise(const Number& a, const Number& b) {
  if (a.isInt && b.isInt && b.i >= 0) {
    std::int64_t base = a.i, result = 1;
    std::uint64_t e = static_cast<std::uint64_t>(b.i);
    bool overflow = false;
    while (e != 0 && !overflow) {
      if (e & 1) overflow = __builtin_mul_overflow(result, base, &result);
      e >>= 1;
      if (e != 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
    }
    if (!overflow) return {true, result, 0};
  }
  return real(std::pow(a.real(), b.real()));
}

// The expression evaluator: recursive descent, one level of C++ stack per
// parenthesis or power it is inside, at most kMaxCalcNesting of them.
//   expr   -> term { ("+" | "-") term }
//   term   -> unary { ("*" | "/" | "%") unary }
//   unary  -> { "+" | "-" } power
//   power  -> atom [ "^" unary ]          (right to left: 2^3^2 is 2^9)
//   atom   -> number | "(" expr ")"
class Calc {
 public:
  explicit Calc(std::string_view s) : s_(s) {}

  bool run(Number& result) {
    if (!expr(result)) return false;
    skipWhite();
    return at_ == s_.size();
  }

 private:
  void skipWhite() {
    while (at_ < s_.size() && isAsciiWhite(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  bool take(char c) {
    skipWhite();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool expr(Number& n) {
    if (!term(n)) return false;
    for (;;) {
      const bool plus = take('+');
      if (!plus && !take('-')) return true;
      Number r;
      if (!term(r)) return false;
      std::int64_t v = 0;
      if (n.isInt && r.isInt &&
          !(plus ? __builtin_add_overflow(n.i, r.i, &v) : __builtin_sub_overflow(n.i, r.i, &v)))
        n = {true, v, 0};
      else
        n = real(plus ? n.real() + r.real() : n.real() - r.real());
      if (!finite(n)) return false;
    }
  }

  bool term(Number& n) {
    if (!unary(n)) return false;
    for (;;) {
      char op = 0;
      for (char c : {'*', '/', '%'})
        if (take(c)) op = c;
      if (op == 0) return true;
      Number r;
      if (!unary(r)) return false;
      if (op == '*') {
        std::int64_t v = 0;
        if (n.isInt && r.isInt && !__builtin_mul_overflow(n.i, r.i, &v))
          n = {true, v, 0};
        else
          n = real(n.real() * r.real());
      } else if (r.real() == 0) {
        return false;  // division or remainder by zero
      } else if (op == '/') {
        // -2^63 / -1 overflows (and traps): it goes to doubles before any
        // integer division.
        if (n.isInt && r.isInt && !(n.i == kInt64Min && r.i == -1) && n.i % r.i == 0)
          n = {true, n.i / r.i, 0};
        else
          n = real(n.real() / r.real());
      } else if (n.isInt && r.isInt) {
        n = {true, r.i == -1 ? 0 : n.i % r.i, 0};
      } else {
        n = real(std::fmod(n.real(), r.real()));
      }
      if (!finite(n)) return false;
    }
  }

  bool unary(Number& n) {
    bool negative = false;
    for (;;) {
      if (take('-'))
        negative = !negative;
      else if (!take('+'))
        break;
    }
    if (!power(n)) return false;
    if (negative) n = negate(n);
    return true;
  }

  bool power(Number& n) {
    if (!atom(n)) return false;
    if (!take('^')) return true;
    if (++depth_ > kMaxCalcNesting) return false;
    Number e;
    if (!unary(e)) return false;
    --depth_;
    n = raise(n, e);
    return finite(n);
  }

  bool atom(Number& n) {
    if (take('(')) {
      if (++depth_ > kMaxCalcNesting) return false;
      if (!expr(n) || !take(')')) return false;
      --depth_;
      return true;
    }
    skipWhite();
    bool integral = false;
    const std::size_t end = scanLiteral(s_, at_, integral);
    if (end == at_ || !literalValue(s_, at_, end, integral, n)) return false;
    at_ = end;
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
  std::int64_t depth_ = 0;
};

// A number argument of $int, $round and $abs: text that is no number counts
// as 0.
Number numberArg(std::string_view s) {
  Number n;
  if (!readNumber(s, n)) n = {};
  return n;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

bool readNumber(std::string_view s, Number& n) noexcept {
  s = trim(s);
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  bool integral = false;
  const std::size_t end = scanLiteral(s, i, integral);
  if (end == i || end != s.size() || !literalValue(s, i, end, integral, n)) return false;
  if (negative) n = negate(n);
  return true;
}

bool readLeadingNumber(std::string_view s, Number& n) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  bool integral = false;
  const std::size_t end = scanLiteral(s, i, integral);
  if (end == i || !literalValue(s, i, end, integral, n)) return false;
  if (negative) n = negate(n);
  return true;
}

void appendNumber(std::string& out, const Number& n) {
  if (n.isInt) {
    appendInt(out, n.i);
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, n.d == 0 ? 0.0 : n.d);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void identCalc(Context&, Args args, std::string& out) {
  Number n;
  if (Calc(libArg(args, 0)).run(n)) appendNumber(out, n);
}

void identInt(Context&, Args args, std::string& out) {
  const Number n = numberArg(libArg(args, 0));
  if (n.isInt) return appendInt(out, n.i);
  const double t = std::trunc(n.d);
  // Doubles from -2^63 up to (not including) 2^63 fit.
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0)
    return appendInt(out, static_cast<std::int64_t>(t));
  appendNumber(out, real(t));
}

void identRound(Context&, Args args, std::string& out) {
  const Number n = numberArg(libArg(args, 0));
  std::int64_t places = atoi(libArg(args, 1));
  if (n.isInt) return appendNumber(out, n);
  if (places < 0) places = 0;
  // A double holds at most 17 significant digits: more places change nothing.
  if (places > 17) return appendNumber(out, n);
  const double scale = std::pow(10.0, static_cast<double>(places));
  const double scaled = n.d * scale;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 4503599627370496.0)  // 2^52: integral
    return appendNumber(out, n);
  appendNumber(out, real(std::round(scaled) / scale));
}

void identAbs(Context&, Args args, std::string& out) {
  const Number n = numberArg(libArg(args, 0));
  if (n.isInt && n.i < 0) return appendNumber(out, negate(n));
  if (!n.isInt) return appendNumber(out, real(std::fabs(n.d)));
  appendNumber(out, n);
}

void identBase(Context&, Args args, std::string& out) {
  const std::int64_t from = atoi(libArg(args, 1)), to = atoi(libArg(args, 2));
  if (from < 2 || from > 36 || to < 2 || to > 36) return;
  std::int64_t pad = atoi(libArg(args, 3));
  if (pad > kMaxBasePad) pad = kMaxBasePad;
  const std::string_view s = trim(libArg(args, 0));
  std::size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) ++i;
  if (i == s.size()) return;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const int d = digitValue(s[i]);
    if (d >= from) return;
    if (__builtin_mul_overflow(v, static_cast<std::uint64_t>(from), &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(d), &v))
      return;
  }
  char digits[64];
  std::size_t len = 0;
  do {
    digits[len++] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % static_cast<std::uint64_t>(to)];
    v /= static_cast<std::uint64_t>(to);
  } while (v != 0);
  if (negative && !(len == 1 && digits[0] == '0')) out.push_back('-');
  for (std::int64_t k = static_cast<std::int64_t>(len); k < pad; ++k) out.push_back('0');
  while (len > 0) out.push_back(digits[--len]);
}

}  // namespace ircscript::internal
