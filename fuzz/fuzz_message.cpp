// SPDX-License-Identifier: MIT
// fuzz_message: ParseMessage on arbitrary bytes, as a server or anyone it
// relays sends them. Besides crashes and leaks, it checks that a parsed
// message keeps the grammar's promises (a command of letters, upper-cased,
// or three digits; at most kMaxParams parameters; only a last parameter
// empty or holding a space) and that Serialize writes it back as one line
// that parses to the same message.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_irc.hpp"
#include "message.hpp"

using fuzz_irc::hasBreak;
using fuzz_irc::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ircscript::irc;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = ParseMessage(line);
  if (!message) return 0;
  require(!hasBreak(line));
  const std::string& command = message->command;
  bool numeric = command.size() == 3 && std::all_of(command.begin(), command.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
  require(numeric || (!command.empty() && std::all_of(command.begin(), command.end(), [](char c) {
            return c >= 'A' && c <= 'Z';
          })));
  require(message->params.size() <= kMaxParams);
  for (std::size_t i = 0; i + 1 < message->params.size(); ++i) {
    const std::string& param = message->params[i];
    require(!param.empty() && param.front() != ':' && param.find(' ') == std::string::npos);
  }
  for (const Tag& tag : message->tags) require(!tag.key.empty());
  (void)NickOf(message->source);

  auto written = Serialize(*message);
  if (!written) return 0;  // a tag key the grammar cannot write back
  require(!hasBreak(*written));
  auto again = ParseMessage(*written);
  require(again.has_value());
  require(*again == *message);
  return 0;
}
