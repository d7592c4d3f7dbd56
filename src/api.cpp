// SPDX-License-Identifier: MIT
// The public Engine: each operation keeps the engine alive while it works,
// catches every exception, and drives the phases: Load compiles the text
// outside the engine's lock and publishes the program in one step; Run and
// the event entry points run it (exec.cpp); the registrations validate
// names and hand them to the engine's state.
#include <utility>

#include "commands.hpp"
#include "compile.hpp"
#include "engine.hpp"
#include "events.hpp"
#include "exec.hpp"
#include "ident.hpp"
#include "identity.hpp"
#include "program.hpp"
#include "text.hpp"

namespace ircscript {

// The engine's state, under the public name the header declares.
struct Engine::Impl final : internal::EngineImpl {
  using EngineImpl::EngineImpl;
};

// The host's defaults: what a host that does not override an operation
// gives.
void Host::Action(std::string_view, std::string_view) {}
std::string Host::ActiveChannel() { return {}; }
std::string Host::ActiveTarget() { return {}; }
void Host::Echo(std::string_view) {}
std::string Host::Me() { return {}; }
std::string Host::Network() { return {}; }
void Host::Notice(std::string_view, std::string_view) {}
void Host::Privmsg(std::string_view, std::string_view) {}
void Host::Raw(std::string_view) {}
std::string Host::Server() { return {}; }
std::optional<std::vector<std::string>> Host::Channels() { return std::nullopt; }
std::optional<std::size_t> Host::NickCount(std::string_view) { return std::nullopt; }
std::optional<ChannelNick> Host::NickAt(std::string_view, std::size_t) { return std::nullopt; }
std::optional<ChannelNick> Host::FindNick(std::string_view, std::string_view) {
  return std::nullopt;
}
void Host::UserListChanged(const std::vector<UserEntry>&, std::uint64_t) {}
void Host::UserListRefused(std::string_view) {}

std::string_view Describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::kNoSuchAlias:
      return "no such alias";
    case Outcome::kCompleted:
      return "completed";
    case Outcome::kHalted:
      return "halted";
    case Outcome::kDepthLimit:
      return "depth limit";
    case Outcome::kStatementLimit:
      return "statement limit";
    case Outcome::kTimeLimit:
      return "time limit";
    case Outcome::kTextLimit:
      return "text limit";
    case Outcome::kException:
      return "exception";
    case Outcome::kEngineDestroyed:
      return "engine destroyed";
    case Outcome::kGlobalsLimit:
      return "globals limit";
    case Outcome::kCallLimit:
      return "call limit";
  }
  return "unknown";
}

// Every operation holds its own reference to the implementation, so that a
// host operation may destroy the Engine while the operation is still on the
// stack; and no exception leaves the API. The operations that run script
// mark their thread as inside a call of the engine (internal::EngineCall):
// an engine destroyed in one of their host operations waits for its timer
// repetitions when the outermost of them returns, not inside the host.

Engine::Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Engine> Engine::New(Host& host) {
  return std::unique_ptr<Engine>(new Engine(std::make_shared<Impl>(host)));
}

// ---- the manual clock ------------------------------------------------------

struct ManualClock::Impl {
  const std::shared_ptr<internal::ManualTimerClock> clock =
      std::make_shared<internal::ManualTimerClock>();
};

ManualClock::ManualClock(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ManualClock::~ManualClock() = default;

std::shared_ptr<ManualClock> ManualClock::New() {
  return std::shared_ptr<ManualClock>(new ManualClock(std::make_shared<Impl>()));
}

void ManualClock::Advance(std::chrono::nanoseconds by) { impl_->clock->advance(by); }

std::chrono::nanoseconds ManualClock::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(impl_->clock->elapsed());
}

std::unique_ptr<Engine> Engine::New(Host& host, const EngineOptions& options) {
  std::shared_ptr<internal::TimerClock> clock;
  if (options.timerClock) clock = options.timerClock->impl_->clock;
  return std::unique_ptr<Engine>(new Engine(std::make_shared<Impl>(host, std::move(clock))));
}

Engine::~Engine() { impl_->shutdown(); }

