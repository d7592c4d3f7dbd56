// SPDX-License-Identifier: MIT
// The language's built-in names with a description each: the one table that
// editors show on hover and offer in completion. Entry points: BuiltIns,
// FindBuiltIn. reference_test holds it together with the engine's tables
// and with docs/LANGUAGE.md.
#include <iterator>

#include "ircscript/ircscript.hpp"

namespace ircscript {

namespace {

using K = BuiltInKind;

constexpr BuiltIn kBuiltIns[] = {
    // Commands.
    {K::kCommand, "echo", "echo [-switches] [window] TEXT",
     "Shows TEXT to the user only. Leading words that begin with \"-\" are dropped, then a first "
     "word that names a window (one that begins with \"#\" or \"&\", or \"status\")."},
    {K::kCommand, "msg", "msg TARGET TEXT",
     "Sends a private message to TARGET, a channel or a nick. Without a target it sends nothing."},
    {K::kCommand, "notice", "notice TARGET TEXT",
     "Sends a notice to TARGET. Without a target it sends nothing."},
    {K::kCommand, "describe", "describe TARGET TEXT",
     "Sends an action to TARGET. Without a target it sends nothing."},
    {K::kCommand, "say", "say TEXT",
     "Sends a private message to the active window; nothing when there is none."},
    {K::kCommand, "me", "me TEXT",
     "Sends an action in the active window; nothing when there is none."},
    {K::kCommand, "join", "join ARGUMENTS", "Sends the protocol line JOIN with the arguments."},
    {K::kCommand, "part", "part ARGUMENTS", "Sends the protocol line PART with the arguments."},
    {K::kCommand, "quit", "quit [MESSAGE]", "Sends the protocol line QUIT with the arguments."},
    {K::kCommand, "nick", "nick NEWNICK", "Sends the protocol line NICK with the arguments."},
    {K::kCommand, "mode", "mode ARGUMENTS", "Sends the protocol line MODE with the arguments."},
    {K::kCommand, "kick", "kick ARGUMENTS", "Sends the protocol line KICK with the arguments."},
    {K::kCommand, "topic", "topic ARGUMENTS", "Sends the protocol line TOPIC with the arguments."},
    {K::kCommand, "whois", "whois NICK", "Sends the protocol line WHOIS with the arguments."},
    {K::kCommand, "invite", "invite ARGUMENTS",
     "Sends the protocol line INVITE with the arguments."},
    {K::kCommand, "set", "set %name VALUE",
     "Sets the global variable to the expanded, trimmed VALUE; no value stores the empty text. "
     "The name is never expanded, and global names ignore case."},
    {K::kCommand, "var", "var %name VALUE",
     "Sets the local variable of this run to the expanded, trimmed VALUE. A local hides the "
     "global of the same name and vanishes when the run ends."},
    {K::kCommand, "inc", "inc %name [AMOUNT]",
     "Adds AMOUNT (default 1) to the local of that name if the run has one, else to the global. "
     "A value that is not an integer counts as 0."},
    {K::kCommand, "dec", "dec %name [AMOUNT]",
     "Subtracts AMOUNT (default 1) from the local of that name if the run has one, else from "
     "the global."},
    {K::kCommand, "unset", "unset %a %b ...",
     "Removes each named variable from the run's locals and from the globals."},
    {K::kCommand, "timer", "timer [COUNT] SECONDS COMMAND",
     "Runs COMMAND later, COUNT times (default 1), SECONDS apart. The command is expanded twice: "
     "when the timer is set and again each time it fires."},
    {K::kCommand, "timer1", "timer1 [COUNT] SECONDS COMMAND", "The same command as timer."},
    {K::kCommand, "halt", "halt", "Ends the run."},
    {K::kCommand, "halton", "halton", "Ends the run, as halt does."},
    {K::kCommand, "return", "return", "Ends the run, as halt does."},

    // Identifiers.
    {K::kIdentifier, "me", "$me", "Your nick."},
    {K::kIdentifier, "nick", "$nick",
     "The nick the run concerns: the sender of an event; your nick in an alias."},
    {K::kIdentifier, "chan", "$chan",
     "The run's channel; empty in an alias called outside a channel and in events without one."},
    {K::kIdentifier, "target", "$target", "The run's target, else the active window."},
    {K::kIdentifier, "active", "$active", "The active window."},
    {K::kIdentifier, "network", "$network", "The network's name."},
    {K::kIdentifier, "server", "$server", "The server's name."},
    {K::kIdentifier, "time", "$time", "The local time, HH:MM:SS."},
    {K::kIdentifier, "date", "$date", "The local date, YYYY-MM-DD."},
    {K::kIdentifier, "ctime", "$ctime", "Seconds since 1970-01-01 UTC."},
    {K::kIdentifier, "len", "$len(text)",
     "The length of the text in bytes (a two-byte character counts 2)."},
    {K::kIdentifier, "upper", "$upper(text)", "The text in upper case."},
    {K::kIdentifier, "lower", "$lower(text)", "The text in lower case."},
    {K::kIdentifier, "left", "$left(text,N)",
     "The first N characters; the whole text when N is negative or too large."},
    {K::kIdentifier, "right", "$right(text,N)",
     "The last N characters; the whole text when N is negative or too large."},
    {K::kIdentifier, "mid", "$mid(text,S,L)",
     "L characters from character S (counted from 1); to the end when L is 0, negative or "
     "missing."},
    {K::kIdentifier, "gettok", "$gettok(text,N,C)",
     "Token N (from 1) of the text cut at the character with code C (46 is \".\", 32 a space); "
     "no C means a space."},
    {K::kIdentifier, "rand", "$rand(A,B)",
     "A random integer from A to B, both included, in either order; $rand(B) is from 0 to B."},
    {K::kIdentifier, "rands", "$rands(A,B)", "The same as $rand."},
    {K::kIdentifier, "true", "$true", "The text $true."},
    {K::kIdentifier, "false", "$false", "The text $false, which a condition takes as false."},
    {K::kIdentifier, "null", "$null", "Nothing: the empty text."},

    // Events.
    {K::kEvent, "TEXT", "on *:TEXT:pattern:target:{ ... }",
     "A message. $nick is the sender, $chan the channel; the parameters are the words of the "
     "text, which must match the pattern."},
    {K::kEvent, "ACTION", "on *:ACTION:pattern:target:{ ... }",
     "An action. $nick is the sender; the parameters are the words of the action."},
    {K::kEvent, "NOTICE", "on *:NOTICE:pattern:target:{ ... }",
     "A notice. $nick is the sender; the parameters are the words of the notice."},
    {K::kEvent, "JOIN", "on *:JOIN:target:{ ... }",
     "Someone joins. $nick is who joined, $chan the channel; no parameters."},
    {K::kEvent, "PART", "on *:PART:target:{ ... }",
     "Someone leaves. $nick is who left, $chan the channel; no parameters."},
    {K::kEvent, "QUIT", "on *:QUIT:{ ... }",
     "Someone quits. $nick is who quit; the parameters are the words of the quit message."},
    {K::kEvent, "NICK", "on *:NICK:{ ... }",
     "A nick change. $nick is the old nick; $1 is the new one."},
    {K::kEvent, "CONNECT", "on *:CONNECT:{ ... }", "You connect. $nick is your nick."},
    {K::kEvent, "DISCONNECT", "on *:DISCONNECT:{ ... }", "You disconnect. $nick is your nick."},

    // Condition operators, in the order the evaluator tries them.
    {K::kOperator, "||", "A || B",
     "Or: true when any piece is true, evaluated left to right. Tried first, so && binds "
     "tighter."},
    {K::kOperator, "&&", "A && B", "And: true when every piece is; stops at the first false one."},
    {K::kOperator, "==", "A == B",
     "Equal as texts, without regard to case, also when both sides are numbers."},
    {K::kOperator, "!=", "A != B", "Not equal as texts, without regard to case."},
    {K::kOperator, ">=", "A >= B",
     "Greater or equal: as numbers when both sides are numbers, else as texts, byte by byte."},
    {K::kOperator, "<=", "A <= B",
     "Less or equal: as numbers when both sides are numbers, else as texts, byte by byte."},
    {K::kOperator, ">", "A > B",
     "Greater: as numbers when both sides are numbers, else as texts, byte by byte."},
    {K::kOperator, "<", "A < B",
     "Less: as numbers when both sides are numbers, else as texts, byte by byte."},
    {K::kOperator, "isin", "A isin B", "True when B contains A, without regard to case."},
    {K::kOperator, "iswm", "A iswm B",
     "True when the wildcard pattern A (* any run, ? one byte) matches the whole of B, without "
     "regard to case."},
};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace

std::span<const BuiltIn> BuiltIns() noexcept { return kBuiltIns; }

const BuiltIn* FindBuiltIn(BuiltInKind kind, std::string_view name) noexcept {
  for (const BuiltIn& row : kBuiltIns)
    if (row.Kind == kind && equalAscii(row.Name, name)) return &row;
  return nullptr;
}

}  // namespace ircscript
