// SPDX-License-Identifier: MIT
// The WeeChat plugin's entry points (weechat_plugin_init, weechat_plugin_end)
// and the Client that ScriptSet reaches WeeChat through: the /ircscript
// command, its completion, the plugin options, the IRC signals, and the pipe
// that wakes the main loop for host calls made on timer threads.
#include <fcntl.h>
#include <unistd.h>
#include <weechat/weechat-plugin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scripts.hpp"

#pragma GCC visibility push(default)
extern "C" {
// These macros give WeeChat the symbols it reads to identify the plugin; the visibility push keeps
// them exported under a hidden-by-default build.
WEECHAT_PLUGIN_NAME("ircscript")
WEECHAT_PLUGIN_DESCRIPTION("Scripts in ircscript's language: aliases, event handlers, timers")
WEECHAT_PLUGIN_AUTHOR("ircscript developers")
WEECHAT_PLUGIN_VERSION("0.1.0")
WEECHAT_PLUGIN_LICENSE("MIT")
}
#pragma GCC visibility pop

namespace ircscript::weechat {
namespace {

// The API's macros call through this pointer.
t_weechat_plugin* weechat_plugin = nullptr;

// The commands a script's sending operations turn into; WeeChat refuses
// any other during their call.
constexpr const char* kSendCommands = "msg,notice,ctcp,quote";

// Both names live under plugins.var.ircscript; initOptions gives them a value, and applyOptions or
// init reads them back.
constexpr const char* kScriptsOption = "scripts";
constexpr const char* kLevelsOption = "levels";

// Text that WeeChat returns to be freed by the caller.
struct Freed {
  char* p;
  explicit Freed(char* q) : p(q) {}
  ~Freed() { std::free(p); }
  // Copying is deleted so each returned text is freed exactly once; the type is used as a
  // temporary, as in Freed(...).str().
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  // A null pointer becomes an empty string, which the callers read as "WeeChat did not say".
  std::string str() const { return p ? std::string(p) : std::string(); }
};

// Wake is the one method meant for timer threads; it only writes to the pipe whose read end Plugin
// watches. commands_ holds the hooks this client made, so RemoveCommand unhooks only its own
// commands.
class WeechatClient final : public Client {
 public:
  explicit WeechatClient(int wakeFd) : wakeFd_(wakeFd) {}

  // Setting the option calls onConfig, which gives the engines the list
  // read back from it.
  void SetLevels(const std::string& levels) override {
    weechat_config_set_plugin(kLevelsOption, levels.c_str());
  }

  // The "commands" option limits what weechat_command_options will run to kSendCommands. If the
  // table cannot be made, the command is dropped instead of run without that limit.
  void Command(const Where& where, const std::string& command) override {
    t_hashtable* options = weechat_hashtable_new(4, WEECHAT_HASHTABLE_STRING,
                                                 WEECHAT_HASHTABLE_STRING, nullptr, nullptr);
    if (!options) return;
    weechat_hashtable_set(options, "commands", kSendCommands);
    weechat_command_options(bufferOf(where), command.c_str(), options);
    weechat_hashtable_free(options);
  }

  void Print(const Where& where, const std::string& text, bool error) override {
    // A tab would split the line into WeeChat's prefix and message.
    std::string shown = text;
    for (char& c : shown)
      if (c == '\t') c = ' ';
    // The text goes through "%s" so a '%' in a script's output is printed, not read as a format.
    weechat_printf(bufferOf(where), "%s%s", error ? weechat_prefix("error") : "", shown.c_str());
  }

  // NETWORK falls back to the server's name: a server "libera" whose ISUPPORT had no NETWORK gives
  // network "libera". An empty CHANTYPES leaves ServerInfo's own default in place.
  ServerInfo Info(const std::string& server) override {
    ServerInfo info;
    info.me = Freed(weechat_info_get("irc_nick", server.c_str())).str();
    info.network =
        Freed(weechat_info_get("irc_server_isupport_value", (server + ",NETWORK").c_str())).str();
    if (info.network.empty()) info.network = server;
    info.address = addressOf(server);
    std::string chanTypes =
        Freed(weechat_info_get("irc_server_isupport_value", (server + ",CHANTYPES").c_str())).str();
    if (!chanTypes.empty()) info.chanTypes = std::move(chanTypes);
    return info;
  }

