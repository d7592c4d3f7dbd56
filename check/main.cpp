// SPDX-License-Identifier: MIT
// The check program: seven end-to-end checks of the engine against a
// recording host (tests/hosts.hpp), run by GoogleTest in order. The exit status is zero exactly
// when every check that ran passed; GoogleTest's own command line applies
// (--gtest_filter, --gtest_list_tests, ...).
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hosts.hpp"
#include "ircscript/ircscript.hpp"

namespace {

using ircscript::testing::RecordingHost;

// The host is declared first, so that it outlives the engine.
struct Eng {
  std::unique_ptr<RecordingHost> host;
  std::unique_ptr<ircscript::Engine> engine;
};

Eng newEng(std::string_view src) {
  Eng e;
  e.host = std::make_unique<RecordingHost>();
  e.host->me = "qorv";
  e.engine = ircscript::Engine::New(*e.host);
  e.engine->Load(src);
  return e;
}

// What the engine sent as messages, in order: "target|text" for a private
// message, "target|*text" for an action.
std::vector<std::string> sends(const RecordingHost& host) {
  std::vector<std::string> out;
  for (const std::string& call : host.calls()) {
    if (call.rfind("privmsg ", 0) == 0) out.push_back(call.substr(8));
    if (call.rfind("action ", 0) == 0) {
      std::string rest = call.substr(7);
      rest.insert(rest.find('|') + 1, "*");
      out.push_back(rest);
    }
  }
  return out;
}

// "%v" of a list: its entries in order, separated by single spaces, in brackets.
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

// Decodes one UTF-8 character at `i`; -1 for a byte of no valid sequence.
int decode(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80                 ? 1
            : b >= 0xC2 && b <= 0xDF ? 2
            : b >= 0xE0 && b <= 0xEF ? 3
            : b >= 0xF0 && b <= 0xF4 ? 4
                                     : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return -1;
  }
  int cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr int kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// "%q" of a text: in double quotes, with a backslash before each double quote
// and backslash, and escapes for what cannot be printed.
std::string quotedText(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const int cp = decode(s, i);
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == ' ' || (u_isgraph(cp) && u_charType(cp) != U_PRIVATE_USE_CHAR)) {
      out.append(s.substr(start, i - start));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          std::snprintf(buf, sizeof buf,
                        cp < 0x80      ? "\\x%02x"
                        : cp < 0x10000 ? "\\u%04x"
                                       : "\\U%08x",
                        cp);
          out += buf;
      }
    }
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += sep;
    out += list[i];
  }
  return out;
}

bool holdsOnly(const std::vector<std::string>& list, std::string_view want) {
  return list.size() == 1 && list[0] == want;
}

TEST(ircscript, TestAlias) {
  Eng e = newEng("alias hello { msg $chan Hi $nick! }");
  if (!e.engine->RunAlias("hello", {}, "#go", "#go")) FAIL() << "alias not found";
  if (!holdsOnly(sends(*e.host), "#go|Hi qorv!")) FAIL() << "sends=" << listText(sends(*e.host));
}

TEST(ircscript, TestOnText) {
  Eng e = newEng("on *:TEXT:!ping:#:{ msg $chan pong $nick }");
  e.engine->OnText("bob", "#go", "!ping");
  if (!holdsOnly(sends(*e.host), "#go|pong bob")) FAIL() << "sends=" << listText(sends(*e.host));
  e.host->clear();
  e.engine->OnText("bob", "#go", "hello");
  if (!sends(*e.host).empty()) FAIL() << "should not fire: " << listText(sends(*e.host));
}

TEST(ircscript, TestIdentifiers) {
  Eng e = newEng("alias t { echo $upper($1) $+ - $+ $len($1) words=$0 }");
  e.engine->RunAlias("t", {"hello", "world"}, "#go", "#go");
  if (!holdsOnly(e.host->of("echo"), "HELLO-5 words=2"))
    FAIL() << "echos=" << listText(e.host->of("echo"));
}

TEST(ircscript, TestVarsAndWhile) {
  Eng e = newEng("alias count { var %i 1 | while (%i <= 3) { echo line %i | inc %i } }");
  e.engine->RunAlias("count", {}, "#go", "#go");
  const std::string got = joined(e.host->of("echo"), ",");
  if (got != "line 1,line 2,line 3") FAIL() << "echos=" << quotedText(got);
}

TEST(ircscript, TestIfElse) {
  Eng e = newEng("alias chk { if ($1 == admin) { echo yes } else { echo no } }");
  e.engine->RunAlias("chk", {"admin"}, "#go", "#go");
  e.engine->RunAlias("chk", {"guest"}, "#go", "#go");
  if (joined(e.host->of("echo"), ",") != "yes,no")
    FAIL() << "echos=" << listText(e.host->of("echo"));
}

TEST(ircscript, TestGlobalSet) {
  Eng e = newEng("alias a { set %g hello }\nalias b { echo %g }");
  e.engine->RunAlias("a", {}, "#go", "#go");
  e.engine->RunAlias("b", {}, "#go", "#go");
  if (!holdsOnly(e.host->of("echo"), "hello")) FAIL() << "echos=" << listText(e.host->of("echo"));
}

TEST(ircscript, TestUnknownCommandRaw) {
  Eng e = newEng("alias x { umode +i }");
  e.engine->RunAlias("x", {}, "#go", "#go");
  if (!holdsOnly(e.host->of("raw"), "UMODE +i")) FAIL() << "raws=" << listText(e.host->of("raw"));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // This project's name and the engine library's name.
  testing::Test::RecordProperty("project", "ircscript");
  testing::Test::RecordProperty("library", "ircscript::ircscript");
  return RUN_ALL_TESTS();
}
