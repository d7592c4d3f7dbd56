// SPDX-License-Identifier: MIT
// The language server behind `ircscript lsp`: the open documents and the
// answers to the editor's requests (quick fixes among them), one parsed
// JSON-RPC message at a time.
// The framing on standard input and output is lsp.cpp's. Entry points:
// Server::handle, ClientColumn, ByteColumn, ErrorReply.
#ifndef IRCSCRIPT_CLI_LSP_SERVER_HPP_
#define IRCSCRIPT_CLI_LSP_SERVER_HPP_

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "ircscript/ircscript.hpp"

namespace ircscript::cli::lsp {

// How the editor counts a position's character: in UTF-16 code units (the
// protocol's default) or in bytes, when it offers UTF-8 and we take it.
enum class Encoding : std::uint8_t { kUtf16, kUtf8 };

// The editor's column of the byte column `byteColumn` (from 0) of `line`.
// An invalid UTF-8 byte counts as one character (U+FFFD, one code unit); a
// byte column inside a character counts as that character's start; one
// past the line's end as its end.
std::uint32_t ClientColumn(std::string_view line, std::size_t byteColumn, Encoding encoding);
// The byte column of the editor's column `column`: the start of the
// character it falls in (inside a surrogate pair, the pair's character);
// the line's length for a column past its end.
std::size_t ByteColumn(std::string_view line, std::uint32_t column, Encoding encoding);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerNotInitialized = -32002;

// An error response to the request `id` (null when it is not known).
nlohmann::json ErrorReply(const nlohmann::json& id, int code, const std::string& message);

// One editor's session. Not safe for concurrent use: one thread feeds it.
class Server {
 public:
  // `docsUrl` is where docs/LANGUAGE.md can be read; a diagnostic's code
  // links to its section there.
  explicit Server(std::string docsUrl) : docsUrl_(std::move(docsUrl)) {}

  // Handles one message, a JSON value as received, and appends what to send
  // back: a response to a request, diagnostics after a change. Never
  // throws for any value: what is no valid request is answered with an
  // error, or dropped when it is a notification.
  void handle(const nlohmann::json& message, std::vector<nlohmann::json>& out);

  // After the "exit" notification: the process ends with exitStatus(), 0
  // when "shutdown" came first and 1 otherwise.
  bool exited() const { return exited_; }
  int exitStatus() const { return shutdown_ ? 0 : 1; }

 private:
  struct Document {
    std::string text;
    std::vector<std::size_t> lineStarts;  // the offset of each line
    void set(std::string t);
    std::string_view line(std::size_t index) const;
  };

  nlohmann::json dispatch(const std::string& method, const nlohmann::json& params,
                          std::vector<nlohmann::json>& out);
  void notification(const std::string& method, const nlohmann::json& params,
                    std::vector<nlohmann::json>& out);
  nlohmann::json initialize(const nlohmann::json& params);
  nlohmann::json diagnostics(const std::string& uri) const;
  nlohmann::json diagnostic(const Document& doc, const Diagnostic& d) const;
  nlohmann::json codeActions(const nlohmann::json& params) const;
  nlohmann::json hover(const nlohmann::json& params) const;
  nlohmann::json completion(const nlohmann::json& params) const;
  nlohmann::json definition(const nlohmann::json& params, bool references) const;
  nlohmann::json rename(const nlohmann::json& params) const;
  nlohmann::json documentSymbols(const nlohmann::json& params) const;

  const Document& document(const nlohmann::json& params, std::string& uri) const;
  // The byte offset in its line of a position in `params`, and that line.
  std::size_t offsetIn(const Document& doc, const nlohmann::json& position,
                       std::size_t& line) const;
  nlohmann::json position(const Document& doc, std::size_t line, std::size_t byteColumn) const;
  nlohmann::json range(const Document& doc, std::size_t line, std::size_t from,
                       std::size_t to) const;

  std::string docsUrl_;
  Encoding encoding_ = Encoding::kUtf16;
  bool initialized_ = false;
  bool shutdown_ = false;
  bool exited_ = false;
  std::map<std::string, Document> documents_;
};

}  // namespace ircscript::cli::lsp

#endif  // IRCSCRIPT_CLI_LSP_SERVER_HPP_
