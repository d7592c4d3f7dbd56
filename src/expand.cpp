// SPDX-License-Identifier: MIT
// evalLine: compileLine turns a line into a flat LinePlan once; evalPlan
// fills in the values. Both work without recursion (see expand.hpp).
#include "expand.hpp"

#include <limits>

#include "context.hpp"
#include "engine.hpp"
#include "ident.hpp"
#include "limits.hpp"
#include "text.hpp"

namespace ircscript::internal {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

class Builder {
 public:
  explicit Builder(LinePlan& plan) : plan_(plan) {}

  void lit(std::string_view s) {
    if (s.empty()) return;
    auto& code = plan_.code;
    // Literal runs that meet in the pool become one instruction.
    if (!code.empty() && code.back().op == Op::kLit &&
        code.back().a + code.back().b == plan_.pool.size()) {
      code.back().b += s.size();
    } else {
      code.push_back({Op::kLit, kNoIdent, offset(), s.size(), 0});
    }
    plan_.pool.append(s);
  }
  void var(std::string_view name) {
    Instr in{Op::kVar, kNoIdent, offset(), name.size(), 0};
    plan_.pool.append(name);
    in.c = offset();
    // Variable names are ASCII letters, digits and "_".
    for (char ch : name)
      plan_.pool.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    emit(in);
  }
  void op(Op o, IdentIndex id = kNoIdent, std::size_t a = 0) { emit({o, id, a, 0, 0}); }
  // kIdent or kCallEnd of the identifier `lower`: a name of no row keeps
  // its name, for the registered identifiers.
  void ident(Op o, std::string_view lower, std::size_t a = 0) {
    Instr in{o, findIdent(lower), a, 0, 0};
    if (in.ident == kNoIdent) {
      in.b = offset();
      in.c = lower.size();
      plan_.pool.append(lower);
    }
    emit(in);
  }

 private:
  std::size_t offset() const { return plan_.pool.size(); }
  void emit(const Instr& in) {
    plan_.literal = false;
    plan_.code.push_back(in);
  }
  LinePlan& plan_;
};

// Reads a run of digits as a parameter number; numbers beyond what a list
// can hold all mean "no such parameter".
std::size_t paramNumber(std::string_view digits) {
  std::size_t n = 0;
  for (char c : digits) {
    if (n > (kNone - 9) / 10) return kNone;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// For every "(" and "," of the token: the position of the next "," or ")"
// at the same depth, or kNone when the token ends first. This is how the
// argument scan of an identifier call sees the token, worked out once.
std::vector<std::size_t> separatorLinks(std::string_view tok) {
  std::vector<std::size_t> next(tok.size(), kNone);
  std::vector<std::size_t> open;
  for (std::size_t p = 0; p < tok.size(); ++p) {
    const char c = tok[p];
    if (c == '(') {
      open.push_back(p);
    } else if (c == ',' && !open.empty()) {
      next[open.back()] = p;
      open.back() = p;
    } else if (c == ')' && !open.empty()) {
      next[open.back()] = p;
      open.pop_back();
    }
  }
  return next;
}

// evalToken, compiled. The token's pieces are read left to right; an
// identifier call with arguments pushes its arguments (each compiled as a
// token of its own) and the rest of the enclosing range on an explicit work
// list, so nesting costs heap, not stack.
void compileToken(Builder& b, std::string_view tok) {
  struct Task {
    enum Kind : std::uint8_t { kRange, kArgEnd, kCallEnd } kind;
    std::size_t from, to;  // kRange: the range; kCallEnd: `from` is the argument count
    std::string name;      // kCallEnd: the identifier, lower-cased
  };
  std::vector<Task> work;
  std::vector<std::size_t> links;
  std::vector<std::pair<std::size_t, std::size_t>> args;
  work.push_back({Task::kRange, 0, tok.size(), {}});
  while (!work.empty()) {
    Task task = std::move(work.back());
    work.pop_back();
    if (task.kind == Task::kArgEnd) {
      b.op(Op::kArgEnd);
      continue;
    }
    if (task.kind == Task::kCallEnd) {
      b.ident(Op::kCallEnd, task.name, task.from);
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
          b.lit("%");
        } else {
          b.var(tok.substr(i + 1, k - i - 1));
        }
        i = k;
        continue;
      }
      if (c != '$') {
        std::size_t k = i + 1;
        while (k < end && tok[k] != '$' && tok[k] != '%') ++k;
        b.lit(tok.substr(i, k - i));
        i = k;
        continue;
      }
      // "$": a parameter, an identifier, or a plain "$".
      const std::size_t j = i + 1;
      const auto d = j < end ? static_cast<unsigned char>(tok[j]) : 0;
      if (j < end && isDigit(d)) {
        std::size_t k = j;
        while (k < end && isDigit(static_cast<unsigned char>(tok[k]))) ++k;
        const std::size_t n = paramNumber(tok.substr(j, k - j));
        if (k < end && tok[k] == '-') {
          b.op(Op::kParamRange, kNoIdent, n);
          i = k + 1;
        } else {
          b.op(Op::kParam, kNoIdent, n);
          i = k;
        }
        continue;
      }
      if (j >= end || !isNameStart(d)) {
        b.lit("$");
        i = j;
        continue;
      }
      std::size_t k = j;
      while (k < end && isNameChar(static_cast<unsigned char>(tok[k]))) ++k;
      std::string lower(tok.substr(j, k - j));
      for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      if (k >= end || tok[k] != '(') {
        b.ident(Op::kIdent, lower);
        i = k;
        continue;
      }
      // The argument list: commas split at depth 1; an argument that the
      // token ends before its "," or ")" is dropped, and the call then takes
      // the rest of the token.
      if (links.empty()) links = separatorLinks(tok);
      args.clear();
      std::size_t after = end;
      for (std::size_t cur = k;;) {
        const std::size_t nx = links[cur];
        if (nx == kNone || nx >= end) break;
        args.emplace_back(cur + 1, nx);
        if (tok[nx] == ')') {
          after = nx + 1;
          break;
        }
        cur = nx;
      }
      b.op(Op::kCallBegin);
      work.push_back({Task::kRange, after, end, {}});
      work.push_back({Task::kCallEnd, args.size(), 0, std::move(lower)});
      for (auto it = args.rbegin(); it != args.rend(); ++it) {
        work.push_back({Task::kArgEnd, 0, 0, {}});
        // An argument is a line of one token: "$+" alone expands to nothing.
        std::string_view arg = tok.substr(it->first, it->second - it->first);
        if (arg != "$+") work.push_back({Task::kRange, it->first, it->second, {}});
      }
      break;
    }
  }
}

}  // namespace

