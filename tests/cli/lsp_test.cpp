// SPDX-License-Identifier: MIT
// ircscript lsp, message by message: scripted sessions fed to the program
// on its standard input, its framed replies read back and checked. Also the
// column conversions between bytes and the editor's encodings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "lsp_server.hpp"
#include "process.hpp"

namespace ircscript::testing {
namespace {

using cli::lsp::Encoding;
using nlohmann::json;

// Wraps a body in the base protocol's header. The length counts bytes, not characters, so a body
// holding é adds two for it; the blank line (CR LF twice) ends the header.
std::string Frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// dump() without indentation gives the exact bytes that are sent, so the length computed from it
// matches the body.
std::string Frame(const json& message) { return Frame(message.dump()); }

// The framed messages of `out`, in order; a failure when anything else is
// there.
std::vector<json> Frames(const std::string& out) {
  // Parsed messages, in the order they appear on the server's standard output.
  std::vector<json> messages;
  // Each pass consumes one header and its body, then moves `at` to the first byte after the body.
  // The loop therefore ends exactly at the end of the output, or at the first text that is no
  // frame.
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find("\r\n\r\n", at);
    const std::string prefix = "Content-Length: ";
    // Only a header that starts exactly at `at` with "Content-Length: " counts. A stray log line
    // or other text on standard output is reported as a failure and stops parsing; it is never
    // skipped.
    if (end == std::string::npos || out.compare(at, prefix.size(), prefix) != 0) {
      ADD_FAILURE() << "not a frame at " << at << ": " << out.substr(at, 80);
      break;
    }
    // stoul reads the digits after the prefix and stops at the CR. For example, "Content-Length:
    // 42\r\n\r\n" gives 42, and the body then starts 4 bytes past `end`, after the blank line.
    const std::size_t length = std::stoul(out.substr(at + prefix.size(), end - at));
    // json::parse throws on a body that is not complete JSON, and that fails the test. This
    // includes a body cut short because the output ended before `length` bytes.
    messages.push_back(json::parse(out.substr(end + 4, length)));
    // The next header starts right after this body; headers and bodies follow each other with
    // nothing in between.
    at = end + 4 + length;
  }
  return messages;
}

// A JSON-RPC 2.0 request. Params default to an empty object rather than null, so a method that
// needs no arguments still carries an object.
json Request(int id, const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}
// A notification has no id. The server sends no response to it, and MalformedMessages counts its
// replies on that basis.
json Notification(const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}
// positionEncodings is set only when a list is given. With null, the client advertises no encoding
// at all, and InitializeOffersUtf8OnlyWhenTheEditorDoes expects utf-16 in that case.
json Initialize(int id, json encodings = nullptr) {
  json caps = json::object();
  // operator[] on a json object creates the nested "general" object on the way.
  if (!encodings.is_null()) caps["general"]["positionEncodings"] = encodings;
  return Request(id, "initialize", {{"processId", nullptr}, {"capabilities", caps}});
}

// Every session opens this one URI. Expected locations and edits are compared against it.
constexpr const char* kUri = "file:///work/example.irs";

// Version 1. The didChange notifications in later tests count up from 2.
json Open(const std::string& text) {
  return Notification(
      "textDocument/didOpen",
      {{"textDocument", {{"uri", kUri}, {"languageId", "irs"}, {"version", 1}, {"text", text}}}});
}
// Builds a request at a position. `extra` is merged into params with update(), so references can
// add a context and rename a newName; a key in `extra` overwrites a key of the same name.
json At(int id, const std::string& method, int line, int character, json extra = json::object()) {
  json params = {{"textDocument", {{"uri", kUri}}},
                 {"position", {{"line", line}, {"character", character}}}};
  params.update(extra);
  return Request(id, method, params);
}

// What one run of the server left behind: its exit status, every framed message it wrote
// (responses and notifications, in order), and its standard error.
struct Session {
  int status = 0;
  std::vector<json> messages;
  std::string err;

