// SPDX-License-Identifier: MIT
// evalLine: LineCompiler turns a line into a flat run of instructions (or
// its literal text) once; evalPlan fills in the values. Both work without
// recursion (see expand.hpp).
#include "expand.hpp"

#include <limits>

#include "context.hpp"
#include "globals.hpp"
#include "ident.hpp"
#include "limits.hpp"
#include "registry.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// What a parameter number beyond any list is stored as.
constexpr std::uint32_t kNoParam = UINT32_MAX;

// Reads a run of digits as a parameter number; numbers beyond what a list
// can hold all mean "no such parameter".
std::uint32_t paramNumber(std::string_view digits) {
  std::size_t n = 0;
  for (char c : digits) {
    if (n > (kNone - 9) / 10) return kNoParam;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n >= kNoParam ? kNoParam : static_cast<std::uint32_t>(n);
}

std::size_t paramIndex(std::uint32_t n) { return n == kNoParam ? kNone : n; }

bool hasUpper(std::string_view name) {
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

void appendAsciiLower(std::string& out, std::string_view name) {
  for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
}

}  // namespace

void LineCompiler::emit(const Instr& in) {
  if (in.op != Op::kLit && in.op != Op::kSpace) literal_ = false;
  code_->instrs.push_back(in);
}

void LineCompiler::lit(std::uint32_t at, std::uint32_t len) {
  if (len == 0) return;
  auto& code = code_->instrs;
  // Literal runs that meet in the text become one instruction.
  if (code.size() > first_ && code.back().op == Op::kLit &&
      code.back().litAt() + code.back().litLength() == at) {
    code.back().extendLit(len);
  } else {
    code.push_back(Instr::lit(at, len));
  }
}

std::uint8_t slotOf(Code& code, std::uint32_t at, std::uint32_t len) {
  const std::string_view name(code.text.data() + at, len);
  for (std::size_t i = 0; i < code.slotNames.size(); ++i) {
    const auto [a, n] = code.slotNames[i];
    if (std::string_view(code.text.data() + a, n) == name) return static_cast<std::uint8_t>(i);
  }
  if (code.slotNames.size() >= kSlots) return kNoSlot;
  code.slotNames.emplace_back(at, len);
  return static_cast<std::uint8_t>(code.slotNames.size() - 1);
}

std::uint32_t placeName(Code& code, std::string_view name, std::uint32_t at, Lower& lower) {
  if (isAscii(name)) {
    if (!hasUpper(name)) {
      lower = Lower::kSame;
      return at;
    }
    lower = Lower::kAfter;
    const auto off = static_cast<std::uint32_t>(code.text.size());
    code.text.append(name);
    appendAsciiLower(code.text, name);
    return off;
  }
  const std::string lowered = toLower(name);
  if (lowered == name) {
    lower = Lower::kSame;
    return at;
  }
  if (lowered.size() != name.size()) {
    lower = Lower::kAtRun;
    return at;
  }
  lower = Lower::kAfter;
  const auto off = static_cast<std::uint32_t>(code.text.size());
  code.text.append(name);
  code.text.append(lowered);
  return off;
}

LineRef LineCompiler::compile(Code& code, std::string_view line, std::uint32_t base) {
  code_ = &code;
  line_ = line.data();
  base_ = base;
  first_ = code.instrs.size();
  literal_ = true;
  reader_.read(line, *this);
  auto& ins = code.instrs;
  const std::size_t n = ins.size() - first_;
  if (!literal_)
    return LineRef::code(static_cast<std::uint32_t>(first_), static_cast<std::uint32_t>(n));
  if (n == 0) return LineRef::literal(base, 0);
  if (n == 1 && ins[first_].op == Op::kLit && ins[first_].litLength() <= LineRef::kMaxLiteral) {
    const LineRef r = LineRef::literal(ins[first_].litAt(), ins[first_].litLength());
    ins.resize(first_);
    return r;
  }
  // Several pieces: the literal text is made once, after the script's.
  std::size_t total = 0;
  for (std::size_t k = first_; k < ins.size(); ++k)
    total += ins[k].op == Op::kSpace ? 1 : ins[k].litLength();
  if (total > LineRef::kMaxLiteral) {
    return LineRef::code(static_cast<std::uint32_t>(first_), static_cast<std::uint32_t>(n));
  }
  std::string& text = code.text;
  text.reserve(text.size() + total);
  const auto at = static_cast<std::uint32_t>(text.size());
  for (std::size_t k = first_; k < ins.size(); ++k) {
    if (ins[k].op == Op::kSpace) {
      text.push_back(' ');
    } else {
      text.append(text.data() + ins[k].litAt(), ins[k].litLength());
    }
  }
  ins.resize(first_);
  return LineRef::literal(at, static_cast<std::uint32_t>(total));
}

// The one space between two elements is the text's own where the text has
// just one there, so that it joins the literal runs.
void LineCompiler::gap(std::string_view white) {
  if (white == " ") {
    lit(at(white), 1);
  } else {
    emit(Instr::space());
  }
}

void LineCompiler::variable(std::string_view, std::string_view name) {
  Lower lower = Lower::kSame;
  const std::uint32_t off = placeName(*code_, name, at(name), lower);
  const auto len = static_cast<std::uint32_t>(name.size());
  emit(Instr::var(slotOf(*code_, at(name), len), lower, off, len));
}

void LineCompiler::param(std::string_view, std::string_view digits, bool range) {
  emit(range ? Instr::paramRange(paramNumber(digits)) : Instr::param(paramNumber(digits)));
}

namespace {

// The row of an identifier's name, looked up lower-cased (ASCII: a name is
// ASCII letters, digits and "_").
IdentIndex identOf(std::string_view name) {
  char small[16];
  if (name.size() > sizeof small) return kNoIdent;
  for (std::size_t q = 0; q < name.size(); ++q) {
    const char ch = name[q];
    small[q] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
  }
  return findIdent(std::string_view(small, name.size()));
}

}  // namespace

// A name of no row keeps its name, lower-cased, for the registered
// identifiers: where it stands in the text.
std::uint32_t LineCompiler::nameOf(std::string_view name) {
  if (!hasUpper(name)) return at(name);
  const auto nameAt = static_cast<std::uint32_t>(code_->text.size());
  appendAsciiLower(code_->text, name);
  return nameAt;
}

void LineCompiler::identifier(std::string_view, std::string_view name) {
  const IdentIndex ident = identOf(name);
  const std::uint32_t nameAt = ident == kNoIdent ? nameOf(name) : 0;
  emit(Instr::identifier(ident, nameAt,
                         ident == kNoIdent ? static_cast<std::uint32_t>(name.size()) : 0));
}

// The tag is the call's row, and where its name stands for a call of no
// row.
std::uint64_t LineCompiler::callBegin(std::string_view, std::string_view name,
                                      std::span<const std::string_view>, bool) {
  const IdentIndex ident = identOf(name);
  const std::uint32_t nameAt = ident == kNoIdent ? nameOf(name) : 0;
  emit(Instr::callBegin());
  return (std::uint64_t{nameAt} << 8) | ident;
}

void LineCompiler::argumentEnd() { emit(Instr::argEnd()); }

void LineCompiler::callEnd(std::uint64_t tag, std::string_view name, std::size_t argc) {
  const auto ident = static_cast<IdentIndex>(tag & 0xFF);
  const auto nameAt = static_cast<std::uint32_t>(tag >> 8);
  if (ident == kNoIdent) emit(Instr::name(nameAt, static_cast<std::uint32_t>(name.size())));
  emit(Instr::callEnd(ident, static_cast<std::uint32_t>(argc)));
}

namespace {

// The text being built passed the run's bound: the run halts, and the statement
// gets back what `out` held before, so that it does nothing with a part.
void tooLong(Context& ctx, std::string& out, std::size_t start) {
  stopRun(ctx, Outcome::kTextLimit);
  out.resize(start);
  out.shrink_to_fit();
}

// The run was stopped in the middle of the line (its deadline, or the
// engine's destruction): the statement gets back what `out` held before.
void stopped(Context& ctx, std::string& out, std::size_t start, std::size_t openCalls) {
  ctx.scratch->marks.resize(openCalls);
  out.resize(start);
}

}  // namespace

namespace {

// `$name` of no row and no registered identifier: the alias of that name,
// called as a function with no arguments; appends what it returns. False
// when the script has no such alias.
bool callFunction(Context& ctx, std::string_view lowerName, std::span<const std::string_view> args,
                  std::string& out) {
  std::string value;
  if (!callAlias(ctx, lowerName, args, &value)) return false;
  out.append(value);
  return true;
}

}  // namespace

void evalPlan(Context& ctx, const CodeView& code, LineRef line, std::string& out) {
  const std::size_t start = out.size();
  if (line.isLiteral()) {
    if (line.size() > ctx.maxText) {
      tooLong(ctx, out, start);
    } else {
      out.append(code.text + line.at(), line.size());
    }
    return;
  }
  Scratch& sc = *ctx.scratch;
  std::vector<std::size_t>& marks = sc.marks;
  const std::size_t openCalls = marks.size();
  const Instr* const first = code.instrs + line.at();
  const Instr* const last = first + line.size();
  for (const Instr* p = first; p != last; ++p) {
    const Instr& in = *p;
    if (out.size() - start > ctx.maxText) {
      marks.resize(openCalls);
      tooLong(ctx, out, start);
      return;
    }
    switch (in.op) {
      case Op::kLit:
        out.append(code.text + in.litAt(), in.litLength());
        break;
      case Op::kSpace:
        out.push_back(' ');
        break;
      case Op::kVar:
        ctx.vars->appendVar(ctx, code, in.varSlot(), code.nameOf(in), code.lowerNameOf(in), out);
        break;
      case Op::kParam:
        appendParam(ctx, paramIndex(in.paramNumber()), out);
        break;
      case Op::kParamRange:
        appendParamRange(ctx, paramIndex(in.paramNumber()), out);
        break;
      case Op::kIdent: {
        const IdentIndex ident = in.identIndex();
        if (!(ctx.registry->anyIdentifier(ident != kNoIdent) &&
              registeredValue(ctx, ident, code.nameOf(in), {}, out))) {
          if (ident != kNoIdent) {
            identValue(ctx, ident, {}, out);
          } else if (callFunction(ctx, code.nameOf(in), {}, out) && ctx.halt) {
            return stopped(ctx, out, start, openCalls);
          }
        }
        if (addWork(ctx, kCallWork)) return stopped(ctx, out, start, openCalls);
        break;
      }
      case Op::kCallBegin:
      case Op::kArgEnd:
        marks.push_back(out.size());
        break;
      case Op::kName:
        break;
      case Op::kCallEnd: {
        // The call's arguments lie at the end of `out`, between its marks.
        const std::size_t argc = in.argCount();
        const IdentIndex ident = in.identIndex();
        const std::size_t firstMark = marks.size() - argc - 1;
        const std::size_t base = marks[firstMark];
        // Every argument is passed on: a built-in reads the first kIdentArgs
        // at most, a registered identifier all of them.
        std::string_view few[kIdentArgs];
        std::span<std::string_view> args(few, argc);
        if (argc > kIdentArgs) {
          sc.args.resize(argc);
          args = sc.args;
        }
        for (std::size_t k = 0; k < argc; ++k)
          args[k] = std::string_view(out).substr(marks[firstMark + k],
                                                 marks[firstMark + k + 1] - marks[firstMark + k]);
        sc.value.clear();
        // An unknown identifier is nothing, unless an embedder registered it.
        // Its name is in the kName just before.
        const std::string_view name = ident == kNoIdent ? code.nameOf(p[-1]) : std::string_view();
        if (!(ctx.registry->anyIdentifier(ident != kNoIdent) &&
              registeredValue(ctx, ident, name, args, sc.value))) {
          if (ident != kNoIdent) {
            identValue(ctx, ident, args, sc.value);
          } else if (callAlias(ctx, name, args, &sc.value) && ctx.halt) {
            return stopped(ctx, out, start, openCalls);
          }
        }
        const std::size_t work = kCallWork + (out.size() - base) + sc.value.size();
        out.resize(base);
        out.append(sc.value);
        marks.resize(firstMark);
        // One line may call thousands of identifiers on long texts: the
        // deadline and the stop flag are looked at as the work adds up.
        if (addWork(ctx, work)) return stopped(ctx, out, start, openCalls);
        break;
      }
    }
  }
  if (out.size() - start > ctx.maxText) tooLong(ctx, out, start);
}

void evalLine(Context& ctx, std::string_view line, std::string& out) {
  Code code;
  code.text.assign(line);
  LineCompiler compiler;
  const LineRef compiled = compiler.compile(code, line, 0);
  evalPlan(ctx, code.view(), compiled, out);
}

}  // namespace ircscript::internal
