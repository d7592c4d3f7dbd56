// SPDX-License-Identifier: MIT
// The console host and the calls that run and repl make on an engine.
#include "console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <span>
#include <sstream>
#include <utility>

#include "hostkit/modes.hpp"
#include "hostkit/text.hpp"

namespace ircscript::cli {

namespace {

// Decides whether an active target counts as a channel. When it does not, aliases and statements
// run with an empty channel, as perform and runStatements show.
bool isChannel(std::string_view s) { return hostkit::IsChannelName(s); }

// The length of the valid UTF-8 sequence at `i` and its code point, or 0.
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp) {
  return ircscript::hostkit::DecodeUtf8(s, i, cp);
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, value);
  out += buf;
}

// The words of `s` split at runs of spaces and tabs.
std::vector<std::string> words(std::string_view s) {
  // Tabs count as spaces, and blanks at either end give no empty words. For example, " a\t b "
  // gives {a, b}, and an empty or all-blank string gives no words.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The first `n` words of `s`, and the rest after the spaces that follow
// them, as written.
std::pair<std::vector<std::string>, std::string> leadingWords(std::string_view s, std::size_t n) {
  // For example, s = "bob #c  hi  there" with n = 2 gives {bob, #c} and "hi  there", keeping the
  // inner spacing. When s runs out first, fewer than n words come back and the rest is empty.
  // perform indexes these words directly, so its event arguments need the counts that checkEvent
  // requires.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (out.size() < n) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    out.emplace_back(s.substr(start, i - start));
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return {std::move(out), std::string(s.substr(i))};
}

}  // namespace

