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
  void post(std::function<void()> event);        // to the batch
  void setChannelTypes(std::string_view types);  // the bot's and the engine's
  bool flush();                                  // the batch to the queue: false when full
  void run();
  void reportDropped();  // with mu_ held
  // The event of a message, without RAW.
  void onEvent(const Message& message, const Address& from, const std::string& account);
  void onPrivmsg(const Address& from, const std::string& account, const std::string& target,
                 const std::string& text);
  void onMode(const Address& from, const std::string& account, const Message& message);
  void answerCtcp(const std::string& nick, std::string_view command, std::string_view argument);

  BotConfig config_;
  Engine& engine_;
  BotHost& host_;
  LineSender& sender_;
  AccountTracker accounts_;  // I/O thread only: the senders' accounts
  // I/O thread only: the server's channel prefixes (ISUPPORT CHANTYPES),
  // handed to the engine too.
  std::string chanTypes_{hostkit::kDefaultChannelTypes};

  std::vector<std::function<void()>> batch_;  // I/O thread only: not yet queued

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> events_;  // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  std::atomic<bool> halt_{false};              // stopping_, read between events
  bool busy_ = false;                          // guarded by mu_
  bool wantRoom_ = false;                      // guarded by mu_: OnBatchEnd said no
  std::size_t dropped_ = 0;                    // guarded by mu_: in this episode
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
