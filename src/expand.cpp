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
  if (code.size() > first_ && code.back().op == Op::kLit && code.back().a + code.back().b == at) {
    code.back().b += len;
  } else {
    code.push_back({Op::kLit, kNoIdent, Lower::kSame, at, len});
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
  first_ = code.instrs.size();
  literal_ = true;
  std::size_t elements = 0;
  bool pending = false;  // a "$+" waits to join the next value onto the last
  std::size_t prevEnd = 0;
  forEachWord(line, [&](std::string_view tok) {
    const auto start = static_cast<std::size_t>(tok.data() - line.data());
    if (tok == "$+") {
      pending = true;
      return;
    }
    // "$+" before any output stays pending through the first token.
    if (pending && elements > 0) {
      pending = false;
    } else {
      if (elements > 0) {
        // The one space between two elements is the text's own where the
        // text has just one there, so that it joins the literal runs.
        if (prevEnd + 1 == start && line[prevEnd] == ' ') {
          lit(static_cast<std::uint32_t>(base + prevEnd), 1);
        } else {
          emit({Op::kSpace, kNoIdent, Lower::kSame, 0, 0});
        }
      }
      ++elements;
    }
    token(tok, static_cast<std::uint32_t>(base + start));
    prevEnd = start + tok.size();
  });
  auto& ins = code.instrs;
  const std::size_t n = ins.size() - first_;
  if (!literal_)
    return LineRef::code(static_cast<std::uint32_t>(first_), static_cast<std::uint32_t>(n));
  if (n == 0) return LineRef::literal(base, 0);
  if (n == 1 && ins[first_].op == Op::kLit && ins[first_].b <= LineRef::kMaxLiteral) {
    const LineRef r = LineRef::literal(ins[first_].a, ins[first_].b);
    ins.resize(first_);
    return r;
  }
  // Several pieces: the literal text is made once, after the script's.
  std::size_t total = 0;
  for (std::size_t k = first_; k < ins.size(); ++k) total += ins[k].op == Op::kSpace ? 1 : ins[k].b;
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
      text.append(text.data() + ins[k].a, ins[k].b);
    }
  }
  ins.resize(first_);
  return LineRef::literal(at, static_cast<std::uint32_t>(total));
}

