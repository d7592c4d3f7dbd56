#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Regenerates the screenshot in docs/EDITORS.md: Neovim, set up as that page
# says for 0.7, in a tmux pane of 100x20 on a short script, with the server's
# diagnostics shown and a hover open on an alias call. The screen is read
# with `tmux capture-pane` and written between the page's screenshot
# markers as a text block.
#   scripts/editor-screenshot.sh          the build in build/ (BUILD=dir for another)
#   scripts/editor-screenshot.sh --check  only print the screen
set -euo pipefail
cd "$(dirname "$0")/.."
program=$PWD/${BUILD:-build}/cli/ircscript
[ -x "$program" ] || { echo "editor-screenshot.sh: no $program: build ircscript-cli first" >&2; exit 1; }
for tool in nvim tmux; do
  command -v "$tool" >/dev/null || { echo "editor-screenshot.sh: $tool is not installed" >&2; exit 1; }
done

dir=$(mktemp -d)
socket=ircscript-shot-$$
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# Neovim's state, logs and caches stay in the directory.
export XDG_CONFIG_HOME=$dir XDG_DATA_HOME=$dir XDG_STATE_HOME=$dir XDG_CACHE_HOME=$dir

# The configuration as documented, with this build's program.
awk '/^### Neovim 0.7/ { s = 1 } s && /^```lua$/ { c = 1; next } c && /^```$/ { exit } c' \
  docs/EDITORS.md | sed "s|{ 'ircscript', 'lsp' }|{ '$program', 'lsp' }|" >"$dir/init.lua"
grep -q "$program" "$dir/init.lua" || { echo "editor-screenshot.sh: no Neovim 0.7 set-up in docs/EDITORS.md" >&2; exit 1; }
cat >>"$dir/init.lua" <<'LUA'
vim.o.number = true
vim.o.signcolumn = 'yes'
vim.o.shortmess = vim.o.shortmess .. 'F'
vim.lsp.handlers['textDocument/hover'] = vim.lsp.with(vim.lsp.handlers.hover, { border = 'rounded' })
LUA

cat >"$dir/greeter.irs" <<'IRS'
; Greets whoever joins, by name.
alias greet {
  msg $chan Hello $1, welcome to $chan!
}
on *:TEXT:!seen *:#:{
  if($2 == $me) msg $chan That is me.
  mgs $chan I have not seen $2 lately.
}
on *:JOIN:#:{ greet $nick }
IRS

screen() { tmux -L "$socket" capture-pane -p -t shot "$@"; }
# Waits up to 20 s for `text` on the screen.
wait_for() {
  for _ in $(seq 200); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  echo "editor-screenshot.sh: \"$1\" never showed; the screen:" >&2
  screen >&2
  exit 1
}

tmux -L "$socket" -f /dev/null new-session -d -s shot -x 100 -y 20 \
  "cd '$dir' && nvim -u init.lua -i NONE -n greeter.irs"
wait_for 'is not an if statement'
wait_for 'is no command'
# The cursor on the call of greet (line 9), then the hover.
tmux -L "$socket" send-keys -t shot '9G' '0' 'f{' 'w' 'K'
wait_for 'Greets whoever joins'
sleep 0.3

# Trailing blanks dropped; the command substitution drops the empty lines
# at the end.
shot=$(screen | sed -e 's/[[:space:]]*$//')
if [ "${1:-}" = --check ]; then
  printf '%s\n' "$shot"
  exit 0
fi
begin='<!-- screenshot: scripts/editor-screenshot.sh -->'
end='<!-- end of screenshot -->'
grep -qF -- "$begin" docs/EDITORS.md || { echo "editor-screenshot.sh: no screenshot marker in docs/EDITORS.md" >&2; exit 1; }
{
  printf '%s\n\n```text\n%s\n```\n\n%s\n' "$begin" "$shot" "$end"
} >"$dir/shot.md"
awk -v begin="$begin" -v end="$end" -v file="$dir/shot.md" '
  $0 == begin { while ((getline line < file) > 0) print line; skip = 1; next }
  skip && $0 == end { skip = 0; next }
  !skip' docs/EDITORS.md >"$dir/EDITORS.md"
cp "$dir/EDITORS.md" docs/EDITORS.md
echo "editor-screenshot.sh: docs/EDITORS.md updated"
