// SPDX-License-Identifier: MIT
// ircscript lsp: a language server for editors on standard input and
// output: JSON-RPC messages framed by a Content-Length header. This file
// reads and writes the frames and bounds what it accepts; lsp_server.cpp
// answers the messages.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lsp_server.hpp"
#include "subcommands.hpp"

namespace ircscript::cli {

namespace {

using nlohmann::json;

// The largest message body read; a longer one is skipped unread and refused.
constexpr std::size_t kMaxMessage = std::size_t{16} << 20;
// The largest header section; past it the stream cannot be framed any more.
constexpr std::size_t kMaxHeader = 8 << 10;
// The deepest nesting of arrays and objects parsed: the JSON reader
// recurses once per level. The protocol's own messages nest under ten deep.
constexpr std::size_t kMaxDepth = 64;

// Standard input, read in blocks.
class Input {
 public:
  // The next byte, or -1 at the end of the input.
  int get() {
    if (at_ == buf_.size() && !fill()) return -1;
    return static_cast<unsigned char>(buf_[at_++]);
  }
  // Up to `n` bytes onto `out` (or dropped when `out` is null); false when
  // the input ends first.
  bool read(std::size_t n, std::string* out) {
    while (n > 0) {
      if (at_ == buf_.size() && !fill()) return false;
      const std::size_t take = std::min(n, buf_.size() - at_);
      if (out) out->append(buf_, at_, take);
      at_ += take;
      n -= take;
    }
    return true;
  }

 private:
  bool fill() {
    buf_.resize(64 << 10);
    at_ = 0;
    for (;;) {
      const ssize_t n = ::read(0, buf_.data(), buf_.size());
      if (n > 0) {
        buf_.resize(static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      buf_.clear();
      return false;
    }
  }
  std::string buf_;
  std::size_t at_ = 0;
};

bool send(const json& message) {
  const std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t done = 0; done < frame.size();) {
    const ssize_t n = ::write(1, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The deepest nesting of arrays and objects in `text`, read as JSON
// (brackets inside strings do not count); stops counting past `limit`.
std::size_t depthOf(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

enum class Frame { kMessage, kSkipped, kEnd, kBroken };

// header -> { NAME ":" VALUE CRLF } CRLF; the body is Content-Length bytes.
// A body over kMaxMessage is read past and refused; `error` says why a frame
// was skipped or the stream is broken.
Frame readFrame(Input& in, std::string& body, std::string& error) {
  std::string header;
  std::size_t length = 0;
  bool hasLength = false;
  for (;;) {
    const int c = in.get();
    if (c < 0) {
      if (header.empty()) return Frame::kEnd;
      error = "the input ended inside a header";
      return Frame::kBroken;
    }
    if (c != '\n') {
      if (header.size() >= kMaxHeader) {
        error = "a header section over " + std::to_string(kMaxHeader) + " bytes";
        return Frame::kBroken;
      }
      header.push_back(static_cast<char>(c));
      continue;
    }
    std::string_view line(header);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (colon != std::string_view::npos && name == "content-length") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (value.empty() || value.size() > 15 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        error = "an invalid Content-Length";
        return Frame::kBroken;
      }
      length = std::stoull(std::string(value));
      hasLength = true;
    }
    header.clear();
  }
  if (!hasLength) {
    error = "a header without Content-Length";
    return Frame::kBroken;
  }
  body.clear();
  if (length > kMaxMessage) {
    if (!in.read(length, nullptr)) return Frame::kEnd;
    error = "a message of " + std::to_string(length) + " bytes, over the limit of " +
            std::to_string(kMaxMessage);
    return Frame::kSkipped;
  }
  if (!in.read(length, &body)) {
    error = "the input ended inside a message";
    return Frame::kBroken;
  }
  return Frame::kMessage;
}

int serve(const std::string& docsUrl) {
  // An editor that goes away closes our output: the next write fails, and
  // the server ends with status 1 instead of being killed by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  lsp::Server server(docsUrl);
  Input in;
  std::string body, error;
  std::vector<json> out;
  for (;;) {
    const Frame frame = readFrame(in, body, error);
    if (frame == Frame::kEnd) break;
    if (frame == Frame::kBroken) {
      // Where the next message starts is unknown: nothing more can be read.
      send(lsp::ErrorReply(nullptr, lsp::kParseError, "cannot read the input: " + error));
      std::fprintf(stderr, "ircscript lsp: cannot read the input: %s\n", error.c_str());
      return kExitFailed;
    }
    out.clear();
    if (frame == Frame::kSkipped) {
      out.push_back(lsp::ErrorReply(nullptr, lsp::kInvalidRequest, "refused " + error));
    } else if (depthOf(body, kMaxDepth) > kMaxDepth) {
      out.push_back(
          lsp::ErrorReply(nullptr, lsp::kInvalidRequest,
                          "refused a message nested over " + std::to_string(kMaxDepth) + " deep"));
    } else {
      const json message = json::parse(body, nullptr, false);
      if (message.is_discarded())
        out.push_back(lsp::ErrorReply(nullptr, lsp::kParseError, "not JSON"));
      else
        server.handle(message, out);
    }
    for (const json& m : out)
      if (!send(m)) return kExitFailed;
    if (server.exited()) return server.exitStatus();
  }
  // The input ended without "exit": as "exit" would have.
  return server.exitStatus();
}

// `path` as the path of a file: URL.
std::string fileUrl(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

}  // namespace

void addLsp(CLI::App& app, int& status) {
  CLI::App* cmd = app.add_subcommand(
      "lsp", "Serve editors over the Language Server Protocol on standard input and output");
  // The source tree's copy while it is there (a build), else the installed one.
  const char* doc = IRCSCRIPT_LANGUAGE_DOC;
  if (access(doc, R_OK) != 0) doc = IRCSCRIPT_DOC_DIR "/LANGUAGE.md";
  auto docsUrl = std::make_shared<std::string>(fileUrl(doc));
  cmd->add_option("--docs-url", *docsUrl,
                  "Where the language reference (LANGUAGE.md) is read: each diagnostic links to "
                  "its section there")
      ->capture_default_str();
  cmd->add_flag("--stdio")->description(
      std::string("Accepted for editors that pass it; standard input and output are "
                  "the only channel"));
  cmd->footer(
      "Exit status: 0 after the editor's shutdown and exit, 1 when the input ends or exit comes "
      "without shutdown, or when the input cannot be framed.\n");
  cmd->callback([docsUrl, &status] { status = serve(*docsUrl); });
}

}  // namespace ircscript::cli
