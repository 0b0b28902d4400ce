#!/usr/bin/env bash
# The calendar-sync benchmark: Orva's `calendar sync` and Debian's vdirsyncer syncing the same
# Radicale calendar of 5,000 events, side by side in one run, then the list page's latency while a
# sync runs against idle. See bench/README.md.
#
#   bench/sync_bench.sh [--build-dir DIR] [--events N] [--seconds S]
set -euo pipefail
umask 077

usage() {
  cat <<'EOF'
Usage: bench/sync_bench.sh [--build-dir DIR] [--events N] [--seconds S]

Sets up Radicale on loopback with one calendar of N events (default 5000) and measures:
  - the first sync and a sync after one changed event, by Orva (orva-admin calendar sync) and
    by vdirsyncer (a CalDAV to folder pair): wall time and the tool's own CPU;
  - the calendar list page at 20 clients (orva-bench-server, logon cache warm) while Orva syncs
    the calendar again and again, against idle: p99 latency;
and prints the figures with the ratios.

  --build-dir DIR  use this CMake build folder (built beforehand) instead of building the
                   release preset into build/release
  --events N       events in the calendar (default 5000)
  --seconds S      measured time of each load run (default 5)
Needs radicale, vdirsyncer and curl (scripts/install-deps installs them).
EOF
}

