// SPDX-License-Identifier: MIT
// ScriptSet (see scripts.hpp) and the host each of its engines runs over.
#include "scripts.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "hostkit/limits.hpp"
#include "hostkit/text.hpp"
#include "state.hpp"

namespace ircscript::weechat {

namespace {

constexpr const char* kPrefix = "ircscript: ";

// A global's value longer than this is shown cut, with the size it has.
constexpr std::size_t kMaxShownValue = 400;

std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

const std::vector<LimitOption>& LimitOptions() {
  // Scripts run on WeeChat's main loop and hear what strangers say, so the
  // plugin bounds every run by default; a bound of 0 lifts it.
  static const std::vector<LimitOption> kOptions = [] {
    std::vector<LimitOption> options;
    for (const hostkit::LimitSetting& s : hostkit::LimitSettings())
      options.push_back({std::string(s.name), std::to_string(s.untrusted),
                         std::string(s.help) + "; 0 = no bound"});
    return options;
  }();
  return kOptions;
}

bool ApplyLimitOption(Limits& limits, std::string_view name, std::string_view value) {
  return hostkit::ApplyLimitSetting(limits, name, value);
}

std::optional<std::vector<UserEntry>> ParseLevels(std::string_view text, std::string& error) {
  std::vector<UserEntry> users;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == ',') {
      ++at;
      continue;
    }
    std::size_t end = std::min(text.find_first_of(" ,", at), text.size());
    const std::string_view item = text.substr(at, end - at);
    at = end;
    const std::size_t eq = item.rfind('=');
    const auto level =
        eq == std::string_view::npos ? std::nullopt : parseCount(item.substr(eq + 1));
    if (!level || eq == 0 || *level > static_cast<std::uint64_t>(INT64_MAX)) {
      error = std::string(item);
      return std::nullopt;
    }
    users.push_back({std::string(item.substr(0, eq)), static_cast<std::int64_t>(*level)});
    // The engine's own check of a mask: one that would know a sender by
    // nick alone is refused.
    static Host checker;
    if (!Engine::New(checker)->SetUserList({users.back()})) {
      error = std::string(item);
      return std::nullopt;
    }
  }
  return users;
}

std::optional<std::string> FormatLevels(const std::vector<UserEntry>& users) {
  std::string text;
  for (const UserEntry& u : users) {
    if (u.mask.find_first_of(" ,") != std::string::npos) return std::nullopt;
    if (!text.empty()) text.push_back(' ');
    text += u.mask + "=" + std::to_string(u.level);
  }
  return text;
}

Limits DefaultLimits() { return hostkit::UntrustedLimits(); }

// The host of one script's engine. Its place (the buffer of the event or
// command being handled) is set by the main thread for each call into the
// engine and left in place afterwards, so that timer repetitions act on the
// place the script last ran for, as a client's active window would.
class ScriptHost final : public Host {
 public:
  ScriptHost(ScriptSet& set, std::uint64_t id, std::string name)
      : set_(set), id_(id), name_(std::move(name)) {}