  // The response to request `id`; null when there is none.
  json reply(int id) const {
    // A linear scan for the first message whose id equals `id`; notifications have no id and are
    // passed over. Ids are unique within a session: initialize is 1, Exchange's shutdown 999, and
    // the tests' own requests start at 10.
    for (const json& m : messages)
      if (m.contains("id") && m["id"] == id) return m;
    return nullptr;
  }
  // The params of every notification named `method`, in the order sent. Responses have no method,
  // so value() yields "" for them and they never match.
  std::vector<json> notifications(const std::string& method) const {
    std::vector<json> found;
    for (const json& m : messages)
      if (m.value("method", "") == method) found.push_back(m["params"]);
    return found;
  }
};

// Serves `ircscript lsp` on the frames in `input`, to the end of its output.
Session Serve(const std::string& input) {
  // The whole output is split by Frames. Any bytes on standard output that are not a frame fail
  // the test.
  const Result r = RunProgram({"lsp"}, input);
  return {r.status, Frames(r.out), r.err};
}

// A session that initializes, opens `text`, sends `requests`, shuts down
// and exits.
Session Exchange(const std::string& text, const std::vector<json>& requests,
                 json encodings = nullptr) {
  // The order matters. Initialize comes first, since requests before it are refused, and the
  // document is opened before any request refers to kUri.
  std::string input =
      Frame(Initialize(1, encodings)) + Frame(Notification("initialized")) + Frame(Open(text));
  for (const json& r : requests) input += Frame(r);
  // Shutdown uses id 999 so it cannot clash with the test's ids, which start at 10. Exit after
  // shutdown should give status 0, which is checked next.
  input += Frame(Request(999, "shutdown")) + Frame(Notification("exit"));
  Session s = Serve(input);
  EXPECT_EQ(s.status, 0) << s.err;
  return s;
}

// The script most sessions edit. Line 3 holds characters of two, three and
// four bytes (one and two UTF-16 units) before a variable.
const std::string kScript =
    "alias greet {\n"                                       // 0
    "  set %count 1\n"                                      // 1
    "  echo $len(%count) héllo\n"                           // 2
    "  echo é😀 %count\n"                                    // 3
    "}\n"                                                   // 4
    "; Says hi.\n"                                          // 5
    "; Twice.\n"                                            // 6
    "alias hi { greet | inc %Count }\n"                     // 7
    "on *:TEXT:!hi:#:{ hi | if (%x iswm $1) { halt } }\n";  // 8

TEST(LspColumns, ConvertBothWays) {
  struct Case {
    const char* name;
    std::string line;
    std::size_t byte;  // a character's start
    std::uint32_t utf16;
  };
  // Each case is checked both ways and in both encodings; in UTF-8 the client column equals the
  // byte column. For "é x": é is two bytes but one UTF-16 unit, and the space is one of each, so x
  // starts at byte 3 and unit 2. For "😀 x": 😀 is four bytes and two units, giving byte 5 and unit
  // 3.
  const std::vector<Case> cases = {
      {"ASCII", "echo x", 5, 5},
      {"two-byte character", "é x", 3, 2},
      {"three-byte character", "€ x", 4, 2},
      {"beyond the BMP: a surrogate pair", "😀 x", 5, 3},
      {"invalid bytes count one each", "\xff\xc3 x", 3, 3},
      {"a cut-off sequence", "\xf0\x9f x", 3, 3},
      {"an overlong form is invalid", "\xc0\xaf x", 3, 3},
      {"end of the line", "é😀", 6, 3},
  };
  // SCOPED_TRACE names the case in any failure, because the four expectations share their wording.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli::lsp::ClientColumn(c.line, c.byte, Encoding::kUtf16), c.utf16);
    // The round trip must return the same byte start; this holds only because each `byte` is the
    // start of a character.
    EXPECT_EQ(cli::lsp::ByteColumn(c.line, c.utf16, Encoding::kUtf16), c.byte);
    EXPECT_EQ(cli::lsp::ClientColumn(c.line, c.byte, Encoding::kUtf8), c.byte);
    EXPECT_EQ(cli::lsp::ByteColumn(c.line, static_cast<std::uint32_t>(c.byte), Encoding::kUtf8),
              c.byte);
  }
  // Inside a character: its start; past the end: the end.
  EXPECT_EQ(cli::lsp::ByteColumn("😀x", 1, Encoding::kUtf16), 0u);
  // Unit 2 lies after 😀's two units, which is byte 4, where x starts.
  EXPECT_EQ(cli::lsp::ByteColumn("😀x", 2, Encoding::kUtf16), 4u);
  // é has one unit, so 9 is past the end and is clamped to the line's length of 2 bytes.
  EXPECT_EQ(cli::lsp::ByteColumn("é", 9, Encoding::kUtf16), 2u);
  // In UTF-8 too, byte 1 lies inside é and moves back to its start, 0.
  EXPECT_EQ(cli::lsp::ByteColumn("é", 1, Encoding::kUtf8), 0u);
  // Byte 2 lies inside 😀, so the client column is that of its start.
  EXPECT_EQ(cli::lsp::ClientColumn("😀x", 2, Encoding::kUtf16), 0u);
  // Byte 9 is past the end of "é", which is a single UTF-16 unit long, so the column is 1.
  EXPECT_EQ(cli::lsp::ClientColumn("é", 9, Encoding::kUtf16), 1u);
}

// The server picks utf-8 only when the client lists it; with no list, or with utf-16 alone, the
// answer is utf-16. Every case also expects full document sync and the five providers.
TEST(Lsp, InitializeOffersUtf8OnlyWhenTheEditorDoes) {
  struct Case {
    json encodings;
    const char* want;
  };
  const std::vector<Case> cases = {
      {nullptr, "utf-16"}, {{"utf-16"}, "utf-16"}, {{"utf-8", "utf-16"}, "utf-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encodings.dump());
    // An empty script is enough here: only the initialize reply, id 1, is read.
    const Session s = Exchange("", {}, c.encodings);
    const json caps = s.reply(1)["result"]["capabilities"];
    EXPECT_EQ(caps["positionEncoding"], c.want);
    // Change kind 1 means the client sends the whole text on each change.
    EXPECT_EQ(caps["textDocumentSync"]["change"], 1);
    for (const char* p : {"hoverProvider", "definitionProvider", "referencesProvider",
                          "renameProvider", "documentSymbolProvider"})
      EXPECT_EQ(caps[p], true) << p;
  }
}

TEST(Lsp, DiagnosticsInBothEncodings) {
  // "if(" stands after 15 ASCII bytes, é, 😀 and " | ": byte 24, UTF-16 unit 21.
  const std::string text = "alias a { echo é😀 | if($1) x }";
  struct Case {
    json encodings;
    int start;
  };
  // A null list means UTF-16 units, so the start is 21; "utf-8" means bytes, so the start is 24.
  // The worked count is in the comment above.
  for (const Case& c : std::vector<Case>{{nullptr, 21}, {{"utf-8"}, 24}}) {
    SCOPED_TRACE(c.encodings.dump());
    const Session s = Exchange(text, {}, c.encodings);
    // Exactly one publish, from didOpen, since Exchange sends no change here.
    const auto published = s.notifications("textDocument/publishDiagnostics");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]["uri"], kUri);
    const json& list = published[0]["diagnostics"];
    ASSERT_EQ(list.size(), 1u) << list.dump();
    const json& d = list[0];
    EXPECT_EQ(d["code"], "keyword-paren");
    EXPECT_EQ(d["severity"], 2);
    const std::string href = d["codeDescription"]["href"];
    // Only the last 31 characters, the path and the anchor, are checked; what comes before them is
    // not.
    EXPECT_EQ(href.substr(href.size() - 31), "/docs/LANGUAGE.md#keyword-paren");
    EXPECT_EQ(d["range"]["start"], (json{{"line", 0}, {"character", c.start}}));
    // "if(" is three ASCII characters, so the end is start + 3 in both encodings.
    EXPECT_EQ(d["range"]["end"], (json{{"line", 0}, {"character", c.start + 3}}));
  }
}

// One publish for each of open, the two changes and close, so four in order: clean, an unclosed
// block, clean again, and an empty list on close.
TEST(Lsp, DiagnosticsFollowChangesAndClose) {
  // A change with no range replaces the whole document, here with an unclosed "alias a {".
  const json change =
      Notification("textDocument/didChange", {{"textDocument", {{"uri", kUri}, {"version", 2}}},
                                              {"contentChanges", {{{"text", "alias a {\n"}}}}});
  const json fixed = Notification("textDocument/didChange",
                                  {{"textDocument", {{"uri", kUri}, {"version", 3}}},
                                   {"contentChanges", {{{"text", "alias a { echo }\n"}}}}});
  // Close publishes an empty list for the URI, which is the fourth message checked below.
  const json close = Notification("textDocument/didClose", {{"textDocument", {{"uri", kUri}}}});
  const Session s = Exchange("alias a { echo x }\n", {change, fixed, close});
  const auto published = s.notifications("textDocument/publishDiagnostics");
  // The count also checks that nothing is published twice for a single notification.
  ASSERT_EQ(published.size(), 4u);
  EXPECT_TRUE(published[0]["diagnostics"].empty());
  ASSERT_EQ(published[1]["diagnostics"].size(), 1u);
  EXPECT_EQ(published[1]["diagnostics"][0]["code"], "unclosed-block");
  EXPECT_EQ(published[1]["diagnostics"][0]["severity"], 1);
  EXPECT_TRUE(published[2]["diagnostics"].empty());
  EXPECT_TRUE(published[3]["diagnostics"].empty());
}

