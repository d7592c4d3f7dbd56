// SPDX-License-Identifier: MIT
// fuzz_parse: Parse on arbitrary bytes. Besides crashes, leaks and stack
// exhaustion, it checks what the public header promises of every tree:
// alias names lower-cased and never empty, handler fields never empty,
// bodies never null, command lines trimmed, non-empty, without "\n" or "}";
// and Diagnose on the same bytes, whose findings must stand in the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ircscript/ircscript.hpp"
#include "text.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Walks a tree with a work list: the harness must not be the one that
// exhausts the stack on a deep tree.
void checkTree(const ircscript::Block* root) {
  using namespace ircscript;
  std::vector<const Block*> work{root};
  while (!work.empty()) {
    const Block* b = work.back();
    work.pop_back();
    if (b == nullptr) continue;
    for (const Stmt& s : b->Stmts) {
      if (const auto* c = std::get_if<CmdStmt>(&s)) {
        require(!c->Line.empty());
        require(c->Line.find('\n') == std::string::npos);
        require(c->Line.find('}') == std::string::npos);
        require(internal::trim(c->Line).size() == c->Line.size());
      } else if (const auto* i = std::get_if<IfStmt>(&s)) {
        work.push_back(i->Then.get());
        for (const CondBlock& e : i->Elif) work.push_back(e.Body.get());
        work.push_back(i->Else.get());
      } else {
        work.push_back(std::get<WhileStmt>(s).Body.get());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  const ircscript::Script script = ircscript::Parse(src);
  for (const auto& [name, body] : script.Aliases) {
    require(!name.empty());
    require(ircscript::internal::toLower(name) == name);
    require(body != nullptr);
    checkTree(body.get());
  }
  for (const ircscript::EventDef& e : script.Events) {
    require(!e.Match.empty());
    require(!e.Target.empty());
    require(e.Body != nullptr);
    checkTree(e.Body.get());
  }
  // The lint reads the same text by the same rules; its findings stand
  // inside the text, in order.
  std::uint32_t line = 1, column = 1;
  for (const ircscript::Diagnostic& d : ircscript::Diagnose(src)) {
    require(d.Line >= 1 && d.Column >= 1 && d.EndColumn > d.Column);
    require(d.Line > line || (d.Line == line && d.Column >= column));
    require(d.Line <= 1 + static_cast<std::size_t>(std::count(src.begin(), src.end(), '\n')));
    require(!d.Code.empty() && !d.Message.empty());
    line = d.Line;
    column = d.Column;
  }
  return 0;
}
