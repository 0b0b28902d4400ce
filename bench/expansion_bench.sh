#!/usr/bin/env bash
# The costly-calendar benchmark: a mailbox whose events have rules that libical spends much time
# on, its first list page, and another mailbox's first page asked for while that one is made.
# See bench/README.md.
#
#   bench/expansion_bench.sh [--build-dir DIR] [--events N]
set -euo pipefail
umask 077

usage() {
  cat <<'EOF'
Usage: bench/expansion_bench.sh [--build-dir DIR] [--events N]

Prepares a machine folder with two mailboxes: hank, whose calendar holds N events (default 200)
with rules that never match but cost libical a large part of a second each (half monthly for
February 30th, half secondly for a day's worth of seconds), and one ordinary event; and anna,
with an ordinary calendar. Then, with orva-bench-server on loopback, it measures:
  - the import of hank's calendar (orva-admin calendar import), wall time;
  - hank's first list page, and anna's first list page asked for 0.3 s after hank's;
  - hank's second list page (the window kept);
and prints the figures with the events left out that the service traced.

  --build-dir DIR  use this CMake build folder (built beforehand) instead of building the
                   release preset into build/release
  --events N       costly events in hank's calendar (default 200)
EOF
}

fail() {
  echo "expansion_bench.sh: $*" >&2
  exit 1
}
progress() { echo "expansion_bench.sh: $*" >&2; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=""
events=200
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || fail "--build-dir needs a folder"; build_dir=$2; shift 2 ;;
    --events) [ $# -ge 2 ] || fail "--events needs a number"; events=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; fail "unknown argument: $1" ;;
  esac
done
if [ -z "$build_dir" ]; then
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build build/release --target orva-admin orva-store orva-bench-server loadgen) ||
    fail "the release build failed"
  build_dir=$root/build/release
fi
build_dir=$(cd "$build_dir" && pwd) || fail "no build folder $build_dir"
admin=$build_dir/bin/orva-admin
server=$build_dir/bin/orva-bench-server
loadgen=$build_dir/bench/loadgen
for program in "$admin" "$server" "$loadgen" "$build_dir/bin/orva-store"; do
  [ -x "$program" ] || fail "$program is missing: build the release preset (or pass --build-dir)"
done

tmp=$(mktemp -d /tmp/orva-expansion-bench-XXXXXX)
started=()
cleanup() {
  local rc=$?
  trap - EXIT
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
date_in() { date -d "+$1 days" +%Y%m%d; }
now() { date +%s.%N; }

export ORVA_MACHINE=$tmp/machine
"$admin" store init >/dev/null
for alias in anna hank; do
  printf '%s\n' "$password" | "$admin" account add "$alias" --password-stdin >/dev/null
  "$admin" mailbox add "$alias" --account "$alias" >/dev/null
done

calendar() {
  printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva bench//EN\r\n'
  cat
  printf 'END:VCALENDAR\r\n'
}
event() {  # UID DTSTART SUMMARY [RRULE]
  printf 'BEGIN:VEVENT\r\nUID:%s\r\nDTSTART:%s\r\nDURATION:PT1H\r\nSUMMARY:%s\r\n' "$1" "$2" "$3"
  [ -z "${4:-}" ] || printf 'RRULE:%s\r\n' "$4"
  printf 'END:VEVENT\r\n'
}
{
  for i in $(seq 0 49); do event "anna-$i@bench" "$(date_in $((i % 30 + 1)))T09$(printf %02d $((i % 60)))00" "Meeting $i"; done
  event "anna-weekly@bench" "$(date_in 1)T080000" "Weekly" "FREQ=WEEKLY;BYDAY=MO,WE"
} | calendar >"$tmp/anna.ics"
{
  # Before the costly events' first (and only) instances, which would fill the first page.
  event "visible@bench" "$(date_in 1)T090000" "Visible"
  for i in $(seq 1 "$events"); do
    if [ $((i % 2)) -eq 0 ]; then
      event "costly-$i@bench" "$(date_in 2)T000000" "Never" "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30"
    else
      event "costly-$i@bench" "$(date_in 2)T000000" "Never" \
        "FREQ=SECONDLY;UNTIL=$(date_in 3)T000000;BYMONTH=2;BYMONTHDAY=30"
    fi
  done
} | calendar >"$tmp/hank.ics"
"$admin" calendar import anna "$tmp/anna.ics" >/dev/null
start=$(now)
"$admin" calendar import hank "$tmp/hank.ics" >"$tmp/import.out"
import_seconds=$(echo "$(now) - $start" | bc -l)
progress "$(head -1 "$tmp/import.out")"

orva_key='HKLM\Software\TARROW\Orva'
"$admin" reg add "$orva_key" /v LogFile /t REG_SZ /d "$tmp/orva.log" /f >/dev/null
"$admin" reg add "$orva_key" /v TraceFile /t REG_SZ /d "$tmp/orva.trace" /f >/dev/null
"$admin" reg add "$orva_key" /v TraceDetailness /t REG_DWORD /d 1 /f >/dev/null
port=$("$loadgen" --free-port)
"$server" --port "$port" >"$tmp/server.out" 2>&1 &
started+=($!)
for _ in $(seq 200); do grep -q "listening on $port" "$tmp/server.out" && break; sleep 0.05; done
grep -q "listening on $port" "$tmp/server.out" || fail "the server did not start: $(cat "$tmp/server.out")"

# page ALIAS NAME: the list page through bash's own socket (the password stays off every command
# line), its wall time in $tmp/NAME.seconds and its body in $tmp/NAME.page.
page() {
  local begin
  begin=$(now)
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /?U=%s&P=%s HTTP/1.0\r\n\r\n' "$1" "$password" >&"$fd"
  cat <&"$fd" >"$tmp/$2.page"
  exec {fd}>&-
  echo "$(now) - $begin" | bc -l >"$tmp/$2.seconds"
}

page hank hank-first &
hank=$!
sleep 0.3
page anna anna-meanwhile
wait "$hank"
page hank hank-second

grep -q Visible "$tmp/hank-first.page" || fail "hank's page does not show his ordinary event"
grep -q Meeting "$tmp/anna-meanwhile.page" || fail "anna's page does not show her calendar"
seconds() { printf '%.3f' "$(cat "$tmp/$1.seconds")"; }
left_out=$(grep -so 'Calendar of hank: [0-9]* events left out' "$tmp/orva.trace" | head -1 || true)

echo
echo "Costly calendar: $events events ($(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-52s %10s\n' what "wall s"
printf '%-52s %10.3f\n' "import of hank's calendar" "$import_seconds"
printf '%-52s %10s\n' "hank's first list page" "$(seconds hank-first)"
printf '%-52s %10s\n' "anna's first list page, asked 0.3 s after hank's" "$(seconds anna-meanwhile)"
printf '%-52s %10s\n' "hank's second list page (window kept)" "$(seconds hank-second)"
echo "traced: ${left_out:-nothing left out}"
