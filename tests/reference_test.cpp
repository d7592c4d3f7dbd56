// SPDX-License-Identifier: MIT
// BuiltIns against the engine's own tables and against the reference in
// docs/LANGUAGE.md: a name added to one and not the others fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "commands.hpp"
#include "events.hpp"
#include "ident.hpp"
#include "ircscript/ircscript.hpp"

namespace ircscript {
namespace {

std::set<std::string> tableNames(BuiltInKind kind) {
  std::set<std::string> names;
  for (const BuiltIn& row : BuiltIns()) {
    if (row.Kind != kind) continue;
    EXPECT_FALSE(row.Signature.empty()) << row.Name;
    EXPECT_FALSE(row.Summary.empty()) << row.Name;
    EXPECT_TRUE(names.insert(std::string(row.Name)).second) << "twice: " << row.Name;
  }
  return names;
}

TEST(Reference, MatchesTheEngine) {
  std::set<std::string> commands, idents, events;
  for (std::size_t i = 0; i < internal::commandCount(); ++i)
    commands.insert(std::string(internal::commandRow(static_cast<std::uint8_t>(i)).verb));
  // The named-timer form has no row of its own: the engine reads any verb
  // "timer" followed by a name as one, and the reference has it as timerNAME.
  EXPECT_EQ(internal::timerName("timerquiz"), "quiz");
  commands.insert("timerNAME");
  for (std::size_t i = 0; i < internal::identCount(); ++i)
    idents.insert(std::string(internal::identRow(static_cast<internal::IdentIndex>(i)).name));
  // The library's identifiers, which identCount leaves out.
  for (std::size_t i = 0; i < internal::kLibraryIdents; ++i) {
    const std::string name(internal::libraryRow(i).name);
    EXPECT_EQ(internal::findLibraryIdent(name), i) << name;
    EXPECT_TRUE(idents.insert(name).second) << "in both tables: " << name;
  }
  for (const internal::EventRow& row : internal::kEvents) events.insert(std::string(row.name));
  EXPECT_EQ(tableNames(BuiltInKind::kCommand), commands);
  EXPECT_EQ(tableNames(BuiltInKind::kIdentifier), idents);
  EXPECT_EQ(tableNames(BuiltInKind::kEvent), events);
}

// The names the reference documents: the first word of each backquoted
// item in the Commands table; each "$name" in the tables of Identifiers, of
// Tables, of Events and of Who is talking; each
// event of a header in the Events table; the operators of the Conditions
// rules.
struct Documented {
  std::set<std::string> commands, idents, events, operators;
};

Documented readDocs() {
  Documented d;
  std::ifstream doc(IRCSCRIPT_SOURCE_DIR "/docs/LANGUAGE.md");
  EXPECT_TRUE(doc.good());
  std::string section;
  for (std::string line; std::getline(doc, line);) {
    if (line.rfind("## ", 0) == 0) section = line.substr(3);
    std::vector<std::string> quoted;
    for (std::size_t at = line.find('`'); at != std::string::npos;) {
      const std::size_t end = line.find('`', at + 1);
      if (end == std::string::npos) break;
      quoted.push_back(line.substr(at + 1, end - at - 1));
      at = line.find('`', end + 1);
    }
    const bool tableRow = line.rfind("| `", 0) == 0;
    if (section == "Commands" && tableRow) {
      // The first column only.
      const std::size_t cut = line.find(" | ", 2);
      for (const std::string& q : quoted) {
        if (line.find('`' + q + '`') > cut) break;
        d.commands.insert(q.substr(0, q.find(' ')));
      }
    } else if ((section == "Identifiers" || section == "Tables" || section == "Events" ||
                section == "Who is talking: identity and levels" || section == "Channels") &&
               tableRow) {
      for (const std::string& q : quoted) {
        if (q.size() < 2 || q[0] != '$' || !std::islower(static_cast<unsigned char>(q[1])))
          continue;
        std::size_t end = 1;
        while (end < q.size() && std::islower(static_cast<unsigned char>(q[end]))) ++end;
        d.idents.insert(q.substr(1, end - 1));
      }
    } else if (section == "Events" && line.rfind("| ", 0) == 0) {
      for (const std::string& q : quoted) {
        if (q.rfind("on *:", 0) != 0) continue;
        const std::string rest = q.substr(5);
        d.events.insert(rest.substr(0, rest.find(':')));
      }
    } else if (section == "Conditions" && line.size() > 2 && std::isdigit(line[0]) &&
               line[1] == '.') {
      for (std::string q : quoted) {
        while (!q.empty() && q.front() == ' ') q.erase(0, 1);
        while (!q.empty() && q.back() == ' ') q.pop_back();
        if (q.find_first_not_of("|&=!<>") == std::string::npos ||
            q.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos)
          d.operators.insert(q);
      }
    }
  }
  return d;
}

TEST(Reference, MatchesTheDocs) {
  const Documented d = readDocs();
  EXPECT_EQ(tableNames(BuiltInKind::kCommand), d.commands);
  EXPECT_EQ(tableNames(BuiltInKind::kIdentifier), d.idents);
  EXPECT_EQ(tableNames(BuiltInKind::kEvent), d.events);
  EXPECT_EQ(tableNames(BuiltInKind::kOperator), d.operators);
}

// The lint's view of the language is the engine's: every command,
// identifier and event of the reference (which MatchesTheEngine ties to
// the engine's tables) is one the lint knows, in any letter case.
TEST(Reference, EveryBuiltInIsKnownToTheLint) {
  auto codes = [](const std::string& script) {
    std::set<std::string> out;
    for (const Diagnostic& d : Diagnose(script)) out.insert(d.Code);
    return out;
  };
  std::size_t seen = 0;
  for (const BuiltIn& row : BuiltIns()) {
    std::string name(row.Name);
    SCOPED_TRACE(name);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    switch (row.Kind) {
      case BuiltInKind::kCommand: {
        if (name == "timerNAME") name = upper = "timerQuiz";
        for (const std::string& verb : {name, upper}) {
          EXPECT_EQ(codes("alias t {\n  " + verb + " 1 2 3\n}").count("unknown-command"), 0u)
              << verb;
        }
        // A command of the engine is never an alias's verb.
        if (name != "timerQuiz") {
          EXPECT_EQ(codes("alias " + upper + " { x }").count("alias-shadowed"), 1u);
        }
        ++seen;
        break;
      }
      case BuiltInKind::kIdentifier:
        for (const std::string& id : {name, upper})
          EXPECT_EQ(codes("alias t { echo $" + id + " }").count("unknown-identifier"), 0u) << id;
        ++seen;
        break;
      case BuiltInKind::kEvent:
        EXPECT_EQ(codes("on *:" + name + ":*:{ x }").count("unknown-event"), 0u);
        ++seen;
        break;
      case BuiltInKind::kOperator:
        break;
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST(Reference, FindsWithoutCase) {
  const BuiltIn* left = FindBuiltIn(BuiltInKind::kIdentifier, "LEFT");
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Signature, "$left(text,N)");
  EXPECT_NE(FindBuiltIn(BuiltInKind::kEvent, "text"), nullptr);
  EXPECT_EQ(FindBuiltIn(BuiltInKind::kCommand, "len"), nullptr);  // an identifier, not a command
  EXPECT_EQ(FindBuiltIn(BuiltInKind::kIdentifier, ""), nullptr);
  // The library's identifiers, and a named timer's verb as timerNAME.
  ASSERT_NE(FindBuiltIn(BuiltInKind::kIdentifier, "Calc"), nullptr);
  EXPECT_EQ(FindBuiltIn(BuiltInKind::kIdentifier, "Calc")->Signature, "$calc(expr)");
  for (const char* verb : {"timerQuiz", "timer_x9", "TIMERNAME"}) {
    const BuiltIn* named = FindBuiltIn(BuiltInKind::kCommand, verb);
    ASSERT_NE(named, nullptr) << verb;
    EXPECT_EQ(named->Name, "timerNAME") << verb;
  }
  EXPECT_EQ(FindBuiltIn(BuiltInKind::kCommand, "timers")->Name, "timers");
  EXPECT_EQ(FindBuiltIn(BuiltInKind::kCommand, "timer1")->Name, "timer1");
  for (const char* verb : {"timer2", "timer-x", "timerquiz!"})  // verbs sent to the server
    EXPECT_EQ(FindBuiltIn(BuiltInKind::kCommand, verb), nullptr) << verb;
  EXPECT_EQ(FindBuiltIn(BuiltInKind::kIdentifier, "timerquiz"), nullptr);
}

}  // namespace
}  // namespace ircscript
