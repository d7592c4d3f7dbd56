// SPDX-License-Identifier: MIT
// Bot: received messages -> engine events on the bot's own thread, CTCP
// answers, channels joined and aliases run after each registration.
#include "bot.hpp"

#include <ctime>
#include <span>

#include "hostkit/modes.hpp"
#include "log.hpp"
#include "output.hpp"

namespace ircscript::irc {
namespace {

// How long the event queue stays empty before the drops of the flood that
// filled it are reported as one total.
constexpr std::chrono::seconds kDropQuiet{1};

// The longest CTCP PING argument echoed back.
constexpr std::size_t kMaxCtcpPingBytes = 64;

// The text buffer of events that ran is kept for the next ones up to this
// size; a larger one (a burst of long lines) is given back.
constexpr std::size_t kKeptTextBytes = std::size_t{256} * 1024;

// Handlers that a bound or an exception stopped are the operator's to know
// of: the script may need other limits, or a fix.
// Whether the capability list `offered` (CAP LS words, "name[=value]")
// holds `name`.
bool offers(std::string_view offered, std::string_view name) {
  while (!offered.empty()) {
    const std::size_t end = std::min(offered.find(' '), offered.size());
    const std::string_view word = offered.substr(0, end);
    if (word.substr(0, word.find('=')) == name) return true;
    offered.remove_prefix(std::min(offered.size(), end + 1));
  }
  return false;
}

void report(std::string_view event, const EventOutcome& outcome) {
  if (outcome.limited == 0 && outcome.failed == 0) return;
  std::string text = "the " + std::string(event) + " handlers: ";
  if (outcome.limited > 0) text += std::to_string(outcome.limited) + " stopped by a limit";
  if (outcome.limited > 0 && outcome.failed > 0) text += ", ";
  if (outcome.failed > 0) text += std::to_string(outcome.failed) + " stopped by an exception";
  Log::Warning(text);
}

}  // namespace

std::string DescribeRefusal(const Message& message) {
  // <me> <channel or nick> :<the server's words>
  const auto& params = message.params;
  if (params.size() < 2 || message.command.size() != 3) return {};
  const std::string& what = params[1];
  const std::string code = " (" + message.command + ")";
  static constexpr std::pair<std::string_view, std::string_view> kJoin[] = {
      {"405", "the bot is in too many channels"},
      {"471", "channel is full"},
      {"473", "channel is invite-only"},
      {"474", "banned from the channel"},
      {"475", "wrong or missing channel key"},
      {"476", "bad channel name"},
      {"477", "the channel needs a registered nick"},
  };
  for (const auto& [numeric, why] : kJoin) {
    if (message.command == numeric) return "cannot join " + what + ": " + std::string(why) + code;
  }
  // The answer to a JOIN, a PART or a message to a channel that is not there.
  if (message.command == "403") return "no such channel: " + what + code;
  // After registration the nick changes only when the script asks.
  if (message.command == "433" || message.command == "432" || message.command == "436" ||
      message.command == "437") {
    std::string text = "the server refuses the nick " + what;
    if (params.size() >= 3) text += ": " + params.back();
    return text + code;
  }
  return {};
}

bool IsChannel(std::string_view target, std::string_view types) {
  return hostkit::IsChannelName(target, types);
}

Bot::Bot(BotConfig config, Engine& engine, BotHost& host, LineSender& sender)
    : config_(std::move(config)), engine_(engine), host_(host), sender_(sender), worker_([this] {
        run();
      }) {}

Bot::~Bot() { Stop(); }

void Bot::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    halt_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Bot::setChannelTypes(std::string_view types) {
  chanTypes_ = types;
  engine_.SetChannelTypes(types);
}

void Bot::Events::clear() {
  text.clear();
  slices.clear();
  events.clear();
}

void Bot::Events::append(Events& from, std::size_t i) {
  Event& event = from.events[i];
  const std::size_t first = slices.size();
  for (std::size_t k = event.first; k < event.first + event.count; ++k) {
    const Slice slice = from.slices[k];
    slices.push_back({text.size(), slice.size});
    text.append(from.text, slice.at, slice.size);
  }
  events.push_back({event.kind, event.channel, first, event.count, std::move(event.call)});
}

std::string_view Bot::Events::at(const Event& event, std::size_t n) const {
  const Slice slice = slices[event.first + n];
  return std::string_view(text).substr(slice.at, slice.size);
}

void Bot::post(std::function<void()> event) {
  batch_.events.push_back({Kind::kCall, false, 0, 0, std::move(event)});
}

void Bot::begin(Kind kind, const AddressView& from, std::string_view account, bool channel) {
  batch_.events.push_back({kind, channel, batch_.slices.size(), 0});
  add(from.nick);
  add(from.user);
  add(from.host);
  add(account);
}

void Bot::add(std::string_view text) {
  batch_.slices.push_back({batch_.text.size(), text.size()});
  batch_.text.append(text);
  ++batch_.events.back().count;
}

// One lock and one wake-up for the whole batch.
bool Bot::flush() {
  bool room = true;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      // Nothing more runs.
    } else if (events_.empty() && batch_.size() <= config_.maxQueuedEvents) {
      std::swap(events_, batch_);  // the whole batch, no copy
    } else {
      for (std::size_t i = 0; i < batch_.size(); ++i) {
        if (events_.size() >= config_.maxQueuedEvents) {
          // The total comes once the script has caught up.
          if (dropped_++ == 0) {
            Log::Warning("the script is behind (" + std::to_string(config_.maxQueuedEvents) +
                         " events waiting): dropping events until it catches up");
          }
          continue;
        }
        events_.append(batch_, i);
      }
    }
    // (Never with an empty queue: nothing would ever make room.)
    if (!events_.empty() && events_.size() >= config_.maxQueuedEvents / 2 && !stopping_) {
      room = false;
      wantRoom_ = true;
    }
  }
  batch_.clear();
  wake_.notify_all();
  return room;
}