  // Sets the place for a call into the engine on the main thread. The place
  // stays after the call, except that a call nested in another (a handler
  // run while the script's own host call was in WeeChat) gives the outer
  // call its place back when it ends.
  class Entry {
   public:
    Entry(ScriptHost& host, const Where& where) : host_(host) {
      MutexLock lock(host_.mu_);
      if (host_.depth_++ > 0) outer_ = host_.where_;
      host_.where_ = where;
    }
    ~Entry() {
      MutexLock lock(host_.mu_);
      if (--host_.depth_ > 0) host_.where_ = std::move(outer_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    ScriptHost& host_;
    Where outer_;
  };
  // After this no operation reaches WeeChat.
  void kill() { alive_.store(false, std::memory_order_release); }

  void Privmsg(std::string_view target, std::string_view text) override {
    const std::string server = serverFor("msg", target);
    if (!server.empty()) send(server, MsgCommand(server, target, text));
  }
  void Notice(std::string_view target, std::string_view text) override {
    // A CTCP answer (ctcpreply): at most three, then one every five seconds.
    if (!text.empty() && text.front() == '\x01' && !takeCtcpAnswer()) return;
    const std::string server = serverFor("notice", target);
    if (!server.empty()) send(server, NoticeCommand(server, target, text));
  }
  void Action(std::string_view target, std::string_view text) override {
    const std::string server = serverFor("describe", target);
    if (!server.empty()) send(server, ActionCommand(server, target, text));
  }
  void Raw(std::string_view line) override {
    const std::string server = serverFor(line.substr(0, line.find(' ')), {});
    if (!server.empty()) send(server, QuoteCommand(server, line));
  }
  void Echo(std::string_view text) override {
    if (alive()) set_.call(id_, ScriptSet::CallKind::kPrint, place(), std::string(text));
  }
  std::string Me() override { return set_.info(place().server).me; }
  std::string Network() override { return set_.info(place().server).network; }
  std::string Server() override { return set_.info(place().server).address; }
  // A script's userlevel line: the new list for every engine and the
  // setting, through the main thread; a refusal as an error line.
  void UserListChanged(const std::vector<UserEntry>& entries, std::uint64_t) override {
    if (!alive()) return;
    const std::optional<std::string> text = FormatLevels(entries);
    if (!text) {
      set_.call(id_, ScriptSet::CallKind::kError, Where{},
                "ircscript: " + name_ +
                    ": userlevel: a mask with a comma cannot be kept in plugins.var.ircscript."
                    "levels; the setting is unchanged");
      return;
    }
    set_.call(id_, ScriptSet::CallKind::kLevels, Where{}, *text);
  }
  void UserListRefused(std::string_view why) override {
    if (alive())
      set_.call(id_, ScriptSet::CallKind::kError, Where{},
                "ircscript: " + name_ + ": " + std::string(why));
  }
  std::string ActiveTarget() override { return place().name; }
  std::string ActiveChannel() override { return place().name; }
  // The channels and nick lists of the place's server.
  std::optional<std::vector<std::string>> Channels() override {
    if (!alive()) return std::nullopt;
    return set_.channels(place().server);
  }
  std::optional<std::size_t> NickCount(std::string_view channel) override {
    const auto all = nicks(channel, {});
    if (!all) return std::nullopt;
    return all->size();
  }
  std::optional<ChannelNick> NickAt(std::string_view channel, std::size_t n) override {
    auto all = nicks(channel, {});
    if (!all || n < 1 || n > all->size()) return std::nullopt;
    return std::move((*all)[n - 1]);
  }
  std::optional<ChannelNick> FindNick(std::string_view channel, std::string_view nick) override {
    auto found = nicks(channel, nick);
    if (!found || found->empty()) return std::nullopt;
    return std::move(found->front());
  }

 private:
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  std::optional<std::vector<ChannelNick>> nicks(std::string_view channel, std::string_view nick) {
    if (!alive()) return std::nullopt;
    const std::string server = place().server;
    if (server.empty()) return std::nullopt;
    return set_.nicks(server, std::string(channel), std::string(nick));
  }
  Where place() {
    MutexLock lock(mu_);
    return where_;
  }
  // The server a send goes to: the place's, else (from the core buffer)
  // the only one connected. With neither, one line in the core buffer
  // says why `verb` sent nothing, and the result is empty.
  std::string serverFor(std::string_view verb, std::string_view target) {
    if (!alive()) return {};
    std::string server = place().server;
    if (!server.empty()) return server;
    std::string why;
    server = set_.soleServer(why);
    if (server.empty()) {
      std::string what(verb);
      if (!target.empty()) what.append(" ").append(target);
      set_.call(id_, ScriptSet::CallKind::kError, Where{},
                "ircscript: " + name_ + ": " + StripLineBreaks(what) + " not sent: " + why);
    }
    return server;
  }
  // One of the CTCP answers the script may send: a bucket of three that
  // gains one every five seconds ("theoretical arrival time": a token is
  // there while ctcpFull_ is at most two intervals ahead).
  bool takeCtcpAnswer() {
    constexpr auto kInterval = std::chrono::seconds(5);
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(mu_);
    const auto from = ctcpFull_ < now ? now : ctcpFull_;
    if (from - now > 2 * kInterval) return false;
    ctcpFull_ = from + kInterval;
    return true;
  }
  // An empty command is one the adapter refused: nothing is sent.
  void send(const std::string& server, std::string command) {
    if (!alive() || command.empty()) return;
    set_.call(id_, ScriptSet::CallKind::kCommand, Where{server, {}}, std::move(command));
  }

  ScriptSet& set_;
  const std::uint64_t id_;
  const std::string name_;
  std::atomic<bool> alive_{true};
  Mutex mu_;
  Where where_ WEECHAT_GUARDED_BY(mu_);
  int depth_ WEECHAT_GUARDED_BY(mu_) = 0;  // calls into the engine under way on the main thread
  std::chrono::steady_clock::time_point ctcpFull_ WEECHAT_GUARDED_BY(mu_){};
};

struct ScriptSet::Script {
  std::uint64_t id = 0;
  std::string name;
  std::string path;
  std::vector<std::string> aliases;  // lower-cased, as Parse gives them
  std::unique_ptr<ScriptHost> host;
  std::unique_ptr<Engine> engine;  // declared after host: destroyed first
  // With a state directory; destroyed before the engine, the persister
  // first, saving a last time.
  std::unique_ptr<cli::StateStore> store;
  std::unique_ptr<cli::StatePersister> persister;
};

ScriptSet::ScriptSet(Client& client)
    : client_(client), mainThread_(std::this_thread::get_id()), limits_(DefaultLimits()) {}

ScriptSet::~ScriptSet() {
  for (const auto& [command, id] : commands_) client_.RemoveCommand(command);
  commands_.clear();
  while (!scripts_.empty()) {
    auto s = scripts_.back();
    scripts_.pop_back();
    release(s);
  }
}

namespace {

// The script text at `path`, or an error message.
bool readScript(const std::string& path, std::string& text, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  if (!fs::is_regular_file(status)) {
    error = "not a regular file";
    return false;
  }
  const auto size = fs::file_size(path, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  if (size > ScriptSet::kMaxScriptBytes) {
    error = "larger than " + std::to_string(ScriptSet::kMaxScriptBytes >> 20) + " MiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in) {
    error = "cannot read it";
    return false;
  }
  text = std::move(buf).str();
  return true;
}

std::vector<std::string> aliasesOf(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& [name, body] : Parse(text).Aliases) out.push_back(name);
  return out;
}

// Whether an alias's name can be a WeeChat command: no space, slash or
// control byte, and none of the separators and wildcards of WeeChat's
// command lists.
bool commandName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '/' || c == ';' || c == ',' || c == '*' || c == '|')
      return false;
  }
  return true;
}

}  // namespace

