// SPDX-License-Identifier: MIT
// Symbols: where a script names its aliases, handlers and variables, read by
// the parser's own rules (parseObserved) and a walk of the tree. Entry
// point: Symbols.
#include <algorithm>
#include <cstdint>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ircscript/ircscript.hpp"
#include "parse_observer.hpp"
#include "text.hpp"

namespace ircscript {

namespace {

using internal::isNameChar;

// These four characters are the separators used for words, verbs and trailing trim throughout.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isWordStop(char c) { return isBlank(c) || c == '{' || c == '}'; }

// Only ASCII A to Z change, each moving by 32 (65 'A' becomes 97 'a'); other bytes pass through,
// so names are compared case-insensitively for ASCII only.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The parser reports definitions through these callbacks, and walk later adds variable and alias
// uses from the finished tree. Offsets into src_ become line and column through lineStarts_.
class Collector : public internal::ParseObserver {
 public:
  // lineStarts_ holds the offset of each line's first character; "ab\ncd" gives {0, 3}.
  explicit Collector(std::string_view src) : src_(src) {
    lineStarts_.push_back(0);
    for (std::size_t i = 0; i < src.size(); ++i)
      if (src[i] == '\n') lineStarts_.push_back(i + 1);
  }

  void comment(std::string_view, bool) override {}
  void unclosedBlock(SourcePos) override {}
  void elseWithoutBlock(std::string_view) override {}
  void ignored(std::string_view) override {}
  // The name is a view into src_, so its offset is a pointer difference. The body is kept for
  // walk, and the lower-cased name lets a verb match it regardless of case.
  void alias(std::string_view, std::string_view name, const BlockPtr& body) override {
    if (!name.empty()) {
      add(SymbolKind::kAlias, std::string(name), offsetOf(name), name.size(), true);
      aliasNames_.insert(asciiLower(name));
    }
    if (body) bodies_.push_back(body);
  }
  void event(SourcePos keyword, std::string_view header, bool) override {
    const std::size_t at = offsetOf(keyword);
    const std::size_t headerAt = offsetOf(header);
    // The symbol spans from the keyword to the end of the header, but no further than the header's
    // own line, with trailing blanks trimmed.
    std::size_t end = std::min(headerAt + header.size(), lineEnd(headerAt));
    while (end > at && isBlank(src_[end - 1])) --end;
    // The second field of the header is the event's name.
    std::string name;
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos) {
      std::string_view field = header.substr(colon + 1);
      field = field.substr(0, field.find(':'));
      field = internal::trim(field);
      // Lower-casing and then raising a to z yields ASCII upper case; the header "1:text:*hi*:#"
      // names the handler "TEXT". A header with no colon gives an empty name.
      name = asciiLower(field);
      for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    add(SymbolKind::kHandler, std::move(name), at, end - at, true);
  }

  void walk(const Script& script) {
    // Bodies come from aliases, gathered during parsing, and from events. Visiting order does not
    // matter because take sorts the result.
    for (const EventDef& e : script.Events) bodies_.push_back(e.Body);
    // An explicit stack: no nesting depth exhausts this one.
    std::vector<const Block*> todo;
    for (const BlockPtr& b : bodies_)
      if (b) todo.push_back(b.get());
    while (!todo.empty()) {
      const Block* block = todo.back();
      todo.pop_back();
      for (const Stmt& s : block->Stmts) {
        if (const auto* cmd = std::get_if<CmdStmt>(&s)) {
          command(*cmd);
        } else if (const auto* ifs = std::get_if<IfStmt>(&s)) {
          condition(ifs->Pos, ifs->Cond);
          if (ifs->Then) todo.push_back(ifs->Then.get());
          for (const CondBlock& e : ifs->Elif) {
            condition(e.Pos, e.Cond);
            if (e.Body) todo.push_back(e.Body.get());
          }
          if (ifs->Else) todo.push_back(ifs->Else.get());
        } else if (const auto* loop = std::get_if<WhileStmt>(&s)) {
          condition(loop->Pos, loop->Cond);
          if (loop->Body) todo.push_back(loop->Body.get());
        }
      }
    }
    // A command line's verb that names an alias of this script uses it.
    for (const Symbol& verb : verbs_)
      if (aliasNames_.count(asciiLower(verb.Name)) != 0) out_.push_back(verb);
  }

  std::vector<Symbol> take() {
    // Symbols are ordered by line, then column.
    std::sort(out_.begin(), out_.end(), [](const Symbol& a, const Symbol& b) {
      return a.Line != b.Line ? a.Line < b.Line : a.Column < b.Column;
    });
    return std::move(out_);
  }

