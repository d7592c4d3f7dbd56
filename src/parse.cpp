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

// Tearing a tree down recurses through ~Block, one frame per level. Below
// kTeardownDepth levels that is cheap and needs no memory; deeper blocks are
// handed to a per-thread list that the outermost teardown empties, so no
// nesting depth can exhaust the stack.
constexpr int kTeardownDepth = 64;
thread_local int tTeardownDepth = 0;
thread_local bool tDraining = false;
thread_local std::vector<BlockPtr> tDeferred;

void deferChildren(std::vector<Stmt>& stmts) {
  for (Stmt& s : stmts) {
    if (auto* i = std::get_if<IfStmt>(&s)) {
      if (i->Then) tDeferred.push_back(std::move(i->Then));
      for (CondBlock& e : i->Elif)
        if (e.Body) tDeferred.push_back(std::move(e.Body));
      if (i->Else) tDeferred.push_back(std::move(i->Else));
    } else if (auto* w = std::get_if<WhileStmt>(&s)) {
      if (w->Body) tDeferred.push_back(std::move(w->Body));
    }
  }
}

}  // namespace

Block::~Block() {
  if (tTeardownDepth >= kTeardownDepth) {
    deferChildren(Stmts);
    return;
  }
  ++tTeardownDepth;
  Stmts.clear();
  --tTeardownDepth;
  if (tTeardownDepth == 0 && !tDraining) {
    // Blocks released here may defer children of their own; the outermost
    // teardown alone runs the list, until it is empty.
    tDraining = true;
    while (!tDeferred.empty()) {
      BlockPtr b = std::move(tDeferred.back());
      tDeferred.pop_back();
      b.reset();
    }
    tDraining = false;
  }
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
  bool event(SourcePos at, std::string upper, std::string_view match, std::string_view target,
             BlockPtr body) {
    script_.Events.push_back(
        EventDef{std::move(upper), std::string(match), std::string(target), std::move(body), at});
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

Script Parse(std::string_view src) { return parseWith(src, nullptr); }

Script internal::parseObserved(std::string_view src, ParseObserver& observer) {
  return parseWith(src, &observer);
}

}  // namespace ircscript
