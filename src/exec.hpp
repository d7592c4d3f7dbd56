// SPDX-License-Identifier: MIT
// Running a program: an alias (runAlias), the handlers of an event (fire)
// and the statements of a block (runBlock), with the nesting limit, the
// pass limit and the embedder's Limits.
#ifndef IRCSCRIPT_SRC_EXEC_HPP_
#define IRCSCRIPT_SRC_EXEC_HPP_

#include <memory>
#include <span>
#include <string_view>

#include "context.hpp"
#include "events.hpp"
#include "ircscript/ircscript.hpp"
#include "program.hpp"

namespace ircscript::internal {

class EngineImpl;

// Runs the alias `name` (any case) of the engine's current program in a
// new context. Host exceptions end the run, never the call.
Outcome runAlias(EngineImpl& eng, std::string_view name, const Params& params,
                 std::string_view target, std::string_view channel);

// Runs every handler of the current program that fits the event, each in
// a context of its own, in script order. `from` is the sender (for OnConnect
// and OnDisconnect, when `hasSender` is false, only its nick is used): a
// handler whose level is above 1 runs only when the user list, if the
// embedder set one, gives the sender that level.
// `extra`: what the event tells besides (EventExtra), or null.
EventOutcome fire(EngineImpl& eng, EventKind kind, const Sender& from, bool hasSender,
                  std::string_view target, std::string_view text,
                  const EventExtra* extra = nullptr);
// The same for a sender known by nick alone.
inline EventOutcome fire(EngineImpl& eng, EventKind kind, std::string_view nick,
                         std::string_view target, std::string_view text) {
  return fire(eng, kind, Sender{nick, {}, {}, {}}, true, target, text);
}

// Runs block `b` (kNoBlock: nothing) of `ctx.body`.
void runBlock(Context& ctx, BlockRef b);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_EXEC_HPP_