LinePlan compileLine(std::string_view line) {
  LinePlan plan;
  Builder b(plan);
  std::size_t elements = 0;
  bool pending = false;  // a "$+" waits to join the next value onto the last
  forEachWord(line, [&](std::string_view tok) {
    if (tok == "$+") {
      pending = true;
      return;
    }
    // "$+" before any output stays pending through the first token.
    if (pending && elements > 0) {
      pending = false;
    } else {
      if (elements > 0) b.lit(" ");
      ++elements;
    }
    compileToken(b, tok);
  });
  return plan;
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

// The name of an identifier instruction of no row; a row's own name is
// the table's.
std::string_view identName(const LinePlan& plan, const Instr& in) {
  return in.ident == kNoIdent ? plan.text(in.b, in.c) : std::string_view();
}

}  // namespace

void evalPlan(Context& ctx, const LinePlan& plan, std::string& out) {
  const std::size_t start = out.size();
  if (plan.literal) {
    if (plan.pool.size() > ctx.maxText) {
      tooLong(ctx, out, start);
    } else {
      out.append(plan.pool);
    }
    return;
  }
  Scratch& sc = *ctx.scratch;
  std::vector<std::size_t>& marks = sc.marks;
  const std::size_t openCalls = marks.size();
  for (const Instr& in : plan.code) {
    if (out.size() - start > ctx.maxText) {
      marks.resize(openCalls);
      tooLong(ctx, out, start);
      return;
    }
    switch (in.op) {
      case Op::kLit:
        out.append(plan.text(in.a, in.b));
        break;
      case Op::kVar:
        ctx.eng->appendVar(ctx, plan.text(in.a, in.b), plan.text(in.c, in.b), out);
        break;
      case Op::kParam:
        appendParam(ctx, in.a, out);
        break;
      case Op::kParamRange:
        appendParamRange(ctx, in.a, out);
        break;
      case Op::kIdent:
        if (!(ctx.eng->anyIdentifier(in.ident != kNoIdent) &&
              registeredValue(ctx, in.ident, identName(plan, in), {}, out)) &&
            in.ident != kNoIdent)
          identValue(ctx, in.ident, {}, out);
        if (addWork(ctx, kCallWork)) return stopped(ctx, out, start, openCalls);
        break;
      case Op::kCallBegin:
      case Op::kArgEnd:
        marks.push_back(out.size());
        break;
      case Op::kCallEnd: {
        // The call's arguments lie at the end of `out`, between its marks.
        const std::size_t first = marks.size() - in.a - 1;
        const std::size_t base = marks[first];
        // Every argument is passed on: a built-in reads the first kIdentArgs
        // at most, a registered identifier all of them.
        std::string_view few[kIdentArgs];
        std::span<std::string_view> args(few, in.a);
        if (in.a > kIdentArgs) {
          sc.args.resize(in.a);
          args = sc.args;
        }
        for (std::size_t k = 0; k < in.a; ++k)
          args[k] = std::string_view(out).substr(marks[first + k],
                                                 marks[first + k + 1] - marks[first + k]);
        sc.value.clear();
        // An unknown identifier is nothing, unless an embedder registered it.
        if (!(ctx.eng->anyIdentifier(in.ident != kNoIdent) &&
              registeredValue(ctx, in.ident, identName(plan, in), args, sc.value)) &&
            in.ident != kNoIdent)
          identValue(ctx, in.ident, args, sc.value);
        const std::size_t work = kCallWork + (out.size() - base) + sc.value.size();
        out.resize(base);
        out.append(sc.value);
        marks.resize(first);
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
  evalPlan(ctx, compileLine(line), out);
}

}  // namespace ircscript::internal
