// SPDX-License-Identifier: MIT
// The identifier table and the functions behind it. Entry points:
// findIdent, identValue, appendParam, appendParamRange.
#include "ident.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "context.hpp"
#include "host_gate.hpp"
#include "identity.hpp"
#include "library_state.hpp"
#include "registry.hpp"
#include "tables.hpp"
#include "text.hpp"
#include "timers.hpp"

namespace ircscript::internal {

namespace {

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
  // A character code from 1 to kMaxSeparatorCode names the separator; other text is the
  // separator itself, and none means one space.
  IntText code = readIntText(sep);
  if (code.ok && code.inRange && code.value >= 1 && code.value <= kMaxSeparatorCode) {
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

namespace {

std::string_view arg(std::span<const std::string_view> args, std::size_t i) {
  return i < args.size() ? args[i] : std::string_view();
}

void identNothing(Context&, std::span<const std::string_view>, std::string&) {}

// The identifiers that ask the host: its answer may take long, so the run
// looks at its deadline and stop flag after it (pollSoon).
void identMe(Context& ctx, std::span<const std::string_view>, std::string& out) {
  out.append(ctx.gate->hostMe());
  pollSoon(ctx);
}

void identNick(Context& ctx, std::span<const std::string_view>, std::string& out) {
  if (!ctx.nick.empty()) {
    out.append(ctx.nick);
  } else {
    out.append(ctx.gate->hostMe());
    pollSoon(ctx);
  }
}

void identChan(Context& ctx, std::span<const std::string_view>, std::string& out) {
  out.append(ctx.channel);
}

void identTarget(Context& ctx, std::span<const std::string_view>, std::string& out) {
  if (!ctx.target.empty()) {
    out.append(ctx.target);
  } else {
    out.append(ctx.gate->hostActiveTarget());
    pollSoon(ctx);
  }
}

void identActive(Context& ctx, std::span<const std::string_view>, std::string& out) {
  out.append(ctx.gate->hostActiveTarget());
  pollSoon(ctx);
}

void identNetwork(Context& ctx, std::span<const std::string_view>, std::string& out) {
  out.append(ctx.gate->hostNetwork());
  pollSoon(ctx);
}

void identServer(Context& ctx, std::span<const std::string_view>, std::string& out) {
  out.append(ctx.gate->hostServer());
  pollSoon(ctx);
}

void identTime(Context&, std::span<const std::string_view>, std::string& out) {
  const std::tm tm = localNow();
  appendTwo(out, tm.tm_hour);
  out.push_back(':');
  appendTwo(out, tm.tm_min);
  out.push_back(':');
  appendTwo(out, tm.tm_sec);
}

void identDate(Context&, std::span<const std::string_view>, std::string& out) {
  const std::tm tm = localNow();
  char buf[32];
  const int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday);
  out.append(buf, static_cast<std::size_t>(len));
}

void identCtime(Context&, std::span<const std::string_view>, std::string& out) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  appendInt(out, std::chrono::floor<std::chrono::seconds>(now).count());
}

void identRand(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  std::int64_t a = randBound(arg(args, 0)), b = randBound(arg(args, 1));
  if (b < a) std::swap(a, b);
  if (a == b) {
    appendInt(out, a);
    return;
  }
  // The width in unsigned 64-bit arithmetic, so that bounds near the
  // limits neither overflow nor bias the draw.
  const std::uint64_t width = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  appendInt(out, static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + ctx.lib->draw(width)));
}

void identLen(Context&, std::span<const std::string_view> args, std::string& out) {
  appendInt(out, static_cast<std::int64_t>(arg(args, 0).size()));
}

void identUpper(Context&, std::span<const std::string_view> args, std::string& out) {
  appendUpper(out, arg(args, 0));
}

void identLower(Context&, std::span<const std::string_view> args, std::string& out) {
  appendLower(out, arg(args, 0));
}

void identLeft(Context&, std::span<const std::string_view> args, std::string& out) {
  sliceLeft(arg(args, 0), atoi(arg(args, 1)), out);
}

void identRight(Context&, std::span<const std::string_view> args, std::string& out) {
  sliceRight(arg(args, 0), atoi(arg(args, 1)), out);
}

void identMid(Context&, std::span<const std::string_view> args, std::string& out) {
  sliceMid(arg(args, 0), atoi(arg(args, 1)), atoi(arg(args, 2)), out);
}

void identGettok(Context&, std::span<const std::string_view> args, std::string& out) {
  std::string sepBuf;
  out.append(getTok(arg(args, 0), atoi(arg(args, 1)), arg(args, 2), sepBuf));
}

// $timer(name): the repetitions left of the named timer, the one running
// now included; empty when no timer of that name is set.
void identTimer(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  const std::int64_t left = ctx.timers->namedRemaining(toLower(arg(args, 0)));
  if (left > 0) appendInt(out, left);
}

void identTrue(Context&, std::span<const std::string_view>, std::string& out) {
  out.append("$true");
}

void identFalse(Context&, std::span<const std::string_view>, std::string& out) {
  out.append("$false");
}

// Who is talking: $address, $user, $host, $account, $mask and $level.
void identAddress(Context& ctx, std::span<const std::string_view>, std::string& out) {
  if (ctx.user.empty() || ctx.host.empty()) return;
  out.append(ctx.nick);
  out.push_back('!');
  out.append(ctx.user);
  out.push_back('@');
  out.append(ctx.host);
}

void identUser(Context& ctx, std::span<const std::string_view>, std::string& out) {
  out.append(ctx.user);
}

void identHost(Context& ctx, std::span<const std::string_view>, std::string& out) {
  out.append(ctx.host);
}

void identAccount(Context& ctx, std::span<const std::string_view>, std::string& out) {
  out.append(ctx.account);
}

void identMask(Context&, std::span<const std::string_view> args, std::string& out) {
  const IntText type = readIntText(trim(arg(args, 1)));
  if (!type.ok || !type.inRange) return;
  appendMask(arg(args, 0), type.value, out);
}

void identLevel(Context& ctx, std::span<const std::string_view>, std::string& out) {
  if (!ctx.hasSender) return;
  appendInt(out, ctx.registry->senderLevel(ctx.sender()));
}

// Channel state, asked of the host: $channels, $nicks, $ison, $isop,
// $isvoice, $nickmodes. A position is a whole number read as $gettok reads
// one; anything else, and every question the host cannot answer, gives the
// empty text (or $false).
std::optional<std::size_t> position(std::string_view text) {
  const IntText n = readIntText(trim(text));
  if (!n.ok || !n.inRange || n.value < 0) return std::nullopt;
  return static_cast<std::size_t>(n.value);
}

void identChannels(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  const std::optional<std::size_t> n = position(arg(args, 0));
  if (!n) return;
  const std::optional<std::vector<std::string>> channels = ctx.gate->hostChannels();
  pollSoon(ctx);
  if (!channels) return;
  if (*n == 0) {
    appendInt(out, static_cast<std::int64_t>(channels->size()));
  } else if (*n <= channels->size()) {
    out.append((*channels)[*n - 1]);
  }
}

void identNicks(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  const std::string_view channel = arg(args, 0);
  const std::optional<std::size_t> n = position(arg(args, 1));
  if (channel.empty() || !n) return;
  if (*n == 0) {
    const std::optional<std::size_t> count = ctx.gate->hostNickCount(channel);
    if (count) appendInt(out, static_cast<std::int64_t>(*count));
  } else if (const std::optional<ChannelNick> nick = ctx.gate->hostNickAt(channel, *n)) {
    out.append(nick->nick);
  }
  pollSoon(ctx);
}

// The nick `nickArg` on the channel `chanArg`, when the host knows it there.
std::optional<ChannelNick> findNick(Context& ctx, std::string_view nickArg,
                                    std::string_view chanArg) {
  if (nickArg.empty() || chanArg.empty()) return std::nullopt;
  std::optional<ChannelNick> found = ctx.gate->hostFindNick(chanArg, nickArg);
  pollSoon(ctx);
  return found;
}

void appendTruth(bool yes, std::string& out) { out.append(yes ? "$true" : "$false"); }

void identIsOn(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  appendTruth(findNick(ctx, arg(args, 0), arg(args, 1)).has_value(), out);
}

void identIsOp(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  const std::optional<ChannelNick> found = findNick(ctx, arg(args, 0), arg(args, 1));
  appendTruth(found && found->op, out);
}

void identIsVoice(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  const std::optional<ChannelNick> found = findNick(ctx, arg(args, 0), arg(args, 1));
  appendTruth(found && found->voice, out);
}

void identNickModes(Context& ctx, std::span<const std::string_view> args, std::string& out) {
  if (const std::optional<ChannelNick> found = findNick(ctx, arg(args, 1), arg(args, 0)))
    out.append(found->prefixes);
}

// What an event tells beside its sender: $knick, $opnick and $rawcmd;
// empty in the runs of other events and outside events.
template <std::string_view EventExtra::*kField>
void identExtra(Context& ctx, std::span<const std::string_view>, std::string& out) {
  if (ctx.extra != nullptr) out.append(ctx.extra->*kField);
}

// clang-format off
constexpr IdentRow kIdents[] = {
    {"me", 0, identMe},         {"nick", 0, identNick},     {"chan", 0, identChan},
    {"target", 0, identTarget}, {"active", 0, identActive}, {"network", 0, identNetwork},
    {"server", 0, identServer}, {"time", 0, identTime},     {"date", 0, identDate},
    {"ctime", 0, identCtime},   {"rand", 2, identRand},     {"rands", 2, identRand},
    {"len", 1, identLen},       {"upper", 1, identUpper},   {"lower", 1, identLower},
    {"left", 2, identLeft},     {"right", 2, identRight},   {"mid", 3, identMid},
    {"gettok", 3, identGettok}, {"true", 0, identTrue},     {"false", 0, identFalse},
    {"null", 0, identNothing},  {"hget", 2, identHget},     {"hcount", 1, identHcount},
    {"hkey", 2, identHkey},     {"hfind", 3, identHfind},   {"timer", 1, identTimer},
    // Who is talking.
    {"address", 0, identAddress}, {"user", 0, identUser}, {"host", 0, identHost},
    {"account", 0, identAccount}, {"mask", 2, identMask}, {"level", 0, identLevel},
    // Channel state.
    {"channels", 1, identChannels}, {"nicks", 2, identNicks}, {"ison", 2, identIsOn},
    {"isop", 2, identIsOp},         {"isvoice", 2, identIsVoice},
    {"nickmodes", 2, identNickModes},
    // What an event tells beside its sender.
    {"knick", 0, identExtra<&EventExtra::knick>}, {"opnick", 0, identExtra<&EventExtra::opnick>},
    {"rawcmd", 0, identExtra<&EventExtra::rawcmd>},
};
// clang-format on
// The library's rows follow the core's: their indexes are offset by it.
constexpr std::size_t kCoreIdents = std::size(kIdents);
static_assert(kCoreIdents + kLibraryIdents < kNoIdent);

constexpr bool aritiesFit() {
  for (const IdentRow& row : kIdents)
    if (row.arity > kIdentArgs) return false;
  return true;
}
static_assert(aritiesFit(), "a built-in identifier reads more than kIdentArgs arguments");

// A registered identifier of this name: its value replaces the call. False
// when there is none.
bool callRegistered(Context& ctx, std::string_view name, bool builtIn,
                    std::span<const std::string_view> args, std::string& out) {
  const std::shared_ptr<const IdentifierFunction> fn = ctx.registry->identifier(name, builtIn);
  if (!fn) return false;
  // Like a host operation, nothing an embedder gave is called once the
  // engine is being destroyed.
  if (ctx.gate->stopped()) return true;
  const std::string value = (*fn)(callContext(ctx, ctx.scratch->params), args);
  out.append(value);
  // Its time counts against the run's deadline: the next statement reads
  // the clock, as after a host call.
  if (ctx.hasDeadline) ctx.clockTicks |= kClockEvery - 1;
  pollSoon(ctx);
  return true;
}

}  // namespace

IdentIndex findIdent(std::string_view lowerName) noexcept {
  for (std::size_t i = 0; i < std::size(kIdents); ++i)
    if (kIdents[i].name == lowerName) return static_cast<IdentIndex>(i);
  const std::size_t lib = findLibraryIdent(lowerName);
  if (lib != kNoLibraryIdent) return static_cast<IdentIndex>(kCoreIdents + lib);
  return kNoIdent;
}

const IdentRow& identRow(IdentIndex id) noexcept {
  return id < kCoreIdents ? kIdents[id] : libraryRow(id - kCoreIdents);
}

std::size_t identCount() noexcept { return std::size(kIdents); }

bool registeredValue(Context& ctx, IdentIndex id, std::string_view name,
                     std::span<const std::string_view> args, std::string& out) {
  const bool builtIn = id != kNoIdent;
  return callRegistered(ctx, builtIn ? identRow(id).name : name, builtIn, args, out);
}

void identValue(Context& ctx, IdentIndex id, std::span<const std::string_view> args,
                std::string& out) {
  const IdentRow& row = identRow(id);
  row.value(ctx, args.first(std::min<std::size_t>(args.size(), row.arity)), out);
}

}  // namespace ircscript::internal
