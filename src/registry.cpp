// SPDX-License-Identifier: MIT
// The embedder's functions and user list (see registry.hpp).
#include "registry.hpp"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace ircscript::internal {

// ---- Registered functions --------------------------------------------------

template <class F>
void Registry::putRegistered(NameMap<Registered<F>>& map, std::string name, Registered<F> r,
                             std::atomic<std::size_t>& count, std::atomic<std::size_t>& overrides) {
  // The counts mirror the map: count is its number of entries and overrides the number marked
  // replacesBuiltIn, so an entry already under the name comes off both before the new one goes in.
  // Registering "foo" twice leaves count at 1, not 2.
  auto it = map.find(name);
  if (it != map.end()) {
    count.fetch_sub(1, std::memory_order_relaxed);
    if (it->second.replacesBuiltIn) overrides.fetch_sub(1, std::memory_order_relaxed);
    map.erase(it);
  }
  if (!r.fn) return;  // an empty function removes the name
  count.fetch_add(1, std::memory_order_relaxed);
  if (r.replacesBuiltIn) overrides.fetch_add(1, std::memory_order_relaxed);
  map.emplace(std::move(name), std::move(r));
}

void Registry::registerIdentifier(std::string lowerName, Registered<IdentifierFunction> r) {
  // The counts change only while mu_ is held, here and in registerCommand; anyIdentifier and
  // anyCommand read them without the lock, as a relaxed hint for skipping the locked lookup.
  MutexLock lock(mu_);
  putRegistered(identifiers_, std::move(lowerName), std::move(r), identCount_, identOverrides_);
}

void Registry::registerCommand(std::string lowerVerb, Registered<CommandFunction> r) {
  MutexLock lock(mu_);
  putRegistered(commands_, std::move(lowerVerb), std::move(r), commandCount_, commandOverrides_);
}

std::shared_ptr<const IdentifierFunction> Registry::identifier(std::string_view lowerName,
                                                               bool builtIn) {
  MutexLock lock(mu_);
  auto it = identifiers_.find(lowerName);
  // With builtIn set, the caller is resolving a name that has a built-in, and only an entry marked
  // replacesBuiltIn is returned; otherwise any entry is. The returned copy keeps the function
  // alive after the lock is released, even if the name is unregistered meanwhile.
  if (it == identifiers_.end() || (builtIn && !it->second.replacesBuiltIn)) return nullptr;
  return it->second.fn;
}

std::shared_ptr<const CommandFunction> Registry::command(std::string_view lowerVerb, bool builtIn) {
  MutexLock lock(mu_);
  auto it = commands_.find(lowerVerb);
  if (it == commands_.end() || (builtIn && !it->second.replacesBuiltIn)) return nullptr;
  return it->second.fn;
}

// ---- The user list -----------------------------------------------------------

std::shared_ptr<const UserList> Registry::userList() {
  MutexLock lock(mu_);
  return users_;
}

void Registry::setUserList(std::shared_ptr<const UserList> list) {
  MutexLock lock(mu_);
  users_.swap(list);
  // The old list is released after the lock, below.
}

std::int64_t Registry::senderLevel(const Sender& sender) {
  // Copying the pointer under the lock gives a snapshot, so levelOf runs without holding mu_, and
  // a concurrent setUserList cannot free the list during the lookup.
  const std::shared_ptr<const UserList> list = userList();
  return list ? list->levelOf(sender) : kDefaultLevel;
}

bool Registry::editUserList(const Sender& sender, std::string_view mask, std::int64_t level,
                            std::vector<UserEntry>& entries, std::uint64_t& version,
                            std::string_view& why) {
  // The list replaced goes after the lock, as in setUserList.
  std::shared_ptr<const UserList> next;
  // The lock is declared after next, so it is destroyed first. Whatever next holds on return is
  // therefore freed outside mu_: the new list after a failed check, or the old one after the swap.
  MutexLock lock(mu_);
  const UserList* list = users_.get();
  if (list == nullptr) {
    why = "userlevel: no user list is in use; nothing changed";
    return false;
  }
  const std::optional<std::int64_t> own = list->matchedLevel(sender);
  // Only a sender whose own matching entry carries the list's top level may edit; a sender matched
  // by no entry has no level here at all.
  if (!own || *own != list->top()) {
    why = "userlevel: the sender does not have the highest level; nothing changed";
    return false;
  }
  entries = list->given();
  // A result equal to entries.size() means no entry has this mask. Level 0 then removes the entry,
  // while any other level appends a new one or overwrites the found entry in its place.
  const std::size_t at = list->find(mask);
  if (level == 0) {
    if (at == entries.size()) {
      why = "userlevel -r: no entry has that mask; nothing changed";
      return false;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (at == entries.size()) {
    entries.push_back({std::string(mask), level});
  } else {
    entries[at] = {std::string(mask), level};
  }
  next = std::make_shared<const UserList>(entries);
  // The one who changes the list stays at its top, so that the list keeps
  // an owner who can change it again.
  const std::optional<std::int64_t> after = next->matchedLevel(sender);
  if (!after || *after != next->top()) {
    why = "userlevel: the change would leave the sender below the highest level; nothing changed";
    return false;
  }
  users_.swap(next);
  // The version rises by one for each successful edit only; setUserList leaves it unchanged.
  version = ++usersVersion_;
  return true;
}

}  // namespace ircscript::internal