// Changes with a range, as a client may send them, count UTF-16 units;
// several in one notification apply in order; a range may span lines.
TEST(Lsp, RangedChangesCountUtf16Units) {
  // Wraps a list of content changes in one didChange notification with the given version.
  auto change = [](int version, json changes) {
    return Notification("textDocument/didChange",
                        {{"textDocument", {{"uri", kUri}, {"version", version}}},
                         {"contentChanges", std::move(changes)}});
  };
  // One ranged change, with positions in UTF-16 units as the client counts them.
  auto edit = [](int l1, int c1, int l2, int c2, const std::string& text) {
    return json{{"range",
                 {{"start", {{"line", l1}, {"character", c1}}},
                  {"end", {{"line", l2}, {"character", c2}}}}},
                {"text", text}};
  };
  const Session s =
      Exchange("alias a {\n  echo é😀 x\n}\n",
               {// After "  echo é😀", 10 units in: the line becomes "  echo é😀 | if($1) x".
                change(2, json::array({edit(1, 10, 1, 10, " | if($1)")})),
                // Then é😀 (units 7 to 10) becomes e: "  echo e | if($1) x".
                change(3, json::array({edit(1, 10, 1, 10, "!"), edit(1, 7, 1, 11, "e")})),
                // From the end of line 0 to the start of line 2: "alias a {}\n".
                change(4, json::array({edit(0, 9, 2, 0, "")}))});
  const auto published = s.notifications("textDocument/publishDiagnostics");
  // Four publishes: one for open and one per didChange. The two edits sent together in version 3
  // publish only once.
  ASSERT_EQ(published.size(), 4u);
  EXPECT_TRUE(published[0]["diagnostics"].empty());
  // The start of the one expected finding. The size is expected rather than asserted, so a wrong
  // count is reported and the range is still read.
  auto start = [](const json& p) {
    EXPECT_EQ(p["diagnostics"].size(), 1u) << p.dump();
    return p["diagnostics"][0]["range"]["start"];
  };
  // In "  echo é😀 | if($1) x", "  echo " takes 7 units, é 1 and 😀 2, which makes 10, and " | "
  // takes 3, so "if(" starts at unit 13.
  EXPECT_EQ(start(published[1]), (json{{"line", 1}, {"character", 13}}));
  // After version 3 the line is "  echo e | if($1) x": 7 + 1 + 3 puts "if(" at unit 11.
  EXPECT_EQ(start(published[2]), (json{{"line", 1}, {"character", 11}}));
  EXPECT_TRUE(published[3]["diagnostics"].empty()) << published[3].dump();
}

TEST(Lsp, Hover) {
  struct Case {
    const char* name;
    int line, character;  // UTF-16
    const char* want;     // a piece of the hover's text; empty for no hover
  };
  const std::vector<Case> cases = {
      {"identifier", 2, 9, "$len(text)"},
      {"identifier, cursor on the $", 2, 7, "The length of the text in bytes"},
      {"command verb", 2, 3, "echo [-switches] [window] TEXT"},
      {"command after |", 7, 20, "inc %name [AMOUNT]"},
      {"event in a header", 8, 7, "A message."},
      {"operator", 8, 31, "A iswm B"},
      {"alias with its comments", 8, 18,
       "```irs\nalias hi { greet | inc %Count }\n```\nSays hi.\n\nTwice."},
      {"alias without comments", 7, 12, "alias greet {"},
      {"variable after a character beyond the BMP", 3, 12, "set on line 2, 8."},
      {"plain text", 2, 21, ""},
      {"a word in text that names a command is no command", 9, 11, ""},
  };
  std::vector<json> requests;
  // Ids are 10 + index, so the reply for case i is found by its id. Case 8, the variable after 😀,
  // answers to id 18, whose range is read at the end.
  for (std::size_t i = 0; i < cases.size(); ++i)
    requests.push_back(
        At(static_cast<int>(10 + i), "textDocument/hover", cases[i].line, cases[i].character));
  const Session s = Exchange(kScript + "  echo x nick\n", requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json reply = s.reply(static_cast<int>(10 + i));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const json& result = reply["result"];
    // An empty `want` means there must be no hover at all: a null result, not an empty hover.
    if (std::string(cases[i].want).empty()) {
      EXPECT_TRUE(result.is_null()) << result.dump();
      continue;
    }
    ASSERT_FALSE(result.is_null());
    EXPECT_EQ(result["contents"]["kind"], "markdown");
    const std::string value = result["contents"]["value"];
    // Only a piece of the markdown is required, so the wording around it can change.
    EXPECT_NE(value.find(cases[i].want), std::string::npos) << value;
  }
  // The range of the variable after 😀: UTF-16 units 11 to 17.
  const json range = s.reply(18)["result"]["range"];
  // 11 to 17 in UTF-16 units; the same variable sits at bytes 14 to 20.
  EXPECT_EQ(range["start"]["character"], 11);
  EXPECT_EQ(range["end"]["character"], 17);
}

// Reads result.items, so the completion reply is expected as a list object rather than a bare
// array.
std::vector<std::string> Labels(const json& reply) {
  std::vector<std::string> labels;
  for (const json& item : reply["result"]["items"]) labels.push_back(item["label"]);
  return labels;
}

