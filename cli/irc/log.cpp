// SPDX-License-Identifier: MIT
// The bot's log: levels, masking of secrets, printable output.
#include "log.hpp"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "hostkit/text.hpp"

namespace ircscript::irc {
namespace {

// mu guards both secrets and sink, and Write holds it through the masking and the sink's call, so
// entries never interleave and a sink must not write to the log itself.
struct LogState {
  std::mutex mu;
  std::vector<std::string> secrets;
  std::function<void(std::string_view)> sink;
};

LogState& state() {
  static LogState s;
  return s;
}

// Atomic so that Enabled can be checked from any thread without taking the mutex.
std::atomic<int> gLevel{static_cast<int>(LogLevel::kInfo)};

constexpr std::string_view kLevelNames[] = {"error", "warning", "info", "debug"};

void maskAll(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 4)) {
      text.replace(at, secret.size(), "****");
    }
  }
}

}  // namespace

void Log::SetLevel(LogLevel level) { gLevel = static_cast<int>(level); }

// Lower values are more severe: at kInfo (2), kDebug (3) is dropped and kWarning (1) is kept.
bool Log::Enabled(LogLevel level) { return static_cast<int>(level) <= gLevel.load(); }

void Log::AddSecret(std::string_view secret) {
  // An empty secret would match at every position, so it is ignored.
  if (secret.empty()) return;
  std::lock_guard lock(state().mu);
  state().secrets.emplace_back(secret);
}

void Log::SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(state().mu);
  state().sink = std::move(sink);
}

void Log::Write(LogLevel level, std::string_view text) {
  if (!Enabled(level)) return;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string body(text);
  std::lock_guard lock(state().mu);
  // Masking runs on the raw text before Printable, so a secret is matched as it was registered.
  maskAll(body, state().secrets);
  std::string entry = std::string(stamp) + " " + std::string(kLevelNames[static_cast<int>(level)]) +
                      ": " + Printable(body);
  if (state().sink) {
    state().sink(entry);
  } else {
    // A sink gets the entry without a newline; stderr gets one, in a single write.
    entry += '\n';
    std::fwrite(entry.data(), 1, entry.size(), stderr);
  }
}

void Log::Traffic(bool sent, std::string_view line) {
  if (!Enabled(LogLevel::kDebug)) return;
  std::string shown(line);
  constexpr std::string_view kAuth = "AUTHENTICATE ";
  if (shown.size() > kAuth.size() && shown.compare(0, kAuth.size(), kAuth) == 0) {
    std::string_view arg = std::string_view(shown).substr(kAuth.size());
    // "+", "*" and "PLAIN" carry no credential, so they stay visible; any other argument is masked
    // whole.
    if (arg != "+" && arg != "*" && arg != "PLAIN") shown = std::string(kAuth) + "****";
  }
  // JOIN <channels> <keys>: the keys are secrets. Received JOINs carry a
  // source first, and no keys.
  constexpr std::string_view kJoin = "JOIN ";
  if (sent && shown.size() > kJoin.size() &&
      strncasecmp(shown.c_str(), kJoin.data(), kJoin.size()) == 0) {
    // For "JOIN #a,#b k1,k2" the channels start at 5, the next space is at 10 and the keys at 11,
    // giving "JOIN #a,#b ****"; without keys the line stays as it is.
    std::size_t channels = shown.find_first_not_of(' ', kJoin.size());
    std::size_t space = channels == std::string::npos ? channels : shown.find(' ', channels);
    std::size_t keys = space == std::string::npos ? space : shown.find_first_not_of(' ', space);
    if (keys != std::string::npos) shown = shown.substr(0, keys) + "****";
  }
  Write(LogLevel::kDebug, (sent ? ">> " : "<< ") + shown);
}

std::string Printable(std::string_view text) { return hostkit::ShowControlBytes(text); }

}  // namespace ircscript::irc