namespace {

template <class Source>
void loadInto(const std::shared_ptr<internal::EngineImpl>& impl, Source src) {
  std::vector<std::shared_ptr<const internal::Program>> old;
  try {
    // The text is compiled while runs go on with the old program; the new
    // one takes its place in one step.
    old = impl->publish(internal::compile(src));
  } catch (...) {
    // Out of memory: the engine is left without a script, as after a Load
    // of text that defines nothing. (Parse itself gives the script of no
    // text when memory runs out; compiling may run out too.)
    impl->publishEmpty();
  }
  impl->dropThreadProgram();
  // The old program is released here, outside the lock, unless a run
  // still holds it; the next Load releases it then (EngineImpl::retire).
}

}  // namespace

void Engine::Load(std::string_view src) { loadInto(impl_, src); }

void Engine::LoadTexts(std::span<const std::string_view> texts) { loadInto(impl_, texts); }

Outcome Engine::Run(std::string_view name, std::span<const std::string_view> params,
                    std::string_view target, std::string_view channel) {
  auto impl = impl_;
  const internal::EngineCall call(*impl);
  try {
    return internal::runAlias(*impl, name, internal::Params(params.data(), params.size()), target,
                              channel);
  } catch (...) {
    // Memory ran out before the run began.
    return Outcome::kException;
  }
}

bool Engine::RunAlias(std::string_view name, const std::vector<std::string>& params,
                      std::string_view target, std::string_view channel) {
  auto impl = impl_;
  const internal::EngineCall call(*impl);
  try {
    return internal::runAlias(*impl, name, internal::Params(params.data(), params.size()), target,
                              channel) != Outcome::kNoSuchAlias;
  } catch (...) {
    return false;  // memory ran out before the alias was looked up
  }
}

bool Engine::HasAlias(std::string_view name) {
  try {
    return impl_->program()->findAlias(internal::toLower(name)) != nullptr;
  } catch (...) {
    return false;
  }
}

namespace {

// `keep` holds the engine for the whole dispatch.
EventOutcome fireGuarded(const std::shared_ptr<internal::EngineImpl>& keep,
                         internal::EventKind kind, const Sender& from, std::string_view target,
                         std::string_view text, const internal::EventExtra* extra = nullptr) {
  const internal::EngineCall call(*keep);
  try {
    return internal::fire(*keep, kind, from, true, target, text, extra);
  } catch (...) {
    return {};  // memory ran out before a handler ran
  }
}

}  // namespace

using internal::EventKind;

EventOutcome Engine::OnText(std::string_view nick, std::string_view target, std::string_view text) {
  return OnText(Sender{nick, {}, {}, {}}, target, text);
}
EventOutcome Engine::OnAction(std::string_view nick, std::string_view target,
                              std::string_view text) {
  return OnAction(Sender{nick, {}, {}, {}}, target, text);
}
EventOutcome Engine::OnNotice(std::string_view nick, std::string_view target,
                              std::string_view text) {
  return OnNotice(Sender{nick, {}, {}, {}}, target, text);
}
EventOutcome Engine::OnJoin(std::string_view nick, std::string_view channel) {
  return OnJoin(Sender{nick, {}, {}, {}}, channel);
}
EventOutcome Engine::OnPart(std::string_view nick, std::string_view channel) {
  return OnPart(Sender{nick, {}, {}, {}}, channel);
}
EventOutcome Engine::OnQuit(std::string_view nick, std::string_view message) {
  return OnQuit(Sender{nick, {}, {}, {}}, message);
}
EventOutcome Engine::OnNick(std::string_view oldNick, std::string_view newNick) {
  return OnNick(Sender{oldNick, {}, {}, {}}, newNick);
}

EventOutcome Engine::OnText(const Sender& from, std::string_view target, std::string_view text) {
  return fireGuarded(impl_, EventKind::kText, from, target, text);
}
EventOutcome Engine::OnAction(const Sender& from, std::string_view target, std::string_view text) {
  return fireGuarded(impl_, EventKind::kAction, from, target, text);
}
EventOutcome Engine::OnNotice(const Sender& from, std::string_view target, std::string_view text) {
  return fireGuarded(impl_, EventKind::kNotice, from, target, text);
}
EventOutcome Engine::OnJoin(const Sender& from, std::string_view channel) {
  return fireGuarded(impl_, EventKind::kJoin, from, channel, {});
}
EventOutcome Engine::OnPart(const Sender& from, std::string_view channel) {
  return fireGuarded(impl_, EventKind::kPart, from, channel, {});
}
EventOutcome Engine::OnQuit(const Sender& from, std::string_view message) {
  return fireGuarded(impl_, EventKind::kQuit, from, {}, message);
}
EventOutcome Engine::OnNick(const Sender& from, std::string_view newNick) {
  return fireGuarded(impl_, EventKind::kNick, from, {}, newNick);
}

