#!/usr/bin/env bash
# The installer's tests under wine: builds setup.exe on its own (src/setup/, with
# the stand-in program tests/windows/setup_stand_in.cpp and a small stand-in
# engine folder, made here with GNU tar as scripts/windows-engine does, as its
# cargo), runs its
# unit tests, then installs, updates and uninstalls in a fresh wine prefix in a
# temporary folder, under a virtual X display. Prints what it checks and how long
# it took; exit code 0 when everything holds.
#
#   tests/windows/setup_test.sh [BUILD]    BUILD: build folder, default build-setup/ of this tree
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m "${1:-$top/build-setup}")"

# Everything below runs on one virtual display.
if [[ -z "${BW_SETUP_TEST_DISPLAY:-}" ]]; then
  exec xvfb-run -a env BW_SETUP_TEST_DISPLAY=1 "$0" "$build"
fi

started=$SECONDS
zlib="$("$top/tests/windows/setup_zlib.sh")"
# The stand-in engine: a name longer than tar's 100 bytes, Chinese names, an
# empty file and one that compresses badly (so the damaged installers below hit
# the engine's stream).
engine_src="$build/engine-stand-in"
mkdir -p "$build"
long_name="node_modules/@scope/$(printf 'p%.0s' {1..90})/lib/深层 目录/index.js"
rm -rf "$engine_src"
mkdir -p "$engine_src/src" "$engine_src/$(dirname "$long_name")" "$engine_src/node_modules/空"
echo 'stand-in node' >"$engine_src/node.exe"
echo '{"type": "module"}' >"$engine_src/package.json"
echo 'console.log("engine")' >"$engine_src/src/main.js"
echo 'export default 1' >"$engine_src/$long_name"
: >"$engine_src/node_modules/空/空.js"
head -c 20000 /dev/urandom >"$engine_src/node_modules/random.bin"
(cd "$engine_src" && tar --format=gnu --sort=name -cf - node.exe package.json src node_modules) |
  gzip -9 -n >"$build/engine.tar.gz"
cmake -S "$top/src/setup" -B "$build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DBW_ZLIB_PREFIX="$zlib" \
  -DBW_SETUP_ENGINE="$build/engine.tar.gz" >/dev/null
nice -n 10 cmake --build "$build" -j 2 >/dev/null
built=$SECONDS
echo "== setup.exe built in $((built - started)) s"

tmp="$(mktemp -d)"
export WINEPREFIX="$tmp/wine" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
# No Mono or Gecko prompts, and no menu entries made on this machine for the shortcuts.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" LC_ALL=C.UTF-8
mkdir -p "$HOME" "$WINEPREFIX"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
wineserver -p  # one server for the prefix, kept between the runs below
wineboot -i >/dev/null 2>&1
echo "== wine prefix ready in $((SECONDS - built)) s"

failures=0
section() { echo "-- $1 (at $((SECONDS - started)) s)"; }
check() {  # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
absent() {  # absent PATH...
  local path
  for path; do [[ ! -e "$path" ]] || return 1; done
}
absentValue() { ! grep -q "^\"$2\"=" <<<"$(regKey "$1")"; }
contains() { grep -qF -- "$2" <<<"$1"; }
# A registry key as the lines of a .reg file (UTF-8, no CR), empty when it is
# missing; "reg query" would print non-ASCII text as question marks.
regKey() {
  rm -f "$WINEPREFIX/drive_c/key.reg"
  wine reg export "$1" 'C:\key.reg' /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$WINEPREFIX/drive_c/key.reg" | tr -d '\r'
}
# A text value's line of a .reg file: "name"="data" with \ and " escaped.
regLine() {
  local data="${2//\\/\\\\}"
  printf '"%s"="%s"' "$1" "${data//\"/\\\"}"
}
# Waits up to 10 s for a path to exist.
waitFor() {
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -e "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to 10 s for a path to go.
waitGone() {
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -e "$1" ]] || return 0
    sleep 0.1
  done
  return 1
}

# Runs the installer (the arguments after "--") with its message boxes answered
# in turn by the answers before "--"; sets rc (its exit code) and dialogs (one
# "title|text" line per message box, line breaks as "\n").
answered() {
  local answers=()
  while [[ "$1" != "--" ]]; do
    answers+=("$1")
    shift
  done
  shift
  rm -f "$WINEPREFIX/drive_c/dialogs.txt"
  timeout 60 wine "$@" &
  local pid=$!
  wine "$build/setup_answer.exe" 'C:\dialogs.txt' "${answers[@]}" || true
  rc=0
  wait "$pid" || rc=$?
  dialogs="$(cat "$WINEPREFIX/drive_c/dialogs.txt" 2>/dev/null || true)"
}

setup="$build/setup.exe"
stand_in="$build/setup_stand_in.exe"
check "unit tests" wine "$build/setup_unit_tests.exe"

