// SPDX-License-Identifier: MIT
// ircscript repl: an interactive session over the console host, with or
// without a script file. Aliases and handlers can be defined at the prompt;
// a line that leaves a block open is continued on the next. On a terminal
// it reads lines with libedit (editing, and history kept across sessions in
// the user's data directory), and the timers' output appears above the
// prompt while it waits; otherwise it reads plain lines from standard
// input, without a prompt.
#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console.hpp"
#include "subcommands.hpp"

namespace ircscript::cli {

namespace {

constexpr const char* kPrompt = "ircscript> ";
// While a block is open: as wide as kPrompt, so that the lines align.
constexpr const char* kContinuationPrompt = "      ...> ";
constexpr int kHistorySize = 1000;

std::string helpText(const HostSettings& host) {
  std::string events;
  for (const EventForm& f : eventForms()) {
    std::string form = std::string("on ") + f.name + (*f.args ? " " : "") + f.args;
    form.resize(std::max<std::size_t>(form.size(), 34), ' ');
    events += "  " + form + f.what + "\n";
  }
  return "Type a line and press Enter:\n"
         "  msg #go hi                        run a command line (if and while too), in a fresh "
         "run\n"
         "  alias greet { msg $1 hi }         define an alias (it replaces one of the same name)\n"
         "  on *:TEXT:!hi:#:{ msg $chan hi }  add a handler\n"
         "                                    (a line that leaves a { open goes on at the\n"
         "                                    ...> prompt until the block is closed)\n"
         "  greet bob                         call the alias greet with the parameter bob\n"
         "                                    (as a line of the script: a command wins)\n"
         "  <bob> !ping                       bob says \"!ping\" in the active target (" +
         host.active +
         ")\n"
         "  <bob:#lobby> !ping                bob says \"!ping\" in #lobby\n" +
         events +
         "  vars                              show the global variables\n"
         "  reload                            load the script file again (globals, and what\n"
         "                                    was defined at the prompt, survive)\n"
         "  help                              this text\n"
         "  Ctrl-C                            drop the line being typed\n"
         "  Ctrl-D (end of input)             leave\n";
}

// Lines that the engine's calls produce, waiting for the terminal.
class Output {
 public:
  explicit Output(bool terminal) : terminal_(terminal) {
    if (terminal_ && pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) terminal_ = false;
  }
  ~Output() {
    if (terminal_) {
      close(wake_[0]);
      close(wake_[1]);
    }
  }
  // From any thread. At a terminal, a line from a timer waits for the
  // prompt loop, which prints it above the line being edited.
  void write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!terminal_ || !waiting_) {
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
      return;
    }
    queued_.push_back(line);
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);  // a full pipe already wakes the prompt
  }
  // Prints the queued lines; true when there were any.
  bool flush() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (queued_.empty()) return false;
    // The line being edited is cleared; libedit draws it again below.
    std::fputs("\r\x1b[2K", stdout);
    for (const std::string& l : queued_) std::fprintf(stdout, "%s\n", l.c_str());
    std::fflush(stdout);
    queued_.clear();
    return true;
  }
  void setWaiting(bool waiting) {
    std::lock_guard<std::mutex> lock(mu_);
    waiting_ = waiting;
  }
  int wakeFd() const { return wake_[0]; }
  bool terminal() const { return terminal_; }

 private:
  bool terminal_;
  bool waiting_ = false;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::deque<std::string> queued_;
};

// Ctrl-C while a line is being typed drops that line, as a shell does,
// instead of ending the session and its variables; a resized terminal is
// measured again. Both signals stay blocked in every thread (the engine's
// timer threads inherit the mask) except while readChar waits, so they
// interrupt that wait and nothing else.
volatile std::sig_atomic_t gInterrupted = 0;
volatile std::sig_atomic_t gResized = 0;
// The prompt loop's: a block is open (the prompt says so), and Ctrl-C
// dropped what was typed of it.
bool gContinuing = false;
bool gDropped = false;
extern "C" void onSignal(int signo) {
  if (signo == SIGINT) gInterrupted = 1;
  if (signo == SIGWINCH) gResized = 1;
}

// Installs the handlers and blocks the two signals; returns the mask that
// lets them through.
sigset_t takeSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGWINCH, &action, nullptr);
  sigset_t both, waiting;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &both, &waiting);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGWINCH);
  return waiting;
}

sigset_t gWaitMask;

// Drops the line being typed and starts a new one under it.
void cancelLine(EditLine* el) {
  const LineInfo* line = el_line(el);
  el_cursor(el, static_cast<int>(line->lastchar - line->cursor));
  el_deletestr(el, static_cast<int>(line->lastchar - line->buffer));
  std::fputs("^C\n", stdout);
  std::fflush(stdout);
  el_set(el, EL_REFRESH);
}

