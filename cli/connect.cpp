// SPDX-License-Identifier: MIT
// ircscript connect: runs a script as a bot on a real IRC network. The
// options become a client configuration (cli/irc), an engine under the
// untrusted-input limits and a state file; then the I/O loop runs until
// SIGINT or SIGTERM (a clean QUIT) or a failure that retrying cannot mend.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console.hpp"
#include "hostkit/limits.hpp"
#include "irc/bot.hpp"
#include "irc/client.hpp"
#include "irc/host.hpp"
#include "irc/log.hpp"
#include "irc/output.hpp"
#include "state.hpp"
#include "subcommands.hpp"

namespace ircscript::cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPasswordVariable = "IRCSCRIPT_SASL_PASSWORD";

// The level of an owner given with --owner: above every level a script
// is likely to ask for (on 100:..., on 500:...).
constexpr std::int64_t kOwnerLevel = 1000;

struct ConnectOptions {
  std::vector<std::string> scripts;  // one program, read in this order
  std::string server;
  int port = 0;
  bool tls = true;
  std::string caFile;
  bool noVerify = false;
  std::string nick = "ircscript";
  std::string user;
  std::string realname = "ircscript bot";
  std::vector<std::string> channels;
  std::string saslAccount;
  std::string saslPasswordFile;
  bool saslWithoutTls = false;
  std::vector<std::string> calls;
  std::string quitMessage = "ircscript";
  std::vector<std::string> owners;  // --owner: masks or accounts at kOwnerLevel
  std::string state;
  std::string config;
  int floodBurst = 5;
  int floodIntervalMs = 2000;
  Limits limits = hostkit::UntrustedLimits();  // --max-*: the rows of hostkit::LimitSettings
  int reconnectMinMs = 2000;
  int reconnectMaxMs = 300000;
  bool verbose = false;
  bool quiet = false;
};

// The sender BotHost writes to: the connection, once it exists.
class ClientSender : public irc::LineSender {
 public:
  irc::Client* client = nullptr;
  bool Send(std::string line) override { return client->Send(std::move(line)); }
  std::size_t PrefixBytes() override { return client->PrefixBytes(); }
  std::string Nick() override { return client->Nick(); }
};

// "NAME ARG..." -> an alias call; parameters are the words after the name.
irc::AliasCall parseCall(const std::string& text) {
  irc::AliasCall call;
  std::string_view rest = text;
  auto word = [&]() {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::string_view();
    rest.remove_prefix(start);
    std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view w = rest.substr(0, end);
    rest.remove_prefix(end);
    return w;
  };
  call.name = std::string(word());
  for (auto w = word(); !w.empty(); w = word()) call.params.emplace_back(w);
  return call;
}

// True while the process has a controlling terminal. Closing a terminal
// takes it from every process of its session, and then sends SIGHUP.
bool hasTerminal() {
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The script files' texts, each read whole; nothing and `error` set when
// one cannot be read.
std::optional<std::vector<std::string>> readScripts(const std::vector<std::string>& paths,
                                                    std::string& error) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) {
    auto text = readScript(path, error);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

// Loads the files as one program, each read on its own, and logs what the
// lint finds in each.
void loadScripts(Engine& engine, const std::vector<std::string>& paths,
                 const std::vector<std::string>& texts) {
  std::vector<std::string_view> views(texts.begin(), texts.end());
  engine.LoadTexts(views);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto lint = lintSummary(paths[i], texts[i]); !lint.empty()) irc::Log::Warning(lint);
  }
}

// "a.irs" or "a.irs, b.irs".
std::string listOf(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& path : paths) list += (list.empty() ? "" : ", ") + path;
  return list;
}

// Loads the script files again. The engine keeps its globals and pending
// timers across a Load; when one file cannot be read, the program loaded
// before keeps running, all its files as they were.
void reloadScripts(Engine& engine, const std::vector<std::string>& paths) {
  std::string error;
  auto texts = readScripts(paths, error);
  if (!texts) {
    irc::Log::Warning(error + (paths.size() == 1
                                   ? ": the script loaded before keeps running"
                                   : ": the scripts loaded before keep running, all of them"));
    return;
  }
  engine.OnUnload();
  engine.LoadTexts(std::vector<std::string_view>(texts->begin(), texts->end()));
  engine.OnLoad();
  irc::Log::Info("reloaded " + listOf(paths));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (auto lint = lintSummary(paths[i], (*texts)[i]); !lint.empty()) irc::Log::Warning(lint);
  }
}

