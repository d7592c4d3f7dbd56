// SPDX-License-Identifier: MIT
// Bot: what received messages mean to the script. It turns each message of
// the connection into an engine event (PRIVMSG -> OnText, a CTCP ACTION ->
// OnAction, NOTICE -> OnNotice, JOIN, PART, QUIT, NICK, the welcome ->
// OnConnect, a lost connection -> OnDisconnect), answers CTCP VERSION and
// PING itself, and runs the events on a thread of its own, in order, so that
// a slow script never holds up the connection (its PONGs above all).
#ifndef IRCSCRIPT_CLI_IRC_BOT_HPP_
#define IRCSCRIPT_CLI_IRC_BOT_HPP_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts.hpp"
#include "client.hpp"
#include "flood.hpp"
#include "host.hpp"
#include "hostkit/text.hpp"
#include "ircscript/ircscript.hpp"

namespace ircscript::irc {

// An alias to run after each registration, with its parameters.
struct AliasCall {
  std::string name;
  std::vector<std::string> params;
};

struct BotConfig {
  std::vector<std::string> channels;  // joined after each registration
  std::vector<AliasCall> calls;       // run after OnConnect, each registration
  std::string version;                // the CTCP VERSION answer
  // Events waiting for the script at most; more are dropped. Once half of
  // them wait, OnBatchEnd says no more until the script takes them, so that
  // a client that heeds it (at most kMaxBatchMessages more) loses nothing.
  std::size_t maxQueuedEvents = 1000;
  // Called on the I/O thread when the connection gives up for good.
  std::function<void(std::string_view reason)> onFatal;
  // The key of channels[i] is keys[i] when there is one (may be shorter).
  std::vector<std::string> keys = {};
  // Called on the bot's thread when the script took the events after
  // OnBatchEnd said no more: the client may resume (Client::Resume).
  std::function<void()> onRoom = {};
};

// The events come from the connection's I/O thread, which hands them over
// in batches (OnBatchEnd); the engine runs them on the bot's own thread.
// Stop (or the destructor) ends that thread after the event it is running.
class Bot : public ClientEvents {
 public:
  Bot(BotConfig config, Engine& engine, BotHost& host, LineSender& sender);
  ~Bot() override;
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  void OnRegistered(const Registration& registration) override;
  void OnMessage(const Message& message) override;
  void OnDisconnected(std::string_view reason) override;
  void OnFatal(std::string_view reason) override;
  bool OnBatchEnd() override;

  // Hands on the batch, then waits until every queued event has run (or
  // `timeout` passed); for tests and a tidy shutdown, on the thread that
  // reports the events or once it stopped. True when the queue is empty.
  bool Drain(std::chrono::milliseconds timeout);
  void Stop();

 private:
  // Which event a queued one is. The message events carry their texts;
  // the rare others (connect, disconnect, MODE) are a closure.
  enum class Kind : std::uint8_t {
    kText,
    kAction,
    kCtcp,
    kNotice,
    kJoin,
    kPart,
    kQuit,
    kNick,
    kKick,
    kTopic,
    kInvite,
    kRaw,
    kCall
  };
  // A text of an event: `size` bytes at `at` of its queue's text.
  struct Slice {
    std::size_t at = 0, size = 0;
  };
  // An event's texts are `count` slices from `first`: the sender's nick,
  // user, host and account, then the event's own.
  struct Event {
    Kind kind = Kind::kCall;
    bool channel = false;  // its target is a channel (the server's CHANTYPES when it came)
    std::size_t first = 0, count = 0;
    std::function<void()> call = {};  // kCall only
  };
  // Events in order with the bytes of their texts, which stay put until
  // the events ran. The buffers go round (batch, queue, the events being
  // run) and keep their room, so that a line costs no allocation.
  struct Events {
    std::string text;
    std::vector<Slice> slices;
    std::vector<Event> events;
    bool empty() const { return events.empty(); }
    std::size_t size() const { return events.size(); }
    void clear();
    // Copies event `i` of `from` to the end (its closure moved).
    void append(Events& from, std::size_t i);
    std::string_view at(const Event& event, std::size_t n) const;
  };

  void post(std::function<void()> event);        // to the batch
  void setChannelTypes(std::string_view types);  // the bot's and the engine's
  // Starts an event of the batch with the sender's texts; add() adds one.
  // `channel`: the event's target is a channel.
  void begin(Kind kind, const AddressView& from, std::string_view account, bool channel = false);
  void add(std::string_view text);
  bool flush();  // the batch to the queue: false when full
  void run();
  void runEvent(const Events& queue, Event& event);  // on the bot's thread
  void reportDropped();                              // with mu_ held
  // The event of a message, without RAW.
  void onEvent(const Message& message, const AddressView& from, std::string_view account);
  void onPrivmsg(const AddressView& from, std::string_view account, std::string_view target,
                 std::string_view text);
  void onMode(const AddressView& from, const std::string& account, const Message& message);
  void answerCtcp(std::string_view nick, std::string_view command, std::string_view argument);

  BotConfig config_;
  Engine& engine_;
  BotHost& host_;
  LineSender& sender_;
  AccountTracker accounts_;  // I/O thread only: the senders' accounts
  // I/O thread only: the server's channel prefixes (ISUPPORT CHANTYPES),
  // handed to the engine too.
  std::string chanTypes_{hostkit::kDefaultChannelTypes};

  Events batch_;                         // I/O thread only: not yet queued
  std::vector<std::string_view> views_;  // the bot's thread only: RAW's parameters

  std::mutex mu_;
  std::condition_variable wake_;
  Events events_;                  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  std::atomic<bool> halt_{false};  // stopping_, read between events
  bool busy_ = false;              // guarded by mu_
  bool wantRoom_ = false;          // guarded by mu_: OnBatchEnd said no
  std::size_t dropped_ = 0;        // guarded by mu_: in this episode
  std::thread worker_;
};

// What a refusal the server sends after registration means, as a line for
// the log: a JOIN refused (403, 405, 471, 473 to 477: "cannot join #c:
// channel is full (471)") or a nick refused (432, 433, 436, 437). Empty for
// any other message. (The log shows control characters as \xNN.)
std::string DescribeRefusal(const Message& message);

// True when `target` names a channel: its first character is one of
// `types`, the server's CHANTYPES.
bool IsChannel(std::string_view target, std::string_view types = hostkit::kDefaultChannelTypes);

}  // namespace ircscript::irc

#endif  // IRCSCRIPT_CLI_IRC_BOT_HPP_