// evalToken, compiled. The token's pieces are read left to right; an
// identifier call with arguments pushes its arguments (each compiled as a
// token of its own) and the rest of the enclosing range on an explicit work
// list, so nesting costs heap, not stack. `at` is where the token stands in
// the text.
void LineCompiler::token(std::string_view tok, std::uint32_t at) {
  // Most tokens are plain words: one literal run.
  bool plain = true;
  for (const char c : tok) plain &= c != '$' && c != '%';
  if (plain) {
    lit(at, static_cast<std::uint32_t>(tok.size()));
    return;
  }
  work_.clear();
  bool linked = false;
  work_.push_back({Task::kRange, kNoIdent, 0, static_cast<std::uint32_t>(tok.size())});
  while (!work_.empty()) {
    const Task task = work_.back();
    work_.pop_back();
    if (task.kind == Task::kArgEnd) {
      emit({Op::kArgEnd, kNoIdent, Lower::kSame, 0, 0});
      continue;
    }
    if (task.kind == Task::kCallEnd) {
      if (task.ident == kNoIdent) emit({Op::kName, kNoIdent, Lower::kSame, task.name, task.len});
      emit({Op::kCallEnd, task.ident, Lower::kSame, task.from, 0});
      continue;
    }
    std::size_t i = task.from;
    const std::size_t end = task.to;
    while (i < end) {
      const char c = tok[i];
      if (c == '%') {
        std::size_t k = i + 1;
        while (k < end && isNameChar(static_cast<unsigned char>(tok[k]))) ++k;
        if (k == i + 1) {
          lit(static_cast<std::uint32_t>(at + i), 1);
        } else {
          const std::string_view name = tok.substr(i + 1, k - i - 1);
          Lower lower = Lower::kSame;
          const std::uint32_t off =
              placeName(*code_, name, static_cast<std::uint32_t>(at + i + 1), lower);
          const auto len = static_cast<std::uint32_t>(name.size());
          emit({Op::kVar, slotOf(*code_, static_cast<std::uint32_t>(at + i + 1), len), lower, off,
                len});
        }
        i = k;
        continue;
      }
      if (c != '$') {
        std::size_t k = i + 1;
        while (k < end && tok[k] != '$' && tok[k] != '%') ++k;
        lit(static_cast<std::uint32_t>(at + i), static_cast<std::uint32_t>(k - i));
        i = k;
        continue;
      }
      // "$": a parameter, an identifier, or a plain "$".
      const std::size_t j = i + 1;
      const auto d = j < end ? static_cast<unsigned char>(tok[j]) : 0;
      if (j < end && isDigit(d)) {
        std::size_t k = j;
        while (k < end && isDigit(static_cast<unsigned char>(tok[k]))) ++k;
        const std::uint32_t n = paramNumber(tok.substr(j, k - j));
        if (k < end && tok[k] == '-') {
          emit({Op::kParamRange, kNoIdent, Lower::kSame, n, 0});
          i = k + 1;
        } else {
          emit({Op::kParam, kNoIdent, Lower::kSame, n, 0});
          i = k;
        }
        continue;
      }
      if (j >= end || !isNameStart(d)) {
        lit(static_cast<std::uint32_t>(at + i), 1);
        i = j;
        continue;
      }
      std::size_t k = j;
      while (k < end && isNameChar(static_cast<unsigned char>(tok[k]))) ++k;
      const std::string_view name = tok.substr(j, k - j);
      char small[16];
      IdentIndex ident = kNoIdent;
      if (name.size() <= sizeof small) {
        for (std::size_t q = 0; q < name.size(); ++q) {
          const char ch = name[q];
          small[q] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
        }
        ident = findIdent(std::string_view(small, name.size()));
      }
      // A name of no row keeps its name, lower-cased, for the registered
      // identifiers.
      std::uint32_t nameAt = 0;
      if (ident == kNoIdent) {
        if (hasUpper(name)) {
          nameAt = static_cast<std::uint32_t>(code_->text.size());
          appendAsciiLower(code_->text, name);
        } else {
          nameAt = static_cast<std::uint32_t>(at + j);
        }
      }
      const auto nameLen = static_cast<std::uint32_t>(name.size());
      if (k >= end || tok[k] != '(') {
        emit({Op::kIdent, ident, Lower::kSame, nameAt, ident == kNoIdent ? nameLen : 0});
        i = k;
        continue;
      }
      // The argument list: commas split at depth 1; an argument that the
      // token ends before its "," or ")" is dropped, and the call then takes
      // the rest of the token.
      if (!linked) {
        // For every "(" and "," of the token: the position of the next ","
        // or ")" at the same depth, or kNone when the token ends first.
        links_.assign(tok.size(), kNone);
        std::vector<std::size_t>& open = open_;
        open.clear();
        for (std::size_t p = 0; p < tok.size(); ++p) {
          const char ch = tok[p];
          if (ch == '(') {
            open.push_back(p);
          } else if (ch == ',' && !open.empty()) {
            links_[open.back()] = p;
            open.back() = p;
          } else if (ch == ')' && !open.empty()) {
            links_[open.back()] = p;
            open.pop_back();
          }
        }
        linked = true;
      }
      args_.clear();
      std::size_t after = end;
      for (std::size_t cur = k;;) {
        const std::size_t nx = links_[cur];
        if (nx == kNone || nx >= end) break;
        args_.emplace_back(cur + 1, nx);
        if (tok[nx] == ')') {
          after = nx + 1;
          break;
        }
        cur = nx;
      }
      emit({Op::kCallBegin, kNoIdent, Lower::kSame, 0, 0});
      work_.push_back({Task::kRange, kNoIdent, static_cast<std::uint32_t>(after),
                       static_cast<std::uint32_t>(end)});
      work_.push_back({Task::kCallEnd, ident, static_cast<std::uint32_t>(args_.size()), 0, nameAt,
                       ident == kNoIdent ? nameLen : 0});
      for (auto it = args_.rbegin(); it != args_.rend(); ++it) {
        work_.push_back({Task::kArgEnd});
        // An argument is a line of one token: "$+" alone expands to nothing.
        std::string_view arg = tok.substr(it->first, it->second - it->first);
        if (arg != "$+")
          work_.push_back({Task::kRange, kNoIdent, static_cast<std::uint32_t>(it->first),
                           static_cast<std::uint32_t>(it->second)});
      }
      break;
    }
  }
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
        out.append(code.text + in.a, in.b);
        break;
      case Op::kSpace:
        out.push_back(' ');
        break;
      case Op::kVar:
        ctx.vars->appendVar(ctx, code, in.ident, code.textAt(in.a, in.b),
                            code.textAt(in.lower == Lower::kSame ? in.a : in.a + in.b, in.b), out);
        break;
      case Op::kParam:
        appendParam(ctx, paramIndex(in.a), out);
        break;
      case Op::kParamRange:
        appendParamRange(ctx, paramIndex(in.a), out);
        break;
      case Op::kIdent:
        if (!(ctx.registry->anyIdentifier(in.ident != kNoIdent) &&
              registeredValue(ctx, in.ident, code.textAt(in.a, in.b), {}, out))) {
          if (in.ident != kNoIdent) {
            identValue(ctx, in.ident, {}, out);
          } else if (callFunction(ctx, code.textAt(in.a, in.b), {}, out) && ctx.halt) {
            return stopped(ctx, out, start, openCalls);
          }
        }
        if (addWork(ctx, kCallWork)) return stopped(ctx, out, start, openCalls);
        break;
      case Op::kCallBegin:
      case Op::kArgEnd:
        marks.push_back(out.size());
        break;
      case Op::kName:
        break;
      case Op::kCallEnd: {
        // The call's arguments lie at the end of `out`, between its marks.
        const std::size_t argc = in.a;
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
        const std::string_view name =
            in.ident == kNoIdent ? code.textAt(p[-1].a, p[-1].b) : std::string_view();
        if (!(ctx.registry->anyIdentifier(in.ident != kNoIdent) &&
              registeredValue(ctx, in.ident, name, args, sc.value))) {
          if (in.ident != kNoIdent) {
            identValue(ctx, in.ident, args, sc.value);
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