bool ScriptSet::Load(const std::string& path) {
  const std::string name = ScriptNameOf(path);
  if (name.empty() || name.find_first_of(" ,") != std::string::npos) {
    printError("cannot load " + path +
               ": a script's name (its file name without .irs) must be non-empty, "
               "without spaces or commas");
    return false;
  }
  if (find(name)) {
    printError("a script named " + name + " is already loaded (/ircscript reload " + name + ")");
    return false;
  }
  std::string text, error;
  if (!readScript(path, text, error)) {
    printError("cannot load " + path + ": " + error);
    return false;
  }
  auto s = std::make_shared<Script>();
  s->id = nextId_++;
  s->name = name;
  s->path = path;
  s->host = std::make_unique<ScriptHost>(*this, s->id, name);
  s->engine = Engine::New(*s->host);
  s->engine->SetLimits(limits_);
  (void)s->engine->SetUserList(users_);
  if (!stateDir_.empty()) {
    // A state file another WeeChat holds, or that is not ours, refuses
    // the load: running without it would lose or overwrite what it keeps.
    const std::string file = stateDir_ + "/" + name + ".state";
    try {
      s->store = std::make_unique<cli::StateStore>(file);
      s->persister = std::make_unique<cli::StatePersister>(
          *s->store, *s->engine, kStatePeriod,
          [this, name](const std::string& why) { report(name + ": " + why); });
    } catch (const cli::StateError& e) {
      printError("cannot load " + name + ": " + e.what());
      return false;
    } catch (const std::length_error&) {
      printError("cannot load " + name + ": its state file " + file +
                 " holds more than plugins.var.ircscript.max_global_bytes allows; it was left "
                 "as it was");
      return false;
    }
  }
  s->engine->Load(text);
  s->aliases = aliasesOf(text);
  scripts_.push_back(s);
  printNote("loaded " + name + " (" + path + ")");
  syncCommands(s.get());
  {
    ScriptHost::Entry entry(*s->host, Where{});
    s->engine->OnLoad();
  }
  return true;
}