EventOutcome Engine::OnKick(const Sender& from, std::string_view channel, std::string_view kicked,
                            std::string_view reason) {
  internal::EventExtra extra;
  extra.knick = kicked;
  return fireGuarded(impl_, EventKind::kKick, from, channel, reason, &extra);
}
EventOutcome Engine::OnTopic(const Sender& from, std::string_view channel, std::string_view topic) {
  return fireGuarded(impl_, EventKind::kTopic, from, channel, topic);
}
EventOutcome Engine::OnInvite(const Sender& from, std::string_view channel) {
  return fireGuarded(impl_, EventKind::kInvite, from, channel, {});
}
EventOutcome Engine::OnMode(const Sender& from, std::string_view target, std::string_view modes) {
  return fireGuarded(impl_, EventKind::kMode, from, target, modes);
}

namespace {

EventOutcome fireStatus(const std::shared_ptr<internal::EngineImpl>& keep, internal::EventKind kind,
                        const Sender& from, std::string_view channel, std::string_view nick) {
  internal::EventExtra extra;
  extra.opnick = nick;
  return fireGuarded(keep, kind, from, channel, {}, &extra);
}

}  // namespace

EventOutcome Engine::OnOp(const Sender& from, std::string_view channel, std::string_view nick) {
  return fireStatus(impl_, EventKind::kOp, from, channel, nick);
}
EventOutcome Engine::OnDeop(const Sender& from, std::string_view channel, std::string_view nick) {
  return fireStatus(impl_, EventKind::kDeop, from, channel, nick);
}
EventOutcome Engine::OnVoice(const Sender& from, std::string_view channel, std::string_view nick) {
  return fireStatus(impl_, EventKind::kVoice, from, channel, nick);
}
EventOutcome Engine::OnDevoice(const Sender& from, std::string_view channel,
                               std::string_view nick) {
  return fireStatus(impl_, EventKind::kDevoice, from, channel, nick);
}
EventOutcome Engine::OnCtcp(const Sender& from, std::string_view target, std::string_view request) {
  return fireGuarded(impl_, EventKind::kCtcp, from, target, request);
}

EventOutcome Engine::OnRaw(const Sender& from, std::string_view command,
                           std::span<const std::string_view> params) {
  auto impl = impl_;
  try {
    // Most scripts have no RAW handler: the line's parameters are joined
    // only for one that has.
    const bool any = !internal::ProgramHold(*impl)->handlersOf(EventKind::kRaw).empty();
    if (!any) return {};
    std::string text;
    for (const std::string_view p : params) {
      if (!text.empty()) text.push_back(' ');
      text.append(p);
    }
    internal::EventExtra extra;
    extra.match = command;
    extra.ownMatch = true;
    extra.rawcmd = command;
    return fireGuarded(impl, EventKind::kRaw, from, {}, text, &extra);
  } catch (...) {
    return {};  // out of memory
  }
}

bool Engine::HasHandler(std::string_view event) {
  try {
    // Event names are ASCII: compared without case and without a copy, as a
    // host may ask for every line it reads.
    const internal::EventRow* row = nullptr;
    for (const internal::EventRow& r : internal::kEvents) {
      if (r.name.size() != event.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < event.size() && same; ++i) {
        const char c = event[i];
        same = (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) == r.name[i];
      }
      if (same) {
        row = &r;
        break;
      }
    }
    if (row == nullptr) return false;
    auto impl = impl_;
    return !internal::ProgramHold(*impl)->handlersOf(row->kind).empty();
  } catch (...) {
    return false;  // out of memory
  }
}

bool Engine::SetUserList(const std::vector<UserEntry>& entries) {
  try {
    for (const UserEntry& e : entries)
      if (!internal::validUserMask(e.mask)) return false;
    impl_->registry().setUserList(std::make_shared<const internal::UserList>(entries));
    return true;
  } catch (...) {
    return false;  // out of memory
  }
}

bool ValidUserMask(std::string_view mask) noexcept { return internal::validUserMask(mask); }

void Engine::ClearUserList() { impl_->registry().setUserList(nullptr); }

