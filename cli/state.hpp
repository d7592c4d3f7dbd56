// SPDX-License-Identifier: MIT
// The bot's persistent state: the script's global variables and tables in
// an SQLite file (WAL mode), restored before the script first runs and
// written through within a second of each change, and the bot's user list
// (who has which level), kept by `ircscript users`. StateStore is the file;
// StatePersister is the thread that keeps it in step with an engine.
#ifndef IRCSCRIPT_CLI_STATE_HPP_
#define IRCSCRIPT_CLI_STATE_HPP_

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ircscript/ircscript.hpp"

struct sqlite3;

namespace ircscript::cli {

// A state file that cannot be used: unreadable, corrupt, not ours, in use
// by another bot. The file is left as it was.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is held by another process (a running bot).
class StateInUse : public StateError {
 public:
  using StateError::StateError;
};

// One open state file. It holds the file's lock for as long as it is open,
// so that a second bot cannot write the same file. Not thread-safe.
class StateStore {
 public:
  // Opens `file`, making it (mode 0600) when it does not exist. Throws
  // StateError, changing nothing in the file or beside it, when it is not a
  // regular file of this user's that others cannot read or write (a
  // symbolic link is never followed), cannot be read or written, is no
  // SQLite database or a damaged one, belongs to another program, or
  // another process holds it.
  explicit StateStore(const std::filesystem::path& file);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The stored globals.
  const std::map<std::string, std::string>& Globals() const { return saved_; }
  // The stored tables, each with its items in their order.
  const std::map<std::string, TableItems>& Tables() const { return savedTables_; }
  // Makes the file hold exactly `globals` (and `tables`; without them, the
  // tables stay as stored), in one transaction that writes only what
  // changed. Throws StateError when the write fails (the file keeps its
  // previous content).
  void Save(const std::map<std::string, std::string>& globals);
  void Save(const std::map<std::string, std::string>& globals,
            const std::map<std::string, TableItems>& tables);

  // The stored user list, ordered by mask. Masks are compared without
  // regard to ASCII case: "Alice" and "alice" are one entry.
  std::vector<UserEntry> Users();
  // Gives `mask` the level `level`, adding the entry or changing its level.
  // The caller checks the mask (ValidUserMask). Throws StateError when the
  // write fails.
  void SetUser(const std::string& mask, std::int64_t level);
  // Removes the entry of `mask`; false when there was none.
  bool RemoveUser(const std::string& mask);
  // Makes the stored list hold exactly `users`, but for the entries whose
  // masks are in `keep` (compared as the list compares them), which stay as
  // stored, in one transaction. The caller checks the masks. Throws
  // StateError when the write fails (the file keeps its previous list).
  void ReplaceUsers(const std::vector<UserEntry>& users, const std::vector<std::string>& keep);

 private:
  void exec(const char* sql);
  void save(const std::map<std::string, std::string>& globals,
            const std::map<std::string, TableItems>* tables);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  std::map<std::string, std::string> saved_;
  std::map<std::string, TableItems> savedTables_;
};

// Restores the store's globals and tables into `engine`, then watches the
// engine's globals and tables versions every `period` on a thread of its
// own and saves a snapshot after each change. Stop (or the destructor)
// saves one last time. A failed save is logged and tried again at the next
// period, reported through `onSaveError` (the log when it is empty), on
// the persister's thread or Stop's. When the engine refuses a stored global or table item (its
// Limits::maxGlobalBytes is smaller than what the file holds), the
// constructor throws std::length_error and the file is left as it was:
// saving the engine's state then would delete what it refused.
class StatePersister {
 public:
  StatePersister(StateStore& store, Engine& engine,
                 std::chrono::milliseconds period = std::chrono::milliseconds(250),
                 std::function<void(const std::string&)> onSaveError = {});
  ~StatePersister();
  StatePersister(const StatePersister&) = delete;
  StatePersister& operator=(const StatePersister&) = delete;

  // Ends the thread and saves the last changes; true when they were saved.
  bool Stop();

  // Saves `users` as the stored user list (StateStore::ReplaceUsers, the
  // entries of `keep` untouched) on the persister's thread, within a period;
  // of several lists, the one of the highest `version` is kept. Any thread:
  // the engine's Host::UserListChanged hands them on here, so that SQLite is
  // written from the persister alone.
  void KeepUsers(std::vector<UserEntry> users, std::uint64_t version);
  // The masks whose stored entries KeepUsers leaves as they are (the
  // bot's --owner entries, which come from the command line at each start).
  void KeepUsersUntouched(std::vector<std::string> keep);

 private:
  bool saveIfChanged();
  bool saveUsers();
  void run();

  StateStore& store_;
  Engine& engine_;
  std::chrono::milliseconds period_;
  std::function<void(const std::string&)> onSaveError_;
  // The persister thread's, or Stop's after the join.
  std::uint64_t savedVersion_ = 0;
  std::uint64_t savedTablesVersion_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  // The user list waiting to be saved, and the highest version given;
  // guarded by mu_.
  std::optional<std::vector<UserEntry>> users_;
  std::uint64_t usersVersion_ = 0;
  std::vector<std::string> keepUsers_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace ircscript::cli

#endif  // IRCSCRIPT_CLI_STATE_HPP_
