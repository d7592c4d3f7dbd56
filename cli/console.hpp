// SPDX-License-Identifier: MIT
// What run and repl share: the console host, which shows every host call as
// a line (text for people, JSON Lines for programs), reading a script file,
// and the calls a user can make on an engine: aliases, events and command
// lines.
#ifndef IRCSCRIPT_CLI_CONSOLE_HPP_
#define IRCSCRIPT_CLI_CONSOLE_HPP_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ircscript/ircscript.hpp"

namespace ircscript::cli {

// What the console host reports when the engine asks.
struct HostSettings {
  std::string nick = "me";
  std::string active = "#test";  // the active target; empty: none
  std::string network = "ExampleNet";
  std::string server = "irc.example.net";
  // Services accounts of senders, by nick lower-cased (--account).
  std::map<std::string, std::string> accounts;
  // The channels the client is on, each with its nicks (--channel).
  struct Channel {
    std::string name;
    std::vector<ChannelNick> nicks;
  };
  std::vector<Channel> channels;
};

// Adds a channel written "#CHAN=NICK,NICK,..." to `settings`, each nick with
// its status prefixes ("~", "&", "@", "%", "+", a server's usual five, in
// any order); on a fault, the reason. Channel and nick names compare without
// regard to ASCII case.
std::optional<std::string> addChannel(HostSettings& settings, std::string_view text);

enum class Format { kText, kJson };

// A Host that writes each call as one line through `write`, under a lock of
// its own, so that calls from timer threads never interleave.
//   text:  -> PRIVMSG #go :hi   -> NOTICE bob :x   -> ACTION #go waves
//          -> RAW UMODE +i      echo: hello
//   json:  {"call":"privmsg","target":"#go","text":"hi"} ...
class ConsoleHost : public Host {
 public:
  ConsoleHost(HostSettings settings, Format format, std::function<void(const std::string&)> write)
      : settings_(std::move(settings)), format_(format), write_(std::move(write)) {}

  void Action(std::string_view target, std::string_view text) override;
  std::string ActiveChannel() override;
  std::string ActiveTarget() override { return settings_.active; }
  void Echo(std::string_view text) override;
  std::string Me() override { return settings_.nick; }
  std::string Network() override { return settings_.network; }
  void Notice(std::string_view target, std::string_view text) override;
  void Privmsg(std::string_view target, std::string_view text) override;
  void Raw(std::string_view line) override;
  std::string Server() override { return settings_.server; }
  std::optional<std::vector<std::string>> Channels() override;
  std::optional<std::size_t> NickCount(std::string_view channel) override;
  std::optional<ChannelNick> NickAt(std::string_view channel, std::size_t n) override;
  std::optional<ChannelNick> FindNick(std::string_view channel, std::string_view nick) override;
  // A script's userlevel line:  users: MASK=LEVEL MASK=LEVEL ...  (the
  // whole list after the change), or  note: WHY  when it changed nothing.
  void UserListChanged(const std::vector<UserEntry>& entries, std::uint64_t version) override;
  void UserListRefused(std::string_view why) override;

  const HostSettings& settings() const { return settings_; }

 private:
  void emit(const std::string& line);
  const HostSettings::Channel* channel(std::string_view name) const;
  const HostSettings settings_;
  const Format format_;
  std::function<void(const std::string&)> write_;
  std::mutex mu_;
};

// Text for a terminal: control characters, C1 controls and bytes that are
// not UTF-8 become \xNN, so that a line stays one line and sends the
// terminal no escape sequence.
std::string printable(std::string_view s);
// A JSON string literal, quotes included: quotes, backslashes and control
// characters escaped; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view s);

// The whole file at `path`; on failure, nothing, with the reason in `error`
// ("Is a directory").
std::optional<std::string> readFile(const std::string& path, std::string& error);
// The whole script at `path`; "-" reads standard input. On failure, nothing,
// with the reason in `error` ("cannot read x.irs: No such file or directory").
// A file that holds a NUL byte is no script: "x.bin is not a script (it
// holds NUL bytes)".
std::optional<std::string> readScript(const std::string& path, std::string& error);

// What the lint says of a script about to run, as one line for stderr:
// "3 lint findings: ircscript lint bot.irs"; empty when it finds nothing.
std::string lintSummary(const std::string& path, std::string_view text);

// One call on an engine, as the user wrote it: an alias with its
// parameters, or an event with its arguments ("text bob #go hi there").
struct Call {
  enum Kind { kAlias, kEvent } kind;
  std::string name;  // the alias, or the event in lower case
  std::string args;  // the rest, as written
};

// The events a user can fire and the arguments each takes, for help texts.
struct EventForm {
  const char* name;
  const char* args;
  const char* what;
};
const std::vector<EventForm>& eventForms();

// Checks an event call's arguments; on a fault, the reason.
std::optional<std::string> checkEvent(const Call& call);

// The sender an event call names: a nick, or a full address
// nick!user@host; its account comes from `host.accounts`. The views point
// into `word` and the map.
Sender senderOf(std::string_view word, const HostSettings& host);

// Performs `call`. False only for an alias the script does not define.
// Aliases run with the active target as their target, and as their channel
// when it is one.
bool perform(Engine& engine, const HostSettings& host, const Call& call);

// Runs script text (command lines, if and while statements) in a fresh
// context, as an alias body of `script` would run (it calls the script's
// aliases), then loads `script` again: the engine's API runs only aliases,
// so the text becomes one for the moment. Globals and timers are not
// touched by the Loads.
void runStatements(Engine& engine, const HostSettings& host, std::string_view statements,
                   std::string_view script);

}  // namespace ircscript::cli

#endif  // IRCSCRIPT_CLI_CONSOLE_HPP_