// Gives the engine the user list: the state file's entries and the
// owners at kOwnerLevel, an owner's level replacing a stored one of the same
// mask. A stored entry the engine would refuse (the file was edited by hand)
// is left out with a warning: it could only have raised a level.
void applyUsers(Engine& engine, StateStore& store, const std::vector<std::string>& owners) {
  auto sameMask = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  std::vector<UserEntry> users;
  for (UserEntry& entry : store.Users()) {
    if (!ValidUserMask(entry.mask)) {
      irc::Log::Warning("the state file's user \"" + irc::Printable(entry.mask) +
                        "\" is no account or mask with a host: left out");
      continue;
    }
    bool owner = false;
    for (const std::string& o : owners) owner = owner || sameMask(o, entry.mask);
    if (!owner) users.push_back(std::move(entry));
  }
  for (const std::string& owner : owners) users.push_back({owner, kOwnerLevel});
  (void)engine.SetUserList(users);
}

// The default state file: beside the script, named after it.
std::string defaultStateFile(const std::string& script) {
  std::filesystem::path path(script);
  path.replace_extension(".state");
  return path.string();
}

// Ends the process as `signal` does by default; nothing after it runs.
[[noreturn]] void dieOf(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

// A check for a whole-number option: `min` or more (and `max` or less).
// CLI11 would take "-1" for an unsigned option as a huge number.
CLI::Validator wholeNumber(
    unsigned long long min,
    unsigned long long max = std::numeric_limits<unsigned long long>::max()) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        unsigned long long value = 0;
        const char* end = text.data() + text.size();
        auto [at, fault] = std::from_chars(text.data(), end, value);
        if (text.empty() || text[0] == '-' || fault != std::errc() || at != end || value < min ||
            value > max) {
          return "give " + std::to_string(min) +
                 (max == std::numeric_limits<unsigned long long>::max()
                      ? " or more"
                      : " to " + std::to_string(max)) +
                 ", not " + text;
        }
        return {};
      },
      "");
}

int usage(const std::string& message) {
  std::fprintf(stderr, "ircscript connect: %s\n", message.c_str());
  return kExitUsage;
}

// --config FILE: every option by its long name ("server = ...", "join =
// [...]", "tls = false"), read with CLI11's own TOML and INI reader and
// applied as CLI11 applies a value, validators included, to each option the
// command line did not give. A password never goes in it: it belongs in a
// file of its own or in the environment.
std::optional<std::string> applyConfig(CLI::App& cmd, const std::string& path) {
  std::string error;
  if (!readFile(path, error)) return "cannot read the configuration file " + path + ": " + error;
  // Comments are lines that start with "#" or ";", and ";" after a value:
  // a "#" in a value is a channel's, not a comment's.
  CLI::ConfigBase format;
  format.comment(';');
  std::vector<CLI::ConfigItem> items;
  try {
    items = format.from_file(path);
  } catch (const std::exception& e) {
    return "the configuration file " + path + ": " + e.what();
  }
  for (const auto& item : items) {
    std::string name = item.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "++" || name == "--") continue;  // a section's start and end
    if (name.find("password") != std::string::npos && name != "sasl-password-file") {
      return path + ": " + item.name +
             ": a password does not go in the configuration file; use --sasl-password-file or "
             "$" +
             kPasswordVariable;
    }
    bool inSection =
        !item.parents.empty() && !(item.parents.size() == 1 && item.parents[0] == "connect");
    CLI::Option* option = name == "script"                ? cmd.get_option_no_throw("SCRIPT")
                          : name == "config" || inSection ? nullptr
                                                          : cmd.get_option_no_throw("--" + name);
    if (option == nullptr) return path + ": \"" + item.name + "\" is no option of connect";
    if (option->count() > 0) continue;  // the command line wins
    if (option->get_expected_min() == 0) {
      option->add_result(option->get_flag_value(name, format.to_flag(item)));
    } else {
      option->add_result(item.inputs);
    }
    try {
      option->run_callback();
    } catch (const CLI::Error& e) {
      return path + ": " + e.what();
    }
  }
  return std::nullopt;
}

