// SPDX-License-Identifier: MIT
// The language's built-in names with a description each: the one table that
// editors show on hover and offer in completion. Entry points: BuiltIns,
// FindBuiltIn. reference_test holds it together with the engine's tables
// and with docs/LANGUAGE.md.
#include <iterator>

#include "commands.hpp"
#include "ircscript/ircscript.hpp"

namespace ircscript {

namespace {

using K = BuiltInKind;

// The single table of built-ins that BuiltIns exposes and FindBuiltIn searches. Each row holds a
// kind, a name, a usage line and a description, and only Kind and Name are ever compared. A name
// may repeat under different kinds ("me", "nick" and "timer" are each a command and an
// identifier), so a lookup must give both. Identifier names are stored without the "$", which
// appears only in the usage text. Rows are found by a front-to-back scan, so if two rows of one
// kind had names differing only in ASCII case, only the first could be found. The array is
// constexpr with static storage, so pointers into it stay valid for the whole program.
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
    {K::kCommand, "timerNAME", "timerNAME [COUNT] SECONDS COMMAND | timerNAME off",
     "Sets the timer NAME: the same command as timer, with the same words and rules, but it can "
     "be stopped, replaced and looked at by its name. \"off\" stops it; setting the same name "
     "again replaces it. A name is letters, digits and _, not digits alone, and ignores case."},
    {K::kCommand, "timers", "timers",
     "Shows the named timers through echo, one line each, by name: the name, the repetitions "
     "left, the interval and the command."},
    {K::kCommand, "hadd", "hadd TABLE KEY VALUE",
     "Sets KEY of TABLE to VALUE, the rest of the line; no value stores the empty text. Table "
     "names and keys ignore case."},
    {K::kCommand, "hdel", "hdel TABLE KEY",
     "Removes KEY from TABLE; nothing when it holds no such key."},
    {K::kCommand, "hfree", "hfree TABLE",
     "Removes TABLE with all its keys; nothing when there is no such table."},
    {K::kCommand, "quote", "quote LINE",
     "Sends the expanded LINE, as it stands, as one protocol line; nothing when it is empty. The "
     "way to send a line whose verb an alias shadows."},
    {K::kCommand, "ctcpreply", "ctcpreply NICK TEXT",
     "Answers a CTCP request of NICK with TEXT (for example VERSION mybot 1.0), sent as a notice "
     "between \\x01 delimiters; nothing without a nick or a text."},
    {K::kCommand, "userlevel", "userlevel MASK LEVEL | userlevel -r MASK",
     "Gives MASK (an account, or nick!user@host with a host) the level LEVEL, from 1 to "
     "1000000000, or with -r removes its entry from the user list. Only for a sender at the "
     "highest level of the list, and never so that they fall below it; anywhere else (a timer, an "
     "alias the client runs, another sender) nothing changes."},
    {K::kCommand, "halt", "halt", "Ends the whole run, however deeply nested."},
    {K::kCommand, "halton", "halton", "Ends the run, as halt does."},
    {K::kCommand, "return", "return [VALUE]",
     "Ends the alias or handler that the client ran, as halt does; in an alias that the script "
     "called, ends only that alias, and VALUE is what its $name(...) call gives."},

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
    // Who is talking.
    {K::kIdentifier, "address", "$address",
     "The sender's address, nick!user@host; empty unless both the user and the host are known. "
     "An alias, CONNECT, DISCONNECT and a timer's repetitions have no sender."},
    {K::kIdentifier, "user", "$user", "The user name of the sender's address; empty when unknown."},
    {K::kIdentifier, "host", "$host", "The host of the sender's address; empty when unknown."},
    {K::kIdentifier, "account", "$account",
     "The services account of the sender; empty when unknown or not logged in."},
    {K::kIdentifier, "level", "$level",
     "The sender's level from the client's user list (1 without an entry); empty where there is "
     "no sender."},
    {K::kIdentifier, "mask", "$mask(ADDRESS,TYPE)",
     "The mask of TYPE (0 to 9) of an address nick!user@host: 0 *!user@host, 1 *!*user@host, 2 "
     "*!*@host, 3 *!*user@*.domain, 4 *!*@*.domain, and 5 to 9 the same with the nick; empty when "
     "ADDRESS is no address or TYPE is not 0 to 9."},
    // Channel state, as the client knows it.
    {K::kIdentifier, "channels", "$channels(N)",
     "The Nth channel the client is on (from 1); $channels(0) their number. Empty when the client "
     "does not know."},
    {K::kIdentifier, "nicks", "$nicks(#CHAN,N)",
     "The Nth nick on #CHAN (from 1), with no status prefix; $nicks(#CHAN,0) their number. Empty "
     "when the client is not on #CHAN."},
    {K::kIdentifier, "ison", "$ison(NICK,#CHAN)",
     "$true when NICK is on #CHAN, else $false (also when the client does not know)."},
    {K::kIdentifier, "isop", "$isop(NICK,#CHAN)",
     "$true when NICK is an operator of #CHAN (@ or a higher status), else $false."},
    {K::kIdentifier, "isvoice", "$isvoice(NICK,#CHAN)",
     "$true when NICK has voice (+) on #CHAN, else $false."},
    {K::kIdentifier, "nickmodes", "$nickmodes(#CHAN,NICK)",
     "The status prefixes of NICK on #CHAN, highest first (@+); empty for none or when NICK is not "
     "there."},
    // What an event tells beside its sender.
    {K::kIdentifier, "knick", "$knick",
     "In a KICK handler, the nick that was kicked; empty elsewhere."},
    {K::kIdentifier, "opnick", "$opnick",
     "In an OP, DEOP, VOICE or DEVOICE handler, the nick whose status changed; empty elsewhere."},
    {K::kIdentifier, "rawcmd", "$rawcmd",
     "In a RAW handler, the line's command: a numeric such as 433, or a verb; empty elsewhere."},
    {K::kIdentifier, "timer", "$timer(NAME)",
     "The repetitions left of the named timer NAME, the one running now included; empty when no "
     "timer has that name."},