fail() {
  echo "sync_bench.sh: $*" >&2
  exit 1
}
progress() { echo "sync_bench.sh: $*" >&2; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=""
events=5000
seconds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || fail "--build-dir needs a folder"; build_dir=$2; shift 2 ;;
    --events) [ $# -ge 2 ] || fail "--events needs a number"; events=$2; shift 2 ;;
    --seconds) [ $# -ge 2 ] || fail "--seconds needs a number"; seconds=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; fail "unknown argument: $1" ;;
  esac
done
if [ -z "$build_dir" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset bench) ||
    fail "the release build failed"
  build_dir=$root/build/release
fi
build_dir=$(cd "$build_dir" && pwd) || fail "no build folder $build_dir"
admin=$build_dir/bin/orva-admin
server=$build_dir/bin/orva-bench-server
loadgen=$build_dir/bench/loadgen
for program in "$admin" "$server" "$loadgen"; do
  [ -x "$program" ] || fail "$program is missing: build the release preset (or pass --build-dir)"
done
for tool in radicale vdirsyncer curl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed: run scripts/install-deps"
done

tmp=$(mktemp -d /tmp/orva-sync-bench-XXXXXX)
started=()
cleanup() {
  local rc=$?
  trap - EXIT
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "sync_bench.sh: stopped by a failed command at line $LINENO" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# --- Radicale with the calendar, written straight into its storage ------------------------------
user=bench
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
port=$("$loadgen" --free-port)
collection=$tmp/radicale/collections/collection-root/$user/work
mkdir -p "$collection"
printf '%s:%s\n' "$user" "$password" >"$tmp/radicale/users"
printf '{"C:supported-calendar-component-set": "VEVENT", "D:displayname": "Work", "tag": "VCALENDAR"}' \
  >"$collection/.Radicale.props"
progress "writing $events events"
awk -v n="$events" -v dir="$collection" 'BEGIN {
  for (i = 0; i < n; i++) {
    day = i % 365; month = int(day / 28) % 12 + 1; mday = day % 28 + 1; hour = 8 + i % 10
    file = sprintf("%s/event-%05d.ics", dir, i)
    printf "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva bench//EN\r\nBEGIN:VEVENT\r\nUID:event-%05d@bench\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:2027%02d%02dT%02d0000\r\nDTEND:2027%02d%02dT%02d3000\r\nSUMMARY:Meeting %d\r\nLOCATION:Room %d\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", i, month, mday, hour, month, mday, hour, i, i % 40 >file
    close(file)
  }
}'
cat >"$tmp/radicale/config" <<EOF
[server]
hosts = 127.0.0.1:$port
[auth]
type = htpasswd
htpasswd_filename = $tmp/radicale/users
htpasswd_encryption = plain
delay = 0
[rights]
type = owner_only
[storage]
filesystem_folder = $tmp/radicale/collections
[web]
type = none
[logging]
level = warning
EOF
radicale --config "$tmp/radicale/config" >"$tmp/radicale.log" 2>&1 &
started+=($!)
url=http://127.0.0.1:$port/$user/work/
for _ in $(seq 100); do
  curl -s -o /dev/null -u "$user:$password" "$url" && break
  sleep 0.1
done
# Radicale builds its item cache on first use: warm it, so neither tool pays for it.
curl -s -o /dev/null -u "$user:$password" -X PROPFIND -H 'Depth: 1' "$url"

change_one() {
  local file=$collection/event-00007.ics
  sed "s/SUMMARY:.*/SUMMARY:Changed $1/" "$file" >"$tmp/changed.ics"
  curl -s -o /dev/null -w '%{http_code}' -u "$user:$password" -X PUT -H 'Content-Type: text/calendar' \
    --data-binary @"$tmp/changed.ics" "${url}event-00007.ics" | grep -q '^20[14]$' || fail "PUT failed"
}

# timed NAME COMMAND...: wall seconds and the command's own CPU seconds (user + system), the CPU
# from the shell's `times` (microseconds of the kernel's accounting, where /usr/bin/time rounds to
# 10 ms).
timed() {
  local name=$1 start end cpu_line
  shift
  start=$(date +%s.%N)
  # In a subshell of its own, whose only child is the command; `times` itself must not run in a
  # pipeline (that would be another subshell, with no children).
  ("$@" >"$tmp/$name.out" 2>&1 || { cat "$tmp/$name.out" >&2; exit 1; }; times >"$tmp/$name.times") ||
    fail "$name failed"
  cpu_line=$(sed -n 2p "$tmp/$name.times")
  end=$(date +%s.%N)
  wall=$(echo "$end - $start" | bc -l)
  # "0m0.012345s 0m0.004567s": the children's user and system time.
  cpu=$(echo "$cpu_line" | awk '{ n = split($0, t, " "); s = 0
    for (i = 1; i <= n; i++) { split(t[i], p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    printf "%.4f", s }')
  printf '%s %.3f %s\n' "$name" "$wall" "$cpu" >>"$tmp/figures"
  progress "$name: $(printf '%.3f' "$wall") s wall, $cpu s CPU"
}

# --- Orva ------------------------------------------------------------------------------------
export ORVA_MACHINE=$tmp/machine
"$admin" store init >/dev/null
printf '%s\n' "$password" | "$admin" account add anna --password-stdin >/dev/null
"$admin" mailbox add anna --account anna --display-name "Anna Bench" >/dev/null
printf '%s\n' "$password" | "$admin" calendar source set anna "$url" --user "$user" --password-stdin --no-check >/dev/null
timed orva-first "$admin" calendar sync anna
# One changed event, five times over: the figures are their means. The CPU of a process that
# starts, opens the machine and ends (a `source show`, also five times) is subtracted as Orva's
# start-up, not the sync's: mostly the dynamic loader binding libcurl's libraries, some 10 ms.
for i in 1 2 3 4 5; do
  change_one "$i"
  timed "orva-one-change-$i" "$admin" calendar sync anna
  timed "orva-start-$i" "$admin" calendar source show anna
done
mean() { awk -v p="$1" -v c="$2" 'index($1, p) == 1 { s += (c == "wall" ? $2 : $3); n++ } END { printf "%.3f", s / n }' "$tmp/figures"; }
printf 'orva-one-change %s %s\n' "$(mean orva-one-change- wall)" \
  "$(echo "$(mean orva-one-change- cpu) - $(mean orva-start- cpu)" | bc -l | sed 's/^-.*/0/')" >>"$tmp/figures"

# --- vdirsyncer ----------------------------------------------------------------------------------
mkdir -p "$tmp/vdir/status" "$tmp/vdir/local"
cat >"$tmp/vdir/config" <<EOF
[general]
status_path = "$tmp/vdir/status/"
[pair work]
a = "work_remote"
b = "work_local"
collections = null
conflict_resolution = "a wins"
[storage work_remote]
type = "caldav"
url = "$url"
username = "$user"
password.fetch = ["command", "cat", "$tmp/vdir/password"]
[storage work_local]
type = "filesystem"
path = "$tmp/vdir/local/"
fileext = ".ics"
EOF
printf '%s' "$password" >"$tmp/vdir/password"
# Its pairing step, once, before anything is timed.
(yes || true) | vdirsyncer -c "$tmp/vdir/config" discover work >"$tmp/vdir/discover.out" 2>&1 ||
  { cat "$tmp/vdir/discover.out" >&2; fail "vdirsyncer discover failed"; }
timed vdirsyncer-first vdirsyncer -c "$tmp/vdir/config" sync
change_one 6
timed vdirsyncer-one-change vdirsyncer -c "$tmp/vdir/config" sync

# --- the list page while Orva syncs ----------------------------------------------------------
orva_key='HKLM\Software\TARROW\Orva'
page_port=$("$loadgen" --free-port)
"$admin" reg add "$orva_key" /v LogFile /t REG_SZ /d "$tmp/orva.log" /f >/dev/null
"$admin" reg add "$orva_key" /v TraceFile /t REG_SZ /d "$tmp/orva.trace" /f >/dev/null
"$admin" reg add "$orva_key" /v MaxConnections /t REG_DWORD /d 200 /f >/dev/null
"$admin" reg add 'HKLM\SYSTEM\CurrentControlSet\Control\Lsa' /v LogonCacheSeconds /t REG_DWORD /d 3600 /f >/dev/null
"$server" --port "$page_port" >"$tmp/server.out" 2>&1 &
started+=($!)
for _ in $(seq 200); do grep -q "listening on $page_port" "$tmp/server.out" && break; sleep 0.05; done
printf 'GET /?U=anna&P=%s HTTP/1.0\r\n\r\n' "$password" >"$tmp/page.request"
# loadgen exits 2 when requests failed: the figures stand, and the table shows the failures.
"$loadgen" --port "$page_port" --request "$tmp/page.request" --clients 20 --seconds "$seconds" \
  --warmup 1 --json >"$tmp/idle.json" || [ $? -eq 2 ]
# Syncs one after the other for the whole run: each one a full first sync of the calendar, the
# heaviest kind (a source set anew forgets what was synced).
(
  while :; do
    printf '%s\n' "$password" | "$admin" calendar source set anna "$url" --user "$user" --password-stdin --no-check >/dev/null
    "$admin" calendar sync anna >/dev/null 2>&1 || true
  done
) &
syncing=$!
started+=("$syncing")
"$loadgen" --port "$page_port" --request "$tmp/page.request" --clients 20 --seconds "$seconds" \
  --warmup 1 --json >"$tmp/busy.json" || [ $? -eq 2 ]
kill "$syncing" 2>/dev/null || true

field() { grep -o "\"$2\": [0-9.]*" "$1" | sed -n '1s/.*: //p'; }
figure() { awk -v n="$1" -v c="$2" '$1 == n { v = (c == "wall" ? $2 : $3) } END { print v }' "$tmp/figures"; }
ratio() { echo "scale=3; $1 / $2" | bc -l; }

echo
echo "Calendar sync, Radicale calendar of $events events ($(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-34s %10s %10s\n' what "wall s" "CPU s"
for name in orva-first vdirsyncer-first orva-one-change vdirsyncer-one-change; do
  printf '%-34s %10s %10s\n' "$name" "$(figure "$name" wall)" "$(figure "$name" cpu)"
done
echo
printf '%-60s %8s %s\n' "aim" ratio "(target)"
printf '%-60s %8s %s\n' "first sync, Orva / vdirsyncer (wall)" \
  "$(ratio "$(figure orva-first wall)" "$(figure vdirsyncer-first wall)")" "(<= 0.5)"
printf '%-60s %8s %s\n' "one changed event, Orva / vdirsyncer (wall)" \
  "$(ratio "$(figure orva-one-change wall)" "$(figure vdirsyncer-one-change wall)")" "(<= 0.1)"
printf '%-60s %8s %s\n' "Orva's CPU (start-up aside), one changed event / first sync" \
  "$(ratio "$(figure orva-one-change cpu)" "$(figure orva-first cpu)")" "(<= 0.05)"
printf '%-60s %8s\n' "list pages failed, idle / during syncs" \
  "$(field "$tmp/idle.json" failed) / $(field "$tmp/busy.json" failed)"
printf '%-60s %8s %s\n' "list page p99 at 20 clients, during syncs / idle ($(field "$tmp/busy.json" p99) / $(field "$tmp/idle.json" p99) ms)" \
  "$(ratio "$(field "$tmp/busy.json" p99)" "$(field "$tmp/idle.json" p99)")" "(<= 1.5)"
