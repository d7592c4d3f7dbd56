// SPDX-License-Identifier: MIT
// Script -> Program: one walk over the tree with a work list of blocks, so
// that no nesting depth exhausts the stack, and the handler table of each
// event. Entry point: compile.
#include "compile.hpp"

#include <algorithm>

#include "text.hpp"

namespace ircscript::internal {

namespace {

class Compiler {
 public:
  explicit Compiler(Program& p) : p_(p) {}

  // Numbers `b` (null: absent) as a block of the program; its statements
  // are laid out when the work list reaches it.
  BlockRef add(const ircscript::Block* b) {
    if (b == nullptr) return kNoBlock;
    const auto ref = static_cast<BlockRef>(p_.blocks.size());
    p_.blocks.emplace_back();
    work_.emplace_back(b, ref);
    return ref;
  }

  void run() {
    while (!work_.empty()) {
      const auto [b, ref] = work_.back();
      work_.pop_back();
      layOut(*b, ref);
    }
  }

 private:
  void layOut(const ircscript::Block& b, BlockRef ref) {
    const auto first = static_cast<std::uint32_t>(p_.nodes.size());
    p_.blocks[ref] = {first, static_cast<std::uint32_t>(b.Stmts.size())};
    p_.nodes.resize(first + b.Stmts.size());
    std::uint32_t k = first;
    for (const Stmt& s : b.Stmts) {
      // The vector of nodes may grow below; the node is written at the end.
      Program::Node node{Program::Node::kCmd};
      if (const auto* c = std::get_if<CmdStmt>(&s)) {
        node.a = static_cast<std::uint32_t>(p_.lines.size());
        p_.lines.push_back({c->Line, {}});
      } else if (const auto* i = std::get_if<IfStmt>(&s)) {
        node.kind = Program::Node::kIf;
        node.a = static_cast<std::uint32_t>(p_.branches.size());
        node.b = static_cast<std::uint32_t>(1 + i->Elif.size());
        p_.branches.push_back({i->Cond, add(i->Then.get()), {}});
        for (const CondBlock& e : i->Elif) p_.branches.push_back({e.Cond, add(e.Body.get()), {}});
        node.c = add(i->Else.get());
      } else {
        const auto& w = std::get<WhileStmt>(s);
        node.kind = Program::Node::kWhile;
        node.a = static_cast<std::uint32_t>(p_.branches.size());
        p_.branches.push_back({w.Cond, add(w.Body.get()), {}});
      }
      p_.nodes[k++] = node;
    }
  }

  Program& p_;
  std::vector<std::pair<const ircscript::Block*, BlockRef>> work_;
};

Program::Handler handlerOf(const EventDef& def, BlockRef body) {
  Program::Handler h{body, Program::Handler::kExact, def.Target, toLower(def.Match), {}};
  h.filter = WildFilter(h.match);
  if (def.Target.empty() || def.Target == "*") {
    h.targetKind = Program::Handler::kAny;
  } else if (def.Target == "#") {
    h.targetKind = Program::Handler::kChannels;
  } else if (def.Target == "?") {
    h.targetKind = Program::Handler::kOthers;
  }
  return h;
}

}  // namespace

BlockRef Program::findAlias(std::string_view lowerName) const noexcept {
  auto it = std::lower_bound(aliases.begin(), aliases.end(), lowerName,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  return it != aliases.end() && it->first == lowerName ? it->second : kNoBlock;
}

std::shared_ptr<const Program> compile(Script script) {
  auto p = std::make_shared<Program>();
  // The texts stay where the parser put them: the program refers to them.
  p->script = std::move(script);
  Compiler c(*p);
  p->aliases.reserve(p->script.Aliases.size());
  // The map keeps its names in byte order, the order findAlias searches.
  for (const auto& [name, body] : p->script.Aliases)
    p->aliases.emplace_back(name, c.add(body.get()));
  for (const EventDef& def : p->script.Events) {
    // A handler's event is compared with the fired one without regard to case.
    const EventRow* row = eventFolded(toFold(def.Event));
    if (row == nullptr) continue;
    p->handlers[static_cast<std::size_t>(row->kind)].push_back(
        handlerOf(def, c.add(def.Body.get())));
  }
  c.run();
  return p;
}

}  // namespace ircscript::internal