    // Tables.
    {K::kIdentifier, "hget", "$hget(TABLE,KEY)", "The value of KEY; empty when there is none."},
    {K::kIdentifier, "hcount", "$hcount(TABLE)",
     "The number of keys; 0 when there is no such table."},
    {K::kIdentifier, "hkey", "$hkey(TABLE,N)",
     "Key N, counted from 1 in the order in which the keys were first added; empty for a place "
     "below 1 or past the last key."},
    {K::kIdentifier, "hfind", "$hfind(TABLE,WILDCARD,N)",
     "The Nth key, in the order the keys were first added, that matches the wildcard, without "
     "regard to case."},

    // Arithmetic.
    {K::kIdentifier, "calc", "$calc(expr)",
     "The value of an arithmetic expression: numbers, + - * / %, powers ^, parentheses and signs. "
     "Exact on 64-bit integers while every number and result is one; empty for a division by "
     "zero or an expression it cannot read."},
    {K::kIdentifier, "int", "$int(N)", "The integer part of N (towards zero)."},
    {K::kIdentifier, "round", "$round(N,D)",
     "N rounded to D decimal places (0 when D is missing or negative), halves away from zero."},
    {K::kIdentifier, "abs", "$abs(N)", "N without its sign."},
    {K::kIdentifier, "base", "$base(N,FROM,TO,PAD)",
     "The integer N, written in base FROM, written in base TO (bases 2 to 36), with at least PAD "
     "digits (at most 64)."},

    // Token lists: C is a character code from 1 to 255, any other text is the
    // separator itself, no C is a space; a negative position counts from the end.
    {K::kIdentifier, "numtok", "$numtok(T,C)", "The number of tokens."},
    {K::kIdentifier, "addtok", "$addtok(T,TOK,C)",
     "T with TOK added at the end, unless T holds it already."},
    {K::kIdentifier, "deltok", "$deltok(T,N,C)", "T without token N."},
    {K::kIdentifier, "puttok", "$puttok(T,TOK,N,C)", "T with token N replaced by TOK."},
    {K::kIdentifier, "instok", "$instok(T,TOK,N,C)",
     "T with TOK inserted before token N; at the end when N is past the last."},
    {K::kIdentifier, "findtok", "$findtok(T,TOK,N,C)",
     "The position of the Nth token equal to TOK; with N = 0 how many there are; 0 when there is "
     "none."},
    {K::kIdentifier, "istok", "$istok(T,TOK,C)", "$true when T holds TOK, else $false."},
    {K::kIdentifier, "remtok", "$remtok(T,TOK,N,C)",
     "T without the Nth token equal to TOK; with N = 0 without all of them."},
    {K::kIdentifier, "sorttok", "$sorttok(T,C,OPTS)",
     "The tokens sorted by their characters without regard to case, or as numbers when OPTS holds "
     "n; reversed when OPTS holds r. Equal tokens keep their order."},
    {K::kIdentifier, "wildtok", "$wildtok(T,WILD,N,C)",
     "The Nth token that matches the wildcard WILD, without regard to case; with N = 0 how many "
     "do."},

