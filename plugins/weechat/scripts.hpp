// SPDX-License-Identifier: MIT
// ScriptSet: the plugin's loaded scripts, each an engine of its own over a
// host that sends through WeeChat, the /ircscript subcommands, incoming
// events, the queue of host calls made on timer threads, and the plugin
// options that bound what a script may do. It reaches WeeChat only through
// a Client, so the tests run it without WeeChat.
#ifndef IRCSCRIPT_PLUGINS_WEECHAT_SCRIPTS_HPP_
#define IRCSCRIPT_PLUGINS_WEECHAT_SCRIPTS_HPP_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter.hpp"
#include "ircscript/ircscript.hpp"
#include "mutex.hpp"

namespace ircscript::weechat {

// One plugin option that sets a field of the engines' Limits: a row of the
// hosts' table of bounds (hostkit::LimitSettings), as WeeChat takes it.
struct LimitOption {
  std::string name;          // the option, plugins.var.ircscript.<name>
  std::string defaultValue;  // a non-negative integer: the default for untrusted scripts
  std::string description;
};

// The rows, in the order WeeChat shows them.
const std::vector<LimitOption>& LimitOptions();

// Sets the field of `limits` that option `name` stands for to `value`;
// false, changing nothing, for an unknown option or a value that is not a
// non-negative integer.
bool ApplyLimitOption(Limits& limits, std::string_view name, std::string_view value);

// The Limits every engine of the plugin starts with: the option defaults
// (hostkit::UntrustedLimits).
Limits DefaultLimits();

// The user list of plugins.var.ircscript.levels: "MASK=LEVEL" entries
// separated by spaces, each MASK a nick!user@host mask with a host that is
// more than wildcards (or an account name, which WeeChat does not tell the
// plugin, so it matches nobody), LEVEL a whole number. Nothing, with
// `error` set to the entry at fault, when one is not of that form.
std::optional<std::vector<UserEntry>> ParseLevels(std::string_view text, std::string& error);

// The text of plugins.var.ircscript.levels for `users`, which ParseLevels
// reads back; nothing when a mask holds a space or a comma, which the
// setting cannot keep.
std::optional<std::string> FormatLevels(const std::vector<UserEntry>& users);

// The loaded scripts. Every member function runs on WeeChat's main thread,
// the thread that made the set; the hosts of its engines accept calls from
// any thread and queue those from other threads for Drain.
class ScriptSet {
 public:
  // A script file larger than this is refused.
  static constexpr std::uintmax_t kMaxScriptBytes = std::uintmax_t{16} << 20;
  // Host calls from timer threads waiting for the main loop hold at most
  // this many bytes; a call past it is dropped (and counted).
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;

  // How often a script's globals and tables are looked at and, when they
  // changed, written to its state file.
  static constexpr std::chrono::milliseconds kStatePeriod{250};

  explicit ScriptSet(Client& client);
  // Unloads every script: no host call of theirs reaches WeeChat afterwards.
  ~ScriptSet();
  ScriptSet(const ScriptSet&) = delete;
  ScriptSet& operator=(const ScriptSet&) = delete;

  // Keeps each script's globals and tables in `dir`/NAME.state from the
  // next load on: restored before the script's text is loaded, written
  // through within kStatePeriod of a change, saved at unload. Empty (the
  // default): they are kept nowhere. The directory must exist.
  void SetStateDir(std::string dir) { stateDir_ = std::move(dir); }

  // The /ircscript subcommands. Each prints what it did or why it could
  // not in the core buffer, and returns false on an error.
  bool Load(const std::string& path);
  bool Unload(std::string_view name);
  bool Reload(std::string_view name);
  void List();
  // Runs `alias` of script `name` with `args`, the buffer `where` being the
  // run's target and channel and the place its echo goes to.
  bool Run(std::string_view name, std::string_view alias, const std::vector<std::string>& args,
           const Where& where);
  bool Vars(std::string_view name);
  // Runs the alias that WeeChat command /`command` stands for (see
  // Commands), as Run does.
  bool RunCommand(std::string_view command, const std::vector<std::string>& args,
                  const Where& where);
  // The aliases offered as WeeChat commands, by lower-cased name, with the
  // script each runs in. An alias becomes a command when its script loads
  // (or reloads) unless WeeChat has a command of that name already or an
  // earlier script offers it; the script's load says which were skipped.
  // Its command goes when the script unloads.
  std::map<std::string, std::string, std::less<>> Commands() const;
  // The file of loaded script `name`; empty when there is none.
  std::string PathOf(std::string_view name) const;
  // Loads every regular file ending in ".irs" in `dir`, in name order,
  // but those whose script is loaded already. A missing folder loads none.
  void LoadFolder(const std::string& dir);
  // Prints the diagnostics of the script file at `path` (loaded or not):
  // one line each, "LINE:COLUMN: severity: message [code]". Returns false
  // only when the file cannot be read.
  bool Lint(const std::string& path);