void ScriptSet::syncCommands(const Script* announce) {
  std::map<std::string, std::uint64_t, std::less<>> wanted;
  std::vector<std::string> offered, skipped;
  for (const auto& s : scripts_) {
    const bool told = s.get() == announce;
    for (const auto& alias : s->aliases) {
      std::string why;
      if (!commandName(alias)) {
        why = "not a command name";
      } else if (auto it = wanted.find(alias); it != wanted.end()) {
        for (const auto& o : scripts_)
          if (o->id == it->second) why = "script " + o->name + " offers it";
      } else if (commands_.count(alias) == 0 && client_.HasCommand(alias)) {
        why = "WeeChat has that command";
      } else {
        wanted.emplace(alias, s->id);
        if (told) offered.push_back("/" + alias);
        continue;
      }
      if (told) skipped.push_back("/" + StripLineBreaks(alias) + " (" + why + ")");
    }
  }
  for (const auto& [command, id] : commands_)
    if (wanted.count(command) == 0) client_.RemoveCommand(command);
  for (auto it = wanted.begin(); it != wanted.end();) {
    if (commands_.count(it->first) == 0 && !client_.AddCommand(it->first)) {
      if (announce && it->second == announce->id) {
        offered.erase(std::remove(offered.begin(), offered.end(), "/" + it->first), offered.end());
        skipped.push_back("/" + it->first + " (WeeChat refused it)");
      }
      it = wanted.erase(it);
    } else {
      ++it;
    }
  }
  commands_ = std::move(wanted);
  if (!announce) return;
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
    return out;
  };
  if (!offered.empty()) printNote(announce->name + ": aliases as commands: " + joined(offered));
  if (!skipped.empty())
    printNote(announce->name + ": aliases not offered as commands (run them with /ircscript run " +
              announce->name + " ALIAS): " + joined(skipped));
}

bool ScriptSet::RunCommand(std::string_view command, const std::vector<std::string>& args,
                           const Where& where) {
  const auto it = commands_.find(command);
  if (it == commands_.end()) {
    printError("no script offers /" + std::string(command));
    return false;
  }
  for (const auto& s : scripts_)
    if (s->id == it->second) return Run(s->name, command, args, where);
  return false;
}

std::map<std::string, std::string, std::less<>> ScriptSet::Commands() const {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [command, id] : commands_)
    for (const auto& s : scripts_)
      if (s->id == id) out.emplace(command, s->name);
  return out;
}

std::string ScriptSet::PathOf(std::string_view name) const {
  const auto s = find(name);
  return s ? s->path : std::string();
}

void ScriptSet::LoadFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> paths;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code kind;
    if (p.extension() == ".irs" && fs::is_regular_file(it->status(kind)))
      paths.push_back(p.string());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths)
    if (!find(ScriptNameOf(path))) Load(path);
}

std::string ScriptSet::soleServer(std::string& why) {
  if (std::this_thread::get_id() == mainThread_) {
    std::vector<std::string> now = client_.ConnectedServers();
    MutexLock lock(infoMu_);
    connected_ = std::move(now);
  }
  MutexLock lock(infoMu_);
  if (connected_.size() == 1) return connected_.front();
  why = connected_.empty()
            ? "no server buffer is current and no server is connected"
            : "no server buffer is current and " + std::to_string(connected_.size()) +
                  " servers are connected (use a buffer of one of them)";
  return {};
}

bool ScriptSet::Unload(std::string_view name) {
  auto s = find(name);
  if (!s) {
    printError("no script named " + std::string(name));
    return false;
  }
  {
    ScriptHost::Entry entry(*s->host, Where{});
    s->engine->OnUnload();
  }
  // An UNLOAD handler may have unloaded it already (through WeeChat).
  const auto at = std::find(scripts_.begin(), scripts_.end(), s);
  if (at == scripts_.end()) return true;
  scripts_.erase(at);
  release(s);
  syncCommands(nullptr);
  printNote("unloaded " + std::string(name));
  return true;
}

