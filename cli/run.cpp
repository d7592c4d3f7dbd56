// SPDX-License-Identifier: MIT
// ircscript run: loads a script, performs the calls given on the command
// line in their order (aliases and events), waits for the script's timers,
// and prints every host call as it comes.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console.hpp"
#include "subcommands.hpp"

namespace ircscript::cli {

namespace {

struct RunOptions {
  std::string script;
  HostSettings host;
  bool json = false;
  double wait = 5;
  std::vector<std::string> levels;    // MASK=N
  std::vector<std::string> accounts;  // NICK=ACCOUNT
  std::vector<std::string> channels;  // #CHAN=NICK,...
};

// NAME=VALUE with both sides not empty; false for anything else.
bool splitPair(const std::string& s, std::string& name, std::string& value) {
  const std::size_t eq = s.rfind('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) return false;
  name = s.substr(0, eq);
  value = s.substr(eq + 1);
  return true;
}

// The user list of --level MASK=N. Levels always hold in run: with no
// --level, nobody is above level 1. On a fault, the reason in `error`.
std::optional<std::vector<UserEntry>> userList(Engine& engine, const RunOptions& opts,
                                               std::string& error) {
  std::vector<UserEntry> list;
  for (const std::string& s : opts.levels) {
    std::string mask, level;
    bool digits = splitPair(s, mask, level) && level.size() <= 18;
    for (char c : level) digits = digits && c >= '0' && c <= '9';
    if (!digits) {
      error = "--level: give MASK=N with N a number, not \"" + s + "\"";
      return std::nullopt;
    }
    UserEntry entry{mask, std::stoll(level)};
    if (!engine.SetUserList({entry})) {
      error = "--level: \"" + mask +
              "\" is neither an account nor a nick!user@host mask with a host: a level is never "
              "given by nick alone";
      return std::nullopt;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

// Ctrl-C while run waits for the timers: the wait ends, and says what it
// left pending, as an expired one does.
volatile std::sig_atomic_t gInterrupted = 0;
extern "C" void onInterrupt(int) { gInterrupted = 1; }

// Exit status after Ctrl-C, as a shell reports a process that SIGINT ended.
constexpr int kExitInterrupted = 128 + SIGINT;

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);  // timer output shows as it comes, also through a pipe
}

// The options that make calls: --alias (kAlias) and one per event.
using CallOptions = std::map<const CLI::Option*, Call>;

// The calls in the order they stand on the command line. CLI11 keeps each
// option's values apart; its parse order says which option came when.
std::vector<Call> callsInOrder(const CLI::App& cmd, const CallOptions& options) {
  std::vector<Call> calls;
  std::map<const CLI::Option*, std::size_t> taken;  // values used of each option
  for (const CLI::Option* opt : cmd.parse_order()) {
    const auto found = options.find(opt);
    if (found == options.end()) continue;
    const std::string name = found->second.kind == Call::kAlias ? "--alias" : found->second.name;
    const std::size_t index = taken[opt]++;
    const auto& results = opt->results();
    std::string args = index < results.size() ? results[index] : std::string();
    if (name == "--alias") {
      const std::size_t start = args.find_first_not_of(" \t");
      if (start == std::string::npos)
        throw CLI::ValidationError("--alias", "needs the alias's name, then its parameters");
      const std::size_t end = args.find_first_of(" \t", start);
      calls.push_back(Call{Call::kAlias, args.substr(start, end - start),
                           end == std::string::npos ? std::string() : args.substr(end)});
    } else {
      // A flag's "result" is its count, not an argument.
      if (name == "connect" || name == "disconnect") args.clear();
      Call call{Call::kEvent, name, args};
      if (auto fault = checkEvent(call)) throw CLI::ValidationError("--on-" + name, *fault);
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

int run(const CLI::App& cmd, const CallOptions& options, const RunOptions& opts) {
  const std::vector<Call> calls = callsInOrder(cmd, options);
  std::string error;
  const auto text = readScript(opts.script, error);
  if (!text) {
    std::fprintf(stderr, "ircscript: %s\n", error.c_str());
    return kExitUsage;
  }
  // With --json, standard error stays for failures: programs that want the
  // findings run `ircscript lint --format json`.
  if (const std::string lint = lintSummary(opts.script, *text); !lint.empty() && !opts.json)
    std::fprintf(stderr, "ircscript: %s\n", lint.c_str());
  HostSettings settings = opts.host;
  for (const std::string& s : opts.accounts) {
    std::string nick, account;
    if (!splitPair(s, nick, account)) {
      std::fprintf(stderr, "ircscript: --account: give NICK=ACCOUNT, not \"%s\"\n", s.c_str());
      return kExitUsage;
    }
    for (char& c : nick) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    settings.accounts[nick] = account;
  }
  for (const std::string& s : opts.channels) {
    if (auto fault = addChannel(settings, s)) {
      std::fprintf(stderr, "ircscript: --channel: %s\n", fault->c_str());
      return kExitUsage;
    }
  }
  ConsoleHost host(settings, opts.json ? Format::kJson : Format::kText, writeLine);
  auto engine = Engine::New(host);
  const auto users = userList(*engine, opts, error);
  if (!users) {
    std::fprintf(stderr, "ircscript: %s\n", error.c_str());
    return kExitUsage;
  }
  (void)engine->SetUserList(*users);
  engine->Load(*text);
  engine->OnLoad();
  for (const Call& call : calls) {
    if (!perform(*engine, host.settings(), call)) {
      std::fprintf(stderr, "ircscript: %s defines no alias \"%s\"\n", opts.script.c_str(),
                   call.name.c_str());
      return kExitFailed;
    }
  }
  // The timers' calls come from the engine's threads while this one waits.
  // Ctrl-C ends a call as it always does (the script may be in a loop
  // without bound); from here it ends the wait, and a second one ends the
  // program as before (should a timer's run hold up the engine's end).
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(opts.wait));
  while (engine->PendingTimers() > 0 && std::chrono::steady_clock::now() < deadline &&
         !gInterrupted)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (gInterrupted) {
    const std::size_t left = engine->PendingTimers();
    std::fprintf(stderr, "ircscript: interrupted with %zu timer%s pending\n", left,
                 left == 1 ? "" : "s");
    return kExitInterrupted;
  }
  if (const std::size_t left = engine->PendingTimers(); left > 0 && opts.wait > 0) {
    std::fprintf(stderr,
                 "ircscript: stopped waiting after %g s with %zu timer%s pending (--wait)\n",
                 opts.wait, left, left == 1 ? "" : "s");
  }
  engine->OnUnload();
  return kExitOk;
}

}  // namespace

void addRun(CLI::App& app, int& status) {
  CLI::App* cmd =
      app.add_subcommand("run", "Run a script's aliases and events and print what it sends");
  auto opts = std::make_shared<RunOptions>();
  cmd->add_option("SCRIPT", opts->script, "The script file (- reads standard input)")->required();
  auto options = std::make_shared<CallOptions>();
  options->emplace(cmd->add_option("-a,--alias")
                       ->description("Run an alias: its name, then its parameters, in one argument")
                       ->type_name("'NAME [PARAMS]'")
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll),
                   Call{Call::kAlias, "", ""});
  for (const EventForm& form : eventForms()) {
    const std::string name = std::string("--on-") + form.name;
    CLI::Option* opt = *form.args == '\0'
                           ? cmd->add_flag(name)
                           : cmd->add_option(name)
                                 ->type_name("'" + std::string(form.args) + "'")
                                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    opt->description(std::string("Fire the event: ") + form.what);
    options->emplace(opt, Call{Call::kEvent, form.name, ""});
  }
  cmd->add_option("--nick", opts->host.nick, "Your nick ($me)")->capture_default_str();
  cmd->add_option("--active", opts->host.active,
                  "The active target: where say and me send, and the target and channel of aliases")
      ->capture_default_str();
  cmd->add_option("--network", opts->host.network, "The network ($network)")->capture_default_str();
  cmd->add_option("--server", opts->host.server, "The server ($server)")->capture_default_str();
  cmd->add_option("--level", opts->levels,
                  "Give senders matching MASK (nick!user@host with wildcards, or an account) "
                  "level N; others have level 1")
      ->type_name("MASK=N")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option("--account", opts->accounts, "NICK is logged in to services as ACCOUNT")
      ->type_name("NICK=ACCOUNT")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option("--channel", opts->channels,
                  "The client is on #CHAN with these nicks, each with its status prefixes "
                  "(@bob is an operator, +amy has voice)")
      ->type_name("'#CHAN=NICK,...'")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_flag("--json", opts->json, "Print each host call as a JSON object, one per line");
  cmd->add_option(
         "--wait", opts->wait,
         "Wait at most this long for pending timers (0: do not wait; Ctrl-C ends the wait)")
      ->type_name("SECONDS")
      ->check(CLI::Validator(
          [](std::string& s) {
            const double v = std::strtod(s.c_str(), nullptr);
            return v >= 0 && v <= 86400 ? std::string() : "give 0 to 86400 seconds, not " + s;
          },
          ""))
      ->capture_default_str();
  cmd->footer(
      "The calls run in the order given. Example:\n"
      "  ircscript run examples/greeter.irs --on-join 'bob #lobby' --on-text 'bob #lobby "
      "!hello'\n"
      "A sender may be a full address, and levels hold:\n"
      "  ircscript run bot.irs --level '*!*@home.example=100' --on-text "
      "'me!me@home.example #c !stop'\n");
  cmd->callback([cmd, options, opts, &status] { status = run(*cmd, *options, *opts); });
}

}  // namespace ircscript::cli