// libedit reads characters through this, so that the timers' output can
// be shown while it waits for a key.
int readChar(EditLine* el, wchar_t* out) {
  Output* output = nullptr;
  el_get(el, EL_CLIENTDATA, &output);
  std::mbstate_t state{};
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {output->wakeFd(), POLLIN, 0}};
    if (ppoll(fds, 2, nullptr, &gWaitMask) < 0) {
      if (errno != EINTR) return -1;
      if (gResized) {
        gResized = 0;
        el_resize(el);
      }
      if (gInterrupted) {
        gInterrupted = 0;
        gDropped = gContinuing;
        gContinuing = false;
        cancelLine(el);
      }
      continue;
    }
    if (fds[1].revents & POLLIN) {
      if (output->flush()) el_set(el, EL_REFRESH);
      continue;
    }
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // end of input
    const std::size_t r = std::mbrtowc(out, &c, 1, &state);
    if (r == static_cast<std::size_t>(-2)) continue;  // more bytes of the character follow
    if (r == static_cast<std::size_t>(-1)) {
      state = {};
      *out = static_cast<unsigned char>(c);
    }
    return 1;
  }
}

const char* prompt(EditLine*) { return gContinuing ? kContinuationPrompt : kPrompt; }

// The history file: $XDG_DATA_HOME/ircscript/history, else
// ~/.local/share/ircscript/history; empty when neither can be found.
std::string historyPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/ircscript/history";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::string(home) + "/.local/share/ircscript/history";
  return {};
}

// Makes the directories of `path` that are missing, for the user alone.
bool makeParents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes the history to `path` through a new file of mode 0600 that
// replaces the old one, so that an interrupted save leaves the old whole.
// On failure, the reason.
std::optional<std::string> saveHistory(History* hist, const std::string& path) {
  if (!makeParents(path)) return std::string(std::strerror(errno));
  const std::string temporary = path + ".new";
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::string(std::strerror(error));
  }
  HistEvent ev;
  errno = 0;
  const bool written = fchmod(fd, 0600) == 0 && history(hist, &ev, H_SAVE_FP, file) >= 0;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    return std::string(error != 0 ? std::strerror(error) : "cannot write the file");
  }
  return std::nullopt;
}

// True when `text` leaves a block open, by the parser's rules: a command
// line is read as an alias's body would be.
bool blockOpen(const std::string& text, bool definition) {
  const std::string program = definition ? text : "alias a {\n" + text + "\n}";
  for (const Diagnostic& d : Diagnose(program))
    if (d.Code == "unclosed-block") return true;
  return false;
}