  // One byte per call is enough: onWake empties the pipe and calls Drain once, however many wakes
  // came in.
  void Wake() override {
    const char byte = 1;
    // The pipe is non-blocking: when it is full, the main loop is awake anyway.
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &byte, 1);
  }

  bool HasCommand(const std::string& name) override {
    // The "hook" infolist with "command,NAME" lists the command hooks whose
    // name matches NAME (WeeChat's own commands are hooks too); the name
    // holds no wildcard (ScriptSet offers no such alias).
    t_infolist* list = weechat_infolist_get("hook", nullptr, ("command," + name).c_str());
    if (!list) return false;
    bool found = false;
    while (!found && weechat_infolist_next(list)) {
      const char* command = weechat_infolist_string(list, "command");
      // The match ignores case, and the loop stops at the first hook with that name.
      found = command && weechat_strcasecmp(command, name.c_str()) == 0;
    }
    weechat_infolist_free(list);
    return found;
  }

  // Defined after onAliasCommand, the callback it hooks.
  bool AddCommand(const std::string& name) override;

  // A name this client never hooked, for instance because AddCommand failed, is ignored.
  void RemoveCommand(const std::string& name) override {
    auto it = commands_.find(name);
    if (it == commands_.end()) return;
    weechat_unhook(it->second);
    commands_.erase(it);
  }

  // hdata_move with 1 steps to the next server. With no "irc_server" hdata the list is empty.
  std::vector<std::string> ConnectedServers() override {
    std::vector<std::string> out;
    t_hdata* h = weechat_hdata_get("irc_server");
    if (!h) return out;
    for (void* p = weechat_hdata_get_list(h, "irc_servers"); p; p = weechat_hdata_move(h, p, 1)) {
      const char* name = weechat_hdata_string(h, p, "name");
      if (name && weechat_hdata_integer(h, p, "is_connected")) out.emplace_back(name);
    }
    return out;
  }

  // From the irc plugin's infolists: "irc_channel" (argument "server" or
  // "server,channel") and "irc_nick" ("server,channel" or
  // "server,channel,nick", which finds the nick as the server compares
  // names). A channel's "type" is 0 for a channel (1: a private buffer), and
  // "part" is set once we left it with its buffer still open.
  std::optional<std::vector<std::string>> Channels(const std::string& server) override {
    t_infolist* list = weechat_infolist_get("irc_channel", nullptr, server.c_str());
    // nullopt when WeeChat gives no infolist, so callers can tell this apart from a server with no
    // joined channels.
    if (!list) return std::nullopt;
    std::vector<std::string> names;
    while (weechat_infolist_next(list)) {
      if (!isJoinedChannel(list)) continue;
      if (const char* name = weechat_infolist_string(list, "name")) names.emplace_back(name);
    }
    weechat_infolist_free(list);
    return names;
  }

  // Results: nullopt when the channel is not joined; an empty list when nothing names the
  // channel's nicks and no nick was asked for; with a nick asked for, nullopt when it is not
  // there. For example, "bob" absent from a joined "#a" gives nullopt, not an empty list.
  std::optional<std::vector<ChannelNick>> Nicks(const std::string& server,
                                                const std::string& channel,
                                                const std::string& nick) override {
    const std::string where = server + "," + channel;
    t_infolist* chan = weechat_infolist_get("irc_channel", nullptr, where.c_str());
    if (!chan) return std::nullopt;
    // Only the first entry is read; "server,channel" names one channel.
    const bool on = weechat_infolist_next(chan) && isJoinedChannel(chan);
    weechat_infolist_free(chan);
    if (!on) return std::nullopt;
    t_infolist* list = weechat_infolist_get("irc_nick", nullptr,
                                            (nick.empty() ? where : where + "," + nick).c_str());
    if (!list) return nick.empty() ? std::optional(std::vector<ChannelNick>{}) : std::nullopt;
    // The server's PREFIX is handed to NickOf with each nick's prefixes so they are read by that
    // server's modes.
    const std::string prefix =
        Freed(weechat_info_get("irc_server_isupport_value", (server + ",PREFIX").c_str())).str();
    std::vector<ChannelNick> out;
    while (weechat_infolist_next(list)) {
      const char* name = weechat_infolist_string(list, "name");
      const char* prefixes = weechat_infolist_string(list, "prefixes");
      if (name) out.push_back(NickOf(name, prefixes ? prefixes : "", prefix));
    }
    weechat_infolist_free(list);
    if (!nick.empty() && out.empty()) return std::nullopt;
    return out;
  }