// Each byte that is not UTF-8, and each C0 control, DEL or C1 control code point, becomes one \xNN
// escape. Any other character is copied as it is. For example, "a\x01b" becomes a\x01b, and U+0085
// (two bytes) becomes the single escape \x85.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8At(s, i, cp);
    if (len == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      appendHex(out, "\\x", static_cast<unsigned>(cp), 2);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8At(s, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Line and paragraph separators are escaped too, for readers that
        // take the output for JavaScript.
        if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
          appendHex(out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// ---- ConsoleHost -----------------------------------------------------------

std::string ConsoleHost::ActiveChannel() {
  return isChannel(settings_.active) ? settings_.active : std::string();
}

// Every line of output goes through write_ while mu_ is held, so lines from different threads come
// out whole and one at a time.
void ConsoleHost::emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  write_(line);
}

void ConsoleHost::Privmsg(std::string_view target, std::string_view text) {
  // Target and text pass through printable, so control bytes cannot break the console line. For
  // example, the text form is -> PRIVMSG #c :hi, and JSON gives
  // {"call":"privmsg","target":"#c","text":"hi"}.
  emit(format_ == Format::kJson ? "{\"call\":\"privmsg\",\"target\":" + jsonString(target) +
                                      ",\"text\":" + jsonString(text) + "}"
                                : "-> PRIVMSG " + printable(target) + " :" + printable(text));
}

void ConsoleHost::Notice(std::string_view target, std::string_view text) {
  emit(format_ == Format::kJson ? "{\"call\":\"notice\",\"target\":" + jsonString(target) +
                                      ",\"text\":" + jsonString(text) + "}"
                                : "-> NOTICE " + printable(target) + " :" + printable(text));
}

void ConsoleHost::Action(std::string_view target, std::string_view text) {
  // Unlike Privmsg and Notice, the text form puts no colon before the text, for example -> ACTION
  // #c waves.
  emit(format_ == Format::kJson ? "{\"call\":\"action\",\"target\":" + jsonString(target) +
                                      ",\"text\":" + jsonString(text) + "}"
                                : "-> ACTION " + printable(target) + " " + printable(text));
}

void ConsoleHost::Raw(std::string_view line) {
  emit(format_ == Format::kJson ? "{\"call\":\"raw\",\"line\":" + jsonString(line) + "}"
                                : "-> RAW " + printable(line));
}

void ConsoleHost::Echo(std::string_view text) {
  emit(format_ == Format::kJson ? "{\"call\":\"echo\",\"text\":" + jsonString(text) + "}"
                                : "echo: " + printable(text));
}

// Only the JSON form carries the version. With entries bob!*@h at 100 and alice at 1000, the text
// form reads users: bob!*@h=100 alice=1000. An empty list gives "users:" or "entries":[].
void ConsoleHost::UserListChanged(const std::vector<UserEntry>& entries, std::uint64_t version) {
  std::string line;
  if (format_ == Format::kJson) {
    line = "{\"call\":\"userlist\",\"version\":" + std::to_string(version) + ",\"entries\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      line += std::string(i == 0 ? "" : ",") + "{\"mask\":" + jsonString(entries[i].mask) +
              ",\"level\":" + std::to_string(entries[i].level) + "}";
    }
    line += "]}";
  } else {
    line = "users:";
    for (const UserEntry& e : entries) {
      // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
      // on a literal added to a temporary string.
      line.push_back(' ');
      line.append(printable(e.mask));
      line.push_back('=');
      line.append(std::to_string(e.level));
    }
  }
  emit(line);
}

// A refused user list is shown as a note. In JSON it uses the call name "note", not a refusal of
// its own.
void ConsoleHost::UserListRefused(std::string_view why) {
  emit(format_ == Format::kJson ? "{\"call\":\"note\",\"text\":" + jsonString(why) + "}"
                                : "note: " + printable(why));
}

// The channels of --channel. The settings never change once the host is
// made, so timer threads read them without a lock.
namespace {

// Compares by length first, then byte by byte with tolower on unsigned char. Only ASCII letters
// fold: "#Chan" equals "#chan", but "[" and "{" stay different.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The status prefixes --channel knows, highest first.
constexpr std::string_view kStatusPrefixes = "~&@%+";

}  // namespace

// Parses "#CHAN=NICK,...". For example, "#c=@bob,+amy" gives bob as an op and amy as voiced. "#c="
// gives a channel with no nicks. An empty item, as in "#c=bob,,amy", is refused, while a trailing
// comma ends the list. Channel names and nicks are compared without regard to case when looking
// for duplicates.
std::optional<std::string> addChannel(HostSettings& settings, std::string_view text) {
  const std::size_t eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  if (eq == std::string_view::npos || !isChannel(name) ||
      name.find_first_of(" ,") != std::string_view::npos)
    return "give #CHAN=NICK,NICK,... (each nick with its prefixes, like @bob), not \"" +
           std::string(text) + "\"";
  for (const HostSettings::Channel& c : settings.channels) {
    if (sameName(c.name, name)) return "the channel " + std::string(name) + " is given twice";
  }
  HostSettings::Channel channel{std::string(name), {}};
  std::string_view list = text.substr(eq + 1);
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    std::string_view word = list.substr(0, comma);
    list.remove_prefix(std::min(list.size(), comma + 1));
    // A word made only of prefixes, such as "@", leaves start at npos, which gives an empty nick
    // and an error.
    const std::size_t start = word.find_first_not_of(kStatusPrefixes);
    const std::string_view prefixes = word.substr(0, std::min(start, word.size()));
    const std::string_view nick = start == std::string_view::npos ? "" : word.substr(start);
    if (nick.empty() || nick.find(' ') != std::string_view::npos)
      return "\"" + std::string(word) + "\" on " + std::string(name) + " is no nick";
    for (const ChannelNick& n : channel.nicks) {
      if (sameName(n.nick, nick))
        return std::string(nick) + " is given twice on " + std::string(name);
    }
    ChannelNick entry{std::string(nick), {}, false, false};
    // Walking kStatusPrefixes rather than the word puts the prefixes highest first, each one once.
    // For example, "+@@bob" stores "@+".
    for (char p : kStatusPrefixes) {
      if (prefixes.find(p) != std::string_view::npos) entry.prefixes.push_back(p);
    }
    // "%" alone sets neither op nor voice.
    entry.op = entry.prefixes.find_first_of("~&@") != std::string::npos;
    entry.voice = entry.prefixes.find('+') != std::string::npos;
    channel.nicks.push_back(std::move(entry));
  }
  settings.channels.push_back(std::move(channel));
  return std::nullopt;
}

// A linear search that ignores case. The pointer points into settings_.channels and stays valid
// because the settings do not change once the host is made.
const HostSettings::Channel* ConsoleHost::channel(std::string_view name) const {
  for (const HostSettings::Channel& c : settings_.channels) {
    if (sameName(c.name, name)) return &c;
  }
  return nullptr;
}

// Gives the names as given, in the order of --channel. This host never returns nullopt here.
std::optional<std::vector<std::string>> ConsoleHost::Channels() {
  std::vector<std::string> names;
  names.reserve(settings_.channels.size());
  for (const HostSettings::Channel& c : settings_.channels) names.push_back(c.name);
  return names;
}

std::optional<std::size_t> ConsoleHost::NickCount(std::string_view name) {
  const HostSettings::Channel* c = channel(name);
  if (c == nullptr) return std::nullopt;
  return c->nicks.size();
}

std::optional<ChannelNick> ConsoleHost::NickAt(std::string_view name, std::size_t n) {
  const HostSettings::Channel* c = channel(name);
  // n counts from 1. With three nicks, n = 3 gives the third, and n = 0 or n = 4 gives nothing.
  if (c == nullptr || n < 1 || n > c->nicks.size()) return std::nullopt;
  return c->nicks[n - 1];
}

// Ignores case and returns a copy of the first matching entry.
std::optional<ChannelNick> ConsoleHost::FindNick(std::string_view name, std::string_view nick) {
  const HostSettings::Channel* c = channel(name);
  if (c == nullptr) return std::nullopt;
  for (const ChannelNick& n : c->nicks) {
    if (sameName(n.nick, nick)) return n;
  }
  return std::nullopt;
}

// ---- Files and calls -------------------------------------------------------

std::optional<std::string> readFile(const std::string& path, std::string& error) {
  // The errno of a failed open is kept in fault, so the read loop never starts. Reads come in 64
  // KiB chunks, an EINTR is retried, and a read of 0 ends the file. An empty file gives an empty
  // string, not nullopt. On any fault, the text read so far is dropped and error gets strerror.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int fault = fd < 0 ? errno : 0;
  std::string text;
  for (char buf[65536]; fault == 0;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      fault = errno;  // EISDIR for a directory
    }
  }
  if (fd >= 0) ::close(fd);
  if (fault != 0) {
    error = std::strerror(fault);
    return std::nullopt;
  }
  return text;
}

