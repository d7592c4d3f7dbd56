// SPDX-License-Identifier: MIT
#include "support.hpp"

#include "cond.hpp"

namespace ircscript::testing {

namespace {

// Line feeds, carriage returns and tabs become two-character escapes so each item stays on one
// printed line; every other byte passes through unchanged.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

std::string dumpStmt(const Stmt& st) {
  if (const auto* c = std::get_if<CmdStmt>(&st)) return "[" + escaped(c->Line) + "]";
  if (const auto* i = std::get_if<IfStmt>(&st)) {
    std::string out = "if(" + escaped(i->Cond) + ")" + DumpBlock(i->Then.get());
    for (const CondBlock& e : i->Elif)
      out += " elseif(" + escaped(e.Cond) + ")" + DumpBlock(e.Body.get());
    if (i->Else) out += " else" + DumpBlock(i->Else.get());
    return out;
  }
  // Once CmdStmt and IfStmt are ruled out, the statement is read as a WhileStmt; std::get throws
  // std::bad_variant_access if it holds anything else.
  const auto& w = std::get<WhileStmt>(st);
  return "while(" + escaped(w.Cond) + ")" + DumpBlock(w.Body.get());
}

}  // namespace

// A null block prints "-" and an empty one "{}"; statements are joined by single spaces, e.g.
// "{[echo a] [echo b]}".
std::string DumpBlock(const Block* b) {
  if (b == nullptr) return "-";
  std::string out = "{";
  for (std::size_t k = 0; k < b->Stmts.size(); ++k) {
    if (k > 0) out += " ";
    out += dumpStmt(b->Stmts[k]);
  }
  return out + "}";
}

std::string Dump(const Script& script) {
  std::string out;
  for (const auto& [name, body] : script.Aliases)
    out += "alias " + escaped(name) + " " + DumpBlock(body.get()) + "\n";
  for (const EventDef& e : script.Events)
    out += "on " + escaped(e.Event) + ":" + escaped(e.Match) + ":" + escaped(e.Target) + " " +
           DumpBlock(e.Body.get()) + "\n";
  return out;
}

// The condition is compiled anew on each call and evaluated against this environment's context.
bool EvalEnv::cond(std::string_view text) {
  auto plan = internal::compileCond(text);
  return internal::evalCond(ctx, *plan);
}

}  // namespace ircscript::testing
