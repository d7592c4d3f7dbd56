// SPDX-License-Identifier: MIT
// Script text -> Program: the builder that the reader of parse.hpp drives
// for Load. A block's nodes wait in a list of their depth until the block
// closes, and are then appended to the program in one run; an if
// statement's branches wait likewise until its last branch has been read.
// Entry points: compile, describe.
#include "compile.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "cond.hpp"
#include "events.hpp"
#include "expand.hpp"
#include "parse.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

class ProgramBuilder {
 public:
  using Block = BlockRef;
  static constexpr bool kModel = false;
  struct Mark {
    std::size_t text, instrs, conds, nodes, blocks, branches;
  };

  ProgramBuilder(Program& p, std::string_view src) : p_(p), src_(src) {}

  Mark mark() const {
    return {p_.text.size(),  p_.instrs.size(), p_.conds.size(),
            p_.nodes.size(), p_.blocks.size(), p_.branches.size()};
  }
  // What an item that defines nothing built is dropped again: a handler of
  // an event the engine never fires, an alias without a name.
  void rollback(const Mark& m) {
    p_.text.resize(m.text);
    p_.instrs.resize(m.instrs);
    p_.conds.resize(m.conds);
    p_.nodes.resize(m.nodes);
    p_.blocks.resize(m.blocks);
    p_.branches.resize(m.branches);
  }

  BlockRef absent() { return kNoBlock; }

  void openBlock(SourcePos) {
    if (staged_.size() <= depth_) staged_.emplace_back();
    staged_[depth_].clear();
    ++depth_;
  }
  BlockRef closeBlock() {
    --depth_;
    return addBlock(staged_[depth_]);
  }
  void command(SourcePos, std::string_view line) {
    Node& n = current().emplace_back();
    compileCommand(p_, n, line, offsetOf(line), lines_);
  }
  void beginIf(SourcePos, std::string_view cond) {
    Pending& q = pending_.emplace_back();
    q.node.kind = Node::kIf;
    q.node.c = kNoBlock;
    q.branches = branches_.size();
    branches_.push_back({compileCond(p_, cond, offsetOf(cond), lines_), kNoBlock});
  }
  void beginWhile(SourcePos, std::string_view cond) {
    Pending& q = pending_.emplace_back();
    q.node.kind = Node::kWhile;
    q.node.a = compileCond(p_, cond, offsetOf(cond), lines_);
    q.node.c = kNoBlock;
  }
  void addElseif(SourcePos, std::string_view cond) {
    branches_.push_back({compileCond(p_, cond, offsetOf(cond), lines_), kNoBlock});
  }
  void setBlock(Slot slot, BlockRef b) {
    switch (slot) {
      case Slot::kThen:
      case Slot::kElif:
        branches_.back().body = b;
        break;
      case Slot::kElse:
      case Slot::kWhile:
        pending_.back().node.c = b;
        break;
    }
  }
  void endStatement() {
    Pending& q = pending_.back();
    if (q.node.kind == Node::kIf) {
      // The statements inside its blocks have been finished by now, so its
      // own branches are the last ones waiting.
      q.node.a = count(p_.branches.size());
      q.node.b = count(branches_.size() - q.branches);
      p_.branches.insert(p_.branches.end(),
                         branches_.begin() + static_cast<std::ptrdiff_t>(q.branches),
                         branches_.end());
      branches_.resize(q.branches);
    }
    current().push_back(q.node);
    pending_.pop_back();
  }
  BlockRef lineBody(SourcePos, std::string_view line) {
    one_.clear();
    if (!line.empty()) compileCommand(p_, one_.emplace_back(), line, offsetOf(line), lines_);
    return addBlock(one_);
  }
  void alias(std::string_view name, BlockRef body) {
    const std::string lowered = toLower(name);
    aliases_.push_back({place(name, lowered), count(lowered.size()), body});
  }
  bool event(SourcePos, std::string upper, std::string_view match, std::string_view target,
             BlockRef body) {
    // A handler's event is compared with the fired one without regard to case.
    const EventRow* row = eventFolded(toFold(upper));
    if (row == nullptr) return false;
    Program::Handler h;
    h.body = body;
    const std::string lowered = toLower(match);
    h.match = place(match, lowered);
    h.matchLen = count(lowered.size());
    h.target = place(target, target);
    h.targetLen = count(target.size());
    if (target == "*") {
      h.targetKind = Program::Handler::kAny;
    } else if (target == "#") {
      h.targetKind = Program::Handler::kChannels;
    } else if (target == "?") {
      h.targetKind = Program::Handler::kOthers;
    } else {
      h.targetKind = Program::Handler::kExact;
    }
    p_.handlers[static_cast<std::size_t>(row->kind)].push_back(std::move(h));
    return true;
  }