// The first word of `text`, lower-cased.
std::string firstWord(std::string_view text) {
  const std::size_t from = text.find_first_not_of(" \t");
  if (from == std::string_view::npos) return {};
  std::string word(text.substr(from, text.find_first_of(" \t\r\n", from) - from));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

// An alias or a handler, as opposed to a command line or an event to fire:
// "alias NAME ...", or "on" and a header whose first field ends at a ":"
// (an event is fired as "on NAME ARGS", whose NAME holds no ":").
bool isDefinition(std::string_view text) {
  const std::string word = firstWord(text);
  if (word == "alias") return true;
  if (word != "on") return false;
  const std::size_t from = text.find_first_not_of(" \t");
  const std::size_t header = text.find_first_not_of(" \t\r\n", from + 2);
  if (header == std::string_view::npos) return false;
  const std::string_view first =
      text.substr(header, text.find_first_of(" \t\r\n", header) - header);
  return first.find(':') != std::string_view::npos;
}

// A line of the repl's own (help, vars, reload, a message, an event to
// fire): one line, whatever braces it holds.
bool isReplLine(std::string_view text) {
  const std::string word = firstWord(text);
  if (word == "help" || word == "vars" || word == "reload" || word.starts_with("<")) return true;
  return word == "on" && !isDefinition(text);
}

struct ReplOptions {
  std::string script;
  HostSettings host;
};

class Session {
 public:
  Session(const ReplOptions& opts, std::string text, bool terminal)
      : opts_(opts),
        text_(std::move(text)),
        output_(terminal),
        host_(opts.host, Format::kText, [this](const std::string& l) { output_.write(l); }),
        engine_(Engine::New(host_)) {
    load();
  }

  int loop();

 private:
  // Reads a line of input; a line that leaves a block open waits for the
  // lines that close it, and then all of them are handled as one.
  void input(const std::string& line);
  void finishInput();
  void handle(const std::string& line);
  void define(const std::string& definition);
  void load();
  void say(const std::string& line) { output_.write(line); }
  void event(const std::string& name, const std::string& args);

  const ReplOptions& opts_;
  std::string text_;     // the script file's
  std::string defined_;  // the aliases and handlers defined at the prompt
  std::string program_;  // what the engine has loaded: the two, in that order
  std::string pending_;  // the lines of a block still open
  Output output_;
  ConsoleHost host_;
  std::unique_ptr<Engine> engine_;
};

void Session::load() {
  program_ = text_;
  if (!defined_.empty()) program_ += "\n" + defined_;
  engine_->Load(program_);
}

// After the file's text, so that an alias defined at the prompt replaces
// the file's of the same name, as a later definition does in a file.
void Session::define(const std::string& definition) {
  defined_ += definition + "\n";
  load();
  const std::size_t from = definition.find_first_not_of(" \t\r\n");
  std::string head = definition.substr(from, definition.find_first_of("{\n", from) - from);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.pop_back();
  if (firstWord(head) == "alias") {
    const std::size_t name = head.find_first_not_of(" \t", 5);
    if (name != std::string::npos)
      head = "alias " + head.substr(name, head.find_first_of(" \t", name) - name);
  }
  say("defined " + printable(head));
  // What the lint finds in it, where the file's findings would be counted:
  // LINE:COLUMN of the text typed.
  for (const Diagnostic& d : Diagnose(definition)) {
    say("ircscript: " + std::to_string(d.Line) + ":" + std::to_string(d.Column) + ": " +
        (d.Level == Severity::kError ? "error: " : "warning: ") + printable(d.Message) + " [" +
        d.Code + "]");
  }
}

void Session::input(const std::string& line) {
  if (pending_.empty() && line.find_first_not_of(" \t\r") == std::string::npos) return;
  pending_ += pending_.empty() ? line : "\n" + line;
  const bool definition = isDefinition(pending_);
  // A line that begins with a word of the repl is the repl's, unless it is
  // a definition.
  gContinuing = !isReplLine(pending_) && blockOpen(pending_, definition);
  if (gContinuing) return;
  std::string complete;
  complete.swap(pending_);
  if (definition) {
    define(complete);
  } else {
    handle(complete);
  }
}

// Input left when the input ends: a block still open runs to the end, as
// in a file.
void Session::finishInput() {
  gContinuing = false;
  if (pending_.empty()) return;
  std::string complete;
  complete.swap(pending_);
  if (isDefinition(complete)) {
    define(complete);
  } else {
    handle(complete);
  }
}

void Session::event(const std::string& name, const std::string& args) {
  const Call call{Call::kEvent, name, args};
  if (auto fault = checkEvent(call)) {
    say("ircscript: " + *fault);
    return;
  }
  perform(*engine_, host_.settings(), call);
}

// One line of input.
void Session::handle(const std::string& raw) {
  const std::size_t from = raw.find_first_not_of(" \t\r");
  if (from == std::string::npos) return;
  const std::string line = raw.substr(from, raw.find_last_not_of(" \t\r") + 1 - from);
  const std::size_t space = line.find_first_of(" \t");
  const std::string word = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (word == "help") {
    say(helpText(host_.settings()) + "Script: " +
        (opts_.script.empty() ? "none (ircscript repl FILE loads one)" : opts_.script));
  } else if (word == "vars" && rest.empty()) {
    const auto globals = engine_->Globals();
    if (globals.empty()) say("(no global variables)");
    for (const auto& [name, value] : globals) say("%" + printable(name) + " = " + printable(value));
  } else if (word == "reload" && rest.empty() && opts_.script.empty()) {
    say("ircscript: no script file to load again (ircscript repl FILE loads one)");
  } else if (word == "reload" && rest.empty()) {
    std::string error;
    if (auto text = readScript(opts_.script, error)) {
      text_ = std::move(*text);
      load();
      const std::size_t findings = Diagnose(text_).size();
      say("reloaded " + opts_.script +
          (findings ? " (" + std::to_string(findings) + " lint finding" +
                          (findings == 1 ? "" : "s") + ": ircscript lint " + opts_.script + ")"
                    : ""));
    } else {
      say("ircscript: " + error + " (the script loaded before stays)");
    }
  } else if (line[0] == '<') {
    // <nick> text, or <nick:target> text: a message as a log shows it.
    const std::size_t close = line.find('>');
    std::string who = close == std::string::npos ? "" : line.substr(1, close - 1);
    const std::size_t colon = who.find(':');
    const std::string target =
        colon == std::string::npos ? host_.settings().active : who.substr(colon + 1);
    if (colon != std::string::npos) who.resize(colon);
    if (who.empty() || target.empty() || who.find_first_of(" \t") != std::string::npos ||
        target.find_first_of(" \t") != std::string::npos) {
      say("ircscript: write a message as <nick> text or <nick:target> text");
      return;
    }
    std::string text = line.substr(close + 1);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    engine_->OnText(who, target, text);
  } else if (word == "on" && !rest.empty()) {
    const std::size_t sp = rest.find_first_of(" \t");
    std::string name = rest.substr(0, sp);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    event(name, sp == std::string::npos ? "" : rest.substr(sp + 1));
  } else {
    // As a line of the script: an alias of the script is called when no
    // command of the engine has its name.
    runStatements(*engine_, host_.settings(), line, program_);
  }
}

int Session::loop() {
  if (!output_.terminal()) {
    std::string line;
    while (std::getline(std::cin, line)) input(line);
    finishInput();
    return kExitOk;
  }
  if (opts_.script.empty()) {
    std::printf("ircscript repl: no script loaded; type help for help, Ctrl-D to leave\n");
  } else {
    std::printf("ircscript repl: %s loaded; type help for help, Ctrl-D to leave\n",
                printable(opts_.script).c_str());
  }
  EditLine* el = el_init("ircscript", stdin, stdout, stderr);
  History* hist = history_init();
  HistEvent ev;
  history(hist, &ev, H_SETSIZE, kHistorySize);
  history(hist, &ev, H_SETUNIQUE, 1);
  const std::string historyFile = historyPath();
  if (!historyFile.empty()) history(hist, &ev, H_LOAD, historyFile.c_str());  // none yet: fine
  el_set(el, EL_HIST, history, hist);
  el_set(el, EL_PROMPT, prompt);
  el_set(el, EL_EDITOR, "emacs");
  // The signals are this file's own (takeSignals): libedit's handler of
  // SIGINT would end the session.
  el_set(el, EL_SIGNAL, 0);
  el_set(el, EL_CLIENTDATA, &output_);
  el_set(el, EL_GETCFN, readChar);
  el_source(el, nullptr);  // the user's ~/.editrc, if any
  for (;;) {
    int count = 0;
    output_.setWaiting(true);
    const char* got = el_gets(el, &count);
    output_.setWaiting(false);
    output_.flush();
    if (got == nullptr || count <= 0) break;
    std::string line(got, static_cast<std::size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos)
      history(hist, &ev, H_ENTER, line.c_str());
    if (gDropped) {
      gDropped = false;
      pending_.clear();
    }
    input(line);
  }
  std::fputc('\n', stdout);
  finishInput();
  // A history that cannot be kept is worth a word, not a failed session.
  if (historyFile.empty()) {
    std::fprintf(stderr,
                 "ircscript: the history is not kept: neither XDG_DATA_HOME nor HOME is set\n");
  } else if (const auto error = saveHistory(hist, historyFile)) {
    std::fprintf(stderr, "ircscript: cannot save the history in %s: %s\n",
                 printable(historyFile).c_str(), error->c_str());
  }
  history_end(hist);
  el_end(el);
  return kExitOk;
}

int repl(const ReplOptions& opts) {
  std::string error;
  std::optional<std::string> text = std::string();
  if (!opts.script.empty()) text = readScript(opts.script, error);
  if (!text) {
    std::fprintf(stderr, "ircscript: %s\n", error.c_str());
    return kExitUsage;
  }
  if (const std::string lint = lintSummary(opts.script, *text); !lint.empty())
    std::fprintf(stderr, "ircscript: %s\n", lint.c_str());
  std::setlocale(LC_CTYPE, "");  // libedit decodes the terminal's characters by the locale
  const bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
  // Before the engine exists, so that every thread it starts inherits the mask.
  if (terminal) gWaitMask = takeSignals();
  Session session(opts, std::move(*text), terminal);
  return session.loop();
}

}  // namespace

void addRepl(CLI::App& app, int& status) {
  CLI::App* cmd =
      app.add_subcommand("repl", "Try a script interactively: commands, aliases, events");
  auto opts = std::make_shared<ReplOptions>();
  cmd->add_option("SCRIPT", opts->script, "The script file; without one the session starts empty");
  cmd->add_option("--nick", opts->host.nick, "Your nick ($me)")->capture_default_str();
  cmd->add_option("--active", opts->host.active,
                  "The active target: where say and me send, and where <nick> messages go")
      ->capture_default_str();
  cmd->add_option("--network", opts->host.network, "The network ($network)")->capture_default_str();
  cmd->add_option("--server", opts->host.server, "The server ($server)")->capture_default_str();
  cmd->footer(helpText(HostSettings{}) +
              "On a terminal the lines typed are kept across sessions in "
              "$XDG_DATA_HOME/ircscript/history\n(else ~/.local/share/ircscript/history).\n");
  cmd->callback([opts, &status] { status = repl(*opts); });
}

}  // namespace ircscript::cli