// Exact, case-sensitive match of one label, so "%Count" and "%count" differ.
bool Has(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

TEST(Lsp, Completion) {
  const std::string text = kScript +
                           "alias c {\n"     // 9
                           "  echo $le\n"    // 10
                           "  echo é %co\n"  // 11
                           "  ec\n"          // 12
                           "}\n"
                           "on *:TE\n";  // 14
  struct Case {
    const char* name;
    int line, character;
    std::vector<std::string> want, not_;
  };
  const std::vector<Case> cases = {
      {"identifiers after $", 10, 11, {"$len", "$gettok", "$me"}, {"echo", "%count"}},
      {"variables after %", 11, 12, {"%count", "%x"}, {"%Count", "$len"}},
      {"commands and aliases opening a line",
       12,
       4,
       {"echo", "msg", "timer", "greet", "hi"},
       {"$len"}},
      {"events in a header", 14, 7, {"TEXT", "JOIN", "DISCONNECT"}, {"echo"}},
      {"nothing inside text", 2, 22, {}, {"echo", "$len"}},
  };
  std::vector<json> requests;
  for (std::size_t i = 0; i < cases.size(); ++i)
    requests.push_back(
        At(static_cast<int>(10 + i), "textDocument/completion", cases[i].line, cases[i].character));
  const Session s = Exchange(text, requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto labels = Labels(s.reply(static_cast<int>(10 + i)));
    for (const std::string& w : cases[i].want) EXPECT_TRUE(Has(labels, w)) << w;
    for (const std::string& w : cases[i].not_) EXPECT_FALSE(Has(labels, w)) << w;
    // An empty `want` means the list must be empty too, not merely lacking the named labels.
    if (cases[i].want.empty()) {
      EXPECT_TRUE(labels.empty());
    }
  }
  // The edit replaces what was typed, "$" or "%" included, in UTF-16 units.
  const json variables = s.reply(11);
  for (const json& item : variables["result"]["items"]) {
    if (item["label"] != "%count") continue;
    EXPECT_EQ(item["textEdit"]["range"]["start"], (json{{"line", 11}, {"character", 9}}));
    EXPECT_EQ(item["textEdit"]["range"]["end"], (json{{"line", 11}, {"character", 12}}));
  }
}

// A range within a single line, from column `from` to column `to`.
json Range(int line, int from, int to) {
  return {{"start", {{"line", line}, {"character", from}}},
          {"end", {{"line", line}, {"character", to}}}};
}

// Every location must point at the one open document; only the ranges are returned, in the
// server's order.
std::vector<json> Ranges(const json& locations) {
  std::vector<json> ranges;
  for (const json& l : locations) {
    EXPECT_EQ(l["uri"], kUri);
    ranges.push_back(l["range"]);
  }
  return ranges;
}

TEST(Lsp, DefinitionAndReferences) {
  const Session s = Exchange(
      kScript,
      {At(10, "textDocument/definition", 7, 13),  // greet, used in hi
       At(11, "textDocument/definition", 3, 13),  // %count after 😀
       At(12, "textDocument/references", 2, 14, {{"context", {{"includeDeclaration", true}}}}),
       At(13, "textDocument/references", 2, 14, {{"context", {{"includeDeclaration", false}}}}),
       At(14, "textDocument/definition", 8, 27),  // %x: never set
       At(15, "textDocument/definition", 2, 22),  // plain text
       At(16, "textDocument/references", 0, 8, {{"context", {{"includeDeclaration", true}}}})});
  // "greet" at 7:13 is used in alias hi; its definition is the name in "alias greet", columns 6 to
  // 11.
  EXPECT_EQ(Ranges(s.reply(10)["result"]), std::vector<json>{Range(0, 6, 11)});
  // set %count and inc %Count: global names ignore case.
  EXPECT_EQ(Ranges(s.reply(11)["result"]), (std::vector<json>{Range(1, 6, 12), Range(7, 23, 29)}));
  const std::vector<json> all = {Range(1, 6, 12), Range(2, 12, 18), Range(3, 11, 17),
                                 Range(7, 23, 29)};
  EXPECT_EQ(Ranges(s.reply(12)["result"]), all);
  // Without declarations only the two reads remain, so both set and inc count as declarations
  // here.
  EXPECT_EQ(Ranges(s.reply(13)["result"]), (std::vector<json>{Range(2, 12, 18), Range(3, 11, 17)}));
  // %x is never set, so the result is an empty array; plain text (id 15) instead gives null.
  EXPECT_TRUE(s.reply(14)["result"].empty());
  EXPECT_TRUE(s.reply(15)["result"].is_null());
  EXPECT_EQ(Ranges(s.reply(16)["result"]), (std::vector<json>{Range(0, 6, 11), Range(7, 11, 16)}));
}

TEST(Lsp, Rename) {
  auto rename = [](int id, int line, int character, const std::string& name) {
    return At(id, "textDocument/rename", line, character, {{"newName", name}});
  };
  const Session s = Exchange(
      kScript, {rename(10, 3, 13, "total"), rename(11, 0, 8, "welcome"), rename(12, 1, 8, "%sum"),
                rename(13, 1, 8, "a b"), rename(14, 0, 8, "x}"), rename(15, 2, 22, "y")});
  // The (range, newText) pairs the reply lists for kUri, in the server's order.
  auto edits = [&](int id) {
    std::vector<std::pair<json, std::string>> out;
    const json reply = s.reply(id);
    for (const json& e : reply["result"]["changes"][kUri])
      out.emplace_back(e["range"], e["newText"]);
    return out;
  };
  // The name after the "%" is replaced, the "%" stays.
  EXPECT_EQ(edits(10), (std::vector<std::pair<json, std::string>>{{Range(1, 7, 12), "total"},
                                                                  {Range(2, 13, 18), "total"},
                                                                  {Range(3, 12, 17), "total"},
                                                                  {Range(7, 24, 29), "total"}}));
  EXPECT_EQ(edits(11), (std::vector<std::pair<json, std::string>>{{Range(0, 6, 11), "welcome"},
                                                                  {Range(7, 11, 16), "welcome"}}));
  // A new name given with its "%" is accepted, and the "%" is stripped from the edits so it is not
  // doubled: "%sum" becomes "sum" in each of the four places.
  EXPECT_EQ(edits(12).size(), 4u);
  EXPECT_EQ(edits(12)[0].second, "sum");
  // "a b" holds a space, "x}" a brace, and id 15 points at plain text; each is refused with
  // invalid params instead of producing edits.
  for (int id : {13, 14, 15}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(s.reply(id)["error"]["code"], cli::lsp::kInvalidParams) << s.reply(id).dump();
  }
}

TEST(Lsp, DocumentSymbols) {
  const Session s = Exchange(
      kScript, {Request(10, "textDocument/documentSymbol", {{"textDocument", {{"uri", kUri}}}})});
  std::vector<std::string> names;
  const json symbols = s.reply(10);
  for (const json& sym : symbols["result"])
    names.push_back(sym["name"].get<std::string>() + "/" + std::to_string(sym["kind"].get<int>()));
  // In the protocol's SymbolKind, 12 is Function (the two aliases) and 24 is Event (the on
  // handler, named by its header).
  EXPECT_EQ(names, (std::vector<std::string>{"greet/12", "hi/12", "on *:TEXT:!hi:#:/24"}));
  // "on *:TEXT:!hi:#:" is 16 characters, so the selection covers the header up to its "{".
  EXPECT_EQ(s.reply(10)["result"][2]["selectionRange"], Range(8, 0, 16));
}

// Messages that are no valid request: each gets its error, and the session
// goes on to answer the request after it.
// The text after `edits` (TextEdits in UTF-16 units) are made to `text`.
std::string Apply(std::string text, const json& edits) {
  // Converts a position to a byte offset. It skips `line` newlines, then converts the UTF-16
  // column within that line with ByteColumn; min() takes the text's end when the last line has no
  // newline.
  auto offset = [&](const json& position) {
    std::size_t start = 0;
    for (int l = position["line"]; l > 0; --l) start = text.find('\n', start) + 1;
    const std::size_t end = std::min(text.find('\n', start), text.size());
    return start + cli::lsp::ByteColumn(std::string_view(text).substr(start, end - start),
                                        position["character"], Encoding::kUtf16);
  };
  // All offsets are taken on the untouched text before any replace, since every edit's range
  // refers to the document as it was sent.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const json& e : edits)
    spans.emplace_back(offset(e["range"]["start"]), offset(e["range"]["end"]));
  // From the last to the first, so that each edit's offsets still hold.
  for (std::size_t i = edits.size(); i-- > 0;)
    text.replace(spans[i].first, spans[i].second - spans[i].first, edits[i]["newText"]);
  // Edits are assumed not to overlap; each span is applied as given.
  return text;
}

// Finding codes taken from Diagnose directly, without the server, to count findings before and
// after an edit.
std::vector<std::string> Codes(const std::string& text) {
  std::vector<std::string> codes;
  for (const Diagnostic& d : Diagnose(text)) codes.push_back(d.Code);
  return codes;
}

// Each finding with one obvious edit has it as the preferred quick fix, and
// every finding has the action that silences it on its line; applied, each
// removes its finding. Columns count UTF-16 units, and the
// text before some findings has characters of two and four bytes.
TEST(Lsp, QuickFixes) {
  const std::string text =
      "alias a {\n"                                    // 0
      "  if($1) echo x\n"                              // 1
      "  echo é😀 | mgs #c hi\n"                        // 2
      "  if (1) { echo x }\n"                          // 3
      "  else  if (2) { echo y }\n"                    // 4
      "  timer quiz 1 30 echo late\n"                  // 5
      "  if (1) { echo é } | echo y\n"                 // 6
      "  if ($1 == x) echo yes\n"                      // 7
      "  ; lint-ignore unknown-identifier\n"           // 8
      "  while($1) echo é😀\n"                          // 9
      "}\n"                                            // 10
      "on +5:TEXT:!r *:#:{ timer 1 60 msg #é $2- }\n"  // 11
      "echo loaded\r\n";                               // 12
  struct Case {
    const char* name;
    int line, character;  // UTF-16
    const char* code;
    const char* fixed;     // the line after the fix; empty when there is none
    const char* silenced;  // the line, or lines, after the silencing action
  };
  const std::vector<Case> cases = {
      {"a keyword glued to its (", 1, 3, "keyword-paren", "  if ($1) echo x",
       "  ; lint-ignore keyword-paren\n  if($1) echo x"},
      {"a typo'd command after characters beyond ASCII", 2, 13, "unknown-command",
       "  echo é😀 | msg #c hi", "  ; lint-ignore unknown-command\n  echo é😀 | mgs #c hi"},
      {"else if", 4, 2, "else-if", "  elseif (2) { echo y }",
       "  ; lint-ignore else-if\n  else  if (2) { echo y }"},
      {"a timer's name apart from the word timer", 5, 10, "timer-form",
       "  timerquiz 1 30 echo late", "  ; lint-ignore timer-form\n  timer quiz 1 30 echo late"},
      {"a | after a block", 6, 20, "pipe-after-block", "  if (1) { echo é } echo y",
       "  ; lint-ignore pipe-after-block\n  if (1) { echo é } | echo y"},
      {"a finding with no obvious edit", 7, 3, "missing-block", "",
       "  ; lint-ignore missing-block\n  if ($1 == x) echo yes"},
      {"silencing adds to the comment above", 9, 2, "keyword-paren", "  while ($1) echo é😀",
       "  ; lint-ignore unknown-identifier keyword-paren\n  while($1) echo é😀"},
      {"a level with a plus sign", 11, 3, "on-level", "on 5:TEXT:!r *:#:{ timer 1 60 msg #é $2- }",
       "; lint-ignore on-level\non +5:TEXT:!r *:#:{ timer 1 60 msg #é $2- }"},
      {"a message's text in a timer", 11, 40, "timer-expansion",
       "on +5:TEXT:!r *:#:{ timer 1 60 msg #é $ $+ 2- }",
       "; lint-ignore timer-expansion\non +5:TEXT:!r *:#:{ timer 1 60 msg #é $2- }"},
      {"a line ending in CR LF", 12, 0, "ignored-text", "",
       "; lint-ignore ignored-text\r\necho loaded\r"},
  };
  // Counted once on the untouched text. Each case applies its edits to a fresh copy of `text`, so
  // the cases do not affect one another.
  const std::vector<std::string> before = Codes(text);
  std::vector<json> requests;
  // A zero-width range at the case's position with an empty diagnostics list, so the server must
  // find the findings there itself.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json position = {{"line", cases[i].line}, {"character", cases[i].character}};
    requests.push_back(Request(static_cast<int>(10 + i), "textDocument/codeAction",
                               {{"textDocument", {{"uri", kUri}}},
                                {"range", {{"start", position}, {"end", position}}},
                                {"context", {{"diagnostics", json::array()}}}}));
  }
  const Session s = Exchange(text, requests);
  // Returns `count` lines starting at line `from`, joined by their newlines but without the last
  // one. A CR stays in place, which is why the CR LF case expects "echo loaded\r".
  auto lines = [](const std::string& t, int from, int count) {
    std::size_t start = 0;
    for (int l = from; l > 0; --l) start = t.find('\n', start) + 1;
    std::size_t end = start;
    for (int l = count; l > 0; --l) end = t.find('\n', end) + 1;
    return t.substr(start, end - start - 1);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json reply = s.reply(static_cast<int>(10 + i));
    ASSERT_TRUE(reply["result"].is_array()) << reply.dump();
    const json* fix = nullptr;
    const json* silence = nullptr;
    // Actions for other findings at the same spot are skipped. For this code the preferred action
    // is the edit under test, and the other one silences the finding.
    for (const json& action : reply["result"]) {
      // Each action names exactly the one finding it handles.
      ASSERT_EQ(action["diagnostics"].size(), 1u);
      if (action["diagnostics"][0]["code"] != c.code) continue;
      EXPECT_EQ(action["kind"], "quickfix");
      (action.value("isPreferred", false) ? fix : silence) = &action;
    }
    // One finding of its code fewer (a fix may show the next one).
    auto mends = [&](const std::string& after) {
      const std::vector<std::string> got = Codes(after);
      // Only this code's count is compared, and it must drop by exactly one.
      EXPECT_EQ(std::count(got.begin(), got.end(), c.code),
                std::count(before.begin(), before.end(), c.code) - 1)
          << after;
    };
    // An empty `fixed` means that no preferred action may exist for the finding.
    if (std::string(c.fixed).empty()) {
      EXPECT_EQ(fix, nullptr);
    } else {
      ASSERT_NE(fix, nullptr) << reply.dump();
      const std::string after = Apply(text, (*fix)["edit"]["changes"][kUri]);
      EXPECT_EQ(lines(after, c.line, 1), c.fixed);
      mends(after);
    }
    ASSERT_NE(silence, nullptr) << reply.dump();
    const json& edits = (*silence)["edit"]["changes"][kUri];
    const std::string after = Apply(text, edits);
    // A newText ending in a newline means the ignore comment went on a new line, which pushes the
    // finding down one, so the two lines start at c.line. Otherwise an existing comment above was
    // extended, so they start at c.line - 1.
    const bool ownLine = std::string(edits[0]["newText"]).ends_with('\n');
    EXPECT_EQ(lines(after, ownLine ? c.line : c.line - 1, 2), c.silenced);
    mends(after);
  }
}