  // The aliases in byte order, a later definition of a name in place of an
  // earlier one; each text event's handler index.
  void finish() {
    std::stable_sort(aliases_.begin(), aliases_.end(),
                     [&](const auto& x, const auto& y) { return p_.nameOf(x) < p_.nameOf(y); });
    for (std::size_t i = 0; i < aliases_.size(); ++i) {
      if (i + 1 < aliases_.size() && p_.nameOf(aliases_[i]) == p_.nameOf(aliases_[i + 1])) continue;
      p_.aliases.push_back(aliases_[i]);
    }
    std::vector<std::string_view> patterns;
    for (const EventRow& row : kEvents) {
      auto& handlers = p_.handlers[static_cast<std::size_t>(row.kind)];
      for (Program::Handler& h : handlers) h.filter = WildFilter(p_.matchOf(h));
      if (!row.takesText) continue;
      patterns.clear();
      for (const Program::Handler& h : handlers) patterns.push_back(p_.matchOf(h));
      p_.index[static_cast<std::size_t>(row.kind)].build(patterns);
    }
  }

 private:
  // An if or while statement whose blocks are being read; an if's branches
  // so far are branches_[branches, end).
  struct Pending {
    Node node;
    std::size_t branches = 0;
  };

  static std::uint32_t count(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("script too large");
    return static_cast<std::uint32_t>(n);
  }
  std::uint32_t offsetOf(std::string_view piece) const {
    return static_cast<std::uint32_t>(piece.data() - src_.data());
  }
  // Where the program keeps `text`, which is `piece` of the script or a
  // text made from it: the script's own bytes when they are the same.
  std::uint32_t place(std::string_view piece, std::string_view text) {
    const bool inScript = piece.data() >= src_.data() && piece.data() <= src_.data() + src_.size();
    if (inScript && piece == text) return offsetOf(piece);
    const std::uint32_t at = count(p_.text.size());
    p_.text.append(text);
    return at;
  }
  std::vector<Node>& current() { return staged_[depth_ - 1]; }
  BlockRef addBlock(std::vector<Node>& nodes) {
    const BlockRef ref = count(p_.blocks.size());
    p_.blocks.push_back({count(p_.nodes.size()), count(nodes.size())});
    p_.nodes.insert(p_.nodes.end(), nodes.begin(), nodes.end());
    nodes.clear();
    return ref;
  }

  Program& p_;
  std::string_view src_;
  LineCompiler lines_;
  std::size_t depth_ = 0;
  std::vector<std::vector<Node>> staged_;
  std::vector<Node> one_;
  std::vector<Pending> pending_;
  std::vector<Branch> branches_;
  std::vector<Program::Alias> aliases_;
};

template <class T>
void trimCapacity(std::vector<T>& v) {
  if (v.capacity() - v.size() > v.size() / 8) v.shrink_to_fit();
}

}  // namespace

std::shared_ptr<const Program> compile(std::string_view src) {
  if (src.size() > kMaxScriptBytes) throw std::length_error("script too large");
  auto p = std::make_shared<Program>();
  // The script's own text, which every compiled line refers to, with room
  // for the few texts the compiler adds.
  p->text.reserve(src.size() + src.size() / 16 + 16);
  p->text.assign(src);
  ProgramBuilder builder(*p, src);
  Reader<ProgramBuilder>(src, builder).run();
  builder.finish();
  if (p->text.size() > UINT32_MAX) throw std::length_error("script too large");
  // Growth leaves up to half of an array unused: what is not needed goes.
  if (p->text.capacity() - p->text.size() > p->text.size() / 8) p->text.shrink_to_fit();
  trimCapacity(p->instrs);
  trimCapacity(p->conds);
  trimCapacity(p->nodes);
  trimCapacity(p->blocks);
  trimCapacity(p->branches);
  return p;
}

namespace {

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

std::string describeBlock(const Program& p, BlockRef ref) {
  if (ref == kNoBlock) return "-";
  std::string out = "{";
  const Block b = p.blocks[ref];
  for (std::uint32_t k = b.first; k < b.first + b.count; ++k) {
    if (k > b.first) out += " ";
    const Node& n = p.nodes[k];
    switch (n.kind) {
      case Node::kCmd:
        out += "[" + escaped(p.lineOf(n)) + "]";
        break;
      case Node::kIf:
        for (std::uint32_t i = n.a; i < n.a + n.b; ++i) {
          out += i == n.a ? "if(" : " elseif(";
          out +=
              escaped(condText(p, p.branches[i].cond)) + ")" + describeBlock(p, p.branches[i].body);
        }
        if (n.c != kNoBlock) out += " else" + describeBlock(p, n.c);
        break;
      case Node::kWhile:
        out += "while(" + escaped(condText(p, n.a)) + ")" + describeBlock(p, n.c);
        break;
    }
  }
  return out + "}";
}

}  // namespace

std::string describe(const Program& p) {
  std::string out;
  for (const Program::Alias& a : p.aliases)
    out += "alias " + escaped(p.nameOf(a)) + " " + describeBlock(p, a.body) + "\n";
  for (const EventRow& row : kEvents) {
    for (const Program::Handler& h : p.handlersOf(row.kind))
      out += "on " + std::string(row.name) + ":" + escaped(p.matchOf(h)) + ":" +
             escaped(p.targetOf(h)) + " " + describeBlock(p, h.body) + "\n";
  }
  return out;
}

}  // namespace ircscript::internal
