// SPDX-License-Identifier: MIT
// Channel state: $channels, $nicks, $ison, $isop, $isvoice and $nickmodes
// over a host that knows its channels, and over one that knows nothing.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace ircscript {
namespace {

using testing::Calls;
using testing::RecordingHost;

// Knows two channels; names compare as given (the host decides how).
// Records the channel questions it is asked, in order.
class ChannelHost : public RecordingHost {
 public:
  // The two channels this host answers for, in the order $channels(N) numbers them. Each nick
  // carries a prefix string and two flags, which the cases below read as op and voice: "boss" has
  // both with "~@+", while "helper" with "%" has neither, so $isop(helper,#go) gives $false.
  std::vector<std::pair<std::string, std::vector<ChannelNick>>> channels = {
      {"#go",
       {{"qorv", "@", true, false},
        {"amy", "+", false, true},
        {"bob", "", false, false},
        {"boss", "~@+", true, true},
        {"helper", "%", false, false}}},
      {"#empty", {}},
  };
  // Each question in the order it arrives, as "channels", "count CHAN", "at CHAN N" or "find CHAN
  // NICK"; QuestionsReachTheHostAsWritten compares the whole list.
  std::vector<std::string> asked;

  // Names come in declaration order, so #go is 1 and #empty is 2, and $channels(0) counts 2.
  std::optional<std::vector<std::string>> Channels() override {
    asked.push_back("channels");
    std::vector<std::string> names;
    for (const auto& c : channels) names.push_back(c.first);
    return names;
  }
  // An unknown channel gives nullopt, which the cases show as an empty $nicks(...,0); a known but
  // empty channel gives 0 instead.
  std::optional<std::size_t> NickCount(std::string_view channel) override {
    asked.push_back("count " + std::string(channel));
    const auto* c = find(channel);
    if (c == nullptr) return std::nullopt;
    return c->size();
  }
  // N counts from 1: 0 and anything past the end give nullopt. For example, N=4 on #go reads index
  // 3, "boss".
  std::optional<ChannelNick> NickAt(std::string_view channel, std::size_t n) override {
    asked.push_back("at " + std::string(channel) + " " + std::to_string(n));
    const auto* c = find(channel);
    if (c == nullptr || n < 1 || n > c->size()) return std::nullopt;
    return (*c)[n - 1];
  }
  // Nick and channel compare exactly, so "find #Go Bob" matches nothing here, and $isop(Bob,#Go)
  // is answered from that miss.
  std::optional<ChannelNick> FindNick(std::string_view channel, std::string_view nick) override {
    asked.push_back("find " + std::string(channel) + " " + std::string(nick));
    const auto* c = find(channel);
    if (c == nullptr) return std::nullopt;
    for (const ChannelNick& n : *c)
      if (n.nick == nick) return n;
    return std::nullopt;
  }

