// SPDX-License-Identifier: MIT
// The state file. Everything that could change the file waits until it has
// been read and checked in full: a file that is not ours or is damaged is
// reported and left exactly as it was, never reset.
#include "state.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "irc/log.hpp"

namespace ircscript::cli {
namespace {

// "IRSc": marks a state file as ours (PRAGMA application_id).
constexpr int kApplicationId = 0x49525363;
// PRAGMA user_version. 1: the globals; 2: the tables too; 3: the user list
// too. A file of an older schema is brought up to this one when it is
// opened; one of a newer schema is refused.
constexpr int kSchemaVersion = 3;
constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS tables (name TEXT NOT NULL, place INTEGER NOT NULL, key BLOB NOT "
    "NULL, value BLOB NOT NULL, PRIMARY KEY (name, place)) WITHOUT ROWID";
constexpr const char* kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users (mask TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, level "
    "INTEGER NOT NULL) WITHOUT ROWID";

// A prepared statement, finalised when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::string columnBytes(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
              : std::string();
}

// Why a file of this kind cannot hold the state; empty for a regular file.
std::string kindProblem(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISLNK(mode)) return "it is a symbolic link (give the path of the file itself)";
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISCHR(mode)) return "it is a character device, not a regular file";
  if (S_ISBLK(mode)) return "it is a block device, not a regular file";
  if (S_ISFIFO(mode)) return "it is a named pipe, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  return "it is not a regular file";
}

}  // namespace