// "-" reads all of standard input, which gets the same NUL check as a file. A readFile failure is
// reworded as "cannot read PATH: REASON".
std::optional<std::string> readScript(const std::string& path, std::string& error) {
  std::string text;
  if (path == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    text = std::move(in).str();
  } else if (auto read = readFile(path, error)) {
    text = std::move(*read);
  } else {
    error = "cannot read " + path + ": " + error;
    return std::nullopt;
  }
  if (text.find('\0') != std::string::npos) {
    // A script is text: a NUL byte means a program, an image, a database.
    error = path + " is not a script (it holds NUL bytes)";
    return std::nullopt;
  }
  return text;
}

// Gives an empty string when Diagnose finds nothing. Otherwise, for example, 3 findings give "3
// lint findings: ircscript lint a.irs", and 1 finding drops the plural "s".
std::string lintSummary(const std::string& path, std::string_view text) {
  const std::size_t findings = Diagnose(text).size();
  if (findings == 0) return {};
  return std::to_string(findings) + " lint finding" + (findings == 1 ? "" : "s") +
         ": ircscript lint " + path;
}

// The table is built once, on the first call. In each form, checkEvent counts the unbracketed
// words as required and takes a bracketed word as free text that may follow.
const std::vector<EventForm>& eventForms() {
  static const std::vector<EventForm> forms = {
      {"text", "NICK TARGET [TEXT]",
       "NICK says TEXT to TARGET (a channel or your nick); NICK may be nick!user@host"},
      {"action", "NICK TARGET [TEXT]", "NICK does an action in TARGET"},
      {"notice", "NICK TARGET [TEXT]", "NICK sends a notice to TARGET"},
      {"join", "NICK CHANNEL", "NICK joins CHANNEL"},
      {"part", "NICK CHANNEL", "NICK leaves CHANNEL"},
      {"quit", "NICK [MESSAGE]", "NICK quits with MESSAGE"},
      {"nick", "OLD NEW", "OLD changes nick to NEW"},
      {"connect", "", "you connect to the server"},
      {"disconnect", "", "you disconnect"},
      {"kick", "NICK CHANNEL KICKED [REASON]", "NICK kicks KICKED out of CHANNEL"},
      {"topic", "NICK CHANNEL [TOPIC]", "NICK sets the topic of CHANNEL"},
      {"invite", "NICK CHANNEL", "NICK invites you to CHANNEL"},
      {"mode", "NICK TARGET MODES [ARGUMENTS]",
       "NICK changes the modes of TARGET; in a channel each o and v given or taken is an OP, "
       "DEOP, VOICE or DEVOICE event too"},
      {"ctcp", "NICK TARGET REQUEST [ARGUMENTS]",
       "NICK sends TARGET the CTCP request REQUEST (VERSION, PING 123, ...)"},
      {"raw", "NICK COMMAND [PARAMETERS]",
       "NICK (a server's name, or an address) sends a line of COMMAND (a numeric or a verb)"},
  };
  return forms;
}