// No action away from the findings, and none when the editor asks only for
// other kinds.
TEST(Lsp, QuickFixesOnlyWhereAsked) {
  const std::string text = "alias a {\n  echo fine\n  if($1) x\n}\n";
  // With a null `only` the key is left out, which asks for every kind.
  auto ask = [](int id, int line, int from, int to, json only) {
    json context = {{"diagnostics", json::array()}};
    if (!only.is_null()) context["only"] = only;
    return Request(id, "textDocument/codeAction",
                   {{"textDocument", {{"uri", kUri}}},
                    {"range",
                     {{"start", {{"line", line}, {"character", from}}},
                      {"end", {{"line", line}, {"character", to}}}}},
                    {"context", context}});
  };
  const Session s = Exchange(
      text, {ask(10, 1, 2, 6, nullptr), ask(11, 2, 0, 1, nullptr), ask(12, 2, 2, 2, {"refactor"}),
             ask(13, 2, 5, 5, {"quickfix"}), ask(14, 0, 0, 3, nullptr)});
  EXPECT_EQ(s.reply(10)["result"], json::array());
  EXPECT_EQ(s.reply(11)["result"], json::array());  // before the finding's "if("
  EXPECT_EQ(s.reply(12)["result"], json::array());
  EXPECT_EQ(s.reply(13)["result"].size(), 2u);  // just after "if(": on it
  EXPECT_EQ(s.reply(14)["result"], json::array());
  const json caps = s.reply(1)["result"]["capabilities"];
  // Only quickfix is advertised, which matches id 12 getting nothing when it asks for refactor.
  EXPECT_EQ(caps["codeActionProvider"]["codeActionKinds"], json::array({"quickfix"}));
}