StateStore::StateStore(const std::filesystem::path& file) : file_(file) {
  const std::string name = file.string();
  auto failure = [&](const std::string& why) {
    return StateError("state file " + name + ": " + why);
  };
  // The path must name a regular file of our own that nobody else can read,
  // and that is checked before SQLite opens it: SQLite would follow a
  // symbolic link and make a "-journal" file beside whatever the path names.
  // The checks hold for the file opened here (no link followed); SQLite
  // then opens the same path without following links, and the file must
  // still be the one checked.
  bool fresh = false;
  int fd = -1;
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) throw failure(std::string("cannot look at it: ") + std::strerror(errno));
    fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw failure(std::string("cannot create it: ") + std::strerror(errno));
    fchmod(fd, 0600);  // whatever the umask
    fresh = true;
  } else {
    if (std::string kind = kindProblem(st.st_mode); !kind.empty()) throw failure(kind);
    fd = open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw failure(std::string("cannot read and write it: ") + std::strerror(errno));
  }
  struct stat opened {};
  if (fstat(fd, &opened) != 0) {
    int error = errno;
    close(fd);
    throw failure(std::string("cannot look at it: ") + std::strerror(error));
  }
  auto refuse = [&](const std::string& why) {
    close(fd);
    return failure(why);
  };
  if (std::string kind = kindProblem(opened.st_mode); !kind.empty()) throw refuse(kind);
  if (opened.st_uid != geteuid()) {
    throw refuse("it belongs to another user (uid " + std::to_string(opened.st_uid) +
                 "); the bot uses a file of its own");
  }
  if ((opened.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(opened.st_mode & 07777));
    throw refuse(std::string("other users can read or write it (mode ") + mode + "); chmod 600 it");
  }

  int rc = sqlite3_open_v2(name.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  struct stat now {};
  bool same = lstat(name.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
              now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
  // Closed before SQLite takes its first lock: closing any descriptor of a
  // file drops the process's locks on it.
  close(fd);
  if (rc != SQLITE_OK || !same) {
    std::string why = !db_              ? "out of memory"
                      : rc != SQLITE_OK ? sqlite3_errmsg(db_)
                                        : "it was replaced while being opened";
    sqlite3_close(db_);
    db_ = nullptr;
    throw failure("cannot open it: " + why);
  }
  sqlite3_extended_result_codes(db_, 1);
  // Exclusive locking: once written, the file stays locked until we close
  // it, so that a second bot on the same file stops with a clear error.
  exec("PRAGMA locking_mode=EXCLUSIVE");

  // Throws the error a failed read with `code` means.
  auto readFailure = [&](int code) {
    switch (code & 0xff) {
      case SQLITE_NOTADB:
        throw failure("it is not an SQLite database; it was left untouched");
      case SQLITE_CORRUPT:
        throw failure("it is damaged; it was left untouched");
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        throw StateInUse(failure("another process is using it").what());
      default:
        throw failure(std::string("cannot read it: ") + sqlite3_errmsg(db_) +
                      "; it was left untouched");
    }
  };
  try {
    // Read-only checks first.
    {
      Statement check(db_, "PRAGMA quick_check");
      if (!check) readFailure(sqlite3_errcode(db_));
      int rc = sqlite3_step(check.get());
      if (rc != SQLITE_ROW) readFailure(rc);
      std::string verdict = columnBytes(check.get(), 0);
      if (verdict != "ok") throw failure("it is damaged (" + verdict + "); it was left untouched");
    }
    int appId = 0, version = 0, tables = 0;
    {
      Statement q(db_,
                  "SELECT (SELECT application_id FROM pragma_application_id),"
                  " (SELECT user_version FROM pragma_user_version),"
                  " (SELECT count(*) FROM sqlite_schema)");
      int rc = q ? sqlite3_step(q.get()) : sqlite3_errcode(db_);
      if (rc != SQLITE_ROW) readFailure(rc);
      appId = sqlite3_column_int(q.get(), 0);
      version = sqlite3_column_int(q.get(), 1);
      tables = sqlite3_column_int(q.get(), 2);
    }
    if (appId != kApplicationId && (appId != 0 || tables != 0)) {
      throw failure("it is not an ircscript state file; it was left untouched");
    }
    if (appId == kApplicationId && version > kSchemaVersion) {
      throw failure("a newer ircscript wrote it (schema " + std::to_string(version) + ")");
    }
    fresh = fresh || appId == 0;
    if (!fresh) {
      Statement rows(db_, "SELECT name, value FROM globals");
      if (!rows) {
        throw failure(std::string("it has an unexpected layout: ") + sqlite3_errmsg(db_) +
                      "; it was left untouched");
      }
      int rc;
      while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        saved_[columnBytes(rows.get(), 0)] = columnBytes(rows.get(), 1);
      }
      if (rc != SQLITE_DONE) readFailure(rc);
    }
    if (!fresh && version >= 2) {
      Statement rows(db_, "SELECT name, key, value FROM tables ORDER BY name, place");
      if (!rows) {
        throw failure(std::string("it has an unexpected layout: ") + sqlite3_errmsg(db_) +
                      "; it was left untouched");
      }
      int rc;
      while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        savedTables_[columnBytes(rows.get(), 0)].emplace_back(columnBytes(rows.get(), 1),
                                                              columnBytes(rows.get(), 2));
      }
      if (rc != SQLITE_DONE) readFailure(rc);
    }

    // Now that the file is known to be ours and sound: WAL, full syncs, the
    // schema of a fresh file, and the write lock taken at once.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("BEGIN IMMEDIATE");
    if (fresh) {
      exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
      exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      exec(
          "CREATE TABLE IF NOT EXISTS globals (name TEXT PRIMARY KEY NOT NULL, value BLOB NOT "
          "NULL) WITHOUT ROWID");
    }
    if (fresh || version < kSchemaVersion) {
      exec(kCreateTables);
      exec(kCreateUsers);
      exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

StateStore::~StateStore() { sqlite3_close(db_); }

void StateStore::exec(const char* sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string why = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
      throw StateInUse("state file " + file_.string() + ": another process is using it");
    }
    throw StateError("state file " + file_.string() + ": " + why);
  }
}

void StateStore::Save(const std::map<std::string, std::string>& globals) { save(globals, nullptr); }

void StateStore::Save(const std::map<std::string, std::string>& globals,
                      const std::map<std::string, TableItems>& tables) {
  save(globals, &tables);
}