 private:
  // Both fields must be 0: a private buffer or a parted channel with its buffer still open counts
  // as not joined.
  static bool isJoinedChannel(t_infolist* channel) {
    return weechat_infolist_integer(channel, "type") == 0 &&
           weechat_infolist_integer(channel, "part") == 0;
  }

  // The buffer of `where`, else its server's buffer, else the core buffer.
  static t_gui_buffer* bufferOf(const Where& where) {
    // No server means the core buffer, even when a name is set.
    if (where.server.empty()) return weechat_buffer_search_main();
    if (!where.name.empty())
      if (auto* b = ircBuffer(where.server + "," + where.name)) return b;
    if (auto* b = ircBuffer(where.server)) return b;
    return weechat_buffer_search_main();
  }

  // The "irc_buffer" info answers with the buffer's pointer as hexadecimal text, turned back into
  // a pointer here; empty text means no such buffer.
  static t_gui_buffer* ircBuffer(const std::string& args) {
    const std::string ptr = Freed(weechat_info_get("irc_buffer", args.c_str())).str();
    if (ptr.empty()) return nullptr;
    return reinterpret_cast<t_gui_buffer*>(std::strtoull(ptr.c_str(), nullptr, 16));
  }

  // Scans the servers for an exact name match. Returns empty when the server is unknown, has no
  // current address, or the hdata is missing.
  static std::string addressOf(const std::string& server) {
    t_hdata* h = weechat_hdata_get("irc_server");
    if (!h) return {};
    for (void* p = weechat_hdata_get_list(h, "irc_servers"); p; p = weechat_hdata_move(h, p, 1)) {
      const char* name = weechat_hdata_string(h, p, "name");
      if (name && server == name) {
        const char* address = weechat_hdata_string(h, p, "current_address");
        return address ? address : "";
      }
    }
    return {};
  }

  // The pipe's write end. Plugin owns and closes it, after the client is gone.
  int wakeFd_;
  std::map<std::string, t_hook*> commands_;  // the aliases' commands
};

// Everything the plugin holds between init and end.
struct Plugin {
  // pipe[0] is read by onWake, pipe[1] goes to the client; both stay -1 until pipe2 succeeds.
  int pipe[2] = {-1, -1};
  t_hook* wakeHook = nullptr;  // watches pipe[0]
  std::unique_ptr<WeechatClient> client;
  // ScriptSet is built on the client, so weechat_plugin_end resets it first.
  std::unique_ptr<ScriptSet> scripts;
};

// Non-null only between a successful init and end; each callback checks it so that a call during
// teardown does nothing.
Plugin* gPlugin = nullptr;

// Splits on commas, trims spaces (not tabs), and drops empty items: " a.irs, ,b.irs" gives "a.irs"
// and "b.irs". The loop runs while start <= size so the last item is read; "" gives no items.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    const auto first = item.find_first_not_of(' ');
    const auto last = item.find_last_not_of(' ');
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
    start = end + 1;
  }
  return out;
}

// `path` with "~" and ${...} expanded; a relative path is taken from the
// directory "ircscript" of WeeChat's data directory.
std::string resolvePath(const std::string& path) {
  std::string out =
      Freed(weechat_string_eval_path_home(path.c_str(), nullptr, nullptr, nullptr)).str();
  // If evaluation gives nothing, the path is used as typed.
  if (out.empty()) out = path;
  // Only a leading '/' marks a path as absolute; without a data directory a relative path is left
  // relative.
  if (out[0] != '/') {
    const std::string dir = Freed(weechat_info_get("weechat_data_dir", nullptr)).str();
    if (!dir.empty()) out = dir + "/ircscript/" + out;
  }
  return out;
}

// ${weechat_data_dir}/ircscript, or empty when WeeChat does not say.
std::string pluginDir() {
  const std::string dir = Freed(weechat_info_get("weechat_data_dir", nullptr)).str();
  // Empty means no data directory, and callers skip their folder work.
  return dir.empty() ? dir : dir + "/ircscript";
}

