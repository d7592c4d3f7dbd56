// SPDX-License-Identifier: MIT
#include "workloads.hpp"

namespace ircscript::bench {

std::string dispatchPattern(int i, int handlers) {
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

namespace {

// One unit: about 900 bytes.
void appendUnit(std::string& s, int k) {
  const std::string n = std::to_string(k);
  s += "; alias tally" + n + ": counts up to its first parameter and reports the sum\n";
  s += "alias tally" + n + " {\n";
  s += "  var %i 1 | var %sum 0\n";
  s += "  while (%i <= $1) {\n";
  s += "    if (%i == 3 || %i == 5) { inc %sum %i }\n";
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

}  // namespace

std::string parseScript(std::size_t bytes, int* units) {
  std::string s;
  s.reserve(bytes + 1024);
  int k = 0;
  while (s.size() < bytes) appendUnit(s, k++);
  if (units != nullptr) *units = k;
  return s;
}

}  // namespace ircscript::bench
