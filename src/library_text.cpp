// SPDX-License-Identifier: MIT
// Text: $pos, $count, $replace, $remove, $str, $chr, $asc, $strip and $chars.
// Searches are byte-exact (case counts) and linear (Finder); a result that
// would pass the run's text bound is not built: the run halts instead, as
// for any text that grows too long.
#include "context.hpp"
#include "library.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

// True, with the run halted, when a result of `bytes` would pass the run's
// bound.
bool tooLong(Context& ctx, std::uint64_t bytes) {
  if (bytes <= ctx.maxText) return false;
  stopRun(ctx, Outcome::kTextLimit);
  return true;
}

std::size_t countOf(std::string_view text, const Finder& finder, std::size_t len) {
  std::size_t n = 0;
  for (std::size_t at = finder.find(text, 0); at != std::string_view::npos;
       at = finder.find(text, at + len))
    ++n;
  return n;
}

void replaceAll(Context& ctx, std::string_view text, std::string_view a, std::string_view b,
                std::string& out) {
  if (a.empty()) return out.append(text), void();
  const Finder finder(a);
  const std::size_t n = countOf(text, finder, a.size());
  if (tooLong(ctx, text.size() - n * a.size() + static_cast<std::uint64_t>(n) * b.size())) return;
  std::size_t from = 0;
  for (std::size_t at = finder.find(text, 0); at != std::string_view::npos;
       at = finder.find(text, from)) {
    out.append(text.substr(from, at - from));
    out.append(b);
    from = at + a.size();
  }
  out.append(text.substr(from));
}

std::size_t charsOf(std::string_view s) {
  if (isAscii(s)) return s.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeAt(s, i).len) ++n;
  return n;
}

bool isHex(char c) {
  return isDigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of a run of at most `most` bytes at `i` that pass `is`.
template <class Is>
std::size_t runAt(std::string_view s, std::size_t i, std::size_t most, Is is) {
  std::size_t k = 0;
  while (k < most && i + k < s.size() && is(s[i + k])) ++k;
  return k;
}

bool digit(char c) { return isDigit(static_cast<unsigned char>(c)); }

// The bytes a colour code takes after its control byte: `width` digits at
// most for the foreground, then a comma and the background only when a
// digit follows the comma. A hex colour needs its full width.
std::size_t colourLength(std::string_view s, std::size_t i, bool hex) {
  const std::size_t width = hex ? 6 : 2;
  auto is = hex ? isHex : digit;
  const std::size_t fg = runAt(s, i, width, is);
  if (fg == 0 || (hex && fg != width)) return 0;
  const std::size_t comma = i + fg;
  if (comma >= s.size() || s[comma] != ',') return fg;
  const std::size_t bg = runAt(s, comma + 1, width, is);
  if (bg == 0 || (hex && bg != width)) return fg;
  return fg + 1 + bg;
}

}  // namespace

void identPos(Context&, Args args, std::string& out) {
  const std::string_view text = libArg(args, 0), sub = libArg(args, 1);
  // No N, or an empty one, is the first occurrence.
  const std::int64_t n = libArg(args, 2).empty() ? 1 : atoi(libArg(args, 2));
  if (sub.empty()) return out.push_back('0');
  const Finder finder(sub);
  const std::size_t count = countOf(text, finder, sub.size());
  if (n == 0) return appendInt(out, static_cast<std::int64_t>(count));
  const std::size_t which = itemIndex(n, count);
  if (which == kNoPosition) return out.push_back('0');
  std::size_t at = finder.find(text, 0);
  for (std::size_t k = 0; k < which; ++k) at = finder.find(text, at + sub.size());
  appendInt(out, static_cast<std::int64_t>(charsOf(text.substr(0, at)) + 1));
}

// Each SUB's occurrences, added up; an empty SUB has none.
void identCount(Context&, Args args, std::string& out) {
  const std::string_view text = libArg(args, 0);
  std::int64_t n = 0;
  for (std::size_t k = 1; k < args.size(); ++k)
    if (!args[k].empty())
      n += static_cast<std::int64_t>(countOf(text, Finder(args[k]), args[k].size()));
  appendInt(out, n);
}

void identReplace(Context& ctx, Args args, std::string& out) {
  replaceAll(ctx, libArg(args, 0), libArg(args, 1), libArg(args, 2), out);
}

void identRemove(Context& ctx, Args args, std::string& out) {
  replaceAll(ctx, libArg(args, 0), libArg(args, 1), {}, out);
}

void identStr(Context& ctx, Args args, std::string& out) {
  const std::string_view text = libArg(args, 0);
  const std::int64_t n = atoi(libArg(args, 1));
  if (n <= 0 || text.empty()) return;
  // n * size fits the bound exactly when n is at most bound / size.
  if (static_cast<std::uint64_t>(n) > ctx.maxText / text.size()) {
    stopRun(ctx, Outcome::kTextLimit);
    return;
  }
  out.reserve(out.size() + static_cast<std::size_t>(n) * text.size());
  for (std::int64_t k = 0; k < n; ++k) out.append(text);
}

void identChr(Context&, Args args, std::string& out) {
  const std::int64_t cp = atoi(libArg(args, 0));
  if (cp < 1 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  appendUtf8(out, static_cast<char32_t>(cp));
}

void identAsc(Context&, Args args, std::string& out) {
  const std::string_view s = libArg(args, 0);
  if (s.empty()) return;
  appendInt(out, static_cast<std::int64_t>(decodeAt(s, 0).cp));
}

void identStrip(Context&, Args args, std::string& out) {
  const std::string_view s = libArg(args, 0);
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    switch (s[i]) {
      case 0x02:
      case 0x0F:
      case 0x11:
      case 0x16:
      case 0x1D:
      case 0x1E:
      case 0x1F:
        len = 1;
        break;
      case 0x03:
        len = 1 + colourLength(s, i + 1, false);
        break;
      case 0x04:
        len = 1 + colourLength(s, i + 1, true);
        break;
      default:
        ++i;
        continue;
    }
    out.append(s.substr(from, i - from));
    i += len;
    from = i;
  }
  out.append(s.substr(from));
}

void identChars(Context&, Args args, std::string& out) {
  appendInt(out, static_cast<std::int64_t>(charsOf(libArg(args, 0))));
}

}  // namespace ircscript::internal