void ScriptSet::release(const std::shared_ptr<Script>& script) {
  // Nothing of the script reaches WeeChat from here on: its host goes
  // quiet at once, its queued calls go, and its engine (with its timers)
  // goes with the last reference, which a dispatch running it may hold.
  script->host->kill();
  MutexLock lock(queueMu_);
  std::vector<QueuedCall> kept;
  for (auto& q : queue_) {
    if (q.id == script->id) {
      queuedBytes_ -= q.text.size();
    } else {
      kept.push_back(std::move(q));
    }
  }
  queue_.swap(kept);
}

bool ScriptSet::Reload(std::string_view name) {
  auto s = find(name);
  if (!s) {
    printError("no script named " + std::string(name));
    return false;
  }
  std::string text, error;
  if (!readScript(s->path, text, error)) {
    printError("cannot reload " + s->path + ": " + error);
    return false;
  }
  // The engine keeps its global variables and pending timers across a load.
  {
    ScriptHost::Entry entry(*s->host, Where{});
    s->engine->OnUnload();
  }
  s->engine->Load(text);
  s->aliases = aliasesOf(text);
  printNote("reloaded " + s->name + " (" + s->path + ")");
  syncCommands(s.get());
  {
    ScriptHost::Entry entry(*s->host, Where{});
    s->engine->OnLoad();
  }
  return true;
}

void ScriptSet::List() {
  if (scripts_.empty()) {
    printNote("no script loaded");
    return;
  }
  printNote(std::to_string(scripts_.size()) + (scripts_.size() == 1 ? " script:" : " scripts:"));
  for (const auto& s : scripts_) client_.Print({}, "  " + s->name + "  " + s->path, false);
}

bool ScriptSet::Run(std::string_view name, std::string_view alias,
                    const std::vector<std::string>& args, const Where& where) {
  auto s = find(name);
  if (!s) {
    printError("no script named " + std::string(name));
    return false;
  }
  refresh(where.server);
  bool found = false;
  {
    ScriptHost::Entry entry(*s->host, where);
    found = s->engine->RunAlias(alias, args, where.name, where.name);
  }
  if (!found) printError(std::string(name) + " has no alias " + std::string(alias));
  return found;
}

bool ScriptSet::Vars(std::string_view name) {
  auto s = find(name);
  if (!s) {
    printError("no script named " + std::string(name));
    return false;
  }
  const auto globals = s->engine->Globals();
  printNote(s->name + ": " + std::to_string(globals.size()) +
            (globals.size() == 1 ? " global variable" : " global variables"));
  for (const auto& [key, value] : globals) {
    std::string shown = StripLineBreaks(value);
    if (shown.size() > kMaxShownValue)
      shown = shown.substr(0, kMaxShownValue) + "... (" + std::to_string(value.size()) + " bytes)";
    client_.Print({}, "  %" + StripLineBreaks(key) + " = " + shown, false);
  }
  return true;
}

bool ScriptSet::Lint(const std::string& path) {
  std::string text, error;
  if (!readScript(path, text, error)) {
    printError("cannot lint " + path + ": " + error);
    return false;
  }
  const std::vector<Diagnostic> found = Diagnose(text);
  if (found.empty()) {
    printNote(path + ": no findings");
    return true;
  }
  printNote(path + ": " + std::to_string(found.size()) +
            (found.size() == 1 ? " finding" : " findings") +
            " (each code is explained in the language reference, docs/LANGUAGE.md)");
  for (const Diagnostic& d : found) {
    client_.Print({},
                  "  " + std::to_string(d.Line) + ":" + std::to_string(d.Column) + ": " +
                      (d.Level == Severity::kError ? "error" : "warning") + ": " +
                      hostkit::ShowControlBytes(d.Message) + " [" + d.Code + "]",
                  false);
  }
  return true;
}

std::vector<std::string> ScriptSet::Names() const {
  std::vector<std::string> out;
  for (const auto& s : scripts_) out.push_back(s->name);
  return out;
}

void ScriptSet::SetUserList(const std::vector<UserEntry>& users) {
  users_ = users;
  for (const auto& s : scripts_) (void)s->engine->SetUserList(users_);
}

