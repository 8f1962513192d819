#!/usr/bin/env bash
# The installed program under wine, with the engine and the Node that setup.exe
# carries and no --simulate: installs the built setup.exe silently; a bad
# config.json ends the program with its message box and exit code 1; with a
# good one the engine starts and says hello, every account turns "disconnected"
# with the network failure in its note (this machine has no internet), and a
# killed node.exe is started again each time, later each time; the tray menu's
# commands (autostart on and off, open with a stand-in msedge.exe that records
# its arguments, quit declined, then confirmed); saving the account list with a
# status stream open restarts the program, and the new process serves the same
# port with the same start key; the uninstaller removes the engine.
#
#   tests/windows/program_test.sh OUTDIR    OUTDIR: the Windows build folder
#                                           (setup.exe, program_driver.exe)
# Runs in a fresh wine prefix of its own, in which a program that crashes is
# written down and ended at once rather than held for a debugger
# (program_driver.exe is the system's debugger there), and none may crash;
# prints what it checks; exit code 0 when all holds.
set -euo pipefail
out="$(realpath "${1:?usage: program_test.sh OUTDIR}")"
if [[ -z "${BW_PROGRAM_TEST_DISPLAY:-}" ]]; then
  exec xvfb-run -a env BW_PROGRAM_TEST_DISPLAY=1 "$0" "$out"
fi
started=$SECONDS
export LC_ALL=C.UTF-8
driver="$out/program_driver.exe"
tmp="$(mktemp -d)"
export WINEPREFIX="$tmp/wine" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
drive="$WINEPREFIX/drive_c"
win_dir='C:\程序 测试\Brasswick'
dir="$drive/程序 测试/Brasswick"
edge="$drive/Program Files (x86)/Microsoft/Edge/Application"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p  # one server for the prefix, kept between the runs below
wineboot -i >/dev/null 2>&1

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
contains() { grep -qF -- "$2" <<<"$1"; }
# Waits up to $1 tenths of a second for the command after it to hold.
within() {
  local tenths="$1" i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
answers() { curl -s -o /dev/null "$base/"; }
silent() { ! answers; }
enginePid() { wine "$driver" --engine-pid | tr -d '\r'; }
engineRunsOtherThan() { local pid; pid="$(enginePid)"; [[ "$pid" != 0 && "$pid" != "$1" ]]; }
autostartValue() { wine reg query "$run_key" /v BRWK >/dev/null 2>&1; }
noAutostartValue() { ! autostartValue; }

# node.exe runs only where the system says it is Windows 8.1 or later.
wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
cp "$driver" "$drive/program_driver.exe"
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
  /d 'C:\program_driver.exe --crashed %ld %ld' /f >/dev/null 2>&1
noCrash() {
  [[ -s "$drive/crashes.txt" ]] || return 0
  echo "     crashed: $(tr '\n' ' ' <"$drive/crashes.txt")"
  return 1
}

section "install"
check "silent install: exit code 0" wine "$out/setup.exe" /S "/D=$win_dir"
check "the engine's node.exe" cmp -s "$dir/engine/node.exe" "$out/engine/node.exe"
check "the engine's main.js" test -f "$dir/engine/src/main.js"

section "a bad config.json"
echo '{"accounts": [' >"$dir/config.json"
(cd "$dir" && exec wine "$dir/Brasswick.exe" --background >"$tmp/bad.log" 2>&1) &
bad=$!
box="$(wine "$driver" --answer ok | tr -d '\r')" || true
rc=0
wait "$bad" || rc=$?
check "a message box titled Brasswick says config.json is wrong" \
  contains "$box" "Brasswick|config.json 格式有误"
check "exit code 1" test "$rc" = 1

section "the program with its engine"
port="$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')"
password="program-$RANDOM$RANDOM"
printf '{"accounts": [{"id": "a1", "name": "一号"}, {"id": "a2", "name": "二号"}],
 "panel": {"host": "127.0.0.1", "port": %s, "password": "%s"}}\n' "$port" "$password" \
  >"$dir/config.json"