bool Bot::OnBatchEnd() { return flush(); }

void Bot::reportDropped() {
  Log::Warning("the script was behind: " + std::to_string(dropped_) + " events dropped in all");
  dropped_ = 0;
}

void Bot::run() {
  Events taken;
  std::unique_lock lock(mu_);
  auto ready = [this] { return stopping_ || !events_.empty(); };
  for (;;) {
    // A flood empties the queue now and then; its drops are one episode
    // until the queue has stayed empty for a while.
    if (dropped_ > 0 && events_.empty() && !stopping_) {
      if (!wake_.wait_for(lock, kDropQuiet, ready)) reportDropped();
      continue;
    }
    wake_.wait(lock, ready);
    if (stopping_) {
      if (dropped_ > 0) reportDropped();
      return;
    }
    // The whole queue at once: one lock per batch, and the reader fills
    // the next one meanwhile.
    std::swap(taken, events_);
    busy_ = true;
    bool resume = std::exchange(wantRoom_, false);
    lock.unlock();
    if (resume && config_.onRoom) config_.onRoom();
    for (Event& event : taken.events) {
      if (halt_.load(std::memory_order_relaxed)) break;
      runEvent(taken, event);
    }
    taken.clear();
    if (taken.text.capacity() > kKeptTextBytes) taken = Events{};
    lock.lock();
    busy_ = false;
    wake_.notify_all();
  }
}

bool Bot::Drain(std::chrono::milliseconds timeout) {
  flush();
  std::unique_lock lock(mu_);
  return wake_.wait_for(lock, timeout, [this] { return events_.empty() && !busy_; });
}