# A folder with spaces, Chinese characters and characters cmd would act on
# outside double quotes.
win_dir='C:\测试 a&b (x)\Brass wick'
dir="$WINEPREFIX/drive_c/测试 a&b (x)/Brass wick"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BRWK'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
users="$WINEPREFIX/drive_c/users/$(whoami)"
desktop_link="$users/Desktop/Brasswick.lnk"
menu="$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Brasswick"

section "silent install"
check "exit code 0" wine "$setup" /S "/D=$win_dir"
check "Brasswick.exe is the carried program" cmp -s "$dir/Brasswick.exe" "$stand_in"
check "app.ico is the carried icon" cmp -s "$dir/app.ico" "$top/res/app.ico"
check "uninstall.exe is a copy of setup.exe" cmp -s "$dir/uninstall.exe" "$setup"
check "no .new file left" absent "$dir/Brasswick.exe.new"
check "engine folder is the carried one" diff -r "$engine_src" "$dir/engine"
check "no engine.new or engine.old left" absent "$dir/engine.new" "$dir/engine.old"
check "desktop shortcut" test -f "$desktop_link"
check "Start-menu shortcut" test -f "$menu/Brasswick.lnk"
check "Start-menu uninstall shortcut" test -f "$menu/Uninstall Brasswick.lnk"
entry="$(regKey "$uninstall_key")"
for value in "$(regLine DisplayName Brasswick)" "$(regLine DisplayVersion 3.0)" \
  "$(regLine Publisher Brasswick)" "$(regLine InstallLocation "$win_dir")" \
  "$(regLine DisplayIcon "$win_dir\\app.ico")" \
  "$(regLine UninstallString "\"$win_dir\\uninstall.exe\"")" \
  '"NoModify"=dword:00000001' '"NoRepair"=dword:00000001'; do
  check "uninstall entry: $value" contains "$entry" "$value"
done
check "silent install sets no autostart" absentValue "$run_key" BRWK

section "silent update over a running program"
mkdir -p "$dir/data"
echo '{"accounts":[]}' >"$dir/config.json"
echo '{}' >"$dir/data/settings-1.json"
autostart="\"$win_dir\\Brasswick.exe\" /background"
printf 'Windows Registry Editor Version 5.00\n\n[%s]\n%s\n' \
  "${run_key/HKCU/HKEY_CURRENT_USER}" "$(regLine BRWK "$autostart")" |
  iconv -f UTF-8 -t UTF-16 >"$WINEPREFIX/drive_c/run.reg"
wine reg import 'C:\run.reg' >/dev/null 2>&1
# An older program file: the stand-in with bytes after its image; an older
# engine with a file the carried one lacks and one changed.
echo "older" >>"$dir/Brasswick.exe"
echo "older" >"$dir/engine/src/older.js"
echo "older" >"$dir/engine/node.exe"
older_size="$(stat -c %s "$dir/Brasswick.exe")"
rm -f "$dir/stand-in-running" "$dir/stand-in-quit"
wine "$dir/Brasswick.exe" &
running=$!
check "stand-in program runs" waitFor "$dir/stand-in-running"
check "exit code 0" wine "$setup" /S "/D=$win_dir"
check "the running program got the quit message" test -f "$dir/stand-in-quit"
check "it got it before its file was replaced" \
  test "$(cat "$dir/stand-in-quit" 2>/dev/null)" = "$older_size"
wait "$running" || true
check "Brasswick.exe replaced" cmp -s "$dir/Brasswick.exe" "$stand_in"
check "engine folder replaced, nothing of the older one left" diff -r "$engine_src" "$dir/engine"
check "config.json kept" test -f "$dir/config.json"
check "data kept" test -f "$dir/data/settings-1.json"
check "autostart value kept" contains "$(regKey "$run_key")" "$(regLine BRWK "$autostart")"

section "silent uninstall by uninstall.exe"
check "exit code 0" wine "$dir/uninstall.exe" /S
check "Brasswick.exe removed" absent "$dir/Brasswick.exe"
check "app.ico removed" absent "$dir/app.ico"
check "engine folder removed" absent "$dir/engine"
check "desktop shortcut removed" absent "$desktop_link"
check "Start-menu folder removed" absent "$menu"
check "uninstall entry removed" test -z "$(regKey "$uninstall_key")"
check "autostart value removed" absentValue "$run_key" BRWK
check "uninstall.exe deleted after it ended" waitGone "$dir/uninstall.exe"
check "data kept" test -f "$dir/data/settings-1.json"
check "config.json kept" test -f "$dir/config.json"

section "setup.exe /uninstall /S of a folder without data"
check "install: exit code 0" wine "$setup" /S "/D=$win_dir"
rm -rf "$dir/data" "$dir/config.json" "$dir"/stand-in-*
check "uninstall: exit code 0" wine "$setup" /uninstall /S
check "uninstall entry removed" test -z "$(regKey "$uninstall_key")"
check "install folder removed" waitGone "$dir"
check "setup.exe itself stays" test -f "$setup"

