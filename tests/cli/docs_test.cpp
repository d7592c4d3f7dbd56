// SPDX-License-Identifier: MIT
// The examples of docs/LANGUAGE.md and the README, run as they are shown,
// so that the documentation cannot drift from the program. An ```irs block is a script; each
// "$ ircscript ..." line of a ```console block after it runs the command on
// that script (written as example.irs) and must print the lines under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace ircscript::testing {
namespace {

struct Command {
  int line;  // in the document, for the failure message
  std::string script;
  std::string command;
  std::string expected;
};

// The words of a command line, with '...' and "..." quoting as in a shell.
std::vector<std::string> shellWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '\'' || c == '"') {
      const std::size_t end = line.find(c, i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end == std::string::npos ? line.size() : end;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// The commands of the document, and how many scripts no command ran.
std::vector<Command> commands(const std::string& doc, int& unused) {
  std::vector<Command> out;
  std::istringstream in(doc);
  std::string line, fence, script;
  bool scriptUsed = true;
  unused = 0;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (fence.empty()) {
      if (line.rfind("```", 0) == 0) {
        fence = line.substr(3);
        if (fence.empty()) fence = "text";
        if (fence == "irs") {
          if (!scriptUsed) ++unused;
          script.clear();
          scriptUsed = false;
        }
      }
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      fence.clear();
    } else if (fence == "irs") {
      script += line + "\n";
    } else if (fence == "console" && line.rfind("$ ", 0) == 0) {
      out.push_back(Command{number, script, line.substr(2), ""});
      scriptUsed = true;
    } else if (fence == "console" && !out.empty()) {
      out.back().expected += line + "\n";
    }
  }
  if (!scriptUsed) ++unused;
  return out;
}

TEST(Docs, LanguageExamplesRunAsShown) {
  const std::string doc = ReadFile(std::string(SourceDir()) + "/docs/LANGUAGE.md");
  ASSERT_FALSE(doc.empty());
  int unused = 0;
  const std::vector<Command> cmds = commands(doc, unused);
  EXPECT_GT(cmds.size(), 40u);
  EXPECT_EQ(unused, 0) << "every script in the reference is run by a command shown after it";

  char dir[] = "/tmp/ircscript-docs-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const Command& c : cmds) {
    SCOPED_TRACE("docs/LANGUAGE.md:" + std::to_string(c.line) + ": " + c.command);
    std::vector<std::string> argv = shellWords(c.command);
    ASSERT_FALSE(argv.empty());
    ASSERT_EQ(argv[0], "ircscript");
    argv[0] = Program();
    std::ofstream(std::string(dir) + "/example.irs", std::ios::binary) << c.script;
    Child child(argv, dir);
    child.finish();
    EXPECT_EQ(child.out(), c.expected) << child.err();
  }
  std::remove((std::string(dir) + "/example.irs").c_str());
  rmdir(dir);
}

// The README's commands on the example scripts, run from the top of the
// tree; what a terminal shows is standard output, then standard error. A
// command piped into another, or an output shortened with "...", is left out.
TEST(Docs, ReadmeCommandsPrintWhatTheyShow) {
  const std::string doc = ReadFile(std::string(SourceDir()) + "/README.md");
  int unused = 0;
  int ran = 0;
  for (const Command& c : commands(doc, unused)) {
    if (c.command.rfind("ircscript ", 0) != 0 || c.command.find('|') != std::string::npos ||
        c.expected.find("...\n") != std::string::npos ||
        c.command.find(" repl ") != std::string::npos)
      continue;
    SCOPED_TRACE("README.md:" + std::to_string(c.line) + ": " + c.command);
    std::vector<std::string> argv = shellWords(c.command);
    argv[0] = Program();
    Child child(argv);
    child.finish();
    EXPECT_EQ(child.out() + child.err(), c.expected);
    ++ran;
  }
  EXPECT_GE(ran, 4);
}

}  // namespace
}  // namespace ircscript::testing