void Bot::OnRegistered(const Registration& registration) {
  host_.SetServer(registration.server());
  // The capabilities that tell accounts, asked for before the joins so
  // that extended-join tells of the channels' members.
  accounts_.Reset();
  host_.channels().Reset();
  setChannelTypes(hostkit::kDefaultChannelTypes);
  std::optional<std::string> request = AccountTracker::Request(registration.offered());
  // And the one that lists every status of a nick in NAMES, for the
  // channel state.
  if (offers(registration.offered(), ChannelTracker::kMultiPrefix))
    request = (request ? *request + " " : std::string("CAP REQ :")) +
              std::string(ChannelTracker::kMultiPrefix);
  if (request) sender_.Send(std::move(*request));
  for (std::size_t i = 0; i < config_.channels.size(); ++i) {
    const std::string& channel = config_.channels[i];
    if (!ValidTarget(channel)) continue;
    if (i < config_.keys.size() && ValidTarget(config_.keys[i])) {
      sender_.Send("JOIN " + channel + " " + config_.keys[i]);
    } else {
      sender_.Send("JOIN " + channel);
    }
  }
  std::string first = config_.channels.empty() ? std::string() : config_.channels.front();
  post([this, first] {
    host_.SetActive(first, first);
    report("CONNECT", engine_.OnConnect());
    for (const auto& call : config_.calls) {
      host_.SetActive(first, first);
      std::vector<std::string_view> params(call.params.begin(), call.params.end());
      Outcome outcome = engine_.Run(call.name, params, first, first);
      if (outcome == Outcome::kNoSuchAlias) {
        Log::Warning("the script has no alias \"" + call.name + "\" to run at connect");
      } else if (outcome != Outcome::kCompleted && outcome != Outcome::kHalted) {
        Log::Warning("the alias \"" + call.name +
                     "\" run at connect ended: " + std::string(Describe(outcome)));
      }
    }
  });
  flush();
}

void Bot::OnDisconnected(std::string_view) {
  // Off the server, the bot is on no channel.
  host_.channels().Reset();
  setChannelTypes(hostkit::kDefaultChannelTypes);
  post([this] { report("DISCONNECT", engine_.OnDisconnect()); });
  flush();
}

void Bot::OnFatal(std::string_view reason) {
  if (config_.onFatal) config_.onFatal(reason);
}

void Bot::OnMessage(const Message& message) {
  // The account as the message finds it, before a QUIT or NICK changes
  // what is known.
  const std::string account = accounts_.AccountOf(message);
  accounts_.Observe(message);
  const std::string& command = message.command;
  const bool mayBeOurs = command == "JOIN" || command == "PART" || command == "KICK";
  host_.channels().Observe(message, mayBeOurs ? sender_.Nick() : std::string());
  const AddressView from = SplitAddress(message.source);
  onEvent(message, from, account);
  // Every line is a RAW event too, after its own; queued only when the
  // script has a RAW handler.
  if (message.command.empty() || from.nick.empty() || !engine_.HasHandler("RAW")) return;
  begin(Kind::kRaw, from, account);
  add(message.command);
  for (const std::string& param : message.params) add(param);
}