TEST(Lsp, MalformedMessages) {
  struct Case {
    const char* name;
    std::string frame;
    int code;  // 0: no answer
  };
  // 100000 nested brackets are refused with invalid request, while 60 levels pass and reach method
  // lookup. Brackets inside a string are not counted as nesting.
  const std::vector<Case> cases = {
      {"not JSON", Frame(std::string("{\"jsonrpc\":")), cli::lsp::kParseError},
      {"invalid UTF-8", Frame(std::string("{\"a\":\"\xff\"}")), cli::lsp::kParseError},
      {"an array", Frame(std::string("[]")), cli::lsp::kInvalidRequest},
      {"no method", Frame(std::string(R"({"jsonrpc":"2.0","id":3})")), cli::lsp::kInvalidRequest},
      {"wrong version", Frame(std::string(R"({"jsonrpc":"1.0","id":3,"method":"shutdown"})")),
       cli::lsp::kInvalidRequest},
      {"an object as id", Frame(std::string(R"({"jsonrpc":"2.0","id":{},"method":"x"})")),
       cli::lsp::kInvalidRequest},
      {"unknown method", Frame(Request(3, "textDocument/frobnicate")), cli::lsp::kMethodNotFound},
      {"unknown notification", Frame(Notification("$/cancelRequest", {{"id", 1}})), 0},
      {"wrong params", Frame(Request(3, "textDocument/hover", {{"textDocument", 5}})),
       cli::lsp::kInvalidParams},
      {"a document never opened", Frame(At(3, "textDocument/hover", 0, 0)),
       cli::lsp::kInvalidParams},
      {"a notification with wrong params", Frame(Notification("textDocument/didOpen", {{"x", 1}})),
       0},
      {"too deep", Frame(std::string(100000, '[') + std::string(100000, ']')),
       cli::lsp::kInvalidRequest},
      {"deep but within the bound",
       Frame(R"({"jsonrpc":"2.0","id":3,"method":"x","params":)" + std::string(60, '[') +
             std::string(60, ']') + "}"),
       cli::lsp::kMethodNotFound},
      {"brackets in a string do not count",
       Frame(R"({"jsonrpc":"2.0","id":3,"method":"x","params":")" + std::string(1000, '[') + "\"}"),
       cli::lsp::kMethodNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own session: initialize, the bad frame, then shutdown and exit.
    const Session s = Serve(Frame(Initialize(1)) + c.frame + Frame(Request(2, "shutdown")) +
                            Frame(Notification("exit")));
    EXPECT_EQ(s.status, 0) << s.err;
    // The replies are initialize, the error if any, and shutdown. A notification gets no reply
    // even with bad params, so those cases have 2 messages.
    ASSERT_EQ(s.messages.size(), c.code == 0 ? 2u : 3u);
    if (c.code != 0) {
      EXPECT_EQ(s.messages[1]["error"]["code"], c.code) << s.messages[1].dump();
    }
    // The session goes on after the bad frame and answers the shutdown normally.
    EXPECT_EQ(s.messages.back(), (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", nullptr}}));
  }
}

TEST(Lsp, OversizedMessageIsSkippedAndTheSessionGoesOn) {
  // 16 MiB; a body one byte over this is refused, while the padded request below must still be
  // read.
  const std::size_t limit = std::size_t{16} << 20;
  // A header claiming limit + 1 bytes, followed by that many spaces. The server must consume them
  // all to stay in step with the frame after them.
  const std::string huge =
      "Content-Length: " + std::to_string(limit + 1) + "\r\n\r\n" + std::string(limit + 1, ' ');
  // Padding 100 bytes below the limit leaves room for the JSON around it; the assertion below
  // checks that the body does not exceed the limit.
  const std::string atLimit = Frame(Request(3, "x", {{"pad", std::string(limit - 100, 'a')}}));
  ASSERT_LE(atLimit.size() - atLimit.find("\r\n\r\n") - 4, limit);
  const Session s = Serve(Frame(Initialize(1)) + huge + atLimit + Frame(Request(2, "shutdown")) +
                          Frame(Notification("exit")));
  EXPECT_EQ(s.status, 0);
  // Four messages: initialize, the oversize error, method not found for "x", and the shutdown
  // reply.
  ASSERT_EQ(s.messages.size(), 4u);
  EXPECT_EQ(s.messages[1]["error"]["code"], cli::lsp::kInvalidRequest);
  EXPECT_NE(s.messages[1]["error"]["message"].get<std::string>().find("over the limit"),
            std::string::npos);
  EXPECT_EQ(s.messages[2]["error"]["code"], cli::lsp::kMethodNotFound);  // read in full
  EXPECT_EQ(s.messages[3]["id"], 2);
}

// A stream that cannot be framed ends the session with an error and status 1.
TEST(Lsp, UnframedInputEndsTheSession) {
  // A wrong header name, a length that is no number, a length longer than the bytes that follow,
  // and 10000 bytes with no header at all.
  const std::vector<std::string> inputs = {
      "Content-Type: x\r\n\r\n{}",
      "Content-Length: twelve\r\n\r\n{}",
      "Content-Length: 100\r\n\r\n{}",
      std::string(10000, 'x') + "\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 30));
    // No exit is sent: the session must end on its own error.
    const Session s = Serve(Frame(Initialize(1)) + input + Frame(Request(2, "shutdown")));
    EXPECT_EQ(s.status, 1);
    // The initialize reply and one parse error. Nothing after it is answered, the shutdown
    // included.
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[1]["error"]["code"], cli::lsp::kParseError);
    EXPECT_NE(s.err.find("ircscript lsp: cannot read the input"), std::string::npos) << s.err;
  }
}

TEST(Lsp, ShutdownAndExit) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::vector<int> codes;  // the error codes of the replies after initialize, 0 for a result
  };
  const std::string init = Frame(Initialize(1));
  const std::string exit = Frame(Notification("exit"));
  // Exit without shutdown gives status 1, as does input that ends before any exit. Input that ends
  // after shutdown gives 0.
  const std::vector<Case> cases = {
      {"shutdown then exit", init + Frame(Request(2, "shutdown")) + exit, 0, {0}},
      {"exit without shutdown", init + exit, 1, {}},
      {"the input ends without exit", init, 1, {}},
      {"the input ends after shutdown", init + Frame(Request(2, "shutdown")), 0, {0}},
      {"requests after shutdown are refused",
       init + Frame(Request(2, "shutdown")) + Frame(Request(3, "textDocument/hover")) + exit,
       0,
       {0, cli::lsp::kInvalidRequest}},
      {"requests before initialize are refused",
       Frame(Request(3, "textDocument/hover")) + init + Frame(Request(2, "shutdown")) + exit,
       0,
       {0}},
      {"nothing after exit is read", init + exit + Frame(Request(2, "shutdown")), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session s = Serve(c.input);
    EXPECT_EQ(s.status, c.status);
    std::vector<int> codes;
    // The initialize reply (id 1) is left out. Every other reply becomes its error code, or 0 for
    // a result.
    for (const json& m : s.messages)
      if (m.contains("id") && m["id"] != 1)
        codes.push_back(m.contains("error") ? m["error"]["code"].get<int>() : 0);
    // The request sent before initialize is answered first, with server-not-initialized. It is
    // checked here and dropped, so the remaining codes compare as in the other cases.
    if (std::string(c.name) == "requests before initialize are refused") {
      ASSERT_FALSE(s.messages.empty());
      EXPECT_EQ(s.messages[0]["error"]["code"], cli::lsp::kServerNotInitialized);
      codes.erase(codes.begin());
    }
    EXPECT_EQ(codes, c.codes);
  }
}

