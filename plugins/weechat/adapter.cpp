// SPDX-License-Identifier: MIT
// Incoming messages to engine events, host calls to WeeChat commands.
#include "adapter.hpp"

#include <span>

#include "hostkit/text.hpp"

namespace ircscript::weechat {

namespace {

// Folds only ASCII a–z to upper case and compares every other byte as it is, so "privmsg" matches
// "PRIVMSG" but no byte outside a–z is folded. Strings of different lengths are unequal at once.
// Commands and our nick are compared through it.
bool equalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// A CTCP message is wrapped in \x01; a missing closing \x01 is tolerated,
// as clients do.
constexpr char kCtcp = '\x01';

// Drops the first byte unconditionally, so a caller must already have seen the opening \x01. It
// then drops one closing \x01 if present: "\x01PING 123" gives "PING 123", and "\x01\x01" gives
// "".
std::string_view unwrapCtcp(std::string_view text) {
  text.remove_prefix(1);
  if (!text.empty() && text.back() == kCtcp) text.remove_suffix(1);
  return text;
}

// "-server S target text" after `verb`; empty when any part is unusable.
std::string targeted(std::string_view verb, std::string_view server, std::string_view target,
                     std::string_view middle, std::string_view text, bool textMayBeEmpty) {
  // Flattening comes before the checks. A server "net\n" becomes "net " and a target "#c\r\n"
  // becomes "#c  ", and both are refused by the space checks below.
  const std::string s = StripLineBreaks(server);
  const std::string t = StripLineBreaks(target);
  const std::string x = StripLineBreaks(text);
  // A space in server or target would shift words between the parts. Target "#c extra" with text
  // "hi" would lay out as "/msg -server net #c extra hi", so such parts give no command.
  if (s.empty() || s.find(' ') != std::string::npos) return {};
  if (t.empty() || t.find(' ') != std::string::npos) return {};
  // A text of spaces alone (line breaks included) is no text: WeeChat
  // would refuse the command for want of one.
  const bool blank = x.find_first_not_of(' ') == std::string::npos;
  // Only ActionCommand passes textMayBeEmpty, since "/ctcp ... ACTION" with nothing after it is
  // still a whole action. An empty x also counts as blank.
  if (blank && !textMayBeEmpty) return {};
  std::string out;
  // The 16 covers the fixed " -server " and the up to three single spaces appended below.
  out.reserve(verb.size() + s.size() + t.size() + middle.size() + x.size() + 16);
  out.append(verb).append(" -server ").append(s).append(" ").append(t);
  if (!middle.empty()) out.append(" ").append(middle);
  // A blank text is left out, not sent as spaces. ActionCommand with "\r\n" flattens to two spaces
  // and so ends at "ACTION".
  if (!blank) out.append(" ").append(x);
  return out;
}

}  // namespace

// Maps each non-space place of WeeChat's prefix string to the mode letter at the same place in
// PREFIX. A token not starting with '(' or lacking ')' falls back to "ov".
ChannelNick NickOf(std::string_view name, std::string_view prefixes,
                   std::string_view isupportPrefix) {
  std::string_view modes = "ov";
  const std::size_t close = isupportPrefix.find(')');
  if (!isupportPrefix.empty() && isupportPrefix[0] == '(' && close != std::string_view::npos)
    modes = isupportPrefix.substr(1, close - 1);
  ChannelNick out{std::string(name), {}, false, false};
  // Places at or before "o" are operators. With "(qaohv)" the "o" is at place 2, so "~" (0) and
  // "&" (1) count and "%" (3) does not. Voice needs exactly the place of "v".
  const std::size_t op = modes.find('o');
  const std::size_t voice = modes.find('v');
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    // A space skips its place but i still advances, keeping i aligned with the mode letters. Only
    // real prefix characters are kept.
    if (prefixes[i] == ' ') continue;
    out.prefixes.push_back(prefixes[i]);
    if (op != std::string_view::npos && i <= op) out.op = true;
    if (i == voice) out.voice = true;
  }
  return out;
}

// rfind takes the last ",irc_in2_", so "a,irc_in2_b,irc_in2_join" gives "a,irc_in2_b". A match at
// 0 would leave an empty server and is refused. The match is case-sensitive, so ",irc_in_" never
// matches.
std::string_view ServerOfSignal(std::string_view signal) {
  constexpr std::string_view kIn = ",irc_in2_";
  const std::size_t at = signal.rfind(kIn);
  if (at == std::string_view::npos || at == 0) return {};
  return signal.substr(0, at);
}