void Bot::onEvent(const Message& message, const AddressView& from, std::string_view account) {
  const auto& params = message.params;
  const std::string& command = message.command;
  const std::string_view nick = from.nick;
  if (command == "PRIVMSG" && params.size() >= 2 && !nick.empty()) {
    onPrivmsg(from, account, params[0], params[1]);
  } else if (command == "NOTICE" && params.size() >= 2 && !nick.empty()) {
    // A notice never gets an automatic answer, and a CTCP in one is an
    // answer to somebody's request: not the script's business.
    if (message.source.find('!') == std::string::npos) return;  // from a server
    if (!params[1].empty() && params[1][0] == '\x01') return;
    begin(Kind::kNotice, from, account, IsChannel(params[0], chanTypes_));
    add(params[0]);
    add(params[1]);
  } else if (command == "JOIN" && !params.empty() && !nick.empty()) {
    begin(Kind::kJoin, from, account);
    add(params[0]);
  } else if (command == "PART" && !params.empty() && !nick.empty()) {
    begin(Kind::kPart, from, account);
    add(params[0]);
  } else if (command == "QUIT" && !nick.empty()) {
    begin(Kind::kQuit, from, account);
    add(params.empty() ? std::string_view() : params[0]);
  } else if (command == "NICK" && !params.empty() && !nick.empty()) {
    begin(Kind::kNick, from, account);
    add(params[0]);
  } else if (command == "KICK" && params.size() >= 2 && !nick.empty()) {
    begin(Kind::kKick, from, account);
    add(params[0]);
    add(params[1]);
    add(params.size() >= 3 ? std::string_view(params[2]) : std::string_view());
  } else if (command == "TOPIC" && params.size() >= 2 && !nick.empty()) {
    begin(Kind::kTopic, from, account);
    add(params[0]);
    add(params[1]);
  } else if (command == "INVITE" && params.size() >= 2 && !nick.empty()) {
    begin(Kind::kInvite, from, account);
    add(params[1]);
  } else if (command == "MODE" && params.size() >= 2 && !nick.empty()) {
    onMode(from, std::string(account), message);
  } else if (std::string refusal = DescribeRefusal(message); !refusal.empty()) {
    Log::Warning(refusal);
  } else if (command == "005") {
    // RPL_ISUPPORT: <nick> TOKEN[=value]... :are supported
    // (PREFIX and CHANMODES are the channel tracker's, which saw it first.)
    // The channel prefixes go to the engine at once, so that the events
    // that follow are read with them.
    for (std::size_t i = 1; i + 1 < params.size(); ++i) {
      if (params[i].rfind("NETWORK=", 0) == 0) host_.SetNetwork(params[i].substr(8));
      if (params[i].rfind("CHANTYPES", 0) == 0 && (params[i].size() == 9 || params[i][9] == '='))
        setChannelTypes(
            std::string_view(params[i]).substr(std::min<std::size_t>(params[i].size(), 10)));
    }
  }
}

// One queued event, on the bot's thread: its texts are slices of `queue`.
void Bot::runEvent(const Events& queue, Event& event) {
  if (event.kind == Kind::kCall) {
    event.call();
    return;
  }
  auto text = [&](std::size_t n) { return queue.at(event, n); };
  const Sender from{text(0), text(1), text(2), text(3)};
  // Where the answers go: a channel's events answer to the channel, a
  // private one to its sender.
  auto activate = [&](std::string_view target) {
    const bool channel = event.channel;  // by the server's channel types when it came
    host_.SetActive(channel ? target : from.nick, channel ? target : std::string_view());
  };
  switch (event.kind) {
    case Kind::kText:
      activate(text(4));
      report("TEXT", engine_.OnText(from, text(4), text(5)));
      break;
    case Kind::kAction:
      activate(text(4));
      report("ACTION", engine_.OnAction(from, text(4), text(5)));
      break;
    case Kind::kCtcp: {
      // Any request is the script's first: the bot answers VERSION, PING
      // and TIME itself only when no handler ran for it.
      activate(text(4));
      const std::string_view body = text(5);
      const EventOutcome outcome = engine_.OnCtcp(from, text(4), body);
      report("CTCP", outcome);
      if (outcome.ran > 0) return;
      const std::string_view command = body.substr(0, body.find(' '));
      answerCtcp(
          from.nick, command,
          command.size() < body.size() ? body.substr(command.size() + 1) : std::string_view());
      break;
    }
    case Kind::kNotice:
      activate(text(4));
      report("NOTICE", engine_.OnNotice(from, text(4), text(5)));
      break;
    case Kind::kJoin:
      host_.SetActive(text(4), text(4));
      report("JOIN", engine_.OnJoin(from, text(4)));
      break;
    case Kind::kPart:
      host_.SetActive(text(4), text(4));
      report("PART", engine_.OnPart(from, text(4)));
      break;
    case Kind::kQuit:
      report("QUIT", engine_.OnQuit(from, text(4)));
      break;
    case Kind::kNick:
      report("NICK", engine_.OnNick(from, text(4)));
      break;
    case Kind::kKick:
      host_.SetActive(text(4), text(4));
      report("KICK", engine_.OnKick(from, text(4), text(5), text(6)));
      break;
    case Kind::kTopic:
      host_.SetActive(text(4), text(4));
      report("TOPIC", engine_.OnTopic(from, text(4), text(5)));
      break;
    case Kind::kInvite:
      report("INVITE", engine_.OnInvite(from, text(4)));
      break;
    case Kind::kRaw:
      views_.clear();
      for (std::size_t n = 5; n < event.count; ++n) views_.push_back(text(n));
      report("RAW", engine_.OnRaw(from, text(4), views_));
      break;
    case Kind::kCall:
      break;
  }
}

