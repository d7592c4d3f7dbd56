#!/bin/sh
# SPDX-License-Identifier: MIT
# cmake --install of this build into a fresh prefix: the command, the WeeChat
# plugin (when it is built), the header and the guides land where the docs
# say, and the installed command explains a lint code with no source tree
# at hand (it runs from an empty directory).
#   install_test.sh BUILD_DIR WITH_PLUGIN(0|1)
set -eu
build=$1
plugin=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install_test: $*" >&2; exit 1; }
[ -x "$prefix/bin/ircscript" ] || fail "no bin/ircscript"
[ -f "$prefix/include/ircscript/ircscript.hpp" ] || fail "no header"
[ -f "$prefix/share/doc/ircscript/BOT.md" ] || fail "no share/doc/ircscript/BOT.md"
[ -f "$prefix/share/doc/ircscript/examples/systemd/ircscript-bot.service" ] || fail "no systemd unit"
if [ "$plugin" = 1 ]; then
  found=$(find "$prefix" -path '*/weechat/plugins/ircscript.so')
  [ -n "$found" ] || fail "no weechat/plugins/ircscript.so"
fi
cd "$prefix"
out=$("$prefix/bin/ircscript" lint --explain unclosed-block)
case "$out" in
  "unclosed-block"*"never closed"*) ;;
  *) fail "lint --explain unclosed-block printed: $out" ;;
esac
printf 'alias a {\n' > a.irs
err=$("$prefix/bin/ircscript" lint a.irs 2>&1 >/dev/null || true)
case "$err" in
  *"unclosed-block       ircscript lint --explain unclosed-block"*) ;;
  *) fail "the lint's footer: $err" ;;
esac