void ScriptSet::keepLevels(const std::string& levels) {
  std::string error;
  const auto users = ParseLevels(levels, error);
  if (!users) return;  // FormatLevels made it: it reads back
  SetUserList(*users);
  client_.SetLevels(levels);
}

void ScriptSet::SetLimits(const Limits& limits) {
  limits_ = limits;
  for (const auto& s : scripts_) s->engine->SetLimits(limits_);
}

template <typename F>
void ScriptSet::dispatch(const Where& where, F&& f) {
  // A handler may load or unload scripts (through WeeChat): run over a
  // snapshot, skipping what was unloaded meanwhile.
  const auto snapshot = scripts_;
  for (const auto& s : snapshot) {
    if (!loaded(s->id)) continue;
    ScriptHost::Entry entry(*s->host, where);
    f(*s->engine);
  }
}

void ScriptSet::OnMessage(std::string_view server, const Message& msg, std::string_view user,
                          std::string_view host, const irc::ModeSyntax& modes) {
  if (scripts_.empty()) return;
  refresh(server);
  const ServerInfo si = info(std::string(server));
  // The engines read the event's target with this server's channel
  // prefixes (set on the main thread, before each dispatch).
  for (const auto& s : scripts_) s->engine->SetChannelTypes(si.chanTypes);
  Where where{std::string(server), {}};
  if (const auto ev = EventOf(server, si.me, msg, si.chanTypes)) {
    where = ev->where;
    dispatchEvent(*ev, user, host);
  } else if (const auto channelEvent = ChannelEventOf(server, si.me, msg, modes, si.chanTypes)) {
    where = channelEvent->where;
    dispatchChannelEvent(*channelEvent, user, host);
  }
  // Every message is a RAW event too, after its own, for the scripts that
  // have a RAW handler.
  if (msg.nick.empty() || msg.command.empty()) return;
  std::vector<std::string_view> params;
  dispatch(where, [&](Engine& e) {
    if (!e.HasHandler("RAW")) return;
    if (params.empty()) params.assign(msg.params.begin(), msg.params.end());
    e.OnRaw(Sender{msg.nick, user, host, {}}, msg.command, params);
  });
}

void ScriptSet::dispatchEvent(const Event& event, std::string_view user, std::string_view host) {
  const Event* ev = &event;
  // The sender's address lets a user list's masks match it.
  const Sender from{ev->nick, user, host, {}};
  dispatch(ev->where, [&](Engine& e) {
    switch (ev->kind) {
      case Event::Kind::kText:
        e.OnText(from, ev->target, ev->text);
        break;
      case Event::Kind::kAction:
        e.OnAction(from, ev->target, ev->text);
        break;
      case Event::Kind::kNotice:
        e.OnNotice(from, ev->target, ev->text);
        break;
      case Event::Kind::kJoin:
        e.OnJoin(from, ev->target);
        break;
      case Event::Kind::kPart:
        e.OnPart(from, ev->target);
        break;
      case Event::Kind::kQuit:
        e.OnQuit(from, ev->text);
        break;
      case Event::Kind::kNick:
        e.OnNick(from, ev->text);
        break;
    }
  });
}

void ScriptSet::dispatchChannelEvent(const ChannelEvent& event, std::string_view user,
                                     std::string_view host) {
  const ChannelEvent* ev = &event;
  const Sender from{ev->nick, user, host, {}};
  dispatch(ev->where, [&](Engine& e) {
    using Kind = ChannelEvent::Kind;
    switch (ev->kind) {
      case Kind::kKick:
        e.OnKick(from, ev->target, ev->kicked, ev->text);
        break;
      case Kind::kTopic:
        e.OnTopic(from, ev->target, ev->text);
        break;
      case Kind::kInvite:
        e.OnInvite(from, ev->target);
        break;
      case Kind::kMode: {
        e.OnMode(from, ev->target, ev->text);
        for (const irc::StatusChange& c : ev->changes) {
          if (c.mode == 'o') {
            if (c.given) e.OnOp(from, ev->target, c.nick);
            if (!c.given) e.OnDeop(from, ev->target, c.nick);
          } else {
            if (c.given) e.OnVoice(from, ev->target, c.nick);
            if (!c.given) e.OnDevoice(from, ev->target, c.nick);
          }
        }
        break;
      }
      case Kind::kCtcp:
        e.OnCtcp(from, ev->target, ev->text);
        break;
    }
  });
}