// MODE target modes [args...]: the whole change, then for a channel each
// nick given or losing operator or voice, as the server's PREFIX and
// CHANMODES (kept by the channel tracker) say which modes take a parameter.
void Bot::onMode(const AddressView& view, const std::string& account, const Message& message) {
  const auto& params = message.params;
  const std::string& target = params[0];
  std::string modes;
  for (std::size_t i = 1; i < params.size(); ++i) {
    if (i > 1) modes.push_back(' ');
    modes += params[i];
  }
  std::vector<StatusChange> changes;
  const bool channel = IsChannel(target, chanTypes_);
  if (channel) {
    for (StatusChange& c : host_.channels().StatusChanges(params[1], std::span(params).subspan(2)))
      if (c.mode == 'o' || c.mode == 'v') changes.push_back(std::move(c));
  }
  const Address from{std::string(view.nick), std::string(view.user), std::string(view.host)};
  post([this, from, account, target, modes, changes, channel] {
    if (channel) host_.SetActive(target, target);
    const Sender who{from.nick, from.user, from.host, account};
    report("MODE", engine_.OnMode(who, target, modes));
    for (const StatusChange& c : changes) {
      if (c.mode == 'o') {
        report(c.given ? "OP" : "DEOP",
               c.given ? engine_.OnOp(who, target, c.nick) : engine_.OnDeop(who, target, c.nick));
      } else {
        report(c.given ? "VOICE" : "DEVOICE", c.given ? engine_.OnVoice(who, target, c.nick)
                                                      : engine_.OnDevoice(who, target, c.nick));
      }
    }
  });
}

// A CTCP is a PRIVMSG whose text is "\1COMMAND argument\1" (the closing
// \1 is often left out).
void Bot::onPrivmsg(const AddressView& from, std::string_view account, std::string_view target,
                    std::string_view text) {
  const bool channel = IsChannel(target, chanTypes_);
  if (!text.empty() && text[0] == '\x01') {
    std::string_view body = text;
    body.remove_prefix(1);
    if (!body.empty() && body.back() == '\x01') body.remove_suffix(1);
    std::string_view command = body.substr(0, body.find(' '));
    std::string_view argument =
        command.size() < body.size() ? body.substr(command.size() + 1) : std::string_view();
    if (command == "ACTION") {
      begin(Kind::kAction, from, account, channel);
      add(target);
      add(argument);
      return;
    }
    begin(Kind::kCtcp, from, account, channel);
    add(target);
    add(body);
    return;
  }
  begin(Kind::kText, from, account, channel);
  add(target);
  add(text);
}

void Bot::answerCtcp(std::string_view nick, std::string_view command, std::string_view argument) {
  std::string answer;
  if (command == "VERSION") {
    answer = "VERSION " + config_.version;
  } else if (command == "PING") {
    answer = "PING " + std::string(argument.substr(0, Utf8Cut(argument, kMaxCtcpPingBytes)));
  } else if (command == "TIME") {
    // In UTC: the bot's own time zone is nobody's business.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[64];
    if (gmtime_r(&now, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc) == 0)
      return;
    answer = std::string("TIME ") + text;
  } else {
    return;
  }
  if (!host_.TakeCtcpAnswer()) return;
  for (auto& line :
       MessageLines("NOTICE", nick, "\x01" + answer + "\x01", false, sender_.PrefixBytes())) {
    sender_.Send(std::move(line));
  }
}

}  // namespace ircscript::irc
