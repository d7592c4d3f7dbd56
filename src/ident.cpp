// The identifier table (lookupIdent, identValue) and the functions behind
// it. Entry points: identValue, appendParam, appendParamRange.
#include "ident.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "engine.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

struct IdentEntry {
  std::string_view name;
  Ident id;
};

constexpr IdentEntry kIdents[] = {
    {"me", Ident::kMe},         {"nick", Ident::kNick},     {"chan", Ident::kChan},
    {"target", Ident::kTarget}, {"active", Ident::kActive}, {"network", Ident::kNetwork},
    {"server", Ident::kServer}, {"time", Ident::kTime},     {"date", Ident::kDate},
    {"ctime", Ident::kCtime},   {"rand", Ident::kRand},     {"rands", Ident::kRand},
    {"len", Ident::kLen},       {"upper", Ident::kUpper},   {"lower", Ident::kLower},
    {"left", Ident::kLeft},     {"right", Ident::kRight},   {"mid", Ident::kMid},
    {"gettok", Ident::kGettok}, {"true", Ident::kTrue},     {"false", Ident::kFalse},
    {"null", Ident::kNull},
};

// A bound of $rand: an integer text read without trimming, saturated at the
// 64-bit bounds; anything else is 0.
std::int64_t randBound(std::string_view s) noexcept {
  IntText n = readIntText(s);
  return n.ok ? n.value : 0;
}

// Calls `f(byteStart, byteEnd)` for each character of `s`; stops when `f`
// returns false.
template <class F>
void forEachChar(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = decodeAt(s, i).len;
    if (!f(i, i + len)) return;
    i += len;
  }
}

std::size_t countChars(std::string_view s) {
  std::size_t n = 0;
  forEachChar(s, [&](std::size_t, std::size_t) {
    ++n;
    return true;
  });
  return n;
}

// Appends characters [from, to) of `s`, counted from 0, rebuilt: an invalid
// byte comes out as U+FFFD.
void appendChars(std::string_view s, std::size_t from, std::size_t to, std::string& out) {
  if (from >= to) return;
  if (isAscii(s)) {
    out.append(s.substr(from, to - from));
    return;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < s.size() && k < to; ++k) {
    const Char c = decodeAt(s, i);
    if (k >= from) appendUtf8(out, c.cp);
    i += c.len;
  }
}

void appendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);  // thread-safe, unlike localtime
  return tm;
}

}  // namespace

Ident lookupIdent(std::string_view lowerName) noexcept {
  for (const IdentEntry& e : kIdents)
    if (e.name == lowerName) return e.id;
  return Ident::kUnknown;
}

std::int64_t atoi(std::string_view s) noexcept {
  IntText n = readIntText(trim(s));
  return n.ok ? n.value : 0;
}

void appendParam(const Context& ctx, std::size_t n, std::string& out) {
  if (n == 0) {
    appendInt(out, static_cast<std::int64_t>(ctx.params.size()));
  } else if (n <= ctx.params.size()) {
    out.append(ctx.params[n - 1]);
  }
}

void appendParamRange(const Context& ctx, std::size_t n, std::string& out) {
  if (n < 1) n = 1;
  for (std::size_t i = n; i <= ctx.params.size(); ++i) {
    if (i > n) out.push_back(' ');
    out.append(ctx.params[i - 1]);
  }
}

void sliceLeft(std::string_view s, std::int64_t n, std::string& out) {
  const std::size_t count = countChars(s);
  const std::size_t take =
      n < 0 || static_cast<std::uint64_t>(n) > count ? count : static_cast<std::size_t>(n);
  appendChars(s, 0, take, out);
}

void sliceRight(std::string_view s, std::int64_t n, std::string& out) {
  const std::size_t count = countChars(s);
  const std::size_t take =
      n < 0 || static_cast<std::uint64_t>(n) > count ? count : static_cast<std::size_t>(n);
  appendChars(s, count - take, count, out);
}