std::optional<Event> EventOf(std::string_view server, std::string_view me, const Message& msg,
                             std::string_view chanTypes) {
  // A message without a prefix has no sender, so server-originated lines give no event.
  if (msg.nick.empty()) return std::nullopt;
  const auto& p = msg.params;
  Event ev;
  ev.nick = msg.nick;
  ev.where.server = std::string(server);
  const std::string_view cmd = msg.command;
  if (equalsAscii(cmd, "PRIVMSG") || equalsAscii(cmd, "NOTICE")) {
    // A target and a text parameter are required. An empty text is kept as an empty kText event.
    if (p.size() < 2 || p[0].empty()) return std::nullopt;
    const bool notice = equalsAscii(cmd, "NOTICE");
    std::string_view text = p[1];
    ev.kind = notice ? Event::Kind::kNotice : Event::Kind::kText;
    // Only the opening \x01 is checked; unwrapCtcp accepts the body with or without its closing
    // one.
    if (!text.empty() && text[0] == kCtcp) {
      // Of the CTCP messages only ACTION is an event; the others are
      // requests and replies that WeeChat answers itself.
      const std::string_view body = unwrapCtcp(text);
      constexpr std::string_view kAction = "ACTION";
      // Any CTCP inside a NOTICE gives nothing. Otherwise the body must start with ACTION in any
      // case and then end or continue with a space. So "ACTIONS x" is refused, while "action
      // waves" and a bare "ACTION" pass.
      if (notice || body.size() < kAction.size() ||
          !equalsAscii(body.substr(0, kAction.size()), kAction) ||
          (body.size() > kAction.size() && body[kAction.size()] != ' '))
        return std::nullopt;
      ev.kind = Event::Kind::kAction;
      // Skips "ACTION" and its space. min keeps a bare "ACTION" body of size 6 in range, giving
      // substr(6), an empty text.
      text = body.substr(std::min(body.size(), kAction.size() + 1));
    }
    ev.target = p[0];
    ev.text = std::string(text);
    // A message to us belongs to the query buffer of its sender.
    if (hostkit::IsChannelName(p[0], chanTypes)) {
      // Being a channel depends on the server's CHANTYPES, so "&local" can be a channel on one
      // server and not on another.
      ev.where.name = p[0];
    } else if (equalsAscii(p[0], me)) {
      // Our nick compares without ASCII case, so target "Me" matches me "me". A target that is
      // neither a channel nor us leaves where.name empty.
      ev.where.name = msg.nick;
    }
    return ev;
  }
  if (equalsAscii(cmd, "JOIN") || equalsAscii(cmd, "PART")) {
    if (p.empty() || p[0].empty()) return std::nullopt;
    // A PART's reason in p[1] is not carried, so text stays empty.
    ev.kind = equalsAscii(cmd, "JOIN") ? Event::Kind::kJoin : Event::Kind::kPart;
    ev.target = p[0];
    ev.where.name = p[0];
    return ev;
  }
  if (equalsAscii(cmd, "QUIT")) {
    // The reason is optional. With no channel, where.name stays empty and the event belongs to the
    // server's buffer.
    ev.kind = Event::Kind::kQuit;
    if (!p.empty()) ev.text = p[0];
    return ev;
  }
  if (equalsAscii(cmd, "NICK")) {
    if (p.empty() || p[0].empty()) return std::nullopt;
    ev.kind = Event::Kind::kNick;
    // nick keeps the old nick from the prefix; text takes the new one.
    ev.text = p[0];
    return ev;
  }
  // Every other command gives nothing here, KICK and numerics included.
  return std::nullopt;
}