// Names match exactly, case included. For kick, "NICK CHANNEL KICKED [REASON]" needs 3 words and
// allows more: "a #c" fails, while "a #c b why now" passes. For join, 3 words fail. Any word after
// connect fails with "takes no arguments".
std::optional<std::string> checkEvent(const Call& call) {
  for (const EventForm& f : eventForms()) {
    if (call.name != f.name) continue;
    const std::size_t given = words(call.args).size();
    const std::string_view form = f.args;
    // The words that must be there, and whether a free text may follow.
    std::size_t need = 0;
    bool text = false;
    for (const std::string& w : words(form)) {
      if (w.front() == '[') {
        text = true;
      } else {
        ++need;
      }
    }
    if (given < need || (!text && given > need)) {
      return std::string("the event ") + f.name + " takes " +
             (form.empty() ? std::string("no arguments") : std::string(form)) + ", not \"" +
             call.args + "\"";
    }
    return std::nullopt;
  }
  std::string known;
  for (const EventForm& f : eventForms()) known += std::string(known.empty() ? "" : ", ") + f.name;
  return "unknown event \"" + call.name + "\" (events: " + known + ")";
}

// The word is split only when nick, user and host are all non-empty. For example, "bob!u@h" gives
// bob, u and h, while "bob!@h" stays whole as the nick. The account is looked up by the nick in
// lower case in host.accounts.
Sender senderOf(std::string_view word, const HostSettings& host) {
  Sender from{word, {}, {}, {}};
  const std::size_t bang = word.find('!');
  const std::size_t at = bang == std::string_view::npos ? bang : word.find('@', bang + 1);
  if (at != std::string_view::npos && bang > 0 && at > bang + 1 && at + 1 < word.size()) {
    from.nick = word.substr(0, bang);
    from.user = word.substr(bang + 1, at - bang - 1);
    from.host = word.substr(at + 1);
  }
  std::string key(from.nick);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto it = host.accounts.find(key); it != host.accounts.end()) from.account = it->second;
  return from;
}