namespace {

// The run's nick is the host's: asked once, before the dispatch. Runs no
// handler, and asks the host nothing, when the script has none for `kind`.
EventOutcome fireAsMe(const std::shared_ptr<internal::EngineImpl>& keep, internal::EventKind kind) {
  const internal::EngineCall call(*keep);
  try {
    if (kind == EventKind::kLoad || kind == EventKind::kUnload) {
      if (internal::ProgramHold(*keep)->handlersOf(kind).empty()) return {};
    }
    const std::string me = keep->gate().hostMe();
    return internal::fire(*keep, kind, Sender{me, {}, {}, {}}, false, {}, {});
  } catch (...) {
    return {};
  }
}

}  // namespace

EventOutcome Engine::OnConnect() { return fireAsMe(impl_, EventKind::kConnect); }
EventOutcome Engine::OnDisconnect() { return fireAsMe(impl_, EventKind::kDisconnect); }

EventOutcome Engine::OnLoad() { return fireAsMe(impl_, EventKind::kLoad); }
EventOutcome Engine::OnUnload() { return fireAsMe(impl_, EventKind::kUnload); }

void Engine::SetLimits(const Limits& limits) { impl_->setLimits(limits); }

void Engine::SetChannelTypes(std::string_view types) { impl_->channelTypes().set(types); }

bool Engine::RegisterIdentifier(std::string_view name, IdentifierFunction fn, bool replaceBuiltIn) {
  // Names the expansion can reach: a letter or "_", then letters, digits
  // and "_"; they are matched lower-cased.
  if (name.empty() || !internal::isNameStart(static_cast<unsigned char>(name.front())))
    return false;
  for (char c : name)
    if (!internal::isNameChar(static_cast<unsigned char>(c))) return false;
  try {
    std::string lower = internal::toLower(name);
    // A library identifier ($calc, $count, ...) yields to an embedder's own
    // of its name without being asked: the embedder may have had it first.
    const bool builtIn = internal::findIdent(lower) != internal::kNoIdent;
    const bool library = internal::findLibraryIdent(lower) != internal::kNoLibraryIdent;
    if (builtIn && !library && !replaceBuiltIn) return false;
    impl_->registry().registerIdentifier(
        std::move(lower),
        {fn ? std::make_shared<const IdentifierFunction>(std::move(fn)) : nullptr, builtIn});
    return true;
  } catch (...) {
    return false;
  }
}

bool Engine::RegisterCommand(std::string_view verb, CommandFunction fn, bool replaceBuiltIn) {
  // A verb is cut at the first space and loses one "/" before it is
  // matched: a verb with white space or a leading "/" could never match.
  if (verb.empty() || verb.front() == '/') return false;
  for (std::size_t i = 0; i < verb.size(); ++i)
    if (internal::whiteAt(verb, i) != 0) return false;
  try {
    std::string lower = internal::toLower(verb);
    const bool builtIn = internal::findCommand(lower) != nullptr;
    if (builtIn && !replaceBuiltIn) return false;
    impl_->registry().registerCommand(
        std::move(lower),
        {fn ? std::make_shared<const CommandFunction>(std::move(fn)) : nullptr, builtIn});
    return true;
  } catch (...) {
    return false;
  }
}

std::map<std::string, std::string> Engine::Globals() {
  try {
    return impl_->vars().globals();
  } catch (...) {
    return {};  // out of memory
  }
}

bool Engine::SetGlobal(std::string_view name, std::string_view value) {
  if (!name.empty() && name.front() == '%') name.remove_prefix(1);
  if (name.empty() || name.find(' ') != std::string_view::npos) return false;
  try {
    return impl_->vars().setGlobal(internal::toLower(name), value);
  } catch (...) {
    return false;
  }
}

std::uint64_t Engine::GlobalsVersion() { return impl_->vars().globalsVersion(); }

std::map<std::string, TableItems> Engine::Tables() {
  try {
    return impl_->vars().tables();
  } catch (...) {
    return {};  // out of memory
  }
}

bool Engine::SetTableItem(std::string_view table, std::string_view key, std::string_view value) {
  // hadd cuts the table and the key at spaces: neither can hold one.
  if (table.empty() || key.empty() || table.find(' ') != std::string_view::npos ||
      key.find(' ') != std::string_view::npos)
    return false;
  try {
    return impl_->vars().tableSet(table, key, value);
  } catch (...) {
    return false;
  }
}

std::uint64_t Engine::TablesVersion() { return impl_->vars().tablesVersion(); }

std::size_t Engine::PendingTimers() { return impl_->timers().unfinishedCount(); }

}  // namespace ircscript
