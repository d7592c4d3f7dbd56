// SPDX-License-Identifier: MIT
// The language server's requests: text synchronisation (full), diagnostics
// from Diagnose and quick fixes for them, hover and completion from the
// BuiltIns table, outline, definition, references and rename from Symbols. Positions are converted
// between the engine's byte columns and the editor's encoding here, once.
#include "lsp_server.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "hostkit/text.hpp"
#include "ircscript/ircscript.hpp"

namespace ircscript::cli::lsp {

using nlohmann::json;

namespace {

// A request whose params name nothing it can act on.
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One character of UTF-8 text: its code point and its length in bytes. An
// invalid byte is a character of its own, U+FFFD.
struct Char {
  // The code point, or U+FFFD when the byte at this position does not start a valid UTF-8
  // sequence.
  char32_t cp;
  // Never zero, so a loop that steps by it always moves forward.
  std::size_t len;
};

// A zero length from DecodeUtf8 means an invalid sequence; it becomes one U+FFFD of one byte, so
// the scan resumes at the next byte instead of stopping.
Char decodeAt(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t len = hostkit::DecodeUtf8(s, i, cp);
  return len == 0 ? Char{0xFFFD, 1} : Char{cp, len};
}

// Columns the editor counts for `c`: its bytes in UTF-8, else UTF-16 code units, where a code
// point from U+10000 up takes a surrogate pair. For example, U+1F600 is 4 in UTF-8 and 2 in
// UTF-16, and an invalid byte is 1 in both.
std::size_t unitsOf(Char c, Encoding encoding) {
  if (encoding == Encoding::kUtf8) return c.len;
  return c.cp >= 0x10000 ? 2 : 1;
}

// ASCII only: a byte of a non-ASCII character ends a name.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// The characters of the comparison and logic operators, such as "==", "!=" or "&&".
bool isOperatorChar(char c) {
  return c == '|' || c == '&' || c == '=' || c == '!' || c == '<' || c == '>';
}
// Includes '\r', so trimming a line also drops the carriage return of a CRLF line end.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Only A to Z are folded; other bytes, including UTF-8, are kept as they are.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}
// Names match regardless of ASCII case, as the symbol and built-in lookups here expect.
bool equalAscii(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// The word at byte `at` of `line`: a name with the "$" or "%" before it,
// or a run of operator characters. A cursor just past a word is on it.
struct Word {
  // A half-open byte range [from, to) of the line; `text` views those bytes of the line itself.
  std::size_t from = 0, to = 0;
  std::string_view text;
};

// `grow` widens index `i` both ways over the characters that `in` accepts and returns the
// half-open range.
Word wordAt(std::string_view line, std::size_t at) {
  auto grow = [&](std::size_t i, bool (*in)(char)) {
    std::size_t from = i, to = i;
    while (from > 0 && in(line[from - 1])) --from;
    while (to < line.size() && in(line[to])) ++to;
    return std::pair{from, to};
  };
  // Tries the byte under the cursor, then the one before it. With `at` at 0, `at - 1` wraps to the
  // largest size_t and is skipped as out of range.
  for (std::size_t i : {at, at - 1}) {
    if (i >= line.size()) continue;
    const char c = line[i];
    // A "$" or "%" counts only with a name character right after it; the name is grown from that
    // character, and the sigil is added back below.
    if (isNameChar(c) ||
        ((c == '$' || c == '%') && i + 1 < line.size() && isNameChar(line[i + 1]))) {
      // Example: "echo $nick" with the cursor at 10, the end of the line: byte 10 is skipped, byte
      // 9 ("k") grows to [6, 10), and the "$" at 5 gives [5, 10) = "$nick".
      auto [from, to] = grow(isNameChar(c) ? i : i + 1, isNameChar);
      if (from > 0 && (line[from - 1] == '$' || line[from - 1] == '%')) --from;
      return {from, to, line.substr(from, to - from)};
    }
    // Operator runs are grown without sigils, so "!=" under the cursor is one word.
    if (isOperatorChar(c)) {
      auto [from, to] = grow(i, isOperatorChar);
      return {from, to, line.substr(from, to - from)};
    }
  }
  // Nothing here: an empty word at the cursor, which callers take as nothing to show.
  return {at, at, {}};
}

// Whether a word starting at byte `at` of `line` is a command line's verb:
// it opens the line, a block or a "|" statement, or the one-line body of
// an alias.
bool commandPosition(std::string_view line, std::size_t at) {
  // Only the text before the word decides, so a word still being typed works the same way.
  std::string_view before = line.substr(0, at);
  // A "/" right before the verb is allowed, as in "/echo".
  if (!before.empty() && before.back() == '/') before.remove_suffix(1);
  while (!before.empty() && isBlank(before.back())) before.remove_suffix(1);
  // An empty prefix, "{" or "|" (after blanks) means a statement starts at the word.
  if (before.empty() || before.back() == '{' || before.back() == '|') return true;
  // alias NAME VERB ...
  std::size_t i = 0;
  while (i < before.size() && isBlank(before[i])) ++i;
  // The prefix must open with "alias" in any case, followed by a blank.
  if (!equalAscii(before.substr(i, 5), "alias") || i + 5 >= before.size() ||
      !isBlank(before[i + 5]))
    return false;
  // Skips the blanks and the alias's name; the word is the verb only if the prefix ends there.
  // Example: "alias hi msg" with the word "msg": the prefix trims to "alias hi", the scan ends at
  // its size 8, so the result is true.
  i += 5;
  while (i < before.size() && isBlank(before[i])) ++i;
  while (i < before.size() && !isBlank(before[i])) ++i;
  // A "{" means the alias has a block, whose statements the "{" and "|" test above already covers.
  return i == before.size() && before.find('{') == std::string_view::npos;
}

// Whether the line before byte `at` is an "on" header up to its event field.
bool eventPosition(std::string_view line, std::size_t at) {
  // Case-insensitive, like the other keyword checks here.
  std::string_view before = line.substr(0, at);
  std::size_t i = 0;
  while (i < before.size() && isBlank(before[i])) ++i;
  // "on" must be the first word, followed by a blank.
  if (!equalAscii(before.substr(i, 2), "on") || i + 2 >= before.size() || !isBlank(before[i + 2]))
    return false;
  // The fields after "on" and its blank; further blanks stay and do not matter to the count.
  const std::string_view header = before.substr(i + 3);
  // Exactly one ':' so far puts the cursor in the field after the first one, as in "on *:"
  // followed by the event name, and no "{" means the body has not begun.
  return std::count(header.begin(), header.end(), ':') == 1 &&
         header.find('{') == std::string_view::npos;
}

// A fenced block with the signature, highlighted as irs, then the summary as Markdown.
std::string markdown(const BuiltIn& b) {
  return "```irs\n" + std::string(b.Signature) + "\n```\n" + std::string(b.Summary);
}

}  // namespace

// Adds the units of each whole character that ends at or before `byteColumn`. A byte column inside
// a character rounds down to its start, and one past the end gives the whole line's units.
// Example: in "é!" (é is 2 bytes), byte column 2 gives 1 in UTF-16 and 2 in UTF-8.
std::uint32_t ClientColumn(std::string_view line, std::size_t byteColumn, Encoding encoding) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < line.size();) {
    const Char c = decodeAt(line, i);
    if (i + c.len > byteColumn) break;
    units += unitsOf(c, encoding);
    i += c.len;
  }
  return static_cast<std::uint32_t>(units);
}