int runConnect(ConnectOptions& o) {
  irc::Log::SetLevel(o.verbose ? irc::LogLevel::kDebug
                     : o.quiet ? irc::LogLevel::kWarning
                               : irc::LogLevel::kInfo);
  if (o.scripts.empty()) return usage("SCRIPT is required (or script in --config)");
  if (o.server.empty()) return usage("--server is required (or server in --config)");
  if (!o.saslPasswordFile.empty() && o.saslAccount.empty()) {
    return usage("--sasl-password-file requires --sasl-account");
  }
  std::string error;
  auto scripts = readScripts(o.scripts, error);
  if (!scripts) return usage(error);
  // The same file twice would define every alias and handler twice: each
  // event would run its handlers twice.
  for (std::size_t i = 0; i < o.scripts.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      std::error_code ignored;
      if (std::filesystem::equivalent(o.scripts[k], o.scripts[i], ignored)) {
        return usage(o.scripts[k] == o.scripts[i]
                         ? o.scripts[i] + " is given twice"
                         : o.scripts[k] + " and " + o.scripts[i] + " are the same file");
      }
    }
  }
  // Which file defines each alias; one a later file defines again replaces
  // the earlier one, as in one file: said, since it is seldom meant.
  std::map<std::string, std::string> definedIn;
  for (std::size_t i = 0; i < o.scripts.size(); ++i) {
    for (const auto& [name, alias] : Parse((*scripts)[i]).Aliases) {
      auto [at, added] = definedIn.try_emplace(name, o.scripts[i]);
      if (added || at->second == o.scripts[i]) continue;
      irc::Log::Warning("the alias " + irc::Printable(name) + " of " + at->second +
                        " is replaced by the one of " + o.scripts[i]);
      at->second = o.scripts[i];
    }
  }
  // An alias --call names that no script defines would fail at every
  // connection; say so before connecting.
  for (const auto& text : o.calls) {
    auto call = parseCall(text);
    if (call.name.empty()) return usage("--call needs an alias name");
    std::string key = call.name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!definedIn.contains(key)) {
      return usage("--call: " + listOf(o.scripts) +
                   (o.scripts.size() == 1 ? " defines" : " define") + " no alias \"" +
                   irc::Printable(call.name) + "\"");
    }
  }
  // Settings that end up in protocol lines must each stay one parameter.
  auto word = [](const std::string& s) {
    return irc::ValidTarget(s) && s.find(',') == std::string::npos;
  };
  if (!word(o.nick)) return usage("the nick \"" + irc::Printable(o.nick) + "\" cannot be sent");
  if (!o.user.empty() && !word(o.user)) {
    return usage("the user name \"" + irc::Printable(o.user) + "\" cannot be sent");
  }
  if (irc::StripLineBreaks(o.realname) != o.realname) {
    return usage("the real name holds a line break");
  }
  if (o.reconnectMaxMs < o.reconnectMinMs) {
    return usage("--reconnect-max (" + std::to_string(o.reconnectMaxMs) +
                 ") is below --reconnect-min (" + std::to_string(o.reconnectMinMs) + ")");
  }

  irc::ClientConfig config;
  config.host = o.server;
  config.tls = o.tls;
  config.port = std::to_string(o.port != 0 ? o.port : (o.tls ? 6697 : 6667));
  config.verifyTls = !o.noVerify;
  config.caFile = o.caFile;
  config.registration.nick = o.nick;
  config.registration.user = o.user.empty() ? o.nick : o.user;
  config.registration.realname = o.realname;
  config.floodBurst = o.floodBurst;
  config.floodInterval = std::chrono::milliseconds(o.floodIntervalMs);
  config.reconnectMin = std::chrono::milliseconds(o.reconnectMinMs);
  config.reconnectMax = std::chrono::milliseconds(o.reconnectMaxMs);

  if (!o.saslAccount.empty()) {
    std::string password;
    if (!o.saslPasswordFile.empty()) {
      auto text = readFile(o.saslPasswordFile, error);
      if (!text) return usage("cannot read the password file " + o.saslPasswordFile + ": " + error);
      struct stat st {};
      if (stat(o.saslPasswordFile.c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
        irc::Log::Warning("the password file " + o.saslPasswordFile +
                          " can be read by other users (chmod 600 it)");
      }
      password = *text;
    } else if (const char* env = std::getenv(kPasswordVariable)) {
      password = env;
      unsetenv(kPasswordVariable);
    } else {
      return usage(std::string("--sasl-account needs a password: set ") + kPasswordVariable +
                   " or give --sasl-password-file");
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
      password.pop_back();
    }
    if (password.empty()) return usage("the SASL password is empty");
    if (!o.tls && !o.saslWithoutTls) {
      return usage(
          "refusing to send the SASL password without TLS; use TLS, or --sasl-without-tls "
          "for a server you reach over a trusted network");
    }
    config.registration.sasl = irc::SaslCredentials{o.saslAccount, password};
    irc::Log::AddSecret(password);
    irc::Log::AddSecret(irc::SaslPlainPayload(*config.registration.sasl));
    if (!o.tls) irc::Log::Warning("SASL without TLS: the password crosses the network in clear");
  }
  if (o.tls && o.noVerify) {
    irc::Log::Warning(
        "TLS certificate verification is off: anyone between here and the server can read and "
        "change the traffic");
  }

  // "#a,#b key": channels, each with its key after a space when it has one.
  irc::BotConfig botConfig;
  for (const auto& list : o.channels) {
    std::string_view rest = list;
    while (!rest.empty()) {
      std::size_t end = std::min(rest.find(','), rest.size());
      std::string_view item = rest.substr(0, end);
      rest.remove_prefix(std::min(rest.size(), end + 1));
      std::size_t start = item.find_first_not_of(' ');
      if (start == std::string_view::npos) continue;
      item.remove_prefix(start);
      std::string channel(item.substr(0, item.find(' ')));
      std::string_view key = item.substr(channel.size());
      key.remove_prefix(std::min(key.size(), key.find_first_not_of(' ')));
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      // "JOIN channel key" must be one line of at most 512 bytes with CR LF.
      if (!irc::ValidTarget(channel) ||
          5 + channel.size() + (key.empty() ? 0 : 1 + key.size()) + 2 > irc::kMaxLineBytes) {
        return usage("the channel \"" + irc::Printable(channel) + "\" cannot be sent");
      }
      if (!key.empty() && !word(std::string(key))) {
        return usage("the key of " + irc::Printable(channel) + " cannot be sent");
      }
      botConfig.channels.push_back(std::move(channel));
      botConfig.keys.emplace_back(key);
    }
  }
  if (irc::StripLineBreaks(o.quitMessage) != o.quitMessage) {
    return usage("--quit-message holds a line break");
  }

  std::string stateFile = o.state.empty() ? defaultStateFile(o.scripts.front()) : o.state;
  std::unique_ptr<StateStore> store;
  try {
    store = std::make_unique<StateStore>(stateFile);
  } catch (const StateError& e) {
    return usage(e.what());
  }

  for (const auto& text : o.calls) botConfig.calls.push_back(parseCall(text));
  botConfig.version = std::string("ircscript ") + IRCSCRIPT_VERSION;

  asio::io_context io;
  ClientSender sender;
  irc::BotHost host(sender);
  auto engine = Engine::New(host);
  engine->SetLimits(o.limits);
  // Levels always hold in the bot: without --owner or stored entries,
  // nobody is above 1.
  for (const std::string& owner : o.owners) {
    if (!ValidUserMask(owner))
      return usage("--owner: \"" + owner +
                   "\" is neither an account nor a nick!user@host mask with a host: an owner is "
                   "never known by nick alone");
  }
  // Read once, before the persister's thread shares the store: the bot
  // holds its state file, so only its own persister changes the stored list
  // while it runs (a script's userlevel lines).
  try {
    applyUsers(*engine, *store, o.owners);
  } catch (const StateError& e) {
    return usage(e.what());
  }
  std::optional<StatePersister> persister;
  try {
    persister.emplace(*store, *engine);
  } catch (const std::length_error& e) {
    return usage(e.what());
  }
  // A script's userlevel changes are saved by the persister; the --owner
  // entries come from the command line at each start and stay as stored.
  persister->KeepUsersUntouched(o.owners);
  host.KeepUserList([&persister](const std::vector<UserEntry>& entries, std::uint64_t version) {
    persister->KeepUsers(entries, version);
  });
  loadScripts(*engine, o.scripts, *scripts);

  int status = kExitOk;
  botConfig.onFatal = [&](std::string_view reason) {
    irc::Log::Error(std::string(reason));
    status = kExitFailed;
    io.stop();
  };
  std::unique_ptr<irc::Client> client;
  // The script took what waited: reading goes on.
  botConfig.onRoom = [&client] { client->Resume(); };
  irc::Bot bot(std::move(botConfig), *engine, host, sender);
  try {
    client = std::make_unique<irc::Client>(io, config, bot);
  } catch (const std::exception& e) {
    return usage(std::string("cannot set up TLS: ") + e.what());
  }
  sender.client = client.get();
  // Before the connection: what a LOAD handler sends goes nowhere.
  engine->OnLoad();

  // The first signal quits cleanly; a second one ends the process at once,
  // whatever it waits for (a handler that never ends when the run limits
  // are lifted): it dies of that signal, as it would without a handler.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto onSignal = [&](const asio::error_code& ec, int) {
    if (ec) return;
    irc::Log::Info("quitting (a second signal ends the bot at once)");
    client->Quit(o.quitMessage, 3s, [&] { io.stop(); });
    signals.async_wait([&](const asio::error_code& again, int number) {
      if (again) return;
      irc::Log::Warning("a second signal: ending at once, without the last save");
      dieOf(number);
    });
  };
  signals.async_wait(onSignal);
  // SIGHUP reloads the script, unless it says the terminal went away.
  asio::signal_set hangups(io, SIGHUP);
  const bool hadTerminal = hasTerminal();
  std::function<void(const asio::error_code&, int)> onHangup = [&](const asio::error_code& ec,
                                                                   int) {
    if (ec) return;
    if (hadTerminal && !hasTerminal()) {
      irc::Log::Info("the terminal closed");
      std::raise(SIGTERM);  // quits as SIGTERM does
      return;
    }
    reloadScripts(*engine, o.scripts);
    hangups.async_wait(onHangup);
  };
  hangups.async_wait(onHangup);
  client->Start();
  io.run();
  // Past the I/O loop nothing reads the signals: from here on they take
  // their default action, so that a signal during the waits below (the bot
  // thread finishing a handler, the last save) ends the process.
  asio::error_code ignored;
  signals.clear(ignored);

  bot.Stop();
  // After the connection: what an UNLOAD handler sets is saved, what it
  // sends goes nowhere.
  engine->OnUnload();
  if (!persister->Stop()) status = kExitFailed;
  engine.reset();  // ends the timers before the host and the connection go
  return status;
}

}  // namespace

