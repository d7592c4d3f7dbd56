// SPDX-License-Identifier: MIT
// `ircscript users`: the bot's user list in its state file. list shows it,
// add gives a mask or an account a level, del removes an entry. A running
// bot holds its state file: the list changes only while it is stopped.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "irc/log.hpp"
#include "ircscript/ircscript.hpp"
#include "state.hpp"
#include "subcommands.hpp"

namespace ircscript::cli {
namespace {

// The highest level `users add` gives, as a script's userlevel does;
// --owner gives 1000.
constexpr std::int64_t kMaxLevel = kMaxUserLevel;

// The arguments of all three subcommands; the level stays text so that parseLevel, not CLI11,
// decides what counts as a number.
struct UsersOptions {
  std::string file;
  std::string mask;
  std::string level;
  std::string format = "text";
};

// Prints "ircscript users VERB: MESSAGE" to stderr and hands `status` back, so a caller can return
// it or store it.
int fail(const char* verb, int status, const std::string& message) {
  std::fprintf(stderr, "ircscript users %s: %s\n", verb, message.c_str());
  return status;
}

// The level written as ASCII digits, from 1 to kMaxLevel; nothing else.
std::optional<std::int64_t> parseLevel(const std::string& text) {
  // At most ten digits keeps the sum far inside int64, so the loop cannot overflow. A sign, a
  // space or a "+" fails the digit check. Leading zeros pass: "007" is read as 7 and then
  // range-checked like any other value, while "0" is refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t level = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    level = level * 10 + (c - '0');
  }
  if (level < 1 || level > kMaxLevel) return std::nullopt;
  return level;
}

// Opens the state file; a missing one is made only when `create`. Exit
// status 1 when a running bot holds it, 2 when it cannot be used.
std::unique_ptr<StateStore> openStore(const char* verb, const std::string& file, bool create,
                                      int& status) {
  struct stat st {};
  // Only a plainly absent file (ENOENT) is refused here; any other lstat failure falls through to
  // StateStore, which reports it as StateError. add passes create true, so it skips this check and
  // the constructor makes the file.
  if (!create && lstat(file.c_str(), &st) != 0 && errno == ENOENT) {
    status = fail(verb, kExitUsage, "state file " + file + ": it does not exist");
    return nullptr;
  }
  try {
    return std::make_unique<StateStore>(file);
  } catch (const StateInUse& e) {
    status = fail(verb, kExitFailed,
                  std::string(e.what()) +
                      " (a running bot holds its state file: stop it first, or give levels "
                      "with connect --owner)");
  } catch (const StateError& e) {
    status = fail(verb, kExitUsage, e.what());
  }
  return nullptr;
}

int list(const UsersOptions& o) {
  int status = kExitOk;
  // list and del do not create, so a mistyped path is reported instead of becoming a new empty
  // state file.
  auto store = openStore("list", o.file, false, status);
  if (!store) return status;
  try {
    const std::vector<UserEntry> users = store->Users();
    if (o.format == "json") {
      nlohmann::json out = nlohmann::json::array();
      for (const UserEntry& u : users) out.push_back({{"mask", u.mask}, {"level", u.level}});
      // An indent of -1 writes one compact line, and the replace handler turns invalid UTF-8 in a
      // mask into U+FFFD instead of throwing.
      std::puts(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      return kExitOk;
    }
    if (users.empty()) {
      std::puts("no users: every sender has level 1");
      return kExitOk;
    }
    std::printf("%-10s  %s\n", "LEVEL", "ACCOUNT|MASK");
    for (const UserEntry& u : users) {
      // The level is left-aligned in ten columns under the LEVEL header.
      std::printf("%-10lld  %s\n", static_cast<long long>(u.level), irc::Printable(u.mask).c_str());
    }
  } catch (const StateError& e) {
    return fail("list", kExitUsage, e.what());
  }
  return kExitOk;
}

int add(const UsersOptions& o) {
  // Both arguments are checked before the store is opened, so a bad MASK or LEVEL exits 2 without
  // making or locking the state file.
  if (!ValidUserMask(o.mask)) {
    return fail("add", kExitUsage,
                "\"" + irc::Printable(o.mask) +
                    "\" is neither an account nor a nick!user@host mask with a host: a user is "
                    "never known by nick alone");
  }
  const std::optional<std::int64_t> level = parseLevel(o.level);
  if (!level) {
    return fail("add", kExitUsage,
                "LEVEL: give a whole number from 1 to " + std::to_string(kMaxLevel) + ", not \"" +
                    irc::Printable(o.level) + "\"");
  }
  int status = kExitOk;
  auto store = openStore("add", o.file, true, status);
  if (!store) return status;
  try {
    // StateStore compares masks without regard to ASCII case, so adding "Alice" after "alice"
    // changes that entry's level rather than adding a second one.
    store->SetUser(o.mask, *level);
  } catch (const StateError& e) {
    return fail("add", kExitFailed, e.what());
  }
  std::printf("%s: level %lld\n", irc::Printable(o.mask).c_str(), static_cast<long long>(*level));
  return kExitOk;
}

int del(const UsersOptions& o) {
  int status = kExitOk;
  auto store = openStore("del", o.file, false, status);
  if (!store) return status;
  try {
    // del does not check the mask's form: any text that matches no stored entry ends in exit
    // status 1.
    if (!store->RemoveUser(o.mask)) {
      return fail("del", kExitFailed,
                  "no entry for \"" + irc::Printable(o.mask) + "\" in " + o.file);
    }
  } catch (const StateError& e) {
    return fail("del", kExitFailed, e.what());
  }
  std::printf("%s: removed\n", irc::Printable(o.mask).c_str());
  return kExitOk;
}

}  // namespace

void addUsers(CLI::App& app, int& status) {
  CLI::App* cmd =
      app.add_subcommand("users", "Show or change the bot's user list in its state file");
  // Exactly one of list, add or del must follow users.
  cmd->require_subcommand(1, 1);
  cmd->footer(
      "An entry is a services account or a nick!user@host mask (wildcards * and ?) with a "
      "host part; a sender with no entry has level 1, and --owner of connect gives 1000.\n"
      "A running bot holds its state file: stop it before changing the list.\n"
      "Exit status: 0 when done, 1 when a running bot holds the file or del finds no entry, "
      "2 for bad arguments or an unusable state file.");
  // One options object serves all three subcommands, and only the chosen one's callback reads it.
  // The lambdas hold it by shared_ptr so it outlives addUsers; `status` is captured by reference,
  // so it must outlive parsing.
  auto o = std::make_shared<UsersOptions>();

  CLI::App* listCmd = cmd->add_subcommand("list", "Show the entries, by mask");
  listCmd->add_option("STATEFILE", o->file, "The bot's state file")->required();
  listCmd
      ->add_option("--format", o->format,
                   "text: LEVEL and MASK columns; json: an array of "
                   "{\"mask\", \"level\"} objects")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  listCmd->callback([o, &status] { status = list(*o); });

  CLI::App* addCmd =
      cmd->add_subcommand("add", "Give an account or a mask a level (replacing its level)");
  addCmd->add_option("STATEFILE", o->file, "The bot's state file (made when missing)")->required();
  addCmd->add_option("MASK", o->mask, "A services account or a nick!user@host mask")
      ->type_name("ACCOUNT|MASK")
      ->required();
  addCmd->add_option("LEVEL", o->level, "The level, 1 to " + std::to_string(kMaxLevel))->required();
  addCmd->callback([o, &status] { status = add(*o); });

  CLI::App* delCmd = cmd->add_subcommand("del", "Remove the entry of an account or a mask");
  delCmd->add_option("STATEFILE", o->file, "The bot's state file")->required();
  delCmd->add_option("MASK", o->mask, "The entry's account or mask, as listed")
      ->type_name("ACCOUNT|MASK")
      ->required();
  delCmd->callback([o, &status] { status = del(*o); });
}

}  // namespace ircscript::cli
