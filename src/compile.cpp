// SPDX-License-Identifier: MIT
// Script -> Program: the alias table and the handler table of each event;
// and a body -> Body on its first run: one walk over its tree with a work
// list of blocks, so that no nesting depth exhausts the stack. Entry
// points: compile, bodyOf.
#include "compile.hpp"

#include <algorithm>

#include "text.hpp"

namespace ircscript::internal {

namespace {

class Compiler {
 public:
  explicit Compiler(Body& p) : p_(p) {}

  // Numbers `b` (null: absent) as a block of the program; its statements
  // are laid out when the work list reaches it.
  BlockRef add(const ircscript::Block* b) {
    if (b == nullptr) return kNoBlock;
    const auto ref = static_cast<BlockRef>(p_.blocks.size());
    p_.blocks.emplace_back();
    work_.emplace_back(b, ref);
    return ref;
  }

  // Sizes every table exactly, so that filling them moves nothing: one
  // walk that only counts costs less than growing them as they fill.
  void reserve(const ircscript::Block* body) {
    std::size_t blocks = 0, nodes = 0, branches = 0;
    std::vector<const ircscript::Block*> work{body};
    auto push = [&](const BlockPtr& b) {
      if (b) work.push_back(b.get());
    };
    while (!work.empty()) {
      const ircscript::Block* b = work.back();
      work.pop_back();
      ++blocks;
      nodes += b->Stmts.size();
      for (const Stmt& s : b->Stmts) {
        if (const auto* i = std::get_if<IfStmt>(&s)) {
          branches += 1 + i->Elif.size();
          push(i->Then);
          for (const CondBlock& e : i->Elif) push(e.Body);
          push(i->Else);
        } else if (const auto* w = std::get_if<WhileStmt>(&s)) {
          push(w->Body);
        }
      }
    }
    p_.blocks.reserve(blocks);
    p_.nodes.reserve(nodes);
    p_.branches.reserve(branches);
  }

  void run() {
    while (!work_.empty()) {
      const auto [b, ref] = work_.back();
      work_.pop_back();
      layOut(*b, ref);
    }
  }

 private:
  // The block's statements become consecutive nodes; the blocks inside
  // them are numbered now and laid out later, from the work list.
  void layOut(const ircscript::Block& b, BlockRef ref) {
    p_.blocks[ref] = {static_cast<std::uint32_t>(p_.nodes.size()),
                      static_cast<std::uint32_t>(b.Stmts.size())};
    for (const Stmt& s : b.Stmts) {
      Body::Node& node = p_.nodes.emplace_back();
      if (const auto* c = std::get_if<CmdStmt>(&s)) {
        node.text = c->Line;
      } else if (const auto* i = std::get_if<IfStmt>(&s)) {
        node.kind = Body::Node::kIf;
        node.a = static_cast<std::uint32_t>(p_.branches.size());
        node.b = static_cast<std::uint32_t>(1 + i->Elif.size());
        p_.branches.push_back({i->Cond, add(i->Then.get()), {}});
        for (const CondBlock& e : i->Elif) p_.branches.push_back({e.Cond, add(e.Body.get()), {}});
        node.c = add(i->Else.get());
      } else {
        const auto& w = std::get<WhileStmt>(s);
        node.kind = Body::Node::kWhile;
        node.text = w.Cond;
        node.c = add(w.Body.get());
      }
    }
  }

  Body& p_;
  std::vector<std::pair<const ircscript::Block*, BlockRef>> work_;
};

Program::Handler handlerOf(const EventDef& def) {
  Program::Handler h{def.Body.get(),     {}, Program::Handler::kExact, def.Target,
                     toLower(def.Match), {}};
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

const Program::Alias* Program::findAlias(std::string_view lowerName) const noexcept {
  auto it = std::lower_bound(aliases.begin(), aliases.end(), lowerName,
                             [](const Alias& a, std::string_view n) { return a.name < n; });
  return it != aliases.end() && it->name == lowerName ? &*it : nullptr;
}

std::shared_ptr<const Program> compile(Script script) {
  auto p = std::make_shared<Program>();
  // The texts stay where the parser put them: the program refers to them.
  p->script = std::move(script);
  p->aliases.reserve(p->script.Aliases.size());
  // The map keeps its names in byte order, the order findAlias searches.
  for (const auto& [name, body] : p->script.Aliases) p->aliases.push_back({name, body.get(), {}});
  for (const EventDef& def : p->script.Events) {
    // A handler's event is compared with the fired one without regard to case.
    const EventRow* row = eventFolded(toFold(def.Event));
    if (row == nullptr) continue;
    p->handlers[static_cast<std::size_t>(row->kind)].push_back(handlerOf(def));
  }
  return p;
}

const Body& bodyOf(const ircscript::Block* body, const PlanSlot& slot) {
  if (const Plan* b = slot.get()) return static_cast<const Body&>(*b);
  auto compiled = std::make_unique<Body>();
  Compiler c(*compiled);
  c.reserve(body);
  c.add(body);  // block 0
  c.run();
  return static_cast<const Body&>(*slot.install(compiled.release()));
}

}  // namespace ircscript::internal
