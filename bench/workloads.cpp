// SPDX-License-Identifier: MIT
#include "workloads.hpp"

namespace ircscript::bench {

std::string dispatchPattern(int i, int handlers) {
  // The last index takes "*lazy dog*" before the i % 3 choice; with 1000 handlers, i = 999 gets it
  // even though 999 % 3 == 0, while i = 4 gives "!foo4*".
  if (i == handlers - 1) return "*lazy dog*";
  const std::string n = std::to_string(i);
  switch (i % 3) {
    case 0:
      return "!cmd" + n;
    case 1:
      return "!foo" + n + "*";
    default:
      return "*word" + n + "*";
  }
}

// Builds one handler line per index in order, so handler i sits on line i; for i = 0 the line is
// "on *:TEXT:!cmd0:#:{ msg $chan reply 0 to $nick }". Only the last line echoes instead of sending
// a message.
std::string dispatchScript(int handlers) {
  std::string s;
  for (int i = 0; i < handlers; ++i) {
    s += "on *:TEXT:" + dispatchPattern(i, handlers) + ":#:{ ";
    if (i == handlers - 1) {
      s += "echo matched $nick";
    } else {
      s += "msg $chan reply " + std::to_string(i) + " to $nick";
    }
    s += " }\n";
  }
  return s;
}

std::string manyHandlersScript() {
  std::string s;
  // Every `!cmd<N>*` handler comes before every `*stat<J>*` one; N = 43 gives "on
  // *:TEXT:!cmd43*:#:{ msg $chan reply 43 to $nick }".
  for (int n = 1; n <= kManyHandlers; ++n) {
    const std::string k = std::to_string(n);
    s += "on *:TEXT:!cmd" + k + "*:#:{ msg $chan reply " + k + " to $nick }\n";
  }
  for (int j = 1; j <= kStarHandlers; ++j) {
    const std::string k = std::to_string(j);
    s += "on *:TEXT:*stat" + k + "*:#:{ msg $chan stat " + k + " for $nick }\n";
  }
  return s;
}

namespace {

// One unit: about 900 bytes.
void appendUnit(std::string& s, int k) {
  const std::string n = std::to_string(k);
  s += "; alias tally" + n + ": counts up to its first parameter and reports the sum\n";
  s += "alias tally" + n + " {\n";
  s += "  var %i 1 | var %sum 0\n";
  s += "  while (%i <= $1) {\n";
  s += "    if (%i == 3 || %i == 5) { inc %sum %i }\n";
  // Compares the loop counter with the unit's own number, so for unit 7 this branch echoes once
  // the first parameter is at least 7.
  s += "    elseif (%i == " + n + ") { echo -a reached " + n + " for $nick }\n";
  s += "    elseif ($2 iswm *x*) { inc %sum 2 }\n";
  s += "    else { dec %sum }\n";
  s += "    inc %i\n";
  s += "  }\n";
  s += "  ; trim the sum down and report it\n";
  s += "  if ($len($2) > 3 && %sum != 0) {\n";
  s += "    while (%sum > 100) {\n";
  s += "      dec %sum 10\n";
  s += "      if (%sum == 50) { halt }\n";
  s += "    }\n";
  s += "    msg $chan tally" + n + ": %sum $upper($2) $+ !\n";
  s += "  }\n";
  s += "  else { notice $nick short word: $2 }\n";
  s += "}\n";
  s += "; answers !tally" + n + " <count> <word> in channels\n";
  s += "on *:TEXT:!tally" + n + "*:#:{\n";
  s += "  if ($2 != $null) { tally" + n + " $2 $3 }\n";
  s += "  else { msg $chan usage: !tally" + n + " <count> <word> | set %tally.misses 1 }\n";
  s += "}\n";
}

// One unit of a bot's script: about 1,100 bytes.
void appendBotUnit(std::string& s, int k) {
  // The unit number goes into every alias, variable, channel and command name, so units appended
  // one after another define distinct names.
  const std::string n = std::to_string(k);
  s += "; ---- module " + n + ": greetings, a die, and colour names ----\n";
  s += "on *:JOIN:#room" + n + ":{ notice $nick welcome to $chan, $nick! }\n";
  s += "on *:TEXT:!hello" + n + "*:#:{ msg $chan hello $nick }\n";
  s += "on *:TEXT:!time" + n + ":#:{ msg $chan it is $time for $nick }\n";
  s += "; !roll" + n + " <sides>: throws a die\n";
  s += "on *:TEXT:!roll" + n + " *:#:{\n";
  s += "  set %roll" + n + " $rand(1,$2)\n";
  s += "  msg $chan $nick rolls %roll" + n + "\n";
  s += "}\n";
  s += "alias greet" + n + " { msg $1 hello $2 }\n";
  s += "alias bye" + n + " { part $chan see you | echo -a left $chan }\n";
  s += "; colour" + n + " <name>: the colour's value\n";
  s += "alias colour" + n + " {\n";
  s += "  if ($1 == red) { msg $chan red is ff0000 }\n";
  s += "  elseif ($1 == green) { msg $chan green is 00ff00 }\n";
  s += "  elseif ($1 == blue) { msg $chan blue is 0000ff }\n";
  s += "  elseif ($1 == yellow) { msg $chan yellow is ffff00 }\n";
  s += "  elseif ($1 == cyan) { msg $chan cyan is 00ffff }\n";
  s += "  elseif ($1 == magenta) { msg $chan magenta is ff00ff }\n";
  s += "  elseif ($1 == black) { msg $chan black is 000000 }\n";
  s += "  elseif ($1 == white) { msg $chan white is ffffff }\n";
  s += "  else { msg $chan $1 is no colour I know }\n";
  s += "}\n";
  s += "on *:TEXT:!colour" + n + " *:#:{ colour" + n + " $2 }\n";
}

}  // namespace

// Appends whole units until the size reaches `bytes`, so the text overshoots by less than one
// unit; the extra 2048 reserved bytes cover that overshoot. Units are numbered from 0, `bytes` = 0
// yields an empty text with *units = 0, and a null `units` is skipped.
std::string botScript(std::size_t bytes, int* units) {
  std::string s;
  s.reserve(bytes + 2048);
  int k = 0;
  while (s.size() < bytes) appendBotUnit(s, k++);
  if (units != nullptr) *units = k;
  return s;
}

std::string chainScript(std::size_t bytes) {
  // The opening is 19 bytes, each "||1" adds 3 and the closing 17; for bytes = 25 the loop stops
  // at 25 and the result is 42 bytes.
  std::string s = "alias chain { if (1";
  s.reserve(bytes + 64);
  while (s.size() < bytes) s += "||1";
  s += ") { echo yes } }\n";
  return s;
}

// Works like botScript, but with the roughly 900-byte units of appendUnit and 1024 bytes reserved
// for the overshoot.
std::string parseScript(std::size_t bytes, int* units) {
  std::string s;
  s.reserve(bytes + 1024);
  int k = 0;
  while (s.size() < bytes) appendUnit(s, k++);
  if (units != nullptr) *units = k;
  return s;
}

}  // namespace ircscript::bench