void StateStore::save(const std::map<std::string, std::string>& globals,
                      const std::map<std::string, TableItems>* tables) {
  exec("BEGIN IMMEDIATE");
  try {
    Statement upsert(db_,
                     "INSERT INTO globals (name, value) VALUES (?1, ?2)"
                     " ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    Statement remove(db_, "DELETE FROM globals WHERE name = ?1");
    if (!upsert || !remove) throw StateError(sqlite3_errmsg(db_));
    auto run = [&](sqlite3_stmt* stmt) {
      int rc = sqlite3_step(stmt);
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      if (rc != SQLITE_DONE) {
        throw StateError("state file " + file_.string() + ": " + sqlite3_errmsg(db_));
      }
    };
    for (const auto& [name, value] : globals) {
      auto old = saved_.find(name);
      if (old != saved_.end() && old->second == value) continue;
      sqlite3_bind_text(upsert.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_blob(upsert.get(), 2, value.data(), static_cast<int>(value.size()),
                        SQLITE_STATIC);
      run(upsert.get());
    }
    for (const auto& [name, value] : saved_) {
      if (globals.count(name) != 0) continue;
      sqlite3_bind_text(remove.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      run(remove.get());
    }
    if (tables != nullptr) {
      // A table's rows are its items by place. Where the keys of the stored
      // items and of the new ones agree, from the first place on, only the
      // values that changed are written; from the first place where they
      // differ (a key removed, or added again), the rows are written anew.
      // Adding keys and changing values, the common changes, write what
      // changed and nothing else.
      Statement update(db_, "UPDATE tables SET value = ?3 WHERE name = ?1 AND place = ?2");
      Statement cut(db_, "DELETE FROM tables WHERE name = ?1 AND place >= ?2");
      Statement insert(db_, "INSERT INTO tables (name, place, key, value) VALUES (?1, ?2, ?3, ?4)");
      if (!update || !cut || !insert) throw StateError(sqlite3_errmsg(db_));
      auto bindPlace = [](sqlite3_stmt* stmt, const std::string& name, std::size_t place) {
        sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(place));
      };
      auto bindBlob = [](sqlite3_stmt* stmt, int column, const std::string& bytes) {
        sqlite3_bind_blob(stmt, column, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_STATIC);
      };
      const TableItems none;
      for (const auto& [name, items] : *tables) {
        auto old = savedTables_.find(name);
        const TableItems& before = old == savedTables_.end() ? none : old->second;
        std::size_t place = 0;
        for (; place < before.size() && place < items.size() &&
               before[place].first == items[place].first;
             ++place) {
          if (before[place].second == items[place].second) continue;
          bindPlace(update.get(), name, place);
          bindBlob(update.get(), 3, items[place].second);
          run(update.get());
        }
        if (place < before.size()) {
          bindPlace(cut.get(), name, place);
          run(cut.get());
        }
        for (; place < items.size(); ++place) {
          bindPlace(insert.get(), name, place);
          bindBlob(insert.get(), 3, items[place].first);
          bindBlob(insert.get(), 4, items[place].second);
          run(insert.get());
        }
      }
      for (const auto& [name, items] : savedTables_) {
        if (tables->count(name) != 0) continue;
        bindPlace(cut.get(), name, 0);
        run(cut.get());
      }
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  saved_ = globals;
  if (tables != nullptr) savedTables_ = *tables;
}

std::vector<UserEntry> StateStore::Users() {
  std::vector<UserEntry> users;
  Statement rows(db_, "SELECT mask, level FROM users ORDER BY mask");
  if (!rows) throw StateError("state file " + file_.string() + ": " + sqlite3_errmsg(db_));
  int rc;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    users.push_back({columnBytes(rows.get(), 0), sqlite3_column_int64(rows.get(), 1)});
  }
  if (rc != SQLITE_DONE) {
    throw StateError("state file " + file_.string() + ": " + sqlite3_errmsg(db_));
  }
  return users;
}

void StateStore::SetUser(const std::string& mask, std::int64_t level) {
  Statement upsert(db_,
                   "INSERT INTO users (mask, level) VALUES (?1, ?2)"
                   " ON CONFLICT(mask) DO UPDATE SET mask = excluded.mask, level = excluded.level");
  if (!upsert) throw StateError("state file " + file_.string() + ": " + sqlite3_errmsg(db_));
  sqlite3_bind_text(upsert.get(), 1, mask.data(), static_cast<int>(mask.size()), SQLITE_STATIC);
  sqlite3_bind_int64(upsert.get(), 2, level);
  if (sqlite3_step(upsert.get()) != SQLITE_DONE) {
    throw StateError("state file " + file_.string() + ": " + sqlite3_errmsg(db_));
  }
}

bool StateStore::RemoveUser(const std::string& mask) {
  Statement remove(db_, "DELETE FROM users WHERE mask = ?1");
  if (!remove) throw StateError("state file " + file_.string() + ": " + sqlite3_errmsg(db_));
  sqlite3_bind_text(remove.get(), 1, mask.data(), static_cast<int>(mask.size()), SQLITE_STATIC);
  if (sqlite3_step(remove.get()) != SQLITE_DONE) {
    throw StateError("state file " + file_.string() + ": " + sqlite3_errmsg(db_));
  }
  return sqlite3_changes(db_) > 0;
}

void StateStore::ReplaceUsers(const std::vector<UserEntry>& users,
                              const std::vector<std::string>& keep) {
  auto same = [](const std::string& a, const std::string& b) {
    return sqlite3_stricmp(a.c_str(), b.c_str()) == 0;
  };
  auto kept = [&](const std::string& mask) {
    for (const std::string& k : keep)
      if (same(k, mask)) return true;
    return false;
  };
  exec("BEGIN IMMEDIATE");
  try {
    for (const UserEntry& stored : Users()) {
      if (kept(stored.mask)) continue;
      bool listed = false;
      for (const UserEntry& u : users) listed = listed || same(u.mask, stored.mask);
      if (!listed) RemoveUser(stored.mask);
    }
    for (const UserEntry& u : users)
      if (!kept(u.mask)) SetUser(u.mask, u.level);
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

StatePersister::StatePersister(StateStore& store, Engine& engine, std::chrono::milliseconds period,
                               std::function<void(const std::string&)> onSaveError)
    : store_(store), engine_(engine), period_(period), onSaveError_(std::move(onSaveError)) {
  for (const auto& [name, value] : store_.Globals()) {
    if (!engine_.SetGlobal(name, value)) {
      throw std::length_error(
          "the state file holds more global variables than --max-global-bytes allows");
    }
  }
  // In their stored order, which SetTableItem keeps.
  for (const auto& [name, items] : store_.Tables()) {
    for (const auto& [key, value] : items) {
      if (!engine_.SetTableItem(name, key, value)) {
        throw std::length_error(
            "the state file holds more global variables and tables than --max-global-bytes "
            "allows");
      }
    }
  }
  savedVersion_ = engine_.GlobalsVersion();
  savedTablesVersion_ = engine_.TablesVersion();
  thread_ = std::thread([this] { run(); });
}

StatePersister::~StatePersister() { Stop(); }

void StatePersister::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, period_, [this] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    saveIfChanged();
    saveUsers();
    lock.lock();
  }
}

void StatePersister::KeepUsers(std::vector<UserEntry> users, std::uint64_t version) {
  std::lock_guard lock(mu_);
  if (version <= usersVersion_) return;
  users_ = std::move(users);
  usersVersion_ = version;
}

void StatePersister::KeepUsersUntouched(std::vector<std::string> keep) {
  std::lock_guard lock(mu_);
  keepUsers_ = std::move(keep);
}

bool StatePersister::saveUsers() {
  std::optional<std::vector<UserEntry>> users;
  std::vector<std::string> keep;
  {
    std::lock_guard lock(mu_);
    users.swap(users_);
    keep = keepUsers_;
  }
  if (!users) return true;
  try {
    store_.ReplaceUsers(*users, keep);
  } catch (const StateError& e) {
    const std::string why = std::string("cannot save the user list: ") + e.what();
    if (onSaveError_) {
      onSaveError_(why);
    } else {
      irc::Log::Error(why);
    }
    // Tried again at the next period, unless a newer list came meanwhile.
    std::lock_guard lock(mu_);
    if (!users_) users_ = std::move(users);
    return false;
  }
  return true;
}

bool StatePersister::saveIfChanged() {
  const std::uint64_t version = engine_.GlobalsVersion();
  const std::uint64_t tablesVersion = engine_.TablesVersion();
  if (version == savedVersion_ && tablesVersion == savedTablesVersion_) return true;
  // The snapshots are taken after the versions are read, so they hold at
  // least those versions' changes; a later change is saved at the next
  // round. Tables that did not change are not copied.
  auto globals = engine_.Globals();
  try {
    if (tablesVersion == savedTablesVersion_) {
      store_.Save(globals);
    } else {
      store_.Save(globals, engine_.Tables());
    }
  } catch (const StateError& e) {
    const std::string why = std::string("cannot save the globals and tables: ") + e.what();
    if (onSaveError_) {
      onSaveError_(why);
    } else {
      irc::Log::Error(why);
    }
    return false;
  }
  savedVersion_ = version;
  savedTablesVersion_ = tablesVersion;
  return true;
}

bool StatePersister::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return true;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  const bool users = saveUsers();
  return saveIfChanged() && users;
}

}  // namespace ircscript::cli
