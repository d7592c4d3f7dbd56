// SPDX-License-Identifier: MIT
// Script text -> statement tree (the model). Entry points: Parse,
// parseObserved; the grammar itself is the Reader of parse.hpp, which this
// file gives a builder of the model. Also the teardown of deep trees.
#include "parse.hpp"

#include <utility>
#include <vector>

#include "ircscript/ircscript.hpp"
#include "parse_observer.hpp"
#include "text.hpp"

namespace ircscript {

using internal::toLower;

namespace {

// Tearing a tree down. A block that only its parent holds would be destroyed
// from the parent's destructor, one stack frame per level, so ~Block takes
// such a subtree apart itself, without recursion and without allocating: no
// nesting depth exhausts the stack, and the teardown needs neither memory
// (it runs when memory has run out, as a Parse that ran out unwinds) nor any
// thread-local object (it runs during exit, after those are gone). The walk
// keeps its way back in the tree: the slot it descended through holds the
// block above, and that block's Pos says which slot it was. Only blocks that
// nothing else holds are changed, and only just before they are destroyed.

// Child block `k` of a statement: an if's Then, its elseif bodies and its
// Else, in that order; a while's Body. Null past the last.
BlockPtr* childSlot(Stmt& s, std::uint32_t k) noexcept {
  if (auto* i = std::get_if<IfStmt>(&s)) {
    if (k == 0) return &i->Then;
    if (k <= i->Elif.size()) return &i->Elif[k - 1].Body;
    return k == i->Elif.size() + 1 ? &i->Else : nullptr;
  }
  if (auto* w = std::get_if<WhileStmt>(&s)) return k == 0 ? &w->Body : nullptr;
  return nullptr;
}

// The first child of `b` from slot (stmt, k) on that nothing else holds,
// with (stmt, k) moved to it; null when there is none. Children that others
// hold too are let go on the way: that only drops a count.
BlockPtr* nextOwned(Block& b, std::uint32_t& stmt, std::uint32_t& k) noexcept {
  for (; stmt < b.Stmts.size(); ++stmt, k = 0) {
    for (BlockPtr* slot; (slot = childSlot(b.Stmts[stmt], k)) != nullptr; ++k) {
      if (!*slot) continue;
      if (slot->use_count() == 1) return slot;
      slot->reset();
    }
  }
  return nullptr;
}

// Destroys the tree of `root`, which nothing else holds, deepest blocks
// first. A block is released only once none of its children is its alone,
// so its own destructor goes no deeper.
void dismantle(BlockPtr root) noexcept {
  BlockPtr above;
  BlockPtr cur = std::move(root);
  std::uint32_t stmt = 0, k = 0;
  for (;;) {
    // The parser makes every block non-const; the model hands them out const.
    auto& b = const_cast<Block&>(*cur);
    if (BlockPtr* slot = nextOwned(b, stmt, k)) {
      BlockPtr child = std::move(*slot);
      *slot = std::move(above);
      b.Pos = SourcePos{stmt, k};
      above = std::move(cur);
      cur = std::move(child);
      stmt = k = 0;
      continue;
    }
    cur.reset();
    if (!above) return;
    cur = std::move(above);
    auto& up = const_cast<Block&>(*cur);
    stmt = up.Pos.Line;
    k = up.Pos.Column;
    above = std::move(*childSlot(up.Stmts[stmt], k));
    ++k;
  }
}

}  // namespace

Block::~Block() {
  std::uint32_t stmt = 0, k = 0;
  for (BlockPtr* slot; (slot = nextOwned(*this, stmt, k)) != nullptr; ++k)
    dismantle(std::move(*slot));
}

namespace {

// Builds the public script model: the builder Reader drives for Parse.
class TreeBuilder {
 public:
  using Block = BlockPtr;
  static constexpr bool kModel = true;
  struct Mark {};

  Script& script() { return script_; }

  Mark mark() { return {}; }
  void rollback(Mark) {}
  BlockPtr absent() { return nullptr; }

