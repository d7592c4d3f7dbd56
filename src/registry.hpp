// SPDX-License-Identifier: MIT
// What the embedder hands an engine to use in its runs: its registered
// identifiers and commands (RegisterIdentifier, RegisterCommand), with the
// counts that let the hot path skip every lookup while there is none, and
// its user list (SetUserList). One lock, held for a lookup or a swap only:
// what is found is handed out as a shared reference and called outside it.
// Part of an engine (engine.hpp); runs reach it as Context::registry.
#ifndef IRCSCRIPT_SRC_REGISTRY_HPP_
#define IRCSCRIPT_SRC_REGISTRY_HPP_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identity.hpp"
#include "ircscript/ircscript.hpp"
#include "mutex.hpp"
#include "name_map.hpp"

namespace ircscript::internal {

// A registered function, with whether it replaces a built-in of its name.
template <class F>
struct Registered {
  std::shared_ptr<const F> fn;
  bool replacesBuiltIn = false;
};

class Registry {
 public:
  // Registered identifiers and commands, keyed by the lower-cased name; an
  // empty function removes the name. The counts let the hot path skip
  // every lookup while none is registered, or while none replaces a
  // built-in.
  void registerIdentifier(std::string lowerName, Registered<IdentifierFunction> r) EXCLUDES(mu_);
  void registerCommand(std::string lowerVerb, Registered<CommandFunction> r) EXCLUDES(mu_);
  std::shared_ptr<const IdentifierFunction> identifier(std::string_view lowerName, bool builtIn)
      EXCLUDES(mu_);
  std::shared_ptr<const CommandFunction> command(std::string_view lowerVerb, bool builtIn)
      EXCLUDES(mu_);
  bool anyIdentifier(bool builtIn) const noexcept {
    return (builtIn ? identOverrides_ : identCount_).load(std::memory_order_relaxed) != 0;
  }
  bool anyCommand(bool builtIn) const noexcept {
    return (builtIn ? commandOverrides_ : commandCount_).load(std::memory_order_relaxed) != 0;
  }

  // The user list (identity.hpp): null until the embedder sets one, and
  // then levels take effect.
  std::shared_ptr<const UserList> userList() EXCLUDES(mu_);
  void setUserList(std::shared_ptr<const UserList> list) EXCLUDES(mu_);
  // The level of `sender` by the user list; kDefaultLevel without one.
  std::int64_t senderLevel(const Sender& sender) EXCLUDES(mu_);
  // A script's userlevel line from `sender`: gives `mask` (checked by the
  // caller) the level `level`, adding its entry or changing it, or removes
  // the entry when `level` is 0. Read, checked and replaced under one hold
  // of the lock, so that two changes at once never lose one. True with the
  // new list and its version in `entries` and `version`; false, changing
  // nothing, with the reason in `why`, when `sender` is not at the top of
  // the list by an entry that matches it, or would not be after the change,
  // or when there is nothing to remove.
  bool editUserList(const Sender& sender, std::string_view mask, std::int64_t level,
                    std::vector<UserEntry>& entries, std::uint64_t& version, std::string_view& why)
      EXCLUDES(mu_);

 private:
  template <class F>
  static void putRegistered(NameMap<Registered<F>>& map, std::string name, Registered<F> r,
                            std::atomic<std::size_t>& count, std::atomic<std::size_t>& overrides);

  Mutex mu_;
  NameMap<Registered<IdentifierFunction>> identifiers_ GUARDED_BY(mu_);
  NameMap<Registered<CommandFunction>> commands_ GUARDED_BY(mu_);
  std::shared_ptr<const UserList> users_ GUARDED_BY(mu_);
  std::uint64_t usersVersion_ GUARDED_BY(mu_) = 0;  // counts editUserList's changes
  std::atomic<std::size_t> identCount_{0}, identOverrides_{0};
  std::atomic<std::size_t> commandCount_{0}, commandOverrides_{0};
};

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_REGISTRY_HPP_