  // The names of the loaded scripts, in load order.
  std::vector<std::string> Names() const;

  // Bounds for every engine, now and for scripts loaded later.
  void SetLimits(const Limits& limits);
  // The user list of every engine, now and for scripts loaded later. The
  // set starts with an empty one: a handler above level 1 (on 100:...)
  // runs for nobody until an entry gives someone that level.
  void SetUserList(const std::vector<UserEntry>& users);
  // A script's userlevel line (Host::UserListChanged) gives every engine
  // its new list, and writes it to plugins.var.ircscript.levels through
  // the Client, on the main thread only: a change made on another thread
  // waits for Drain, as the host calls of timers do.

  // Events from WeeChat: a message received on `server`, and the end of
  // registration with a server or the loss of it.
  // True when a script is loaded: without one no message needs reading.
  bool HasScripts() const { return !scripts_.empty(); }
  // `user` and `host` are the sender's address, when the message's source
  // gives one: a user list's masks match senders by it. `modes`: how the
  // server's mode changes read (its ISUPPORT PREFIX and CHANMODES).
  void OnMessage(std::string_view server, const Message& msg, std::string_view user = {},
                 std::string_view host = {}, const irc::ModeSyntax& modes = {});
  void OnConnect(std::string_view server);
  void OnDisconnect(std::string_view server);

  // Carries out the host calls that timer threads queued.
  void Drain();

  // The host calls waiting for Drain, their bytes, and the calls dropped
  // since the last Drain. Any thread.
  struct QueueState {
    std::size_t calls = 0;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
  };
  QueueState Queued();

  // Called by the hosts; public for them only.
  struct Script;
  // kLevels: the user list a script's userlevel line made, as the text of
  // plugins.var.ircscript.levels, for every engine and the setting.
  enum class CallKind { kCommand, kPrint, kError, kLevels };
  void call(std::uint64_t id, CallKind kind, Where where, std::string text);
  // The server a send with no server of its own goes to: the only one
  // WeeChat is connected to; empty with the reason in `why` otherwise.
  // Any thread (another than the main one sees what the main one saw last).
  std::string soleServer(std::string& why);
  // Shows `text` as an error of the plugin in the core buffer. Any thread:
  // from another than the main one it waits for Drain.
  void report(std::string text);
  ServerInfo info(const std::string& server);
  // Channel state of `server` from WeeChat: on the main thread only (a
  // timer thread cannot ask WeeChat, and learns nothing: unknown).
  std::optional<std::vector<std::string>> channels(const std::string& server);
  std::optional<std::vector<ChannelNick>> nicks(const std::string& server,
                                                const std::string& channel,
                                                const std::string& nick);

 private:
  struct QueuedCall {
    std::uint64_t id;
    CallKind kind;
    Where where;
    std::string text;
  };

  std::shared_ptr<Script> find(std::string_view name) const;
  bool loaded(std::uint64_t id) const;
  void refresh(std::string_view server);
  void release(const std::shared_ptr<Script>& script);
  // Makes the commands follow the scripts' aliases; tells what was skipped
  // for `announce` (the script just loaded or reloaded), if any.
  void syncCommands(const Script* announce);
  void printError(const std::string& text);
  // kLevels on the main thread: every engine, then the setting.
  void keepLevels(const std::string& levels);
  void printNote(const std::string& text);
  template <typename F>
  void dispatch(const Where& where, F&& f);
  // `user` and `host`: the sender's address, as OnMessage was given it.
  void dispatchEvent(const Event& event, std::string_view user, std::string_view host);
  void dispatchChannelEvent(const ChannelEvent& event, std::string_view user,
                            std::string_view host);

  Client& client_;
  const std::thread::id mainThread_;
  Limits limits_;
  std::vector<UserEntry> users_;
  std::string stateDir_;
  // Script ids start at 1; 0 marks the plugin's own reports in the queue.
  std::uint64_t nextId_ = 1;
  std::vector<std::shared_ptr<Script>> scripts_;                // in load order
  std::map<std::string, std::uint64_t, std::less<>> commands_;  // command -> script id

  Mutex infoMu_;
  std::map<std::string, ServerInfo, std::less<>> infos_ WEECHAT_GUARDED_BY(infoMu_);
  std::vector<std::string> connected_ WEECHAT_GUARDED_BY(infoMu_);

  Mutex queueMu_;
  std::vector<QueuedCall> queue_ WEECHAT_GUARDED_BY(queueMu_);
  std::size_t queuedBytes_ WEECHAT_GUARDED_BY(queueMu_) = 0;
  std::uint64_t dropped_ WEECHAT_GUARDED_BY(queueMu_) = 0;
};

}  // namespace ircscript::weechat

#endif  // IRCSCRIPT_PLUGINS_WEECHAT_SCRIPTS_HPP_