// An alias gets its arguments as words, with the active target and with the channel only when that
// target is a channel. Events are dispatched by name, and a name matching no branch does nothing.
// The result is false only when RunAlias returns false.
bool perform(Engine& engine, const HostSettings& host, const Call& call) {
  if (call.kind == Call::kAlias) {
    const std::string channel = isChannel(host.active) ? host.active : std::string();
    return engine.RunAlias(call.name, words(call.args), host.active, channel);
  }
  const std::string& e = call.name;
  if (e == "text" || e == "action" || e == "notice") {
    // The free text is taken through leadingWords so that its spacing reaches the handler as
    // typed.
    auto [w, text] = leadingWords(call.args, 2);
    const Sender from = senderOf(w[0], host);
    if (e == "text") engine.OnText(from, w[1], text);
    if (e == "action") engine.OnAction(from, w[1], text);
    if (e == "notice") engine.OnNotice(from, w[1], text);
  } else if (e == "join" || e == "part" || e == "nick") {
    const auto w = words(call.args);
    const Sender from = senderOf(w[0], host);
    if (e == "join") engine.OnJoin(from, w[1]);
    if (e == "part") engine.OnPart(from, w[1]);
    if (e == "nick") engine.OnNick(from, w[1]);
  } else if (e == "quit") {
    auto [w, message] = leadingWords(call.args, 1);
    engine.OnQuit(senderOf(w[0], host), message);
  } else if (e == "kick") {
    auto [w, reason] = leadingWords(call.args, 3);
    engine.OnKick(senderOf(w[0], host), w[1], w[2], reason);
  } else if (e == "topic") {
    auto [w, topic] = leadingWords(call.args, 2);
    engine.OnTopic(senderOf(w[0], host), w[1], topic);
  } else if (e == "invite") {
    const auto w = words(call.args);
    engine.OnInvite(senderOf(w[0], host), w[1]);
  } else if (e == "mode") {
    const auto w = words(call.args);
    const Sender from = senderOf(w[0], host);
    // OnMode comes first and gets everything after the target as written. For a channel, each o or
    // v change that StatusChanges reports then becomes an OP, DEOP, VOICE or DEVOICE event. w[2]
    // is there because the mode form needs three words.
    engine.OnMode(from, w[1], leadingWords(call.args, 2).second);
    if (!isChannel(w[1])) return true;
    // As a server that says nothing of its modes means them.
    for (const irc::StatusChange& c :
         irc::StatusChanges(irc::ModeSyntax{}, w[2], std::span(w).subspan(3))) {
      if (c.mode == 'o') {
        if (c.given) engine.OnOp(from, w[1], c.nick);
        if (!c.given) engine.OnDeop(from, w[1], c.nick);
      } else if (c.mode == 'v') {
        if (c.given) engine.OnVoice(from, w[1], c.nick);
        if (!c.given) engine.OnDevoice(from, w[1], c.nick);
      }
    }
  } else if (e == "ctcp") {
    auto [w, request] = leadingWords(call.args, 2);
    engine.OnCtcp(senderOf(w[0], host), w[1], request);
  } else if (e == "raw") {
    const auto w = words(call.args);
    // The parameters are the single words after the command, so a parameter holding spaces arrives
    // split.
    const std::vector<std::string_view> params(w.begin() + 2, w.end());
    engine.OnRaw(senderOf(w[0], host), w[1], params);
  } else if (e == "connect") {
    engine.OnConnect();
  } else if (e == "disconnect") {
    engine.OnDisconnect();
  }
  return true;
}

void runStatements(Engine& engine, const HostSettings& host, std::string_view statements,
                   std::string_view script) {
  // The body goes on lines of its own, so that a ";" comment in it cannot
  // hide the closing brace. It follows the script, so that its lines call
  // the script's aliases as the script's own lines do; a script whose last
  // block is never closed would swallow it, and then it runs alone.
  constexpr std::string_view kName = "ircscript.statements";
  // For example, "echo hi" gives a body of " {\necho hi\n}", which is loaded as "SCRIPT\nalias
  // ircscript.statements {\necho hi\n}".
  const std::string body = " {\n" + std::string(statements) + "\n}";
  engine.Load(std::string(script) + "\nalias " + std::string(kName) + body);
  // When an unclosed block of the script has taken in the alias, HasAlias fails, and the
  // statements are loaded without the script.
  if (!engine.HasAlias(kName)) engine.Load("alias " + std::string(kName) + body);
  const std::string channel = isChannel(host.active) ? host.active : std::string();
  engine.RunAlias(kName, {}, host.active, channel);
  // Loading the script alone last gives the engine the script's own text again, without the
  // statements alias appended.
  engine.Load(script);
}

}  // namespace ircscript::cli