    // Searching and building text.
    {K::kIdentifier, "pos", "$pos(text,sub,N)",
     "The position, in characters from 1, where the Nth occurrence of sub begins (negative N "
     "counts from the end; no N is the first); with N = 0 how many there are; 0 when there is "
     "none."},
    {K::kIdentifier, "count", "$count(text,sub,...)",
     "How many times sub occurs in the text (without overlaps; case counts); with more subs, "
     "their counts added up."},
    {K::kIdentifier, "replace", "$replace(text,a,b)",
     "The text with every occurrence of a replaced by b, left to right."},
    {K::kIdentifier, "remove", "$remove(text,sub)", "The text without any occurrence of sub."},
    {K::kIdentifier, "str", "$str(text,N)", "The text N times over."},
    {K::kIdentifier, "chr", "$chr(N)",
     "The character of code point N (nothing for 0, a surrogate or a number past U+10FFFF)."},
    {K::kIdentifier, "asc", "$asc(C)",
     "The code point of the first character of C (65533 for a byte that is not UTF-8)."},
    {K::kIdentifier, "strip", "$strip(text)",
     "The text without formatting codes: bold, italic, underline, strikethrough, monospace, "
     "reverse, reset, and colours with their numbers."},
    {K::kIdentifier, "chars", "$chars(text)", "The length in characters ($len counts bytes)."},

    // Time.
    {K::kIdentifier, "ticks", "$ticks",
     "Milliseconds of a monotonic clock: the difference of two values is the time between them."},
    {K::kIdentifier, "duration", "$duration(N)",
     "N seconds written for people, 2d 3h 4m 5s (parts that are 0 left out; 0s for 0); given such "
     "a text, the seconds back, or empty for text that is no duration."},
    {K::kIdentifier, "asctime", "$asctime(T,FORMAT,u)",
     "The time T (seconds since 1970-01-01 UTC; now when empty) written by FORMAT, in local time, "
     "or in UTC when the third argument holds u. No FORMAT is ddd mmm dd HH:nn:ss yyyy."},
    {K::kIdentifier, "ratelimit", "$ratelimit(KEY,N,T)",
     "$true when KEY has been seen more than N times in T seconds, counting this call, else "
     "$false."},