// Makes the plugin's folders: the plugin's own, its autoload folder, and
// the folder of the scripts' state files (the scripts' globals and tables,
// which only this user may read). Returns the state folder.
std::string makeFolders() {
  const std::string dir = pluginDir();
  if (dir.empty()) return {};
  // The state folder gets 0700 and the other two 0755. A failure is reported and the next folder
  // is still tried.
  for (const auto& [path, mode] : {std::pair{dir, 0755}, std::pair{dir + "/autoload", 0755},
                                   std::pair{dir + "/state", 0700}}) {
    if (!weechat_mkdir_parents(path.c_str(), mode))
      weechat_printf(nullptr, "%sircscript: cannot make the folder %s", weechat_prefix("error"),
                     path.c_str());
  }
  // The state path is returned even when making it failed.
  return dir + "/state";
}

// Runs at init and after every change to a plugins.var.ircscript.* option. It starts from
// DefaultLimits each time, so an unset option gets its default back. A bad value is reported and
// the others still apply. The limits are set before the user list.
void applyOptions() {
  Limits limits = DefaultLimits();
  for (const auto& o : LimitOptions()) {
    const char* value = weechat_config_get_plugin(o.name.c_str());
    // An option that is not set keeps its default silently.
    if (value && !ApplyLimitOption(limits, o.name, value))
      weechat_printf(
          nullptr,
          "%sircscript: plugins.var.ircscript.%s: \"%s\" is not a non-negative integer; using %s",
          weechat_prefix("error"), o.name.c_str(), value, o.defaultValue.c_str());
  }
  gPlugin->scripts->SetLimits(limits);
  std::string error;
  const char* levels = weechat_config_get_plugin(kLevelsOption);
  auto users = ParseLevels(levels ? levels : "", error);
  if (!users) {
    // A list that cannot be read gives nobody a level above 1.
    weechat_printf(nullptr,
                   "%sircscript: plugins.var.ircscript.%s: \"%s\" is not MASK=LEVEL with a "
                   "nick!user@host mask whose host is more than wildcards; handlers above level 1 "
                   "run for nobody",
                   weechat_prefix("error"), kLevelsOption, error.c_str());
    // The empty list left here is what stops handlers above level 1 from running.
    users.emplace();
  }
  gPlugin->scripts->SetUserList(*users);
}

// SetLevels lands here as well, since it writes the option.
int onConfig(const void*, void*, const char*, const char*) {
  if (gPlugin) applyOptions();
  return WEECHAT_RC_OK;
}

// The non-blocking pipe is read until empty, so its fd stops being readable. Then one Drain runs
// every host call queued since, e.g. three Wake calls write three bytes, one read takes them, and
// Drain runs once.
int onWake(const void*, void*, int fd) {
  char buf[256];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  if (gPlugin) gPlugin->scripts->Drain();
  return WEECHAT_RC_OK;
}

// `upper` must already be upper case; only ASCII a-z in `a` are folded, by subtracting 32, so
// "mode" and "Mode" both equal "MODE".
bool equalsAsciiUpper(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i]) != upper[i])
      return false;
  return true;
}

int onMessage(const void*, void*, const char* signal, const char*, void* signalData) {
  if (!gPlugin || !signal || !signalData) return WEECHAT_RC_OK;
  const std::string_view server = ServerOfSignal(signal);
  // With no script loaded the message is not parsed at all.
  if (server.empty() || !gPlugin->scripts->HasScripts()) return WEECHAT_RC_OK;
  t_hashtable* in = weechat_hashtable_new(4, WEECHAT_HASHTABLE_STRING, WEECHAT_HASHTABLE_STRING,
                                          nullptr, nullptr);
  if (!in) return WEECHAT_RC_OK;
  const std::string serverName(server);
  weechat_hashtable_set(in, "message", static_cast<const char*>(signalData));
  weechat_hashtable_set(in, "server", serverName.c_str());
  t_hashtable* out = weechat_info_get_hashtable("irc_message_parse", in);
  weechat_hashtable_free(in);
  if (!out) return WEECHAT_RC_OK;
  auto field = [&](const std::string& key) {
    const char* v = static_cast<const char*>(weechat_hashtable_get(out, key.c_str()));
    return v ? std::string(v) : std::string();
  };
  Message msg;
  msg.nick = field("nick");
  // "host" is the whole source, nick!user@host.
  const std::string source = field("host");
  std::string user, host;
  const std::size_t bang = source.find('!'), at = source.find('@');
  if (bang != std::string::npos && at != std::string::npos && bang < at) {
    user = source.substr(bang + 1, at - bang - 1);
    host = source.substr(at + 1);
  }
  msg.command = field("command");
  // A missing or non-numeric count reads as 0, giving no parameters; the parser's keys run param1
  // to paramN.
  const int count = std::atoi(field("num_params").c_str());
  for (int i = 1; i <= count; ++i) msg.params.push_back(field("param" + std::to_string(i)));
  weechat_hashtable_free(out);
  // How the server's modes read: what it said in ISUPPORT.
  irc::ModeSyntax modes;
  // Only MODE messages need the server's mode syntax, so only they pay for the two ISUPPORT
  // lookups.
  if (equalsAsciiUpper(msg.command, "MODE")) {
    for (const char* token : {"PREFIX", "CHANMODES"}) {
      const std::string arg = serverName + "," + token;
      const char* value = weechat_info_get("irc_server_isupport_value", arg.c_str());
      // Each token is rebuilt as TOKEN=VALUE, the form ISUPPORT sends it in, and tokens the server
      // never sent are skipped.
      if (value && *value) modes.Read(std::string(token) + "=" + value);
    }
  }
  gPlugin->scripts->OnMessage(server, msg, user, host, modes);
  return WEECHAT_RC_OK;
}