// The first `name` on PATH; empty when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // `at <= size` lets the entry after the last colon be read. An empty entry (end == at) is
  // skipped rather than tried as a directory.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string file = dirs.substr(at, end - at) + "/" + name;
    // X_OK asks whether this process may execute the file.
    if (end > at && access(file.c_str(), X_OK) == 0) return file;
    at = end + 1;
  }
  return "";
}

// The VS Code grammar marks the engine's own commands apart from other verbs
// (aliases, lines for the server): its list holds every command of the
// table the engine and the docs share, and no word that is none.
TEST(EditorGrammar, KnowsEveryBuiltInCommand) {
  const json grammar = json::parse(
      ReadFile(std::string(SourceDir()) + "/editors/vscode/syntaxes/irs.tmLanguage.json"));
  const std::string match = grammar["repository"]["verb"]["patterns"][0]["match"];
  // The pattern must begin with "(?i)\G(?:" and continue to ")(?=". Only the alternatives between
  // them are cut out and compiled, so the anchoring and lookahead take no part in the match.
  const std::string open = "(?i)\\G(?:", close = ")(?=";
  ASSERT_EQ(match.rfind(open, 0), 0u) << match;
  const std::size_t end = match.find(close);
  ASSERT_NE(end, std::string::npos) << match;
  // icase stands in for the (?i) flag, since std::regex's ECMAScript grammar has no inline
  // modifiers.
  const std::regex commands(match.substr(open.size(), end - open.size()),
                            std::regex::ECMAScript | std::regex::icase);
  for (const BuiltIn& b : BuiltIns()) {
    if (b.Kind != BuiltInKind::kCommand) continue;
    // "timerNAME" is the table's timer form with the name glued on; a concrete name, "timerquiz",
    // is matched in its place.
    const std::string name = b.Name == "timerNAME" ? "timerquiz" : std::string(b.Name);
    EXPECT_TRUE(std::regex_match(name, commands)) << name;
  }
  // An alias name, a server line, a near-miss and two keywords must not match; regex_match needs
  // the whole word to fit one alternative.
  for (const char* other : {"greet", "privmsg", "echos", "if", "alias"})
    EXPECT_FALSE(std::regex_match(std::string(other), commands)) << other;
}