  // A block's statements wait in stmts_[its depth], whose capacity later
  // blocks at that depth reuse, and the block gets a vector of exactly its
  // own size when it closes.
  void openBlock(SourcePos brace) {
    if (stmts_.size() <= depth_) stmts_.emplace_back();
    stmts_[depth_].clear();
    ++depth_;
    opens_.push_back(brace);
  }
  BlockPtr closeBlock() {
    auto block = std::make_shared<ircscript::Block>();
    block->Pos = opens_.back();
    opens_.pop_back();
    --depth_;
    std::vector<Stmt>& stmts = stmts_[depth_];
    block->Stmts.reserve(stmts.size());
    for (Stmt& st : stmts) block->Stmts.push_back(std::move(st));
    stmts.clear();
    return block;
  }
  void command(SourcePos at, std::string_view line) {
    current().emplace_back(CmdStmt{std::string(line), at});
  }
  // Statements are built in place on pending_ and moved once, into their
  // block.
  void beginIf(SourcePos at, std::string_view cond) {
    Pending& p = pending_.emplace_back();
    p.isWhile = false;
    p.ifs.Pos = at;
    p.ifs.Cond = cond;
  }
  void beginWhile(SourcePos at, std::string_view cond) {
    Pending& p = pending_.emplace_back();
    p.isWhile = true;
    p.loop.Pos = at;
    p.loop.Cond = cond;
  }
  void addElseif(SourcePos at, std::string_view cond) {
    pending_.back().ifs.Elif.push_back(CondBlock{std::string(cond), nullptr, at});
  }
  void setBlock(internal::Slot slot, BlockPtr b) {
    Pending& p = pending_.back();
    switch (slot) {
      case internal::Slot::kThen:
        p.ifs.Then = std::move(b);
        break;
      case internal::Slot::kElif:
        p.ifs.Elif.back().Body = std::move(b);
        break;
      case internal::Slot::kElse:
        p.ifs.Else = std::move(b);
        break;
      case internal::Slot::kWhile:
        p.loop.Body = std::move(b);
        break;
    }
  }
  void endStatement() {
    Pending& p = pending_.back();
    if (p.isWhile) {
      current().emplace_back(std::move(p.loop));
    } else {
      current().emplace_back(std::move(p.ifs));
    }
    pending_.pop_back();
  }
  BlockPtr lineBody(SourcePos at, std::string_view line) {
    auto b = std::make_shared<ircscript::Block>();
    b->Pos = at;
    if (!line.empty()) b->Stmts.emplace_back(CmdStmt{std::string(line), at});
    return b;
  }
  void alias(std::string_view name, BlockPtr body) {
    script_.Aliases.insert_or_assign(toLower(name), std::move(body));
  }
  bool event(SourcePos at, std::string_view level, std::string upper, std::string_view match,
             std::string_view target, BlockPtr body) {
    script_.Events.push_back(EventDef{std::move(upper), std::string(match), std::string(target),
                                      std::move(body), at, std::string(level)});
    return true;
  }

 private:
  struct Pending {
    bool isWhile = false;
    IfStmt ifs;
    WhileStmt loop;
  };
  std::vector<Stmt>& current() { return stmts_[depth_ - 1]; }

  Script script_;
  std::size_t depth_ = 0;
  std::vector<std::vector<Stmt>> stmts_;
  std::vector<SourcePos> opens_;
  std::vector<Pending> pending_;
};

Script parseWith(std::string_view src, internal::ParseObserver* observer) {
  TreeBuilder builder;
  internal::Reader<TreeBuilder>(src, builder, observer).run();
  return std::move(builder.script());
}

}  // namespace

Script Parse(std::string_view src) {
  try {
    return parseWith(src, nullptr);
  } catch (...) {
    // Memory ran out: the script of no text. What was built so far is torn
    // down on the way here, without allocating.
    return Script{};
  }
}

Script internal::parseObserved(std::string_view src, ParseObserver& observer) {
  return parseWith(src, &observer);
}

}  // namespace ircscript