// The inverse: the start byte of the first character whose units go past `column`. A column inside
// a surrogate pair maps to that character's start, and one past the end maps to the line's length.
// Example: "é!" at UTF-16 column 1: é brings units to 1, which is not past 1; "!" brings them to
// 2, so the result is byte 2.
std::size_t ByteColumn(std::string_view line, std::uint32_t column, Encoding encoding) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < line.size();) {
    const Char c = decodeAt(line, i);
    units += unitsOf(c, encoding);
    if (units > column) return i;
    i += c.len;
  }
  return line.size();
}

// `id` is null when the request's id is unknown or unusable, as JSON-RPC requires.
json ErrorReply(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// lineStarts holds 0 and one entry after each '\n', so it is never empty, and a text ending in
// '\n' has an empty last line.
void Server::Document::set(std::string t) {
  text = std::move(t);
  lineStarts.assign(1, 0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') lineStarts.push_back(i + 1);
}

// The line without its '\n' but with any '\r', which callers trim or keep themselves; an index
// past the last line gives an empty view.
std::string_view Server::Document::line(std::size_t index) const {
  if (index >= lineStarts.size()) return {};
  const std::size_t start = lineStarts[index];
  const std::size_t end = index + 1 < lineStarts.size() ? lineStarts[index + 1] - 1 : text.size();
  return std::string_view(text).substr(start, end - start);
}

// Order of checks: malformed messages, then notifications, then a request's id, initialisation,
// shutdown, and finally the method itself; each refusal adds one error reply to `out`.
void Server::handle(const json& message, std::vector<json>& out) {
  if (!message.is_object() || message.value("jsonrpc", json()) != "2.0" ||
      !message.contains("method") || !message["method"].is_string()) {
    // A response from the editor (we send no requests) is dropped.
    if (message.is_object() && message.contains("id") &&
        (message.contains("result") || message.contains("error")))
      return;
    // The error echoes the id only when it has a type a request id may have; otherwise it is null.
    json id = nullptr;
    if (message.is_object() && message.contains("id") &&
        (message["id"].is_string() || message["id"].is_number_integer()))
      id = message["id"];
    out.push_back(ErrorReply(id, kInvalidRequest, "not a JSON-RPC 2.0 request"));
    return;
  }
  const std::string method = message["method"];
  const json params = message.value("params", json::object());
  // No id: a notification, whose failures, such as missing params, are swallowed.
  if (!message.contains("id")) {
    try {
      notification(method, params, out);
    } catch (const std::exception&) {
      // A notification gets no answer, not even an error.
    }
    return;
  }
  const json& id = message["id"];
  if (!id.is_string() && !id.is_number_integer()) {
    out.push_back(ErrorReply(nullptr, kInvalidRequest, "a request's id is a number or a string"));
    return;
  }
  // Before initialize succeeds, only initialize is answered; the check for notifications is made
  // in `notification`.
  if (!initialized_ && method != "initialize") {
    out.push_back(ErrorReply(id, kServerNotInitialized, "initialize first"));
    return;
  }
  // Once shut down, every request is refused, a second shutdown included; only the exit
  // notification still acts.
  if (shutdown_) {
    out.push_back(ErrorReply(id, kInvalidRequest, "the server has been shut down"));
    return;
  }
  // Exceptions become replies. Missing or mistyped params thrown by json's at() and get() become
  // kInvalidParams, and RequestError is caught before the std::exception handler, which would
  // otherwise take it.
  try {
    json result = dispatch(method, params, out);
    // dispatch marks an unknown method with a discarded value, never a real result.
    if (result.is_discarded()) {
      out.push_back(ErrorReply(id, kMethodNotFound, "no such method: " + method));
      return;
    }
    out.push_back(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  } catch (const RequestError& e) {
    out.push_back(ErrorReply(id, kInvalidParams, e.what()));
  } catch (const json::exception& e) {
    out.push_back(ErrorReply(id, kInvalidParams, std::string("invalid params: ") + e.what()));
  } catch (const std::exception& e) {
    out.push_back(ErrorReply(id, kInternalError, e.what()));
  }
}

// Every request handler returns the JSON of its result; shutdown's result is null.
json Server::dispatch(const std::string& method, const json& params, std::vector<json>&) {
  if (method == "initialize") return initialize(params);
  if (method == "shutdown") {
    shutdown_ = true;
    return nullptr;
  }
  if (method == "textDocument/hover") return hover(params);
  if (method == "textDocument/completion") return completion(params);
  if (method == "textDocument/definition") return definition(params, false);
  if (method == "textDocument/references") return definition(params, true);
  if (method == "textDocument/rename") return rename(params);
  if (method == "textDocument/documentSymbol") return documentSymbols(params);
  if (method == "textDocument/codeAction") return codeActions(params);
  // The discarded value that tells handle() the method is unknown.
  return json::value_t::discarded;
}

// exit is honoured in any state; serve() then ends with exitStatus().
void Server::notification(const std::string& method, const json& params, std::vector<json>& out) {
  if (method == "exit") {
    exited_ = true;
    return;
  }
  // Other notifications are dropped before initialize and after shutdown.
  if (!initialized_ || shutdown_) return;
  if (method == "textDocument/didOpen") {
    const json& item = params.at("textDocument");
    const std::string uri = item.at("uri");
    // Opening a URI that is already open replaces its text; diagnostics are published at once.
    documents_[uri].set(item.at("text"));
    out.push_back(diagnostics(uri));
  } else if (method == "textDocument/didChange") {
    const std::string uri = params.at("textDocument").at("uri");
    auto it = documents_.find(uri);
    // Changes to a document never opened are ignored.
    if (it == documents_.end()) return;
    for (const json& change : params.at("contentChanges")) {
      // A change without a range is the whole new text, which is what the full sync announced by
      // initialize sends.
      if (!change.contains("range")) {
        it->second.set(change.at("text"));
        continue;
      }
      // A ranged change, though we ask for full ones.
      Document& doc = it->second;
      std::size_t fromLine = 0, toLine = 0;
      // Each end becomes a line and a byte offset in that line; offsetIn clamps the line, and the
      // absolute offset is the line's start plus that offset.
      const std::size_t from = offsetIn(doc, change["range"].at("start"), fromLine);
      const std::size_t to = offsetIn(doc, change["range"].at("end"), toLine);
      const std::size_t a = doc.lineStarts[std::min(fromLine, doc.lineStarts.size() - 1)] + from;
      const std::size_t b = doc.lineStarts[std::min(toLine, doc.lineStarts.size() - 1)] + to;
      // A range whose end comes before its start is skipped, not applied.
      if (b < a) continue;
      std::string text = doc.text;
      text.replace(a, b - a, change.at("text").get<std::string>());
      doc.set(std::move(text));
    }
    // Diagnostics are published once, after all changes of the notification.
    out.push_back(diagnostics(uri));
  } else if (method == "textDocument/didClose") {
    const std::string uri = params.at("textDocument").at("uri");
    // Closing sends an empty list so that the editor clears this document's findings; a URI that
    // was not open gets nothing.
    if (documents_.erase(uri) != 0)
      out.push_back(json{{"jsonrpc", "2.0"},
                         {"method", "textDocument/publishDiagnostics"},
                         {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
  }
}

// UTF-16 is the protocol's default; UTF-8 is used whenever the client lists it among its
// positionEncodings.
json Server::initialize(const json& params) {
  initialized_ = true;
  encoding_ = Encoding::kUtf16;
  const json general =
      params.value("capabilities", json::object()).value("general", json::object());
  for (const json& e : general.value("positionEncodings", json::array()))
    if (e == "utf-8") encoding_ = Encoding::kUtf8;
  // "change": 1 asks for full-text synchronisation; "$", "%" and ":" start completion for
  // identifiers, variables and event names.
  return json{{"capabilities",
               {{"positionEncoding", encoding_ == Encoding::kUtf8 ? "utf-8" : "utf-16"},
                {"textDocumentSync", {{"openClose", true}, {"change", 1}}},
                {"hoverProvider", true},
                {"completionProvider", {{"triggerCharacters", {"$", "%", ":"}}}},
                {"definitionProvider", true},
                {"referencesProvider", true},
                {"renameProvider", true},
                {"documentSymbolProvider", true},
                {"codeActionProvider", {{"codeActionKinds", {"quickfix"}}}}}},
              {"serverInfo", {{"name", "ircscript"}, {"version", IRCSCRIPT_VERSION}}}};
}

// Sets `uri` for the caller; a document that is not open becomes an InvalidParams error through
// RequestError.
const Server::Document& Server::document(const json& params, std::string& uri) const {
  uri = params.at("textDocument").at("uri").get<std::string>();
  auto it = documents_.find(uri);
  if (it == documents_.end()) throw RequestError("not an open document: " + uri);
  return it->second;
}

// A line past the end is clamped to the last one, and the character is ignored: the position
// becomes the end of the last line.
std::size_t Server::offsetIn(const Document& doc, const json& position, std::size_t& line) const {
  const auto l = position.at("line").get<std::uint32_t>();
  const auto c = position.at("character").get<std::uint32_t>();
  line = std::min<std::size_t>(l, doc.lineStarts.size() - 1);
  if (l >= doc.lineStarts.size()) return doc.line(line).size();
  return ByteColumn(doc.line(line), c, encoding_);
}

// Converts a byte column back to the client's encoding; `line` is zero-based.
json Server::position(const Document& doc, std::size_t line, std::size_t byteColumn) const {
  return json{{"line", line}, {"character", ClientColumn(doc.line(line), byteColumn, encoding_)}};
}

// Both ends lie on the same line: every range this server builds covers a single line.
json Server::range(const Document& doc, std::size_t line, std::size_t from, std::size_t to) const {
  return json{{"start", position(doc, line, from)}, {"end", position(doc, line, to)}};
}

// Runs the whole lint again on the current text; callers call this only for URIs that are open,
// since at() throws otherwise.
json Server::diagnostics(const std::string& uri) const {
  const Document& doc = documents_.at(uri);
  json list = json::array();
  for (const Diagnostic& d : Diagnose(doc.text)) list.push_back(diagnostic(doc, d));
  return json{{"jsonrpc", "2.0"},
              {"method", "textDocument/publishDiagnostics"},
              {"params", {{"uri", uri}, {"diagnostics", std::move(list)}}}};
}

// Diagnostic lines and columns are one-based, with an exclusive end column; LSP severity 1 is an
// error and 2 a warning, and the code's link is its section of the reference.
json Server::diagnostic(const Document& doc, const Diagnostic& d) const {
  return json{{"range", range(doc, d.Line - 1, d.Column - 1, d.EndColumn - 1)},
              {"severity", d.Level == Severity::kError ? 1 : 2},
              {"code", d.Code},
              {"codeDescription", {{"href", docsUrl_ + "#" + d.Code}}},
              {"source", "ircscript"},
              {"message", d.Message}};
}

namespace {

// One edit of a quick fix: the bytes [from, to) of a line become `text`.
struct Edit {
  // Zero-based line; [from, to) are byte columns on it.
  std::size_t line, from, to;
  std::string text;
};

// A fix with no edits means there is none to offer.
struct Fix {
  std::string title;
  std::vector<Edit> edits;
};

// The text between the quotes after `lead` in a finding's message, or empty.
std::string_view quotedAfter(std::string_view message, std::string_view lead) {
  const std::size_t at = message.find(lead);
  if (at == std::string_view::npos) return {};
  const std::size_t from = at + lead.size();
  const std::size_t to = message.find('"', from);
  if (to == std::string_view::npos) return {};
  return message.substr(from, to - from);
}

// The one obvious edit that mends finding `d` on `text`, its line (the
// lint's own suggestion, where it makes one); no edits when there is none.
Fix quickFix(std::string_view text, const Diagnostic& d) {
  // `text` is the finding's line only, so the columns index into it directly.
  const std::size_t line = d.Line - 1, from = d.Column - 1, to = d.EndColumn - 1;
  // An empty span, or one past the end of the line, gets no fix.
  if (to > text.size() || from >= to) return {};
  const std::string_view found = text.substr(from, to - from);
  // Inserts a blank just before the "(", at the end of the span minus one, so "if(" becomes "if
  // (".
  if (d.Code == "keyword-paren" && found.size() > 1 && found.back() == '(') {
    // "if(" -> "if (": a blank makes the keyword a keyword.
    return {
        "Put a space between \"" + std::string(found.substr(0, found.size() - 1)) + "\" and \"(\"",
        {{line, to - 1, to - 1, " "}}};
  }
  if (d.Code == "unknown-command") {
    const std::string_view meant = quotedAfter(d.Message, "did you mean \"");
    if (meant.empty()) return {};
    return {"Change \"" + std::string(found) + "\" to \"" + std::string(meant) + "\"",
            {{line, from, to, std::string(meant)}}};
  }
  // Extends past the blanks after the span; at least one blank and then "if" in any case must
  // follow, and the whole run becomes "elseif".
  if (d.Code == "else-if") {
    // "else  if" -> "elseif"
    std::size_t end = to;
    while (end < text.size() && isBlank(text[end])) ++end;
    if (end == to || !equalAscii(text.substr(end, 2), "if")) return {};
    return {"Write elseif", {{line, from, end + 2, "elseif"}}};
  }
  // Only for the variant whose message says to join the name; the edit deletes the blanks between
  // "timer" and the name, [start, from).
  if (d.Code == "timer-form" && d.Message.find("join the name") != std::string::npos) {
    // "timer quiz 1 30 x" -> "timerquiz 1 30 x"
    std::size_t start = from;
    while (start > 0 && isBlank(text[start - 1])) --start;
    // Needs at least one blank and the word "timer" right before those blanks.
    if (start == from || start < 5 || !equalAscii(text.substr(start - 5, 5), "timer")) return {};
    return {"Join \"" + std::string(found) + "\" to the word timer", {{line, start, from, ""}}};
  }
  // Uses the lint's own suggestion verbatim; one containing "..." is not literal text, so no edit
  // is made.
  if (d.Code == "timer-expansion") {
    // "$2-" -> "$ $+ 2-": the timer reads the parameter when it fires.
    const std::string_view safe = quotedAfter(d.Message, ": write \"");
    if (safe.empty() || safe.find("...") != std::string_view::npos) return {};
    return {"Write \"" + std::string(safe) + "\"", {{line, from, to, std::string(safe)}}};
  }
  // Deletes the "|" and the blanks after it, stopping before a '\r' so that a CRLF line end
  // survives.
  if (d.Code == "pipe-after-block" && found == "|") {
    std::size_t end = to;
    while (end < text.size() && isBlank(text[end]) && text[end] != '\r') ++end;
    return {"Remove the \"|\"", {{line, from, end, ""}}};
  }
  // Only "+" followed by digits; deleting the one "+" byte leaves the number.
  if (d.Code == "on-level" && found.size() > 1 && found[0] == '+' &&
      found.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    return {"Write the level as " + std::string(found.substr(1)), {{line, from, from + 1, ""}}};
  }
  return {};
}

// The comment that silences findings; the codes to ignore follow it, separated by blanks.
constexpr std::string_view kSilence = "; lint-ignore";

}  // namespace

// Offers, for each finding in the requested range, its quick fix where there is one, then a
// silencing comment.
json Server::codeActions(const json& params) const {
  std::string uri;
  const Document& doc = document(params, uri);
  json actions = json::array();
  const json context = params.value("context", json::object());
  // With an `only` filter, nothing is returned unless it allows quickfix or the empty kind.
  if (context.contains("only")) {
    bool quickfix = false;
    for (const json& kind : context["only"])
      quickfix = quickfix || kind == "quickfix" || kind == "";
    if (!quickfix) return actions;
  }
  std::size_t fromLine = 0, toLine = 0;
  const std::size_t from = offsetIn(doc, params.at("range").at("start"), fromLine);
  const std::size_t to = offsetIn(doc, params.at("range").at("end"), toLine);
  // Diagnose runs again on the current text, so the actions match what the editor was last sent.
  for (const Diagnostic& d : Diagnose(doc.text)) {
    const std::size_t line = d.Line - 1;
    // The findings that touch the range, ends included: a cursor right
    // after a construct is on it.
    if (line < fromLine || line > toLine || (line == fromLine && d.EndColumn - 1 < from) ||
        (line == toLine && d.Column - 1 > to))
      continue;
    const json diag = diagnostic(doc, d);
    // Wraps a fix as a code action whose workspace edit changes this one document and cites the
    // finding.
    auto add = [&](const Fix& fix, bool preferred) {
      json edits = json::array();
      for (const Edit& e : fix.edits)
        edits.push_back(json{{"range", range(doc, e.line, e.from, e.to)}, {"newText", e.text}});
      json action{{"title", fix.title},
                  {"kind", "quickfix"},
                  {"diagnostics", json::array({diag})},
                  {"edit", {{"changes", {{uri, std::move(edits)}}}}}};
      if (preferred) action["isPreferred"] = true;
      actions.push_back(std::move(action));
    };
    const std::string_view text = doc.line(line);
    const Fix fix = quickFix(text, d);
    // The actual fix comes first and is marked preferred, above the silencing comment.
    if (!fix.edits.empty()) add(fix, true);
    // The comment that silences the finding: appended to a silencing
    // comment right above, or a line of its own with the line's indent.
    Fix silence{"Ignore " + d.Code + " on this line", {}};
    const std::string_view above = line > 0 ? doc.line(line - 1) : std::string_view();
    std::string_view kept = above;
    while (!kept.empty() && isBlank(kept.back())) kept.remove_suffix(1);
    std::size_t indent = 0;
    while (indent < kept.size() && isBlank(kept[indent])) ++indent;
    // The line above, trimmed on the right, holds the marker after its indent, followed by its end
    // or a blank: the code is appended to it.
    if (line > 0 && kept.substr(indent, kSilence.size()) == kSilence &&
        (kept.size() == indent + kSilence.size() || isBlank(kept[indent + kSilence.size()]))) {
      silence.edits.push_back({line - 1, kept.size(), kept.size(), " " + d.Code});
    } else {
      // Otherwise a new line is inserted at column 0 with this line's indent (a '\r' is never
      // indent), ending in CRLF when this line does. Example: "  echo x" gets "  ; lint-ignore
      // CODE" and a newline above it.
      indent = 0;
      while (indent < text.size() && isBlank(text[indent]) && text[indent] != '\r') ++indent;
      const bool crlf = !text.empty() && text.back() == '\r';
      silence.edits.push_back({line, 0, 0,
                               std::string(text.substr(0, indent)) + std::string(kSilence) + " " +
                                   d.Code + (crlf ? "\r\n" : "\n")});
    }
    add(silence, false);
  }
  return actions;
}

json Server::hover(const json& params) const {
  std::string uri;
  const Document& doc = document(params, uri);
  std::size_t line = 0;
  const std::size_t at = offsetIn(doc, params.at("position"), line);
  const std::string_view text = doc.line(line);
  const Word w = wordAt(text, at);
  if (w.text.empty()) return nullptr;
  std::string value;
  const BuiltIn* builtIn = nullptr;
  // "$" followed only by digits is a positional parameter; $0 holds the count of them.
  if (w.text[0] == '$') {
    const std::string_view name = w.text.substr(1);
    if (name.find_first_not_of("0123456789") == std::string_view::npos)
      value = "```irs\n" + std::string(w.text) + "\n```\nParameter " + std::string(name) +
              (name == "0" ? ": the number of parameters." : ": empty past the last.");
    else
      builtIn = FindBuiltIn(BuiltInKind::kIdentifier, name);
  } else if (w.text[0] == '%') {
    // Lists every line that sets the variable, matched regardless of ASCII case.
    std::string lines;
    for (const Symbol& s : Symbols(doc.text))
      if (s.Kind == SymbolKind::kVariable && s.Definition && equalAscii(s.Name, w.text.substr(1)))
        lines += (lines.empty() ? "" : ", ") + std::to_string(s.Line);
    value =
        "```irs\n" + std::string(w.text) + "\n```\nVariable" +
        (lines.empty() ? std::string(", never set in this file.") : ", set on line " + lines + ".");
  } else if (isOperatorChar(w.text[0]) || equalAscii(w.text, "isin") ||
             equalAscii(w.text, "iswm")) {
    // isin and iswm are word operators, looked up with the symbolic ones.
    builtIn = FindBuiltIn(BuiltInKind::kOperator, w.text);
  } else {
    // An event name in a handler's header, an alias of this script, or a
    // command's verb.
    for (const Symbol& s : Symbols(doc.text)) {
      // The word lies inside a handler's header span on this line (one-based columns), so it is
      // looked up as an event.
      if (s.Kind == SymbolKind::kHandler && s.Line == line + 1 && w.from + 1 >= s.Column &&
          w.to + 1 <= s.EndColumn && equalAscii(s.Name, w.text))
        builtIn = FindBuiltIn(BuiltInKind::kEvent, w.text);
      // A defined alias of the same name, used as a verb or on its own definition line;
      // `value.empty()` keeps the first matching definition.
      if (s.Kind == SymbolKind::kAlias && s.Definition && equalAscii(s.Name, w.text) &&
          value.empty() && (commandPosition(text, w.from) || s.Line == line + 1)) {
        // Its header, and the comment lines right above it.
        std::vector<std::string_view> comments;
        // Walks up from the line above the definition, collecting consecutive ";" lines and
        // stopping at the first blank or non-comment line; inserting at the front keeps them in
        // source order.
        for (std::size_t l = s.Line - 1; l > 0; --l) {
          std::string_view c = doc.line(l - 1);
          while (!c.empty() && isBlank(c.front())) c.remove_prefix(1);
          if (c.empty() || c.front() != ';') break;
          c.remove_prefix(1);
          while (!c.empty() && isBlank(c.front())) c.remove_prefix(1);
          comments.insert(comments.begin(), c);
        }
        std::string_view header = doc.line(s.Line - 1);
        while (!header.empty() && isBlank(header.back())) header.remove_suffix(1);
        value = "```irs\n" + std::string(header) + "\n```";
        // The first comment follows the header block directly; later ones are separated by blank
        // lines, so Markdown shows each as a paragraph.
        for (std::size_t i = 0; i < comments.size(); ++i)
          value += (i == 0 ? "\n" : "\n\n") + std::string(comments[i]);
      }
    }
    // A built-in command only when nothing else matched and the word is in verb position.
    if (!builtIn && value.empty() && commandPosition(text, w.from))
      builtIn = FindBuiltIn(BuiltInKind::kCommand, w.text);
  }
  // A built-in's own documentation takes the place of any text built above.
  if (builtIn) value = markdown(*builtIn);
  if (value.empty()) return nullptr;
  return json{{"contents", {{"kind", "markdown"}, {"value", value}}},
              {"range", range(doc, line, w.from, w.to)}};
}

json Server::completion(const json& params) const {
  std::string uri;
  const Document& doc = document(params, uri);
  std::size_t line = 0;
  const std::size_t at = offsetIn(doc, params.at("position"), line);
  const std::string_view text = doc.line(line);
  // Backs up over the name being typed; the item's edit replaces it, from `from` to the cursor.
  std::size_t from = at;
  while (from > 0 && isNameChar(text[from - 1])) --from;
  json items = json::array();
  // Each item's textEdit replaces [replaceFrom, at) on the cursor's line with its label.
  auto item = [&](std::string label, int kind, std::string_view detail, std::string_view doc_,
                  std::size_t replaceFrom) {
    json i{{"label", label},
           {"kind", kind},
           {"textEdit", {{"range", range(doc, line, replaceFrom, at)}, {"newText", label}}}};
    if (!detail.empty()) i["detail"] = detail;
    if (!doc_.empty()) i["documentation"] = {{"kind", "markdown"}, {"value", doc_}};
    items.push_back(std::move(i));
  };
  // The protocol's CompletionItemKind numbers.
  constexpr int kFunction = 3, kVariable = 6, kKeyword = 14, kEvent = 23;
  // The replacement starts at the "$", so the label includes the sigil.
  if (from > 0 && text[from - 1] == '$') {
    for (const BuiltIn& b : BuiltIns())
      if (b.Kind == BuiltInKind::kIdentifier)
        item("$" + std::string(b.Name), kFunction, b.Signature, b.Summary, from - 1);
  } else if (from > 0 && text[from - 1] == '%') {
    // Each variable is offered once, in the spelling of its first occurrence, since names match
    // regardless of ASCII case.
    std::set<std::string> seen;
    for (const Symbol& s : Symbols(doc.text))
      if (s.Kind == SymbolKind::kVariable && seen.insert(asciiLower(s.Name)).second)
        item("%" + s.Name, kVariable, "", "", from - 1);
  } else if (eventPosition(text, from)) {
    for (const BuiltIn& b : BuiltIns())
      if (b.Kind == BuiltInKind::kEvent)
        item(std::string(b.Name), kEvent, b.Signature, b.Summary, from);
  } else if (commandPosition(text, from)) {
    for (const BuiltIn& b : BuiltIns())
      if (b.Kind == BuiltInKind::kCommand)
        item(std::string(b.Name), kKeyword, b.Signature, b.Summary, from);
    // Aliases defined in this file are offered beside the built-in commands, once each.
    std::set<std::string> seen;
    for (const Symbol& s : Symbols(doc.text))
      if (s.Kind == SymbolKind::kAlias && s.Definition && seen.insert(asciiLower(s.Name)).second)
        item(s.Name, kFunction, "alias, line " + std::to_string(s.Line), "", from);
  }
  // The list is complete, so the editor filters it as typing goes on instead of asking again.
  return json{{"isIncomplete", false}, {"items", std::move(items)}};
}

namespace {

// The alias or variable symbol whose name the cursor is on.
const Symbol* symbolAt(const std::vector<Symbol>& symbols, std::size_t line, std::size_t at) {
  // Handlers are excluded; the cursor may sit on the name or just after it (at + 1 equal to the
  // one-based end column), and the first match wins.
  for (const Symbol& s : symbols)
    if (s.Kind != SymbolKind::kHandler && s.Line == line + 1 && at + 1 >= s.Column &&
        at + 1 <= s.EndColumn)
      return &s;
  return nullptr;
}

bool sameSymbol(const Symbol& a, const Symbol& b) {
  // Aliases and variables with the same name are different symbols.
  return a.Kind == b.Kind && equalAscii(a.Name, b.Name);
}

}  // namespace

json Server::definition(const json& params, bool references) const {
  std::string uri;
  const Document& doc = document(params, uri);
  std::size_t line = 0;
  const std::size_t at = offsetIn(doc, params.at("position"), line);
  const std::vector<Symbol> symbols = Symbols(doc.text);
  const Symbol* target = symbolAt(symbols, line, at);
  json list = json::array();
  // No symbol at the cursor: an empty list for references, null for a definition, as each
  // request's result allows.
  if (!target) return references ? list : json(nullptr);
  // The declarations are included unless the client says otherwise.
  const bool withDeclaration =
      params.value("context", json::object()).value("includeDeclaration", true);
  for (const Symbol& s : symbols) {
    if (!sameSymbol(s, *target)) continue;
    // References keep every occurrence, dropping definitions only when excluded; a definition
    // keeps definitions only.
    if (references ? (s.Definition && !withDeclaration) : !s.Definition) continue;
    list.push_back(
        json{{"uri", uri}, {"range", range(doc, s.Line - 1, s.Column - 1, s.EndColumn - 1)}});
  }
  return list;
}

json Server::rename(const json& params) const {
  std::string uri;
  const Document& doc = document(params, uri);
  std::size_t line = 0;
  const std::size_t at = offsetIn(doc, params.at("position"), line);
  std::string name = params.at("newName");
  const std::vector<Symbol> symbols = Symbols(doc.text);
  const Symbol* target = symbolAt(symbols, line, at);
  if (!target) throw RequestError("no alias or variable here to rename");
  // A new variable name may be given with its "%", which is dropped because the edits keep the
  // existing one.
  if (target->Kind == SymbolKind::kVariable && !name.empty() && name[0] == '%') name.erase(0, 1);
  // Variable names take only ASCII letters, digits and "_"; alias names take anything but blanks,
  // newlines, braces, "|", ";", "%" and "$".
  bool valid = !name.empty();
  for (char c : name) {
    if (target->Kind == SymbolKind::kVariable)
      valid = valid && isNameChar(c);
    else
      valid = valid && !isBlank(c) && c != '\n' && c != '{' && c != '}' && c != '|' && c != ';' &&
              c != '%' && c != '$';
  }
  if (!valid)
    throw RequestError("\"" + name + "\" is not a valid " +
                       (target->Kind == SymbolKind::kVariable ? "variable" : "alias") + " name");
  json edits = json::array();
  for (const Symbol& s : symbols) {
    if (!sameSymbol(s, *target)) continue;
    std::size_t from = s.Column - 1;
    // Where a variable's span starts at its "%", the edit starts one byte later, so the sigil
    // stays.
    if (s.Kind == SymbolKind::kVariable && doc.line(s.Line - 1).substr(from, 1) == "%") ++from;
    edits.push_back(
        json{{"range", range(doc, s.Line - 1, from, s.EndColumn - 1)}, {"newText", name}});
  }
  return json{{"changes", {{uri, std::move(edits)}}}};
}

json Server::documentSymbols(const json& params) const {
  std::string uri;
  const Document& doc = document(params, uri);
  // The protocol's SymbolKind numbers for a function and an event.
  constexpr int kFunction = 12, kEvent = 24;
  json list = json::array();
  for (const Symbol& s : Symbols(doc.text)) {
    // Only definitions of aliases and handlers make up the outline; variables do not.
    if (!s.Definition || s.Kind == SymbolKind::kVariable) continue;
    const json where = range(doc, s.Line - 1, s.Column - 1, s.EndColumn - 1);
    const bool alias = s.Kind == SymbolKind::kAlias;
    // A handler is named by its header's source text under its span, and its event name becomes
    // the detail.
    const std::string name =
        alias ? s.Name
              : std::string(doc.line(s.Line - 1).substr(s.Column - 1, s.EndColumn - s.Column));
    // A handler whose span is empty is shown as "on".
    list.push_back(json{{"name", name.empty() ? std::string("on") : name},
                        {"detail", alias ? std::string("alias") : s.Name},
                        {"kind", alias ? kFunction : kEvent},
                        {"range", where},
                        {"selectionRange", where}});
  }
  return list;
}

}  // namespace ircscript::cli::lsp