int onConnected(const void*, void*, const char*, const char*, void* signalData) {
  // signalData is the server's name.
  if (gPlugin && signalData) gPlugin->scripts->OnConnect(static_cast<const char*>(signalData));
  return WEECHAT_RC_OK;
}

int onDisconnected(const void*, void*, const char*, const char*, void* signalData) {
  if (gPlugin && signalData) gPlugin->scripts->OnDisconnect(static_cast<const char*>(signalData));
  return WEECHAT_RC_OK;
}

int onCompleteScripts(const void*, void*, const char*, t_gui_buffer*,
                      t_gui_completion* completion) {
  if (!gPlugin) return WEECHAT_RC_OK;
  // Each name is added in sorted position, for %(ircscript_scripts).
  for (const auto& name : gPlugin->scripts->Names())
    weechat_completion_list_add(completion, name.c_str(), 0, WEECHAT_LIST_POS_SORT);
  return WEECHAT_RC_OK;
}

// The place a command typed in `buffer` acts for: an IRC channel or query
// buffer, a server's buffer, or (anything else) the core buffer.
Where whereOf(t_gui_buffer* buffer) {
  Where where;
  if (!buffer) return where;
  const char* plugin = weechat_buffer_get_string(buffer, "plugin");
  const char* server = weechat_buffer_get_string(buffer, "localvar_server");
  const char* channel = weechat_buffer_get_string(buffer, "localvar_channel");
  const char* type = weechat_buffer_get_string(buffer, "localvar_type");
  // Only irc buffers with a server set count. A channel name is kept only for the "channel" and
  // "private" types, so a server buffer gives the server alone.
  if (plugin && std::string_view(plugin) == "irc" && server) {
    where.server = server;
    if (channel && type &&
        (std::string_view(type) == "channel" || std::string_view(type) == "private"))
      where.name = channel;
  }
  return where;
}

// /ALIAS ARGS...: the command an alias of a loaded script is offered as;
// `data` is the alias's name.
int onAliasCommand(const void*, void* data, t_gui_buffer* buffer, int argc, char** argv, char**) {
  // argv[0] is the command itself, so the alias gets argv[1] onward. A failed run returns
  // WEECHAT_RC_ERROR.
  if (!gPlugin || !data) return WEECHAT_RC_ERROR;
  std::vector<std::string> args(argv + 1, argv + argc);
  return gPlugin->scripts->RunCommand(static_cast<const char*>(data), args, whereOf(buffer))
             ? WEECHAT_RC_OK
             : WEECHAT_RC_ERROR;
}

bool WeechatClient::AddCommand(const std::string& name) {
  // WeeChat frees the callback's data (the name) when the hook goes.
  char* data = strdup(name.c_str());
  if (!data) return false;
  t_hook* hook =
      weechat_hook_command(name.c_str(), "an alias of an ircscript script", "[<arguments>...]",
                           "The alias runs with the arguments as $1, $2, ...; the "
                           "current buffer's channel or nick is its $chan and $target.",
                           "", onAliasCommand, nullptr, data);
  // Without a hook nothing frees the name, so it is freed here.
  if (!hook) {
    std::free(data);
    return false;
  }
  // The hook is kept by name so RemoveCommand can unhook it.
  commands_[name] = hook;
  return true;
}