// A real client: headless Neovim, set up as docs/EDITORS.md says for 0.7,
// opens a script and starts the server; the test's own Lua waits for the
// diagnostics, asks for a hover and a definition, and writes what it got
// to a file. The Neovim child is killed by its pid when the test ends
// early; the server then sees its input end and exits.
TEST(LspEditor, NeovimHeadless) {
  const std::string nvim = OnPath("nvim");
  // Skipped rather than failed, so the rest of the suite runs without Neovim.
  if (nvim.empty()) GTEST_SKIP() << "nvim is not installed (scripts/setup.sh ci installs it)";
  char pattern[] = "/tmp/ircscript-lsp-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  // Removes the temporary directory when the test returns, including an early return from a failed
  // ASSERT.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  // Neovim's state, logs and caches stay in the directory.
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    setenv(var, dir.c_str(), 1);
  std::ofstream(dir / "example.irs") << "; Greets the channel.\n"
                                        "alias greet { msg $chan hi }\n"
                                        "alias a { if ($1) { greet } }\n"
                                        "alias b { if($1) x }\n";
  const std::string out = (dir / "got.txt").string();
  std::ofstream(dir / "client.lua") << R"lua(
local out = io.open(')lua" + out + R"lua(', 'w')
local function emit(s) out:write(s, '\n') out:flush() end
local ok, err = pcall(function()
  local buf = vim.api.nvim_get_current_buf()
  emit('filetype ' .. vim.bo[buf].filetype)
  local id
  vim.wait(20000, function() id = next(vim.lsp.buf_get_clients(buf)) return id ~= nil end, 20)
  assert(id, 'no client attached')
  local got = vim.wait(20000, function() return #vim.diagnostic.get(buf) > 0 end, 20)
  emit('diagnostics ' .. tostring(got))
  for _, d in ipairs(vim.diagnostic.get(buf)) do
    local lsp = d.user_data and d.user_data.lsp or {}
    emit(('diagnostic %d:%d %s'):format(d.lnum, d.col, tostring(d.code or lsp.code)))
  end
  local client = vim.lsp.get_client_by_id(id)
  emit('encoding ' .. tostring(client.offset_encoding))
  local function at(line, character)
    return { textDocument = { uri = vim.uri_from_bufnr(buf) },
             position = { line = line, character = character } }
  end
  local r = client.request_sync('textDocument/hover', at(2, 21), 10000, buf)
  emit('hover ' .. (r and r.result and r.result.contents.value or 'none'):gsub('\n', ' | '))
  r = client.request_sync('textDocument/hover', at(1, 20), 10000, buf)
  emit('hover ' .. (r and r.result and r.result.contents.value or 'none'):gsub('\n', ' | '))
  r = client.request_sync('textDocument/definition', at(2, 21), 10000, buf)
  local loc = r and r.result and r.result[1]
  emit('definition ' .. (loc and ('%d:%d-%d'):format(loc.range.start.line,
       loc.range.start.character, loc.range['end'].character) or 'none'))
  -- The quick fixes on "if(", the preferred one applied by the editor.
  local params = at(3, 12)
  params.range = { start = params.position, ['end'] = params.position }
  params.position = nil
  params.context = { diagnostics = {} }
  r = client.request_sync('textDocument/codeAction', params, 10000, buf)
  local titles = {}
  for _, action in ipairs(r and r.result or {}) do
    table.insert(titles, action.title)
    if action.isPreferred then vim.lsp.util.apply_workspace_edit(action.edit, 'utf-16') end
  end
  emit('actions ' .. table.concat(titles, ' / '))
  emit('fixed ' .. vim.api.nvim_buf_get_lines(buf, 3, 4, true)[1])
end)
if not ok then emit('error ' .. tostring(err)) end
out:close()
vim.cmd('qa!')
)lua";
  // The configuration as documented, with this build's program.
  const std::string editors = ReadFile(std::string(SourceDir()) + "/docs/EDITORS.md");
  // The first lua block after this heading is the documented configuration.
  const std::size_t section = editors.find("### Neovim 0.7");
  ASSERT_NE(section, std::string::npos);
  // + 7 skips the fence line "```lua\n" itself.
  const std::size_t from = editors.find("```lua\n", section) + 7;
  std::string init = editors.substr(from, editors.find("```\n", from) - from);
  const std::string cmd = "{ 'ircscript', 'lsp' }";
  ASSERT_NE(init.find(cmd), std::string::npos) << init;
  // The documented command is swapped for this build's program. The test fails if the docs stop
  // spelling the command exactly as `cmd`.
  init.replace(init.find(cmd), cmd.size(), "{ '" + std::string(Program()) + "', 'lsp' }");
  std::ofstream(dir / "init.lua") << init;
  // -u loads only the documented config, -i NONE disables the shada file and -n the swap file; -c
  // runs the Lua client once example.irs is loaded.
  Child child({nvim, "--headless", "-u", (dir / "init.lua").string(), "-i", "NONE", "-n", "-c",
               "luafile " + (dir / "client.lua").string(), (dir / "example.irs").string()},
              dir.string());
  EXPECT_EQ(child.finish(std::chrono::seconds(60)), 0) << child.err();
  EXPECT_EQ(ReadFile(out),
            "filetype irs\n"
            "diagnostics true\n"
            "diagnostic 3:10 keyword-paren\n"
            "encoding utf-16\n"
            "hover ```irs | alias greet { msg $chan hi } | ``` | Greets the channel.\n"
            "hover ```irs | $chan | ``` | The run's channel; empty in an alias called outside a "
            "channel and in events without one.\n"
            "definition 1:6-11\n"
            "actions Put a space between \"if\" and \"(\" / Ignore keyword-paren on this line\n"
            "fixed alias b { if ($1) x }\n");
}

}  // namespace
}  // namespace ircscript::testing