 private:
  std::size_t offsetOf(std::string_view v) const {
    return static_cast<std::size_t>(v.data() - src_.data());
  }
  std::size_t offsetOf(SourcePos p) const {
    if (p.Line == 0 || p.Line > lineStarts_.size()) return src_.size();
    return std::min(src_.size(), lineStarts_[p.Line - 1] + p.Column - 1);
  }
  std::size_t lineEnd(std::size_t offset) const {
    const std::size_t nl = src_.find('\n', offset);
    return nl == std::string_view::npos ? src_.size() : nl;
  }
  Symbol make(SymbolKind kind, std::string name, std::size_t offset, std::size_t length,
              bool definition) const {
    auto it = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
    const auto line = static_cast<std::size_t>(it - lineStarts_.begin());
    const auto column = static_cast<std::uint32_t>(offset - lineStarts_[line - 1] + 1);
    return Symbol{kind,
                  std::move(name),
                  static_cast<std::uint32_t>(line),
                  column,
                  static_cast<std::uint32_t>(column + length),
                  definition};
  }
  void add(SymbolKind kind, std::string name, std::size_t offset, std::size_t length,
           bool definition) {
    out_.push_back(make(kind, std::move(name), offset, length, definition));
  }

  // Every "%name" in `text`, which stands at `offset`.
  void variables(std::string_view text, std::size_t offset) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') continue;
      std::size_t k = i + 1;
      while (k < text.size() && isNameChar(static_cast<unsigned char>(text[k]))) ++k;
      // A lone "%" names nothing. In "hi %nick!", i is 3 and k stops at 8, giving "nick" with
      // length 5, the "%" included.
      if (k == i + 1) continue;
      add(SymbolKind::kVariable, std::string(text.substr(i + 1, k - i - 1)), offset + i, k - i,
          false);
      i = k - 1;
    }
  }

  // A variable's name as the variable commands take it: the word with one
  // "%" dropped, when the rest is a name.
  void assigned(std::string_view word, std::size_t offset) {
    const std::size_t skip = !word.empty() && word[0] == '%' ? 1 : 0;
    const std::string_view name = word.substr(skip);
    if (name.empty()) return;
    for (char c : name)
      if (!isNameChar(static_cast<unsigned char>(c))) return;
    // The length covers the whole word with any "%", and the symbol counts as a definition, unlike
    // the uses found by variables.
    add(SymbolKind::kVariable, std::string(name), offset, word.size(), true);
  }

  // cmd -> [/]verb args
  void command(const CmdStmt& cmd) {
    const std::size_t at = offsetOf(cmd.Pos);
    // The model's line is the source's text; anything else is not placed.
    if (src_.substr(at, cmd.Line.size()) != cmd.Line) return;
    const std::string_view line = src_.substr(at, cmd.Line.size());
    // A leading "/" is skipped only when something follows it.
    std::size_t verbAt = line.size() > 1 && line[0] == '/' ? 1 : 0;
    std::size_t verbEnd = verbAt;
    while (verbEnd < line.size() && !isBlank(line[verbEnd])) ++verbEnd;
    const std::string_view verb = line.substr(verbAt, verbEnd - verbAt);
    // Every verb is kept as a possible alias use; walk keeps only those naming an alias of this
    // script.
    verbs_.push_back(make(SymbolKind::kAlias, std::string(verb), at + verbAt, verb.size(), false));
    const std::string lower = asciiLower(verb);
    std::size_t rest = verbEnd;
    // These verbs name variables: the first word after the verb, or each word for unset. "set %a
    // %b" defines a, and the rest, " %b", yields a use of b.
    if (lower == "set" || lower == "var" || lower == "inc" || lower == "dec" || lower == "unset") {
      const bool all = lower == "unset";
      do {
        while (rest < line.size() && isBlank(line[rest])) ++rest;
        std::size_t end = rest;
        while (end < line.size() && !isBlank(line[end])) ++end;
        if (end == rest) break;
        assigned(line.substr(rest, end - rest), at + rest);
        rest = end;
      } while (all);
    }
    variables(line.substr(rest), at + rest);
  }

  // cond -> keyword "(" text ")": the text as the model holds it stands
  // right after the "(".
  void condition(SourcePos keyword, const std::string& cond) {
    std::size_t i = offsetOf(keyword);
    while (i < src_.size() && !isWordStop(src_[i])) ++i;
    while (i < src_.size()) {
      if (isBlank(src_[i])) {
        ++i;
      } else if (src_[i] == ';') {
        i = lineEnd(i);
      } else {
        break;
      }
    }
    if (i >= src_.size() || src_[i] != '(') return;
    if (src_.substr(i + 1, cond.size()) != cond) return;
    variables(src_.substr(i + 1, cond.size()), i + 1);
  }

  std::string_view src_;
  std::vector<std::size_t> lineStarts_;
  std::vector<BlockPtr> bodies_;
  std::set<std::string> aliasNames_;
  std::vector<Symbol> verbs_;
  std::vector<Symbol> out_;
};

}  // namespace

std::vector<Symbol> Symbols(std::string_view src) {
  try {
    // Parsing feeds the collector's callbacks first, so alias names are known before walk filters
    // verbs. Only std::bad_alloc is caught, and it yields an empty list.
    Collector collector(src);
    const Script script = internal::parseObserved(src, collector);
    collector.walk(script);
    return collector.take();
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace ircscript