// Returns WEECHAT_RC_ERROR so a caller can write `return usage(...)`.
int usage(const char* what) {
  weechat_printf(nullptr, "%sircscript: %s (help on command: /help ircscript)",
                 weechat_prefix("error"), what);
  return WEECHAT_RC_ERROR;
}

int onCommand(const void*, void*, t_gui_buffer* buffer, int argc, char** argv, char** argv_eol) {
  if (!gPlugin) return WEECHAT_RC_ERROR;
  ScriptSet& set = *gPlugin->scripts;
  // No subcommand lists the scripts, the same as "list".
  if (argc < 2) {
    set.List();
    return WEECHAT_RC_OK;
  }
  const std::string sub = argv[1];
  if (sub == "list") {
    set.List();
    return WEECHAT_RC_OK;
  }
  if (sub == "load" || sub == "unload" || sub == "reload" || sub == "vars" || sub == "lint") {
    if (argc < 3) return usage(("missing argument for " + sub).c_str());
    bool ok = false;
    // load uses argv_eol[2], the rest of the line, so a path with spaces stays whole; unload,
    // reload and vars take one word.
    if (sub == "load") ok = set.Load(resolvePath(argv_eol[2]));
    if (sub == "unload") ok = set.Unload(argv[2]);
    if (sub == "reload") ok = set.Reload(argv[2]);
    if (sub == "vars") ok = set.Vars(argv[2]);
    if (sub == "lint") {
      // A loaded script's name names its file.
      std::string path = set.PathOf(argv_eol[2]);
      // An empty path means the argument is not a loaded script's name, so it is read as a file
      // path.
      ok = set.Lint(path.empty() ? resolvePath(argv_eol[2]) : path);
    }
    return ok ? WEECHAT_RC_OK : WEECHAT_RC_ERROR;
  }
  if (sub == "run") {
    if (argc < 4) return usage("run needs a script name and an alias");
    // The alias's arguments start after the script name and the alias.
    std::vector<std::string> args(argv + 4, argv + argc);
    return set.Run(argv[2], argv[3], args, whereOf(buffer)) ? WEECHAT_RC_OK : WEECHAT_RC_ERROR;
  }
  return usage(("unknown subcommand " + sub).c_str());
}

void hookAll() {
  weechat_hook_command(
      "ircscript", "Run scripts in ircscript's language: aliases, event handlers and timers",
      "load <file> || unload <name> || reload <name> || list || run <name> <alias> "
      "[<arguments>...] || vars <name> || lint <file>|<name>",
      "  load: load a script file, named by its file name without \".irs\" (a relative path is\n"
      "        taken from the directory \"ircscript\" of WeeChat's data directory)\n"
      "unload: unload a script; its pending timers are cancelled\n"
      "reload: read a script's file again (its global variables and timers stay)\n"
      "  list: list the loaded scripts (the default)\n"
      "   run: run an alias of a script, with the current buffer as its target and channel\n"
      "  vars: show a script's global variables\n"
      "  lint: show what in a script file (or a loaded script's file) parses in a surprising way\n"
      "        (a missing brace, \"if(\" without a space, message text in a timer, ...)\n"
      "\n"
      "Each alias of a loaded script is also a command, /ALIAS, unless WeeChat has one of that\n"
      "name or an earlier script offers it. Scripts in the folder \"ircscript/autoload\" of\n"
      "WeeChat's data directory are loaded at start; each script's global variables and tables\n"
      "are kept in \"ircscript/state/NAME.state\" there.\n"
      "\n"
      "Each script has an engine of its own. Its handlers hear PRIVMSG, ACTION, NOTICE, JOIN, "
      "PART,\n"
      "QUIT and NICK on every server, and the connection and disconnection of each server; $me,\n"
      "$network and $server answer for the server of the event.\n"
      "\n"
      "Options (/set plugins.var.ircscript.*): \"scripts\" (files loaded at start, separated by\n"
      "commas), and the bounds on one run: max_statements, max_duration_ms, max_text_bytes (0 = "
      "none).\n"
      "\n"
      "Examples:\n"
      "  /ircscript load ~/greet.irs\n"
      "  /ircscript run greet hello world\n"
      "  /ircscript unload greet",
      "load %(filename) || unload %(ircscript_scripts) || reload %(ircscript_scripts) || list"
      " || run %(ircscript_scripts) || vars %(ircscript_scripts)"
      " || lint %(ircscript_scripts)|%(filename)",
      onCommand, nullptr, nullptr);
  // The name matches %(ircscript_scripts) in the command's completion template.
  weechat_hook_completion("ircscript_scripts", "names of the loaded ircscript scripts",
                          onCompleteScripts, nullptr, nullptr);
  // Every message: those of the events, and the rest for RAW handlers.
  weechat_hook_signal("*,irc_in2_*", onMessage, nullptr, nullptr);
  weechat_hook_signal("irc_server_connected", onConnected, nullptr, nullptr);
  weechat_hook_signal("irc_server_disconnected", onDisconnected, nullptr, nullptr);
  // One hook catches every option of the plugin: limits, levels and scripts.
  weechat_hook_config("plugins.var.ircscript.*", onConfig, nullptr, nullptr);
  // Arguments 1, 0, 0 watch the read end for reading only.
  gPlugin->wakeHook = weechat_hook_fd(gPlugin->pipe[0], 1, 0, 0, onWake, nullptr, nullptr);
}