void addConnect(CLI::App& app, int& status) {
  auto options = std::make_shared<ConnectOptions>();
  ConnectOptions& o = *options;
  CLI::App* cmd = app.add_subcommand("connect", "Run SCRIPT as a bot on an IRC server");
  cmd->footer(std::string("The SASL password comes from the environment variable ") +
              kPasswordVariable +
              " or from --sasl-password-file, never from the command line.\n"
              "SIGHUP loads the SCRIPT files again, keeping the globals, tables and timers.\n"
              "Exit status: 0 after SIGINT or SIGTERM (a second one ends the bot at once), 1 when "
              "the server refused the login or "
              "its certificate, 2 for bad settings or an unusable state file.\n"
              "The bot's guide: BOT.md (installed in " IRCSCRIPT_DOC_DIR ").");
  // SCRIPT and --server may come from --config: checked once it is read.
  cmd->add_option("SCRIPT", o.scripts,
                  "The script files (.irs): one program, read in this order (aliases, globals "
                  "and tables shared, one state file)");
  cmd->add_option("--config", o.config,
                  "Read options from this TOML (or INI) file: \"name = value\" for each option by "
                  "its long name, script = SCRIPT; the command line wins");
  cmd->add_option("-s,--server", o.server, "The server's host name or address (required)");
  cmd->add_option("-p,--port", o.port, "The server's port (default: 6697 with TLS, 6667 without)")
      ->check(wholeNumber(1, 65535));
  cmd->add_flag("--tls,!--no-tls", o.tls, "Connect with TLS (default: on)");
  cmd->add_option("--tls-ca-file", o.caFile,
                  "Trust the certificate authorities of this PEM file instead of the system's");
  cmd->add_flag("--tls-no-verify", o.noVerify,
                "Do not verify the server's certificate (unsafe; prints a warning)");
  cmd->add_option("-n,--nick", o.nick, "The nick")->capture_default_str();
  cmd->add_option("--user", o.user, "The user name (default: the nick)");
  cmd->add_option("--realname", o.realname, "The real name")->capture_default_str();
  cmd->add_option("-j,--join", o.channels,
                  "A channel to join, or \"#channel key\" for one with a key (or several, "
                  "comma-separated)")
      ->allow_extra_args(false);
  cmd->add_option("--sasl-account", o.saslAccount, "Log in with SASL PLAIN as this account");
  cmd->add_option(
      "--sasl-password-file", o.saslPasswordFile,
      "Read the SASL password from this file (default: $" + std::string(kPasswordVariable) + ")");
  cmd->add_flag("--sasl-without-tls", o.saslWithoutTls,
                "Allow SASL PLAIN without TLS, which sends the password in clear");
  cmd->add_option("--owner", o.owners,
                  "Give level " + std::to_string(kOwnerLevel) +
                      " to senders of this services account or nick!user@host mask (repeatable)")
      ->type_name("ACCOUNT|MASK")
      ->allow_extra_args(false);
  cmd->add_option("--call", o.calls,
                  "Run the alias \"NAME ARG...\" after each registration, once OnConnect ran "
                  "(repeatable)")
      ->allow_extra_args(false);
  cmd->add_option("--quit-message", o.quitMessage, "The QUIT message on SIGINT or SIGTERM")
      ->capture_default_str();
  cmd->add_option("--state", o.state,
                  "The file that keeps the global variables and tables (default: the first SCRIPT "
                  "with the extension .state)");
  cmd->add_option("--flood-burst", o.floodBurst, "Lines sent at once before the pacing starts")
      ->capture_default_str()
      ->check(wholeNumber(1));
  cmd->add_option("--flood-interval", o.floodIntervalMs,
                  "Milliseconds between lines once the burst is spent")
      ->capture_default_str()
      ->check(wholeNumber(0));
  // The bounds on a run: one option per row of the hosts' table, each
  // setting its field of o.limits through the row.
  for (const hostkit::LimitSetting& row : hostkit::LimitSettings()) {
    Limits* limits = &o.limits;
    cmd->add_option_function<std::uint64_t>(
           "--" + std::string(row.flag),
           [limits, set = row.set](const std::uint64_t& value) { set(*limits, value); },
           std::string(row.help) + " (0: no bound)")
        ->default_str(std::to_string(row.untrusted))
        ->check(wholeNumber(0));
  }
  cmd->add_option("--reconnect-min", o.reconnectMinMs,
                  "Milliseconds before the first reconnection (then doubling, with jitter)")
      ->capture_default_str()
      ->check(wholeNumber(1));
  cmd->add_option("--reconnect-max", o.reconnectMaxMs, "Longest wait between reconnections, ms")
      ->capture_default_str()
      ->check(wholeNumber(1));
  cmd->add_flag("-v,--verbose", o.verbose, "Log the protocol traffic (secrets masked)");
  cmd->add_flag("-q,--quiet", o.quiet, "Log warnings and errors only");
  cmd->callback([cmd, options, &status] {
    if (!options->config.empty()) {
      if (auto fault = applyConfig(*cmd, options->config)) {
        status = usage(*fault);
        return;
      }
    }
    status = runConnect(*options);
  });
}

}  // namespace ircscript::cli