void ScriptSet::OnConnect(std::string_view server) {
  if (scripts_.empty()) return;
  refresh(server);
  dispatch(Where{std::string(server), {}}, [](Engine& e) { e.OnConnect(); });
}

void ScriptSet::OnDisconnect(std::string_view server) {
  if (scripts_.empty()) return;
  refresh(server);
  dispatch(Where{std::string(server), {}}, [](Engine& e) { e.OnDisconnect(); });
}

void ScriptSet::call(std::uint64_t id, CallKind kind, Where where, std::string text) {
  if (std::this_thread::get_id() == mainThread_) {
    if (id != 0 && !loaded(id)) return;
    if (kind == CallKind::kCommand) {
      client_.Command(where, text);
    } else if (kind == CallKind::kLevels) {
      keepLevels(text);
    } else {
      client_.Print(where, text, kind == CallKind::kError);
    }
    return;
  }
  bool wake = false;
  {
    MutexLock lock(queueMu_);
    if (text.size() > kMaxQueuedBytes - queuedBytes_) {
      ++dropped_;
      return;
    }
    wake = queue_.empty();
    queuedBytes_ += text.size();
    queue_.push_back({id, kind, std::move(where), std::move(text)});
  }
  if (wake) client_.Wake();
}

void ScriptSet::Drain() {
  std::vector<QueuedCall> items;
  std::uint64_t dropped = 0;
  {
    MutexLock lock(queueMu_);
    items.swap(queue_);
    queuedBytes_ = 0;
    std::swap(dropped, dropped_);
  }
  if (dropped > 0)
    printError(std::to_string(dropped) + " host calls from timers dropped: more than " +
               std::to_string(kMaxQueuedBytes >> 20) + " MiB were waiting");
  for (auto& q : items) {
    // An earlier command may have unloaded the script (through a trigger).
    if (q.id != 0 && !loaded(q.id)) continue;
    if (q.kind == CallKind::kCommand) {
      client_.Command(q.where, q.text);
    } else if (q.kind == CallKind::kLevels) {
      keepLevels(q.text);
    } else {
      client_.Print(q.where, q.text, q.kind == CallKind::kError);
    }
  }
}

void ScriptSet::report(std::string text) {
  call(0, CallKind::kError, Where{}, kPrefix + std::move(text));
}

ScriptSet::QueueState ScriptSet::Queued() {
  MutexLock lock(queueMu_);
  return {queue_.size(), queuedBytes_, dropped_};
}

ServerInfo ScriptSet::info(const std::string& server) {
  MutexLock lock(infoMu_);
  auto it = infos_.find(server);
  return it == infos_.end() ? ServerInfo{} : it->second;
}

std::optional<std::vector<std::string>> ScriptSet::channels(const std::string& server) {
  if (server.empty() || std::this_thread::get_id() != mainThread_) return std::nullopt;
  return client_.Channels(server);
}

std::optional<std::vector<ChannelNick>> ScriptSet::nicks(const std::string& server,
                                                         const std::string& channel,
                                                         const std::string& nick) {
  if (server.empty() || channel.empty() || std::this_thread::get_id() != mainThread_)
    return std::nullopt;
  return client_.Nicks(server, channel, nick);
}

void ScriptSet::refresh(std::string_view server) {
  if (server.empty()) return;
  ServerInfo now = client_.Info(std::string(server));
  MutexLock lock(infoMu_);
  infos_.insert_or_assign(std::string(server), std::move(now));
}

std::shared_ptr<ScriptSet::Script> ScriptSet::find(std::string_view name) const {
  for (const auto& s : scripts_)
    if (s->name == name) return s;
  return nullptr;
}

bool ScriptSet::loaded(std::uint64_t id) const {
  return std::any_of(scripts_.begin(), scripts_.end(), [&](const auto& s) { return s->id == id; });
}

void ScriptSet::printError(const std::string& text) { client_.Print({}, kPrefix + text, true); }
void ScriptSet::printNote(const std::string& text) { client_.Print({}, kPrefix + text, false); }

}  // namespace ircscript::weechat