    // Regular expressions.
    {K::kIdentifier, "regex", "$regex(text,pattern)",
     "How many times the regular expression pattern matches the text, without overlaps; keeps "
     "the first match for $regml. Empty when the pattern is refused."},
    {K::kIdentifier, "regml", "$regml(N)",
     "Group N of the first match of the run's last $regex; 0 is the whole match. Empty when there "
     "is no such group."},
    {K::kIdentifier, "regsub", "$regsub(text,pattern,replacement)",
     "The text with every match of pattern replaced; \\1 to \\9 in the replacement are the "
     "groups, \\0 the match, \\\\ a backslash. Empty when the pattern is refused."},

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
    {K::kEvent, "KICK", "on *:KICK:target:{ ... }",
     "Someone is kicked. $nick is who kicked, $knick who was kicked, $chan the channel; the "
     "parameters are the words of the reason."},
    {K::kEvent, "TOPIC", "on *:TOPIC:target:{ ... }",
     "A topic is set. $nick is who set it, $chan the channel; the parameters are the words of the "
     "topic."},
    {K::kEvent, "INVITE", "on *:INVITE:target:{ ... }",
     "You are invited. $nick is who invites you, $chan the channel; no parameters."},
    {K::kEvent, "MODE", "on *:MODE:target:{ ... }",
     "Modes change. $nick is who changed them, $chan the channel; the parameters are the modes "
     "then their arguments, as in +ov bob ann."},
    {K::kEvent, "OP", "on *:OP:target:{ ... }",
     "Someone is made an operator. $nick is who did it, $opnick who it was, $chan the channel."},
    {K::kEvent, "DEOP", "on *:DEOP:target:{ ... }",
     "Someone loses operator status. $nick is who did it, $opnick who lost it."},
    {K::kEvent, "VOICE", "on *:VOICE:target:{ ... }",
     "Someone is given voice. $nick is who did it, $opnick who it was."},
    {K::kEvent, "DEVOICE", "on *:DEVOICE:target:{ ... }",
     "Someone loses voice. $nick is who did it, $opnick who lost it."},
    {K::kEvent, "CTCP", "on *:CTCP:pattern:target:{ ... }",
     "A CTCP request other than an action, such as VERSION or PING 123, which must match the "
     "pattern. $nick is the sender; $1 is the request's command, $2- its arguments. Answer with "
     "ctcpreply."},
    {K::kEvent, "RAW", "on *:RAW:command:*:{ ... }",
     "A line from the server whose command (a numeric such as 433, or a verb) matches. $nick is "
     "the sender, $rawcmd the command; the parameters are the line's parameters."},
    {K::kEvent, "LOAD", "on *:LOAD:{ ... }",
     "The script has been loaded. $nick is your nick; no parameters."},
    {K::kEvent, "UNLOAD", "on *:UNLOAD:{ ... }",
     "The script is about to be replaced or unloaded. $nick is your nick; no parameters."},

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

// Lowers only the ASCII letters A to Z by adding 32, the distance from 'A' to 'a'; for example 'Q'
// (81) becomes 'q' (113). Every other byte passes through unchanged, including bytes of 0x80 and
// above. The result never depends on the locale, and a UTF-8 sequence only matches itself byte for
// byte.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Case-insensitive equality for ASCII letters only, comparing byte by byte; "TIMERS" equals
// "timers", and two empty views are equal.
bool equalAscii(std::string_view a, std::string_view b) {
  // Texts of different lengths can never match, and checking this first keeps the loop inside the
  // bounds of both views.
  if (a.size() != b.size()) return false;
  // Lowers both sides, so neither the table's spelling nor the caller's case matters; the first
  // differing byte ends the comparison.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  // Reached only when every position matched, including the case where both names are empty.
  return true;
}

}  // namespace

// Returns a view of the whole static table in the order written, without copying it. The span is
// valid for the life of the program, and the function cannot fail.
std::span<const BuiltIn> BuiltIns() noexcept { return kBuiltIns; }

// Returns the first row whose kind and name both match, with the name compared ignoring ASCII
// case; for example, (kIdentifier, "ME") gives the identifier row "me", not the command row. When
// no row matches, a command name is tried once more as a named timer. Any other case yields
// nullptr. The returned pointer refers into the static table and is never owned by the caller.
const BuiltIn* FindBuiltIn(BuiltInKind kind, std::string_view name) noexcept {
  // A linear scan, which is cheap at this table size and keeps the rule that the first matching
  // row wins. Literal verbs such as "timer", "timer1", "timers" and even "timerNAME" have their
  // own command rows, so they are found here and never reach the timer fallback below.
  for (const BuiltIn& row : kBuiltIns)
    if (row.Kind == kind && equalAscii(row.Name, name)) return &row;
  // A verb that names a timer, "timerquiz", is the command timerNAME.
  char lower[64];
  // The fallback applies only to commands, so an identifier or event spelled like a timer, such as
  // $timerquiz, finds nothing. A name longer than the 64-byte buffer also ends the lookup with
  // nullptr. A name of exactly 64 bytes still fits, because no terminator is written and only
  // name.size() bytes are used.
  if (kind != BuiltInKind::kCommand || name.size() > sizeof lower) return nullptr;
  // Lowers a copy of the name into the stack buffer so that internal::timerName receives the text
  // in lower case whatever case the caller used; for example, "TimerQuiz" is passed as
  // "timerquiz".
  for (std::size_t i = 0; i < name.size(); ++i) lower[i] = asciiLower(name[i]);
  // The view covers only the name.size() bytes just written, so the rest of the buffer is never
  // read. An empty result from internal::timerName ends the lookup with nullptr. Any other result
  // means the verb is taken as a named timer.
  if (internal::timerName(std::string_view(lower, name.size())).empty()) return nullptr;
  // Every accepted timer verb resolves to the one shared timerNAME command row, so "timerquiz" and
  // "timerQUIZ" both return the same pointer. The inner call finds that row in its first loop,
  // because the table holds a command named "timerNAME". The recursion therefore goes only one
  // level deep.
  return FindBuiltIn(kind, "timerNAME");
}

}  // namespace ircscript
