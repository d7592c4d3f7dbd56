// SPDX-License-Identifier: MIT
// The plugin's mapping between WeeChat and the engine, with no WeeChat in it:
// incoming IRC messages to engine events (EventOf), host calls to WeeChat
// commands (MsgCommand and its siblings), and the Client interface through
// which the rest of the plugin reaches WeeChat (a fake one in the tests).
#ifndef IRCSCRIPT_PLUGINS_WEECHAT_ADAPTER_HPP_
#define IRCSCRIPT_PLUGINS_WEECHAT_ADAPTER_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/modes.hpp"
#include "hostkit/text.hpp"
#include "ircscript/ircscript.hpp"

namespace ircscript::weechat {

// A place in the client: a server's buffer, one of its channel or query
// buffers, or the core buffer.
struct Where {
  std::string server;  // WeeChat's name of the server; empty: the core buffer
  std::string name;    // a channel or nick on that server; empty: the server's buffer
  friend bool operator==(const Where&, const Where&) = default;
};

// What WeeChat knows of one server, for $me, $network and $server.
struct ServerInfo {
  std::string me;  // our nick there
  std::string
      network;  // the network's name (NETWORK= of the server's ISUPPORT), or the server's name
  std::string address;  // the address we connected to
  // The channel prefixes (CHANTYPES of the server's ISUPPORT), or what a
  // server that says nothing uses.
  std::string chanTypes{hostkit::kDefaultChannelTypes};
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// An IRC message as WeeChat's irc_message_parse gives it.
struct Message {
  std::string nick;                 // the sender's nick; empty for a message without a prefix
  std::string command;              // e.g. "PRIVMSG", in the case it was received
  std::vector<std::string> params;  // param1 ... paramN
};

// The engine event an incoming message stands for.
struct Event {
  enum class Kind { kText, kAction, kNotice, kJoin, kPart, kQuit, kNick };
  Kind kind = Kind::kText;
  std::string nick;    // the sender (for kNick, the old nick)
  std::string target;  // channel or our nick (kText, kAction, kNotice); channel (kJoin, kPart)
  std::string text;    // message text; the new nick for kNick
  Where where;         // the buffer the event belongs to, for echo
  friend bool operator==(const Event&, const Event&) = default;
};

// The engine events of the messages EventOf leaves out.
struct ChannelEvent {
  enum class Kind { kKick, kTopic, kInvite, kMode, kCtcp };
  Kind kind = Kind::kKick;
  std::string nick;    // the sender
  std::string target;  // the channel; for kMode the channel or our nick, for kCtcp as for a
                       // message
  std::string text;    // the reason (kKick), the topic, the whole mode change, the request
  Where where;         // the buffer the event belongs to, for echo
  std::string kicked;  // kKick: who was kicked
  std::vector<irc::StatusChange> changes;  // kMode in a channel: each o and v given or taken
  friend bool operator==(const ChannelEvent&, const ChannelEvent&) = default;
};

// The server a "SERVER,irc_in2_COMMAND" signal came from; empty when the
// signal has no such form.
std::string_view ServerOfSignal(std::string_view signal);

// The event `msg`, received on `server`, stands for; nothing for a message
// the engine has no event for (other commands, CTCP requests and replies
// other than ACTION, a message with no sender or missing parameters).
// `me` is our nick there, so that a private message belongs to the query
// buffer of its sender; a target that starts with one of `chanTypes` (the
// server's CHANTYPES) is a channel, whose buffer the event belongs to.
std::optional<Event> EventOf(std::string_view server, std::string_view me, const Message& msg,
                             std::string_view chanTypes = hostkit::kDefaultChannelTypes);
// The events EventOf leaves out: KICK, TOPIC, INVITE, MODE (with the status
// changes of a channel's mode change, read as `modes` says) and CTCP
// requests other than ACTION in a PRIVMSG; nothing for any other message,
// or one that lacks what the event needs.
std::optional<ChannelEvent> ChannelEventOf(
    std::string_view server, std::string_view me, const Message& msg, const irc::ModeSyntax& modes,
    std::string_view chanTypes = hostkit::kDefaultChannelTypes);

// `text` with every CR and LF turned into a space and every NUL dropped (the
// hosts' one policy, hostkit::FlattenLineBreaks): one host call never
// becomes two commands or two protocol lines, and keeps its words apart.
std::string StripLineBreaks(std::string_view text);

// The WeeChat commands for the host's sending operations on `server`. Each
// flattens CR and LF to spaces and drops NUL in every part; each gives the empty text (send
// nothing) where WeeChat would refuse or misread the command: an empty
// server, an empty target or one holding a space, an empty text or line.
std::string MsgCommand(std::string_view server, std::string_view target, std::string_view text);
std::string NoticeCommand(std::string_view server, std::string_view target, std::string_view text);
std::string ActionCommand(std::string_view server, std::string_view target, std::string_view text);
std::string QuoteCommand(std::string_view server, std::string_view line);

// A nick of WeeChat's nick list as the engine wants it. `prefixes` is
// WeeChat's: one place per status of the server's PREFIX, in its order,
// holding the status's prefix or a space; `isupportPrefix` is the server's
// PREFIX token ("(qaohv)~&@%+"; empty: the protocol's "(ov)@+"). An
// operator has "o" or a mode the server ranks above it.
ChannelNick NickOf(std::string_view name, std::string_view prefixes,
                   std::string_view isupportPrefix);

// The name a script file is known by: its base name without ".irs".
std::string ScriptNameOf(std::string_view path);

// What the plugin needs of WeeChat. Every operation runs on WeeChat's main
// thread only, except Wake, which any thread may call.
class Client {
 public:
  virtual ~Client() = default;
  // Runs `command` (a "/..." line) as if typed in the buffer of `where`
  // (the core buffer where that buffer does not exist).
  virtual void Command(const Where& where, const std::string& command) = 0;
  // Shows `text` in the buffer of `where`, falling back to its server's
  // buffer and then to the core buffer; as an error when `error`.
  virtual void Print(const Where& where, const std::string& text, bool error) = 0;
  // What WeeChat knows of `server` now.
  virtual ServerInfo Info(const std::string& server) = 0;
  // Asks the main loop to call ScriptSet::Drain soon. Any thread.
  virtual void Wake() = 0;
  // True when WeeChat has the command /`name` now, its own or any plugin's
  // (ours too). Default: false.
  virtual bool HasCommand(const std::string& /*name*/) { return false; }
  // Makes /`name` a WeeChat command that calls ScriptSet::RunCommand;
  // false when WeeChat refused it. Default: refuses.
  virtual bool AddCommand(const std::string& /*name*/) { return false; }
  // Removes a command AddCommand made. Default: nothing.
  virtual void RemoveCommand(const std::string& /*name*/) {}
  // WeeChat's names of the servers it is connected to now. Default: none.
  virtual std::vector<std::string> ConnectedServers() { return {}; }
  // The channels we are on on `server`; nothing when unknown. Default: unknown.
  virtual std::optional<std::vector<std::string>> Channels(const std::string& /*server*/) {
    return std::nullopt;
  }
  // The nicks on `channel` of `server` (only `nick`, compared as the
  // server compares names, when it is not empty); nothing when we are not
  // on the channel (or, with a nick, when it is not there). Default: nothing.
  virtual std::optional<std::vector<ChannelNick>> Nicks(const std::string& /*server*/,
                                                        const std::string& /*channel*/,
                                                        const std::string& /*nick*/) {
    return std::nullopt;
  }
  // Stores `levels` ("MASK=LEVEL ..."; see ParseLevels) as the user list
  // setting, plugins.var.ircscript.levels. Default: nothing.
  virtual void SetLevels(const std::string& /*levels*/) {}
};

}  // namespace ircscript::weechat

#endif  // IRCSCRIPT_PLUGINS_WEECHAT_ADAPTER_HPP_