 private:
  // A linear search by exact equality; the pointer points into `channels` and stays valid only
  // while that vector is not changed.
  const std::vector<ChannelNick>* find(std::string_view channel) const {
    for (const auto& c : channels)
      if (c.first == channel) return &c.second;
    return nullptr;
  }
};

// One expression and the text each engine echoes for it between brackets, so that an empty answer
// shows as "[]".
struct Case {
  std::string expr;
  std::string known;    // with the host above
  std::string unknown;  // with a host that keeps the defaults
};

// A 0 argument asks for a count; out-of-range, negative, non-numeric, empty or missing arguments
// give empty text. The engine on the plain host gives $false or empty for every case.
const Case kCases[] = {
    {"$channels(0)", "2", ""},
    {"$channels(1)", "#go", ""},
    {"$channels(2)", "#empty", ""},
    {"$channels(3)", "", ""},
    {"$channels(-1)", "", ""},
    {"$channels(x)", "", ""},
    {"$channels", "", ""},
    {"$nicks(#go,0)", "5", ""},
    {"$nicks(#go,1)", "qorv", ""},
    {"$nicks(#go,4)", "boss", ""},
    {"$nicks(#go,6)", "", ""},
    {"$nicks(#empty,0)", "0", ""},
    {"$nicks(#elsewhere,0)", "", ""},
    {"$nicks(#go)", "", ""},
    {"$nicks(,1)", "", ""},
    {"$ison(bob,#go)", "$true", "$false"},
    {"$ison(eve,#go)", "$false", "$false"},
    {"$ison(bob,#elsewhere)", "$false", "$false"},
    {"$ison(bob)", "$false", "$false"},
    {"$isop($me,$chan)", "$true", "$false"},
    {"$isop(boss,#go)", "$true", "$false"},
    {"$isop(amy,#go)", "$false", "$false"},
    {"$isop(helper,#go)", "$false", "$false"},
    {"$isvoice(amy,#go)", "$true", "$false"},
    {"$isvoice(boss,#go)", "$true", "$false"},
    {"$isvoice(qorv,#go)", "$false", "$false"},
    {"$nickmodes(#go,boss)", "~@+", ""},
    {"$nickmodes(#go,bob)", "", ""},
    {"$nickmodes(#go,eve)", "", ""},
};

TEST(Channels, IdentifiersAskTheHost) {
  ChannelHost host;
  auto engine = Engine::New(host);
  RecordingHost plain;
  auto unknowing = Engine::New(plain);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    // $+ joins without spaces, so the answer sits tight in its brackets; $channels(0) on the known
    // host echoes "[2]".
    const std::string script = "alias t { echo [ $+ " + c.expr + " $+ ] }";
    engine->Load(script);
    unknowing->Load(script);
    // Clearing after Load and before Run leaves only this case's echo in calls().
    host.clear();
    plain.clear();
    (void)engine->Run("t", {}, "#go", "#go");
    (void)unknowing->Run("t", {}, "#go", "#go");
    EXPECT_EQ(host.calls(), Calls{"echo [" + c.known + "]"});
    EXPECT_EQ(plain.calls(), Calls{"echo [" + c.unknown + "]"});
  }
}

TEST(Channels, QuestionsReachTheHostAsWritten) {
  // The nick and the channel go to the host in their places; an argument
  // that cannot be answered asks nothing.
  ChannelHost host;
  auto engine = Engine::New(host);
  engine->Load(
      "alias t { echo $isop(Bob,#Go) $nickmodes(#go,amy) $nicks(#go,2) $nicks(#go,0) "
      "$channels(1) $ison(,#go) $nicks(#go,x) $channels(y) }");
  (void)engine->Run("t", {}, "#go", "#go");
  // Questions follow the script from left to right. $ison(,#go), $nicks(#go,x) and $channels(y)
  // add nothing, because their arguments cannot be answered.
  EXPECT_EQ(host.asked, (std::vector<std::string>{"find #Go Bob", "find #go amy", "at #go 2",
                                                  "count #go", "channels"}));
}

TEST(Channels, ConditionsReadTheAnswers) {
  ChannelHost host;
  auto engine = Engine::New(host);
  engine->Load(
      "on *:TEXT:!op *:#:{\n"
      "  if ($isop($2,$chan)) { echo $2 is op already }\n"
      "  elseif ($ison($2,$chan) && $isop($me,$chan)) { echo can op $2 }\n"
      "  else { echo $2 is not here }\n"
      "}\n"
      // Not an operator: a text that is not empty, so true whatever it says.
      "on *:TEXT:!word *:#:{ if ($2 isop $chan) { echo true by its text } }\n"
      "alias all { var %i 1 | while (%i <= $nicks($1,0)) { echo $nicks($1,%i) "
      "$+ : $+ $nickmodes($1,$nicks($1,%i)) | inc %i } }");
  // Every message comes from amy on #go, so $chan is #go in each handler.
  for (const char* who : {"boss", "amy", "eve"})
    engine->OnText("amy", "#go", std::string("!op ") + who);
  engine->OnText("amy", "#go", "!word eve");
  engine->RunAlias("all", {"#go"}, "#go", "#go");
  // On #elsewhere the count is empty and the loop adds no line, so the expected calls end with
  // helper's line from the #go run.
  engine->RunAlias("all", {"#elsewhere"}, "#go", "#go");
  EXPECT_EQ(host.calls(), (Calls{"echo boss is op already", "echo can op amy",
                                 "echo eve is not here", "echo true by its text", "echo qorv:@",
                                 "echo amy:+", "echo bob:", "echo boss:~@+", "echo helper:%"}));
}

}  // namespace
}  // namespace ircscript
