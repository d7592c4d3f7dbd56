// SPDX-License-Identifier: MIT
// Script text -> Program: the builder that the reader of parse.hpp drives
// for Load. A block's nodes wait in a list of their depth until the block
// closes, and are then appended to its body in one run; an if statement's
// branches wait likewise until its last branch has been read; a body
// becomes one allocation once its alias or handler is defined. Entry
// points: compile, describe; Body::make.
#include "compile.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "cond.hpp"
#include "events.hpp"
#include "expand.hpp"
#include "identity.hpp"
#include "parse.hpp"
#include "text.hpp"

namespace ircscript::internal {

Body::Ptr Body::make(const Code& code, const std::vector<Node>& nodes,
                     const std::vector<Block>& blocks, const std::vector<Branch>& branches,
                     BlockRef root) {
  const std::size_t bytes = sizeof(Body) + nodes.size() * sizeof(Node) +
                            blocks.size() * sizeof(Block) + branches.size() * sizeof(Branch) +
                            code.instrs.size() * sizeof(Instr) +
                            code.conds.size() * sizeof(std::uint32_t) + code.text.size();
  static_assert(alignof(Node) <= alignof(Body) && alignof(Block) <= alignof(Body) &&
                alignof(Branch) <= alignof(Body) && alignof(Instr) <= alignof(Body));
  Ptr body(new (::operator new(bytes)) Body());
  auto* b = const_cast<Body*>(body.get());
  b->root_ = root;
  b->nodeCount_ = static_cast<std::uint32_t>(nodes.size());
  b->blockCount_ = static_cast<std::uint32_t>(blocks.size());
  b->branchCount_ = static_cast<std::uint32_t>(branches.size());
  b->instrCount_ = static_cast<std::uint32_t>(code.instrs.size());
  b->condCount_ = static_cast<std::uint32_t>(code.conds.size());
  b->textLen_ = static_cast<std::uint32_t>(code.text.size());
  auto copy = [](const auto& v, const void* to) {
    if (!v.empty()) std::memcpy(const_cast<void*>(to), v.data(), v.size() * sizeof(v[0]));
  };
  copy(nodes, b->nodes());
  copy(blocks, b->blocks());
  copy(branches, b->branches());
  const CodeView view = b->code();
  copy(code.instrs, view.instrs);
  copy(code.conds, view.conds);
  copy(code.text, view.text);
  return body;
}

std::size_t Body::size() const noexcept {
  return sizeof(Body) + nodeCount_ * sizeof(Node) + blockCount_ * sizeof(Block) +
         branchCount_ * sizeof(Branch) + instrCount_ * sizeof(Instr) +
         condCount_ * sizeof(std::uint32_t) + textLen_;
}

namespace {

// Builds one body at a time: its nodes, blocks, branches and texts wait in
// this builder's lists, whose capacity the next body reuses, and become
// one Body when the alias or handler they belong to is defined.
class ProgramBuilder {
 public:
  using Block = BlockRef;
  static constexpr bool kModel = false;
  struct Mark {};

  explicit ProgramBuilder(Program& p) : p_(p) {}

  Mark mark() { return {}; }
  // What an item that defines nothing built is dropped: a handler of an
  // event the engine never fires, an alias without a name.
  void rollback(Mark) { clear(); }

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
    compileCommand(code_, n, line, take(line), lines_);
    if (whiles_ > 0) markLoopControl(n, line);
  }
  void beginIf(SourcePos, std::string_view cond) {
    Pending& q = pending_.emplace_back();
    q.node = Node::ifStatement();
    q.branches = branches_.size();
    branches_.push_back({compileCond(code_, cond, take(cond), lines_), kNoBlock});
  }
  void beginWhile(SourcePos, std::string_view cond) {
    Pending& q = pending_.emplace_back();
    q.node = Node::whileLoop(compileCond(code_, cond, take(cond), lines_));
    ++whiles_;
  }
  void addElseif(SourcePos, std::string_view cond) {
    branches_.push_back({compileCond(code_, cond, take(cond), lines_), kNoBlock});
  }
  void setBlock(Slot slot, BlockRef b) {
    switch (slot) {
      case Slot::kThen:
      case Slot::kElif:
        branches_.back().body = b;
        break;
      case Slot::kElse:
        pending_.back().node.setElse(b);
        break;
      case Slot::kWhile:
        pending_.back().node.setLoopBody(b);
        break;
    }
  }
  void endStatement() {
    Pending& q = pending_.back();
    if (q.node.kind == Node::kIf) {
      // The statements inside its blocks have been finished by now, so its
      // own branches are the last ones waiting.
      q.node.setBranches(count(bodyBranches_.size()), count(branches_.size() - q.branches));
      bodyBranches_.insert(bodyBranches_.end(),
                           branches_.begin() + static_cast<std::ptrdiff_t>(q.branches),
                           branches_.end());
      branches_.resize(q.branches);
    }
    if (q.node.kind == Node::kWhile) --whiles_;
    current().push_back(q.node);
    pending_.pop_back();
  }
  BlockRef lineBody(SourcePos, std::string_view line) {
    one_.clear();
    if (!line.empty()) {
      Node& n = one_.emplace_back();
      compileCommand(code_, n, line, take(line), lines_);
      if (whiles_ > 0) markLoopControl(n, line);
    }
    return addBlock(one_);
  }
  void alias(std::string_view name, BlockRef body) {
    const std::string lowered = toLower(name);
    aliases_.push_back({place(lowered), count(lowered.size()), finishBody(body)});
  }
  bool event(SourcePos, std::string_view level, const std::string& upper, std::string_view match,
             std::string_view target, BlockRef body) {
    // A handler's event is compared with the fired one without regard to case.
    const EventRow* row = eventFolded(toFold(upper));
    if (row == nullptr) return false;
    Program::Handler h;
    const std::string lowered = toLower(match);
    h.match = place(lowered);
    h.matchLen = count(lowered.size());
    h.target = place(target);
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
    h.level = headerLevel(level);
    h.body = finishBody(body);
    handlers_[static_cast<std::size_t>(row->kind)].push_back(std::move(h));
    return true;
  }