base="http://127.0.0.1:$port"
mkdir -p "$edge"
cp "$driver" "$edge/msedge.exe"
(cd "$dir" && exec wine "$dir/Brasswick.exe" --background >"$tmp/program.log" 2>&1) &
check "the panel answers" within 600 answers
signIn() {
  curl -sf -c "$tmp/cookies" -H 'Content-Type: application/json' \
    -d "{\"password\": \"$password\"}" "$base/api/login" >/dev/null
}
check "sign-in" signIn
accounts() { curl -s -b "$tmp/cookies" "$base/api/accounts"; }
# Both accounts, each "disconnected" with the failed connection in its note.
bothDisconnected() {
  [[ "$(accounts | grep -o '"state":"disconnected","qr":false,"note":"连接失败：' | wc -l)" == 2 ]]
}
check "every account turns disconnected with the network failure" within 900 bothDisconnected
echo "     $(accounts | head -c 400)"
check "the engine said hello" within 100 grep -q 'WhatsApp 组件已启动：Baileys' "$tmp/program.log"
check "no note that the engine is missing" bash -c "! grep -q '组件未安装' '$tmp/program.log'"

section "a killed node.exe is started again, later each time"
gaps=()
for _ in 1 2 3; do
  pid="$(enginePid)"
  [[ "$pid" != 0 ]] && wine "$driver" --kill "$pid" || break
  killed=$SECONDS
  within 600 engineRunsOtherThan "$pid" || break
  gaps+=($((SECONDS - killed)))
done
echo "     seconds until node.exe ran again: ${gaps[*]}"
check "started again after each of three kills" test "${#gaps[@]}" = 3
# The waits grow 1 s, 2 s, 4 s; Node's start under wine comes on top of each.
check "the third wait is longer than the first" test "${gaps[2]:-0}" -gt "${gaps[0]:-0}"
check "the log says the engine ended and when it is tried again" \
  grep -q 'WhatsApp 组件意外退出.*1s 后重试' "$tmp/program.log"
check "every account turns disconnected again" within 900 bothDisconnected

section "tray menu"
wine "$driver" --tray autostart || true
check "autostart turned on" within 50 autostartValue
# Exported, as "reg query" prints non-ASCII text as question marks; the
# value's line as a .reg file has it, with \ and " escaped.
runValue() {
  rm -f "$drive/run.reg"
  wine reg export "$run_key" 'C:\run.reg' /y >/dev/null 2>&1 || return 0
  iconv -f UTF-16 -t UTF-8 "$drive/run.reg" | tr -d '\r' | grep '^"BRWK"='
}
autostart_command="\"$win_dir\\Brasswick.exe\" /background"
autostart_command="${autostart_command//\\/\\\\}"
check "its command starts the installed program in the background" \
  test "$(runValue)" = "\"BRWK\"=\"${autostart_command//\"/\\\"}\""
wine "$driver" --tray autostart || true
check "autostart turned off" within 50 noAutostartValue
rm -f "$edge/msedge-args.txt"
wine "$driver" --tray open || true
check "open starts Edge" within 100 test -f "$edge/msedge-args.txt"
edge_args="$(cat "$edge/msedge-args.txt" 2>/dev/null || true)"
key="$(sed -n "s|^--app=$base/go?k=||p" <<<"$edge_args")"
check "as an app window on the start link" test -n "$key"
check "with its own profile in the data folder" \
  contains "$edge_args" "--user-data-dir=$win_dir\\data\\window"
check "without Edge's first-run pages" contains "$edge_args" "--no-first-run"
question="$(wine "$driver" --tray quit no | tr -d '\r')" || true
check "quit asks first" grep -qE '确定退出吗|Quit now\?' <<<"$question"
check "declined, the program goes on" answers

section "saving the account list restarts the program"
curl -s -N -b "$tmp/cookies" "$base/api/events" >"$tmp/events" &
stream=$!
within 50 test -s "$tmp/events" || true
saved="$(curl -s -b "$tmp/cookies" -X PUT -H 'Content-Type: application/json' \
  -d '[{"id": "a1", "name": "一号"}, {"id": "a2", "name": "二号（改）"}]' \
  "$base/api/config/accounts")"
saved_at=$SECONDS
check "the answer says it restarts, with the start key" contains "$saved" "\"key\":\"$key\""
streamEnded() { ! kill -0 "$stream" 2>/dev/null; }
check "the status stream ends with the old process" within 300 streamEnded
kill "$stream" 2>/dev/null || true
# A start link that opens a session answers with its cookie.
startLinkWorks() {
  rm -f "$tmp/restarted"
  curl -s -o /dev/null -c "$tmp/restarted" "$base/go?k=$1" && grep -q 'sid' "$tmp/restarted"
}
check "the new process serves the same port with the same start key" within 300 startLinkWorks "$key"
echo "     the start link worked again $((SECONDS - saved_at)) s after saving"
renamed() { curl -sf -b "$tmp/restarted" "$base/api/accounts" | grep -q '二号（改）'; }
check "its session sees the saved account list" renamed
noSession() { ! startLinkWorks "$1"; }
check "a wrong key opens no session" noSession "${key}x"
check "the new process runs its engine" within 600 engineRunsOtherThan 0

section "quit from the tray"
wine "$driver" --tray quit yes >/dev/null || true
check "confirmed, the program ends" within 200 silent
noEngine() { [[ "$(enginePid)" == 0 ]]; }
check "its engine ends with it" within 100 noEngine

check "no program crashed, also not as it ended" noCrash

section "uninstall"
check "silent uninstall: exit code 0" wine "$dir/uninstall.exe" /S
check "the engine is removed" within 100 test ! -e "$dir/engine"

if ((failures)); then
  echo "-- what the program wrote"
  cat "$tmp/program.log" 2>/dev/null || true
fi
echo "== program tests: $failures failed, $((SECONDS - started)) s in all"
((failures == 0))
