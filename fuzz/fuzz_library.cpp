// SPDX-License-Identifier: MIT
// fuzz_library: every library identifier on arbitrary arguments, bytes the
// expansion could never hand it included (spaces, commas, parentheses). The
// first byte picks the identifier; the rest, cut at each NUL, are its
// arguments. Each call must stay within the run's text bound; a $regex is
// followed by $regml of each group it may have kept.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "engine.hpp"
#include "fuzz_host.hpp"
#include "ident.hpp"

namespace {

using namespace ircscript;

// Below the bound of a real run, so that what passes it is found on inputs
// of libFuzzer's length; above any argument's length (-max_len), so that a
// function that gives back its text fits.
constexpr std::size_t kFuzzText = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Shared by every input: the rate table and the pattern cache are bounded
  // across inputs, as across an engine's runs.
  static fuzz::FuzzHost* host = new fuzz::FuzzHost;
  static std::shared_ptr<internal::EngineImpl>* eng =
      new std::shared_ptr<internal::EngineImpl>(std::make_shared<internal::EngineImpl>(*host));
  const std::size_t pick = data[0] % internal::kLibraryIdents;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> args;
  for (std::size_t from = 0; from <= rest.size();) {
    const std::size_t nul = rest.find('\0', from);
    const std::size_t end = nul == std::string_view::npos ? rest.size() : nul;
    args.push_back(rest.substr(from, end - from));
    from = end + 1;
  }
  internal::Context ctx;
  (*eng)->initContext(ctx);
  ctx.maxText = kFuzzText;
  const internal::IdentRow& row = internal::libraryRow(pick);
  const internal::IdentIndex id = internal::findIdent(row.name);
  std::string out;
  internal::identValue(ctx, id, args, out);
  if (out.size() > kFuzzText) std::abort();
  if (row.name == "regex") {
    const internal::IdentIndex regml = internal::findIdent("regml");
    for (int n = -1; n <= 34; ++n) {
      const std::string k = std::to_string(n);
      const std::string_view arg[] = {k};
      out.clear();
      internal::identValue(ctx, regml, arg, out);
    }
  }
  return 0;
}