std::optional<ChannelEvent> ChannelEventOf(std::string_view server, std::string_view me,
                                           const Message& msg, const irc::ModeSyntax& modes,
                                           std::string_view chanTypes) {
  // As in EventOf, a message without a sender gives no event.
  if (msg.nick.empty()) return std::nullopt;
  const auto& p = msg.params;
  ChannelEvent ev;
  ev.nick = msg.nick;
  ev.where.server = std::string(server);
  const std::string_view cmd = msg.command;
  if (equalsAscii(cmd, "KICK")) {
    // A channel and the kicked nick are required; the reason in p[2] is optional.
    if (p.size() < 2 || p[0].empty() || p[1].empty()) return std::nullopt;
    ev.kind = ChannelEvent::Kind::kKick;
    ev.target = ev.where.name = p[0];
    ev.kicked = p[1];
    if (p.size() > 2) ev.text = p[2];
    return ev;
  }
  if (equalsAscii(cmd, "TOPIC")) {
    // An empty topic in p[1] is kept as empty text, as is a TOPIC with no p[1].
    if (p.empty() || p[0].empty()) return std::nullopt;
    ev.kind = ChannelEvent::Kind::kTopic;
    ev.target = ev.where.name = p[0];
    if (p.size() > 1) ev.text = p[1];
    return ev;
  }
  if (equalsAscii(cmd, "INVITE")) {
    // p[0], the invited nick, is not used. The target is the channel in p[1], and where.name stays
    // empty, so the event goes to the server's buffer.
    if (p.size() < 2 || p[1].empty()) return std::nullopt;
    ev.kind = ChannelEvent::Kind::kInvite;
    ev.target = p[1];
    return ev;
  }
  if (equalsAscii(cmd, "MODE")) {
    if (p.size() < 2 || p[0].empty()) return std::nullopt;
    ev.kind = ChannelEvent::Kind::kMode;
    ev.target = p[0];
    // Rejoins the mode string and its arguments with single spaces: "+ov-v", "eve", "ann", "cy"
    // give "+ov-v eve ann cy".
    for (std::size_t i = 1; i < p.size(); ++i) {
      if (i > 1) ev.text.push_back(' ');
      ev.text += p[i];
    }
    // Only a channel's mode change carries status changes. A user mode such as "+i" on our nick
    // gives text alone.
    if (hostkit::IsChannelName(p[0], chanTypes)) {
      ev.where.name = p[0];
      // p[1] is the mode string and p from index 2 holds its arguments. Only o and v changes are
      // kept, in order; under a syntax knowing q and f, "+qfo owner 5:10 eve" keeps only +o eve.
      for (irc::StatusChange& c : irc::StatusChanges(modes, p[1], std::span(p).subspan(2)))
        if (c.mode == 'o' || c.mode == 'v') ev.changes.push_back(std::move(c));
    }
    return ev;
  }
  if (equalsAscii(cmd, "PRIVMSG")) {
    // A CTCP request other than ACTION (which EventOf gives).
    if (p.size() < 2 || p[0].empty() || p[1].empty() || p[1][0] != kCtcp) return std::nullopt;
    // A NOTICE never reaches here, so CTCP replies give no event.
    const std::string_view body = unwrapCtcp(p[1]);
    // The verb ends at the first space or is the whole body: "PING 123" gives "PING".
    const std::string_view verb = body.substr(0, body.find(' '));
    // An empty body such as "\x01\x01" gives an empty verb and no event. ACTION is left to
    // EventOf, so one message never yields both kinds.
    if (verb.empty() || equalsAscii(verb, "ACTION")) return std::nullopt;
    ev.kind = ChannelEvent::Kind::kCtcp;
    ev.target = p[0];
    // Keeps verb and arguments together, without the \x01 bytes.
    ev.text = std::string(body);
    // The same buffer rule as EventOf: the channel, the sender's query when the request is to us,
    // else the server's buffer.
    if (hostkit::IsChannelName(p[0], chanTypes)) {
      ev.where.name = p[0];
    } else if (equalsAscii(p[0], me)) {
      ev.where.name = msg.nick;
    }
    return ev;
  }
  return std::nullopt;
}

std::string StripLineBreaks(std::string_view text) { return hostkit::FlattenLineBreaks(text); }

std::string MsgCommand(std::string_view server, std::string_view target, std::string_view text) {
  // No middle part; a blank text gives no command.
  return targeted("/msg", server, target, {}, text, false);
}

std::string NoticeCommand(std::string_view server, std::string_view target, std::string_view text) {
  return targeted("/notice", server, target, {}, text, false);
}

std::string ActionCommand(std::string_view server, std::string_view target, std::string_view text) {
  // The one caller that allows a blank text: ("net", "#c", "") gives "/ctcp -server net #c
  // ACTION".
  return targeted("/ctcp", server, target, "ACTION", text, true);
}

// A raw line has no target, so only the server is checked for emptiness and spaces and the line
// for being non-blank. The line's own spaces are kept as its words.
std::string QuoteCommand(std::string_view server, std::string_view line) {
  const std::string s = StripLineBreaks(server);
  const std::string l = StripLineBreaks(line);
  if (s.empty() || s.find(' ') != std::string::npos ||
      l.find_first_not_of(' ') == std::string::npos)
    return {};
  return "/quote -server " + s + " " + l;
}

std::string ScriptNameOf(std::string_view path) {
  // Only '/' separates directories.
  const std::size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kExt = ".irs";
  // The suffix goes only when something remains before it. So ".irs" stays ".irs", "a.b.irs"
  // becomes "a.b", and "dir/" gives an empty name.
  if (base.size() > kExt.size() && base.substr(base.size() - kExt.size()) == kExt)
    base.remove_suffix(kExt.size());
  return std::string(base);
}

}  // namespace ircscript::weechat
