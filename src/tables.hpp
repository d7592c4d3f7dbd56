// SPDX-License-Identifier: MIT
// Tables: named maps of key -> value that a script keeps beside its global
// variables. The commands hadd, hdel, hfree and the identifiers $hget,
// $hcount, $hkey, $hfind, on the engine's store of tables (Globals,
// globals.hpp). Entry points: the handlers that the command and
// identifier tables name.
#ifndef IRCSCRIPT_SRC_TABLES_HPP_
#define IRCSCRIPT_SRC_TABLES_HPP_

#include <span>
#include <string>
#include <string_view>

namespace ircscript::internal {

struct Context;
struct CodeView;
struct Node;

// The handlers of the command table (commands.cpp): the rest of the line
// is expanded and trimmed; its first words are the table and the key.
void cmdHadd(Context& ctx, const CodeView& code, const Node& node, std::string_view args);
void cmdHdel(Context& ctx, const CodeView& code, const Node& node, std::string_view args);
void cmdHfree(Context& ctx, const CodeView& code, const Node& node, std::string_view args);

// The handlers of the identifier table (ident.cpp).
void identHget(Context& ctx, std::span<const std::string_view> args, std::string& out);
void identHcount(Context& ctx, std::span<const std::string_view> args, std::string& out);
void identHkey(Context& ctx, std::span<const std::string_view> args, std::string& out);
void identHfind(Context& ctx, std::span<const std::string_view> args, std::string& out);

}  // namespace ircscript::internal

#endif  // IRCSCRIPT_SRC_TABLES_HPP_
