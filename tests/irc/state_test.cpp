// SPDX-License-Identifier: MIT
// The state file: globals and tables survive a restart byte for byte (the
// tables' items in their order), a file of the older schema is brought up to
// date and one of a newer schema refused, a file that is not ours or is
// damaged is refused and left untouched, a second bot cannot open a file in
// use, and the persister restores and writes through.
#include "state.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ircscript::cli {
namespace {

class NullHost : public Host {
 public:
  void Action(std::string_view, std::string_view) override {}
  std::string ActiveChannel() override { return ""; }
  std::string ActiveTarget() override { return ""; }
  void Echo(std::string_view) override {}
  std::string Me() override { return "bot"; }
  std::string Network() override { return ""; }
  void Notice(std::string_view, std::string_view) override {}
  void Privmsg(std::string_view, std::string_view) override {}
  void Raw(std::string_view) override {}
  std::string Server() override { return ""; }
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ircscript-state-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A file of the bot's own, as it makes them: mode 0600.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ownOnly(path);
  }
  static void ownOnly(const std::filesystem::path& path) {
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  std::filesystem::path dir_;
};

TEST_F(StateTest, GlobalsSurviveReopeningByteForByte) {
  const std::map<std::string, std::string> globals = {
      {"count", "41"},
      {"empty", ""},
      {"utf8", "caf\xc3\xa9 \xe2\x82\xac"},
      {"binary", std::string("a\0b\r\n\xff", 6)},
      {"big", std::string(100000, 'x')},
  };
  auto path = file("bot.state");
  {
    StateStore store(path);
    EXPECT_TRUE(store.Globals().empty());
    store.Save(globals);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    StateStore store(path);
    EXPECT_EQ(store.Globals(), globals);
    auto fewer = globals;
    fewer.erase("big");
    fewer["count"] = "42";
    store.Save(fewer);
  }
  StateStore store(path);
  EXPECT_EQ(store.Globals().count("big"), 0u);
  EXPECT_EQ(store.Globals().at("count"), "42");
  EXPECT_EQ(store.Globals().at("binary"), std::string("a\0b\r\n\xff", 6));
}

TEST_F(StateTest, FilesThatAreNotOursOrDamagedAreRefusedAndLeftUntouched) {
  // A sound state file with enough rows to span many pages, for damaging.
  auto good = file("good.state");
  {
    StateStore store(good);
    std::map<std::string, std::string> globals;
    for (int i = 0; i < 2000; ++i)
      globals["v" + std::to_string(i)] = std::string(100, static_cast<char>('a' + i % 26));
    store.Save(globals);
  }
  // Checkpoint the WAL into the main file, so that damaging it is enough.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(good.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string sound = read(good);
  ASSERT_GT(sound.size(), 100000u);

  auto other = file("other.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT)", nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
  ownOnly(other);
  auto damaged = sound;
  for (std::size_t at = std::size_t{4096} * 3; at < damaged.size(); at += 4096) {
    damaged.replace(at + 100, 200, std::string(200, '\x5a'));
  }
  auto truncatedHeader = sound.substr(0, 50);

  struct Case {
    std::string name;
    std::string content;  // empty: take the file as made above
    std::string error;
  };
  const std::vector<Case> cases = {
      {"text.state", "this is not a database, just some notes\n", "not an SQLite database"},
      {"other.db", "", "not an ircscript state file"},
      {"damaged.state", damaged, "damaged"},
      {"header.state", truncatedHeader, "state file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = file(c.name);
    if (!c.content.empty()) write(path, c.content);
    std::string before = read(path);
    try {
      StateStore store(path);
      ADD_FAILURE() << "opened";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read(path), before);
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  }
  // A directory in the file's place.
  std::filesystem::create_directory(file("dir.state"));
  EXPECT_THROW(StateStore(file("dir.state")), StateError);
  // A file in a directory that does not exist.
  EXPECT_THROW(StateStore(file("missing/x.state")), StateError);
}

// The path must name a regular file of the bot's own that nobody else can
// read; anything else is refused with the reason, before SQLite makes a
// "-journal" or "-wal" file beside it, and the file is left as it was.
TEST_F(StateTest, APathThatIsNotARegularFileOfOurOwnIsRefused) {
  write(file("target.state"), "");
  std::filesystem::create_symlink(file("target.state"), file("link.state"));
  std::filesystem::create_symlink(file("nowhere.state"), file("dangling.state"));
  std::filesystem::create_directory(file("dir.state"));
  std::ofstream(file("open.state")) << "notes";
  std::filesystem::permissions(file("open.state"), std::filesystem::perms(0644));
  write(file("group.state"), "notes");
  std::filesystem::permissions(file("group.state"), std::filesystem::perms(0640));
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  std::vector<Case> cases = {
      {file("link.state"), "it is a symbolic link (give the path of the file itself)"},
      {file("dangling.state"), "it is a symbolic link (give the path of the file itself)"},
      {"/dev/null", "it is a character device, not a regular file"},
      {file("dir.state"), "it is a directory"},
      {file("open.state"), "other users can read or write it (mode 0644); chmod 600 it"},
      {file("group.state"), "other users can read or write it (mode 0640); chmod 600 it"},
  };
  if (geteuid() == 0) {
    write(file("theirs.state"), "");
    ASSERT_EQ(chown(file("theirs.state").c_str(), 1, 1), 0);
    cases.push_back({file("theirs.state"),
                     "it belongs to another user (uid 1); the bot uses a file of its own"});
  }
  const bool journalBefore = std::filesystem::exists("/dev/null-journal");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::string before = std::filesystem::is_regular_file(c.path) ? read(c.path) : "";
    try {
      StateStore store(c.path);
      ADD_FAILURE() << "opened";
    } catch (const StateError& e) {
      EXPECT_EQ(std::string(e.what()), "state file " + c.path.string() + ": " + c.error)
          << e.what();
    }
    if (std::filesystem::is_regular_file(c.path)) {
      EXPECT_EQ(read(c.path), before);
    }
    for (const char* beside : {"-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(std::filesystem::exists(c.path.string() + beside)) << beside;
    }
  }
  EXPECT_EQ(std::filesystem::exists("/dev/null-journal"), journalBefore);
  // Nothing was made where the links point.
  EXPECT_EQ(read(file("target.state")), "");
  EXPECT_FALSE(std::filesystem::exists(file("nowhere.state")));
  EXPECT_FALSE(std::filesystem::exists(file("target.state-journal")));
}

TEST_F(StateTest, AFreshFileIsMadeReadableByTheBotAlone) {
  mode_t old = umask(0);  // the bot's own mode, whatever the umask
  {
    StateStore store(file("fresh.state"));
    store.Save({{"x", "1"}});
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(lstat(file("fresh.state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(StateStore(file("fresh.state")).Globals().at("x"), "1");
}

// A file that a newer version wrote (a higher schema) is refused and left
// byte for byte as it was.
TEST_F(StateTest, AFileOfANewerSchemaIsRefusedAndLeftUntouched) {
  auto path = file("newer.state");
  StateStore(path).Save({{"x", "1"}});
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;"
                           " PRAGMA user_version=99",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = read(path);
  try {
    StateStore store(path);
    ADD_FAILURE() << "opened";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("a newer ircscript wrote it (schema 99)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read(path), before);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
}

TEST_F(StateTest, ASecondOpenOfAFileInUseIsRefused) {
  auto path = file("bot.state");
  StateStore first(path);
  first.Save({{"x", "1"}});
  try {
    StateStore second(path);
    ADD_FAILURE() << "opened twice";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("another process"), std::string::npos) << e.what();
  }
  first.Save({{"x", "2"}});
}

TEST_F(StateTest, PersisterRestoresBeforeTheScriptAndWritesChangesThrough) {
  auto path = file("bot.state");
  {
    StateStore store(path);
    store.Save({{"count", "41"}, {"gone", "soon"}});
  }
  NullHost host;
  {
    StateStore store(path);
    auto engine = Engine::New(host);
    StatePersister persister(store, *engine, std::chrono::milliseconds(20));
    EXPECT_EQ(engine->Globals().at("count"), "41");
    engine->Load("alias bump { inc %count | unset %gone | set %new a b }");
    ASSERT_TRUE(engine->RunAlias("bump", {}, "", ""));
    // Written through by the persister thread: a store opened after it
    // stops sees the changes (Stop saves the very last ones too).
    EXPECT_TRUE(persister.Stop());
  }
  StateStore store(path);
  EXPECT_EQ(store.Globals(), (std::map<std::string, std::string>{{"count", "42"}, {"new", "a b"}}));
}

// A bound lowered below what the file holds must not cost the globals that
// the engine refused: the persister refuses to start, and the file keeps
// them all.
TEST_F(StateTest, PersisterRefusesGlobalsPastTheBoundAndLeavesTheFile) {
  auto path = file("bot.state");
  const std::map<std::string, std::string> saved = {{"a", std::string(1000, 'a')},
                                                    {"b", std::string(1000, 'b')}};
  StateStore(path).Save(saved);
  NullHost host;
  {
    StateStore store(path);
    auto engine = Engine::New(host);
    engine->SetLimits({.maxGlobalBytes = 1500});
    EXPECT_THROW(StatePersister(store, *engine, std::chrono::milliseconds(20)), std::length_error);
  }
  EXPECT_EQ(StateStore(path).Globals(), saved);
}

using Tables = std::map<std::string, TableItems>;

// Each state in turn is saved over the one before and read back: the rows
// that a change rewrites (a value, a key removed from the middle, keys added
// again, a table gone) leave the items exactly so, in their order.
TEST_F(StateTest, TablesSurviveReopeningInTheirOrder) {
  const std::string binary("k\0\r\n\xff", 5);
  const std::vector<Tables> states = {
      {{"seen", {{"Bob", "1"}, {"alice", "2"}, {"Zed", ""}}}, {"b", {{binary, binary}}}},
      {{"seen", {{"Bob", "1"}, {"alice", "3"}, {"Zed", ""}, {"carol", "4"}}},
       {"b", {{binary, binary}}}},
      {{"seen", {{"Bob", "1"}, {"Zed", "x"}, {"carol", "4"}}}, {"b", {{binary, "v"}}}},
      {{"seen", {{"Zed", "x"}, {"carol", "4"}, {"Bob", "again"}}}, {"c", {{"k", "v"}}}},
      {{"seen", {{"Zed", std::string(100000, 'z')}}}},
      {},
  };
  const std::map<std::string, std::string> globals = {{"count", "1"}};
  auto path = file("bot.state");
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    {
      StateStore store(path);
      store.Save(globals, states[i]);
    }
    StateStore store(path);
    EXPECT_EQ(store.Tables(), states[i]);
    EXPECT_EQ(store.Globals(), globals);
  }
  // Saving the globals alone leaves the tables as they are.
  {
    StateStore store(path);
    store.Save(globals, states[0]);
    store.Save({{"count", "2"}});
  }
  StateStore store(path);
  EXPECT_EQ(store.Tables(), states[0]);
  EXPECT_EQ(store.Globals().at("count"), "2");
}

// A file that an ircscript without tables wrote (schema 1) opens with its
// globals, takes tables from then on, and is marked schema 2; a file of a
// schema newer than ours is refused and left as it was.
TEST_F(StateTest, AnOlderSchemaIsBroughtUpToDateAndANewerOneRefused) {
  auto makeFile = [&](const std::filesystem::path& path, int version) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "PRAGMA application_id=1230132067; PRAGMA user_version=" + std::to_string(version) +
        "; CREATE TABLE globals (name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT "
        "ROWID; INSERT INTO globals VALUES ('count', '41')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  auto userVersion = [](const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &q, nullptr);
    sqlite3_step(q);
    const int version = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return version;
  };
  auto old = file("old.state");
  makeFile(old, 1);
  const Tables tables = {{"t", {{"K", "v"}}}};
  {
    StateStore store(old);
    EXPECT_EQ(store.Globals().at("count"), "41");
    EXPECT_TRUE(store.Tables().empty());
    store.Save(store.Globals(), tables);
  }
  EXPECT_EQ(userVersion(old), 3);
  EXPECT_EQ(StateStore(old).Tables(), tables);

  auto newer = file("newer.state");
  makeFile(newer, 4);
  const std::string before = read(newer);
  try {
    StateStore store(newer);
    ADD_FAILURE() << "opened";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("a newer ircscript wrote it (schema 4)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read(newer), before);
}

// A file of schema 2 (globals and tables, no user list) keeps its globals
// and tables and gains an empty user list; the list then survives
// reopening, one entry per mask whatever its case.
TEST_F(StateTest, TheUserListIsAddedToASchema2FileAndSurvivesReopening) {
  auto path = file("v2.state");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA application_id=1230132067; PRAGMA user_version=2;"
                           " CREATE TABLE globals (name TEXT PRIMARY KEY NOT NULL, value BLOB NOT"
                           " NULL) WITHOUT ROWID; INSERT INTO globals VALUES ('count', '41');"
                           " CREATE TABLE tables (name TEXT NOT NULL, place INTEGER NOT NULL, key"
                           " BLOB NOT NULL, value BLOB NOT NULL, PRIMARY KEY (name, place))"
                           " WITHOUT ROWID; INSERT INTO tables VALUES ('t', 0, 'K', 'v')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ownOnly(path);
  }
  {
    StateStore store(path);
    EXPECT_EQ(store.Globals().at("count"), "41");
    EXPECT_EQ(store.Tables(), (Tables{{"t", {{"K", "v"}}}}));
    EXPECT_TRUE(store.Users().empty());
    store.SetUser("OwnerAcct", 1000);
    store.SetUser("*!*@home.example.org", 100);
    store.SetUser("owneracct", 500);  // the same entry: its level and spelling change
    EXPECT_TRUE(store.RemoveUser("*!*@HOME.example.org"));
    EXPECT_FALSE(store.RemoveUser("nobody"));
    store.SetUser("*!*@b.example", 5);
  }
  StateStore again(path);
  const std::vector<UserEntry> users = again.Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].mask, "*!*@b.example");
  EXPECT_EQ(users[0].level, 5);
  EXPECT_EQ(users[1].mask, "owneracct");
  EXPECT_EQ(users[1].level, 500);
  EXPECT_EQ(again.Globals().at("count"), "41");
}

TEST_F(StateTest, PersisterRestoresTablesBeforeTheScriptAndWritesChangesThrough) {
  auto path = file("bot.state");
  StateStore(path).Save(
      {}, {{"seen", {{"Bob", "1"}, {"alice", "2"}, {"carol", "3"}}}, {"gone", {{"k", "v"}}}});
  NullHost host;
  {
    StateStore store(path);
    auto engine = Engine::New(host);
    StatePersister persister(store, *engine, std::chrono::milliseconds(20));
    EXPECT_EQ(engine->Tables().at("seen"),
              (TableItems{{"Bob", "1"}, {"alice", "2"}, {"carol", "3"}}));
    engine->Load(
        "alias change { hadd seen BOB 5 | hdel seen alice | hadd seen dave 4 | hfree gone }");
    ASSERT_TRUE(engine->RunAlias("change", {}, "", ""));
    EXPECT_TRUE(persister.Stop());
  }
  EXPECT_EQ(StateStore(path).Tables(),
            (Tables{{"seen", {{"Bob", "5"}, {"carol", "3"}, {"dave", "4"}}}}));
}

TEST_F(StateTest, PersisterRefusesTablesPastTheBoundAndLeavesTheFile) {
  auto path = file("bot.state");
  const Tables saved = {{"t", {{"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')}}}};
  StateStore(path).Save({}, saved);
  NullHost host;
  {
    StateStore store(path);
    auto engine = Engine::New(host);
    engine->SetLimits({.maxGlobalBytes = 1500});
    EXPECT_THROW(StatePersister(store, *engine, std::chrono::milliseconds(20)), std::length_error);
  }
  EXPECT_EQ(StateStore(path).Tables(), saved);
}

}  // namespace
}  // namespace ircscript::cli