void sliceMid(std::string_view s, std::int64_t start, std::int64_t length, std::string& out) {
  if (start < 1) start = 1;
  const std::size_t count = countChars(s);
  const auto from = static_cast<std::uint64_t>(start - 1);
  if (from >= count) return;
  std::size_t to = count;
  // A length that would pass the end (or the 64-bit range) runs to the end.
  if (length > 0 && static_cast<std::uint64_t>(length) <= count - from)
    to = static_cast<std::size_t>(from + static_cast<std::uint64_t>(length));
  appendChars(s, static_cast<std::size_t>(from), to, out);
}

std::string_view getTok(std::string_view s, std::int64_t n, std::string_view sep,
                        std::string& sepBuf) {
  // A character code from 1 to 255 names the separator; other text is the
  // separator itself, and none means one space.
  IntText code = readIntText(sep);
  if (code.ok && code.inRange && code.value >= 1 && code.value <= 255) {
    sepBuf.clear();
    appendUtf8(sepBuf, static_cast<char32_t>(code.value));
    sep = sepBuf;
  } else if (sep.empty()) {
    sep = " ";
  }
  if (n < 1) return {};
  std::int64_t k = 1;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = s.find(sep, from);
    if (k == n)
      return s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (at == std::string_view::npos) return {};
    from = at + sep.size();
    ++k;
  }
}

void identValue(Context& ctx, Ident id, const std::string_view* args, std::size_t nargs,
                std::string& out) {
  auto arg = [&](std::size_t i) -> std::string_view {
    return i < nargs && i < 3 ? args[i] : std::string_view();
  };
  EngineImpl& eng = *ctx.eng;
  switch (id) {
    case Ident::kUnknown:
    case Ident::kNull:
      return;
    case Ident::kMe:
      out.append(eng.hostMe());
      return;
    case Ident::kNick:
      if (!ctx.nick.empty()) {
        out.append(ctx.nick);
      } else {
        out.append(eng.hostMe());
      }
      return;
    case Ident::kChan:
      out.append(ctx.channel);
      return;
    case Ident::kTarget:
      if (!ctx.target.empty()) {
        out.append(ctx.target);
      } else {
        out.append(eng.hostActiveTarget());
      }
      return;
    case Ident::kActive:
      out.append(eng.hostActiveTarget());
      return;
    case Ident::kNetwork:
      out.append(eng.hostNetwork());
      return;
    case Ident::kServer:
      out.append(eng.hostServer());
      return;
    case Ident::kTime: {
      const std::tm tm = localNow();
      appendTwo(out, tm.tm_hour);
      out.push_back(':');
      appendTwo(out, tm.tm_min);
      out.push_back(':');
      appendTwo(out, tm.tm_sec);
      return;
    }
    case Ident::kDate: {
      const std::tm tm = localNow();
      char buf[32];
      const int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday);
      out.append(buf, static_cast<std::size_t>(len));
      return;
    }
    case Ident::kCtime: {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      appendInt(out, std::chrono::floor<std::chrono::seconds>(now).count());
      return;
    }
    case Ident::kRand: {
      std::int64_t a = randBound(arg(0)), b = randBound(arg(1));
      if (b < a) std::swap(a, b);
      if (a == b) {
        appendInt(out, a);
        return;
      }
      // The width in unsigned 64-bit arithmetic, so that bounds near the
      // limits neither overflow nor bias the draw.
      const std::uint64_t width = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
      appendInt(out, static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + eng.draw(width)));
      return;
    }
    case Ident::kLen:
      appendInt(out, static_cast<std::int64_t>(arg(0).size()));
      return;
    case Ident::kUpper:
      appendUpper(out, arg(0));
      return;
    case Ident::kLower:
      appendLower(out, arg(0));
      return;
    case Ident::kLeft:
      sliceLeft(arg(0), atoi(arg(1)), out);
      return;
    case Ident::kRight:
      sliceRight(arg(0), atoi(arg(1)), out);
      return;
    case Ident::kMid:
      sliceMid(arg(0), atoi(arg(1)), atoi(arg(2)), out);
      return;
    case Ident::kGettok: {
      std::string sepBuf;
      out.append(getTok(arg(0), atoi(arg(1)), arg(2), sepBuf));
      return;
    }
    case Ident::kTrue:
      out.append("$true");
      return;
    case Ident::kFalse:
      out.append("$false");
      return;
  }
}

}  // namespace ircscript::internal