  // The aliases in byte order, a later definition of a name in place of an
  // earlier one; the handlers in lists of exactly their size; each text
  // event's handler index.
  void finish() {
    std::stable_sort(aliases_.begin(), aliases_.end(),
                     [&](const auto& x, const auto& y) { return nameIn(x) < nameIn(y); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < aliases_.size(); ++i)
      kept += i + 1 == aliases_.size() || nameIn(aliases_[i]) != nameIn(aliases_[i + 1]);
    p_.aliases.reserve(kept);
    for (std::size_t i = 0; i < aliases_.size(); ++i) {
      if (i + 1 < aliases_.size() && nameIn(aliases_[i]) == nameIn(aliases_[i + 1])) continue;
      p_.aliases.push_back(std::move(aliases_[i]));
    }
    p_.names = names_;
    std::vector<std::string_view> patterns;
    for (const EventRow& row : kEvents) {
      auto& from = handlers_[static_cast<std::size_t>(row.kind)];
      auto& handlers = p_.handlers[static_cast<std::size_t>(row.kind)];
      handlers.reserve(from.size());
      for (Program::Handler& h : from) {
        h.filter = WildFilter(p_.matchOf(h));
        handlers.push_back(std::move(h));
      }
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
    if (n > kMaxBodyBytes) throw std::length_error("an alias or handler too large");
    return static_cast<std::uint32_t>(n);
  }
  // Copies a statement's text into the body's texts, where its compiled
  // form refers to it; returns where it stands there.
  std::uint32_t take(std::string_view text) {
    const std::uint32_t at = count(code_.text.size());
    code_.text.append(text);
    count(code_.text.size());
    return at;
  }
  std::uint32_t place(std::string_view text) {
    const std::uint32_t at = count(names_.size());
    names_.append(text);
    return at;
  }
  std::string_view nameIn(const Program::Alias& a) const { return {names_.data() + a.name, a.len}; }
  std::vector<Node>& current() { return staged_[depth_ - 1]; }
  BlockRef addBlock(std::vector<Node>& nodes) {
    const BlockRef ref = count(blocks_.size());
    blocks_.push_back({count(nodes_.size()), count(nodes.size())});
    nodes_.insert(nodes_.end(), nodes.begin(), nodes.end());
    nodes.clear();
    return ref;
  }
  Body::Ptr finishBody(BlockRef root) {
    Body::Ptr body = Body::make(code_, nodes_, blocks_, bodyBranches_, root);
    clear();
    return body;
  }
  void clear() {
    whiles_ = 0;
    code_.clear();
    nodes_.clear();
    blocks_.clear();
    bodyBranches_.clear();
  }

  Program& p_;
  LineCompiler lines_;
  // The body being built.
  Code code_;
  std::vector<Node> nodes_;
  std::vector<internal::Block> blocks_;
  std::vector<Branch> bodyBranches_;
  // Its open blocks and statements.
  std::size_t depth_ = 0;
  std::size_t whiles_ = 0;  // open while statements: break and continue are theirs
  std::vector<std::vector<Node>> staged_;
  std::vector<Node> one_;
  std::vector<Pending> pending_;
  std::vector<Branch> branches_;
  // The items so far.
  std::string names_;
  std::vector<Program::Alias> aliases_;
  std::array<std::vector<Program::Handler>, kEventKinds> handlers_;
};

}  // namespace

std::shared_ptr<const Program> compile(std::string_view src) {
  auto p = std::make_shared<Program>();
  ProgramBuilder builder(*p);
  Reader<ProgramBuilder>(src, builder).run();
  builder.finish();
  return p;
}

std::shared_ptr<const Program> compile(std::span<const std::string_view> texts) {
  auto p = std::make_shared<Program>();
  ProgramBuilder builder(*p);
  for (std::string_view text : texts) Reader<ProgramBuilder>(text, builder).run();
  builder.finish();
  return p;
}

namespace {

// Appends `s` with its line ends and tabs written as escapes.
void appendEscaped(std::string& out, std::string_view s) {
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
}

// Appends a number as the dump shows it: the shortest text that reads back.
void appendDouble(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

// A variable's name as the dump shows it: "%Name", its lower-cased form
// after ">" when that is another text ("?" when it is worked out at run
// time), and its slot after "@".
void appendVarName(const CodeView& code, std::string_view name, Lower lower, std::uint32_t lowerAt,
                   std::uint8_t slot, std::string& out) {
  out += '%';
  appendEscaped(out, name);
  if (lower == Lower::kAfter) {
    out += '>';
    appendEscaped(out, code.textAt(lowerAt, static_cast<std::uint32_t>(name.size())));
  } else if (lower == Lower::kAtRun) {
    out += ">?";
  }
  if (slot != kNoSlot) {
    out += '@';
    out += std::to_string(slot);
  }
}

// An identifier's row by name, "?" for a name of no row.
void appendIdent(IdentIndex ident, std::string& out) {
  if (ident == kNoIdent) {
    out += '?';
  } else {
    out += identRow(ident).name;
  }
}

void appendInstr(const CodeView& code, const Instr& in, std::string& out) {
  switch (in.op) {
    case Op::kLit:
      appendQuoted(out, code.textAt(in.litAt(), in.litLength()));
      break;
    case Op::kSpace:
      out += '_';
      break;
    case Op::kVar:
      appendVarName(code, code.nameOf(in), in.nameLower(),
                    in.nameLower() == Lower::kAtRun ? 0 : in.lowerAt(), in.varSlot(), out);
      break;
    case Op::kParam:
    case Op::kParamRange:
      out += '$';
      out += std::to_string(in.paramNumber());
      if (in.op == Op::kParamRange) out += '-';
      break;
    case Op::kIdent:
      out += '$';
      appendIdent(in.identIndex(), out);
      if (in.identIndex() == kNoIdent) appendEscaped(out, code.nameOf(in));
      break;
    case Op::kCallBegin:
      out += '(';
      break;
    case Op::kArgEnd:
      out += ',';
      break;
    case Op::kName:
      out += '=';
      appendEscaped(out, code.nameOf(in));
      break;
    case Op::kCallEnd:
      out += ')';
      appendIdent(in.identIndex(), out);
      out += '/';
      out += std::to_string(in.argCount());
      break;
  }
}

void appendLine(const CodeView& code, LineRef line, std::string& out) {
  out += '[';
  if (line.isLiteral()) {
    appendQuoted(out, code.literalOf(line));
  } else {
    for (std::uint32_t k = line.at(); k < line.at() + line.size(); ++k) {
      if (k > line.at()) out += ' ';
      appendInstr(code, code.instrs[k], out);
    }
  }
  out += ']';
}

void appendLeaf(const CodeView& code, Leaf lf, std::string& out) {
  static constexpr const char* kOperators[] = {"==", "!=", ">=", "<=", ">", "<", "isin", "iswm"};
  switch (lf.kind()) {
    case leaf::kFalse:
      out += "empty";
      return;
    case leaf::kConst:
      out += lf.holds() ? "const:true/" : "const:false/";
      out += std::to_string(lf.constLength());
      return;
    case leaf::kTruth:
      out += "truth";
      appendLine(code, lf.piece(), out);
      return;
    default:
      break;
  }
  out += kOperators[lf.kind() - leaf::kEq];
  appendLine(code, lf.left(), out);
  appendLine(code, lf.right(), out);
  if (lf.leftIsNumber()) {
    out += " #L=";
    appendDouble(out, lf.leftNumber());
  }
  if (lf.rightIsNumber()) {
    out += " #R=";
    appendDouble(out, lf.rightNumber());
  }
  if (lf.isQuick()) out += " quick";
  if (lf.isCounter()) out += " counter";
}

void appendCond(const CodeView& code, std::uint32_t at, std::string& out) {
  for (Leaf lf = code.firstLeaf(at);; lf = lf.next()) {
    appendLeaf(code, lf, out);
    if (lf.endsCond()) return;
    out += lf.endsGroup() ? " || " : " && ";
  }
}

void appendCommand(const CodeView& code, const Node& n, std::string& out) {
  if (n.row == Node::kEmptyLine) {
    out += "empty";
    return;
  }
  const std::string_view verb = commandRow(n.row).verb;
  if (!verb.empty()) {
    out += verb;
  } else {
    // A raw line and a named timer: the verb as written.
    out += n.row == Node::kRawLine ? "raw:" : "timer-named:";
    appendEscaped(out, code.textAt(n.text, n.verbLength()));
  }
  switch (operandsOf(n.row)) {
    case Operands::kNone:
      break;
    case Operands::kVariable:
      out += ' ';
      appendVarName(code, code.textAt(n.nameAt(), n.nameLength()), n.nameLower(),
                    n.nameLower() == Lower::kAfter ? n.nameAt() + n.nameLength() : 0, n.slot(),
                    out);
      if (n.hasAmount()) {
        out += ' ';
        appendLine(code, n.value(), out);
      }
      if (n.isStep()) out += n.stepsDown() ? " step-down" : " step";
      break;
    case Operands::kNames:
      out += " names";
      appendLine(code, LineRef::code(n.firstName(), n.nameCount()), out);
      break;
    case Operands::kArgs:
      out += ' ';
      appendLine(code, n.args(), out);
      break;
  }
  if (n.isJump()) out += (n.jump() & Node::kBreak) != 0 ? " break" : " continue";
}

// A block as describe prints it; `compiled`: with each command line and
// condition in its compiled form instead of its text.
void describeBlock(const Body& body, BlockRef ref, bool compiled, std::string& out) {
  if (ref == kNoBlock) {
    out += '-';
    return;
  }
  const CodeView code = body.code();
  out += '{';
  const Block b = body.blocks()[ref];
  auto cond = [&](std::uint32_t at) {
    if (compiled) {
      appendCond(code, at, out);
    } else {
      appendEscaped(out, condText(code, at));
    }
  };
  for (std::uint32_t k = b.first; k < b.first + b.count; ++k) {
    if (k > b.first) out += ' ';
    const Node& n = body.nodes()[k];
    switch (n.kind) {
      case Node::kCmd:
        out += '[';
        if (compiled) {
          appendCommand(code, n, out);
        } else {
          appendEscaped(out, code.lineOf(n));
        }
        out += ']';
        break;
      case Node::kIf: {
        const std::uint32_t first = n.firstBranch();
        for (std::uint32_t i = first; i < first + n.branchCount(); ++i) {
          const Branch& branch = body.branches()[i];
          out += i == first ? "if(" : " elseif(";
          cond(branch.cond);
          out += ')';
          describeBlock(body, branch.body, compiled, out);
        }
        if (n.elseBlock() != kNoBlock) {
          out += " else";
          describeBlock(body, n.elseBlock(), compiled, out);
        }
        break;
      }
      case Node::kWhile:
        out += "while(";
        cond(n.loopCond());
        out += ')';
        describeBlock(body, n.loopBody(), compiled, out);
        break;
    }
  }
  out += '}';
}

std::string describe(const Program& p, bool compiled) {
  std::string out;
  for (const Program::Alias& a : p.aliases) {
    out += "alias ";
    appendEscaped(out, p.nameOf(a));
    out += ' ';
    describeBlock(*a.body, a.body->root(), compiled, out);
    out += '\n';
  }
  for (const EventRow& row : kEvents) {
    for (const Program::Handler& h : p.handlersOf(row.kind)) {
      out += "on ";
      out += row.name;
      out += ':';
      appendEscaped(out, p.matchOf(h));
      out += ':';
      appendEscaped(out, p.targetOf(h));
      out += ' ';
      describeBlock(*h.body, h.body->root(), compiled, out);
      out += '\n';
    }
  }
  return out;
}

}  // namespace

std::string describe(const Program& p) { return describe(p, false); }

std::string dump(const Program& p) { return describe(p, true); }

std::string dumpLine(const CodeView& code, LineRef line) {
  std::string out;
  appendLine(code, line, out);
  return out;
}

std::string dumpCond(const CodeView& code, std::uint32_t at) {
  std::string out;
  appendCond(code, at, out);
  return out;
}

std::string dumpCommand(const CodeView& code, const Node& node) {
  std::string out;
  appendCommand(code, node, out);
  return out;
}

#ifdef IRCSCRIPT_CHECKED
void programCheckFailed(const char* check, const char* file, int line) noexcept {
  std::fprintf(stderr, "ircscript: compiled program read as the wrong kind: %s (%s:%d)\n", check,
               file, line);
  std::abort();
}
#endif

}  // namespace ircscript::internal