void initOptions() {
  // Options are written only when unset, so the user's values survive; descriptions are set every
  // time.
  if (!weechat_config_is_set_plugin(kScriptsOption)) weechat_config_set_plugin(kScriptsOption, "");
  weechat_config_set_desc_plugin(
      kScriptsOption, "script files loaded at start, separated by commas (default: none)");
  if (!weechat_config_is_set_plugin(kLevelsOption)) weechat_config_set_plugin(kLevelsOption, "");
  weechat_config_set_desc_plugin(
      kLevelsOption,
      "who has which level for handlers such as on 100:TEXT:...: MASK=LEVEL entries separated by "
      "spaces, e.g. *!*@my.host.example=100 (default: none, so that a handler above level 1 "
      "runs for nobody)");
  for (const auto& o : LimitOptions()) {
    if (!weechat_config_is_set_plugin(o.name.c_str()))
      weechat_config_set_plugin(o.name.c_str(), o.defaultValue.c_str());
    weechat_config_set_desc_plugin(o.name.c_str(),
                                   (o.description + " (default: " + o.defaultValue + ")").c_str());
  }
}

}  // namespace
}  // namespace ircscript::weechat

using namespace ircscript::weechat;

extern "C" __attribute__((visibility("default"))) int weechat_plugin_init(t_weechat_plugin* plugin,
                                                                          int, char**) {
  weechat_plugin = plugin;
  auto state = std::make_unique<Plugin>();
  // Non-blocking, so Wake never blocks a timer thread and onWake's read loop ends; close-on-exec
  // keeps the ends out of child processes. On failure `state` frees everything.
  if (pipe2(state->pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    weechat_printf(nullptr, "%sircscript: cannot make a pipe", weechat_prefix("error"));
    return WEECHAT_RC_ERROR;
  }
  state->client = std::make_unique<WeechatClient>(state->pipe[1]);
  state->scripts = std::make_unique<ScriptSet>(*state->client);
  // gPlugin must be set here: makeFolders' result, applyOptions and the callbacks all reach the
  // scripts through it.
  gPlugin = state.release();
  gPlugin->scripts->SetStateDir(makeFolders());
  initOptions();
  // Options are applied before any script loads, so the first scripts already run under the
  // configured limits and levels.
  applyOptions();
  hookAll();
  const char* list = weechat_config_get_plugin(kScriptsOption);
  // The "scripts" option's files load first, then the autoload folder.
  for (const auto& path : splitList(list ? list : "")) gPlugin->scripts->Load(resolvePath(path));
  if (const std::string dir = pluginDir(); !dir.empty())
    gPlugin->scripts->LoadFolder(dir + "/autoload");
  return WEECHAT_RC_OK;
}

extern "C" __attribute__((visibility("default"))) int weechat_plugin_end(t_weechat_plugin*) {
  if (!gPlugin) return WEECHAT_RC_OK;
  // Scripts first: their engines stop their timer threads, whose host calls
  // may still write to the pipe.
  std::unique_ptr<Plugin> state(gPlugin);
  // Cleared first so any callback that fires during teardown returns at once.
  gPlugin = nullptr;
  state->scripts.reset();
  state->client.reset();
  // The fd hook goes before its fd is closed.
  if (state->wakeHook) weechat_unhook(state->wakeHook);
  close(state->pipe[0]);
  close(state->pipe[1]);
  return WEECHAT_RC_OK;
}
