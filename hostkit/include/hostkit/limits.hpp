// SPDX-License-Identifier: MIT
// The bounds a script runs under when strangers drive it, one table for
// every host: each row is one field of ircscript::Limits with its name as a
// setting (plugins.var.ircscript.NAME in WeeChat), its name as an option of
// `ircscript connect` (--FLAG), its help and its default for untrusted
// scripts. Both hosts build their settings from these rows.
#ifndef IRCSCRIPT_HOSTKIT_LIMITS_HPP_
#define IRCSCRIPT_HOSTKIT_LIMITS_HPP_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ircscript/ircscript.hpp"

namespace ircscript::hostkit {

struct LimitSetting {
  std::string_view name;    // the setting's name: max_statements
  std::string_view flag;    // the command-line option without its dashes: max-statements
  std::string_view help;    // what the bound counts; "0 = no bound" holds for every row
  std::uint64_t untrusted;  // the default for untrusted scripts
  void (*set)(Limits& limits, std::uint64_t value);
  std::uint64_t (*get)(const Limits& limits);
};

// The rows, in the order hosts show them.
std::span<const LimitSetting> LimitSettings();

// The Limits of every row at its default for untrusted scripts.
Limits UntrustedLimits();

// A setting's value: a non-negative decimal integer and nothing else;
// nothing for any other text (a sign, spaces, an overflow).
std::optional<std::uint64_t> ParseLimitValue(std::string_view text);

// Sets the field of `limits` that setting `name` stands for to `value`;
// false, changing nothing, for an unknown name or a value that
// ParseLimitValue refuses.
bool ApplyLimitSetting(Limits& limits, std::string_view name, std::string_view value);

}  // namespace ircscript::hostkit

#endif  // IRCSCRIPT_HOSTKIT_LIMITS_HPP_