section "install with dialogs"
win_ui='C:\交互 test'
ui="$WINEPREFIX/drive_c/交互 test"
installed='Brasswick Setup|Brasswick is installed.\n\nShortcuts were added to the desktop and Start menu. Open it now?'
answered yes yes yes -- "$setup" "/D=$win_ui"
check "exit code 0" test "$rc" = 0
check "the three questions, in order" test "$dialogs" = "$(
  printf '%s\n' "Brasswick Setup|About to install Brasswick 3.0 to:\n\n$win_ui\n\nNo administrator rights needed. \n\nContinue?"
  printf '%s\n' 'Brasswick Setup|Start it automatically when Windows starts?\n\nIt will run in the background (only a tray icon is shown) so scheduled announcements and auto-replies are never missed.\nYou can change this later on the System page.'
  printf '%s' "$installed"
)"
check "autostart on" contains "$(regKey "$run_key")" \
  "$(regLine BRWK "\"$win_ui\\Brasswick.exe\" /background")"
check "the program was started" waitFor "$ui/stand-in-running"

answered no -- "$setup" "/D=$win_ui"
check "declined update: exit code 0" test "$rc" = 0
check "declined update: the program was not stopped" absent "$ui/stand-in-quit"

answered yes no -- "$setup" "/D=$win_ui"
check "update: exit code 0" test "$rc" = 0
check "update: asked as an update, then no autostart question" test "$dialogs" = "$(
  printf '%s\n' "Brasswick Setup|About to update Brasswick 3.0 to:\n\n$win_ui\n\nNo administrator rights needed. Your account settings and data will be kept.\n\nContinue?"
  printf '%s' "$installed"
)"
check "update: the program was stopped" test -f "$ui/stand-in-quit"

rm -f "$ui"/stand-in-*
mkdir -p "$ui/data"
echo '{}' >"$ui/data/settings-1.json"
echo '{}' >"$ui/config.json"
# The last message is read for longer than the self-deletion's pause.
answered yes no late-ok -- "$ui/uninstall.exe"
check "uninstall: exit code 0" test "$rc" = 0
check "uninstall: confirm, keep data, done" test "$dialogs" = "$(
  printf '%s\n' 'Brasswick Uninstall|Uninstall Brasswick?'
  printf '%s\n' 'Brasswick Uninstall|Keep your data (account settings, media library, statistics)?\n\nYes removes only the program, so a later install goes on with the same data; No removes everything.'
  printf '%s' 'Brasswick Uninstall|Uninstalled.'
)"
check "uninstall without keeping data: all gone" waitGone "$ui"
check "autostart value removed" absentValue "$run_key" BRWK

section "install when the desktop shortcut cannot be made"
mv "$users/Desktop" "$tmp/desktop"
ln -s "$tmp/nowhere" "$users/Desktop"
answered yes no no -- "$setup" "/D=$win_ui"
check "exit code 0" test "$rc" = 0
check "the last question says so" test "${dialogs##*$'\n'}" = \
  'Brasswick Setup|Brasswick is installed (the shortcuts could not be created — run it from the install folder).\n\nOpen it now?'
check "the Start-menu shortcut is there still" test -f "$menu/Brasswick.lnk"
rm "$users/Desktop"
mv "$tmp/desktop" "$users/Desktop"
check "silent uninstall: exit code 0" wine "$ui/uninstall.exe" /S

section "an install folder that cannot be made"
rc=0
wine "$setup" /S '/D=C:\windows\win.ini\Brasswick' || rc=$?
check "exit code 1" test "$rc" = 1

section "damaged installers"
damaged_dir="$WINEPREFIX/drive_c/damaged"
size="$(stat -c %s "$setup")"
cp "$setup" "$tmp/flipped.exe"
# One byte in the middle of the engine's gzip stream, which ends before the
# 67-byte trailer.
offset=$((size - 67 - 2000))
printf '\xff' | dd of="$tmp/flipped.exe" bs=1 seek="$offset" conv=notrunc status=none
head -c $((size - 10)) "$setup" >"$tmp/cut.exe"
for bad in flipped cut; do
  rc=0
  wine "$tmp/$bad.exe" /S '/D=C:\damaged' || rc=$?
  check "$bad installer: exit code 1" test "$rc" = 1
  check "$bad installer: no program file" absent "$damaged_dir/Brasswick.exe"
  check "$bad installer: no .new file left" absent "$damaged_dir/Brasswick.exe.new"
  check "$bad installer: no engine folder left" absent "$damaged_dir/engine" \
    "$damaged_dir/engine.new"
done
answered yes ok -- "$tmp/cut.exe" '/D=C:\damaged'
check "cut installer with dialogs: exit code 1" test "$rc" = 1
check "cut installer: says it is damaged" \
  contains "$dialogs" 'Brasswick Setup|The installer is damaged. Please download it again: '
answered yes ok -- "$tmp/flipped.exe" '/D=C:\damaged'
check "flipped installer with dialogs: exit code 1" test "$rc" = 1
check "flipped installer: says the program could not be written" contains "$dialogs" \
  'Brasswick Setup|Could not copy the program files (is the app still running?): gzip: '

echo "== setup tests: $failures failed, $((SECONDS - started)) s in all"
((failures == 0))
