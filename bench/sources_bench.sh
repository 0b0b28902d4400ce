#!/usr/bin/env bash
# The calendar-sources benchmark: the service's background syncs of many sources at once. See
# bench/README.md ("The calendar-sources benchmark").
#
#   bench/sources_bench.sh [--build-dir DIR] [--sources N] [--silent N] [--seconds S]
set -euo pipefail
umask 077

usage() {
  cat <<'EOF'
Usage: bench/sources_bench.sh [--build-dir DIR] [--sources N] [--silent N] [--seconds S]

Runs the service (orva-admin service run Orvandel) on a machine folder of N mailboxes (default
1000), each following a calendar source, all on loopback, and measures:
  a) iCalendar sources: N files on nginx (ten ports, so ten hosts), of which --silent (default
     50) point at servers that take the connection and never answer (bench/silent_source.py,
     five ports). All fall due when the service starts: the time until every healthy source is
     synced, the failure events for the silent ones, and the most syncs at once on a silent host,
     before and after its first timeout. The service's SourceTimeOut is 10 s for the run, so the
     silent sources are reported within it.
  b) CalDAV sources: N calendars of one Radicale user, five events each. A first round (every
     source's first sync) and a round with nothing changed, all due at once: wall time (and so
     rounds per minute), Radicale's requests and Orva's CPU per source; against vdirsyncer syncing
     the same N calendars into a folder, first and with nothing changed.
  c) the list page at 20 clients (bench/loadgen, logon cache warm) while the service runs a round
     of first syncs of the N CalDAV sources, against idle: p99 latency.
and prints the figures and the aims with their ratios.

  --build-dir DIR  use this CMake build folder (built beforehand) instead of building the
                   release preset into build/release
  --sources N      the mailboxes and sources (default 1000)
  --silent N       of them, the iCalendar sources on the silent servers (default 50)
  --seconds S      measured time of each page load run (default 5)
Environment: ORVA_BENCH_KEEP=1 keeps the run's folder (machine folder, trace, server logs).
Needs nginx, radicale, vdirsyncer, python3, curl and bc (scripts/install-deps installs them).
EOF
}

fail() {
  echo "sources_bench.sh: $*" >&2
  exit 1
}
progress() { echo "sources_bench.sh: $*" >&2; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=""
sources=1000
silent=50
seconds=5
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || fail "--build-dir needs a folder"; build_dir=$2; shift 2 ;;
    --sources) [ $# -ge 2 ] || fail "--sources needs a number"; sources=$2; shift 2 ;;
    --silent) [ $# -ge 2 ] || fail "--silent needs a number"; silent=$2; shift 2 ;;
    --seconds) [ $# -ge 2 ] || fail "--seconds needs a number"; seconds=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; fail "unknown argument: $1" ;;
  esac
done
[ "$silent" -lt "$sources" ] || fail "--silent must be fewer than --sources"
if [ -z "$build_dir" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset bench) ||
    fail "the release build failed"
  build_dir=$root/build/release
fi
build_dir=$(cd "$build_dir" && pwd) || fail "no build folder $build_dir"
admin=$build_dir/bin/orva-admin
orva=$build_dir/bin/orva
loadgen=$build_dir/bench/loadgen
for program in "$admin" "$orva" "$loadgen"; do
  [ -x "$program" ] || fail "$program is missing: build the release preset (or pass --build-dir)"
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || fail "nginx is not installed: run scripts/install-deps"
for tool in radicale vdirsyncer python3 curl bc; do
  command -v "$tool" >/dev/null || fail "$tool is not installed: run scripts/install-deps"
done

tmp=$(mktemp -d /tmp/orva-sources-bench-XXXXXX)
started=()
service_pid=""
cleanup() {
  local rc=$?
  trap - EXIT
  [ -z "$service_pid" ] || { kill -TERM "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; }
  [ ! -f "$tmp/nginx/nginx.pid" ] || "$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -s stop 2>/dev/null || true
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "${ORVA_BENCH_KEEP:-}" ]; then echo "sources_bench.sh: kept $tmp" >&2; else rm -rf "$tmp"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "sources_bench.sh: stopped by a failed command at line $LINENO" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
# elapsed FROM [DECIMALS]: the seconds since FROM (date +%s.%N).
elapsed() { echo "$(now) - $1" | bc -l | xargs printf "%.${2:-1}f"; }
ratio() { echo "scale=3; $1 / $2" | bc -l | sed 's/^\./0./'; }
field() { grep -o "\"$2\": [0-9.]*" "$1" | sed -n '1s/.*: //p'; }
# The CPU seconds (user + system) a process has used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); split($0, f, " "); printf "%.2f", (f[12] + f[13]) / hz }' "/proc/$1/stat"; }
store_db() { echo "$ORVA_MACHINE/store.db"; }
store_update() { python3 -c 'import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
db.execute(sys.argv[2]); db.commit()' "$(store_db)" "$1"; }
# wait_for SECONDS SQL FROM: polls the store every 0.2 s until the query gives 1, and prints the
# seconds since FROM (date +%s.%N); fails after SECONDS. One process with one connection, so that
# the polling costs the machine little.
wait_for() {
  python3 - "$(store_db)" "$@" <<'PY'
import sqlite3, sys, time
db_path, limit, sql, start = sys.argv[1], float(sys.argv[2]), sys.argv[3], float(sys.argv[4])
db = sqlite3.connect(db_path, timeout=10)
while db.execute(sql).fetchone()[0] != 1:
    if time.time() - start > limit:
        sys.exit(1)
    time.sleep(0.2)
print(f"{time.time() - start:.1f}")
PY
}
# wait_round SECONDS FROM: waits until every source was attempted since the round began (its
# last_attempt is no longer the 0 the round set) and synced; prints the seconds since FROM and the
# seconds from the first sync's end to the last's (the round without the wait for the tick).
wait_round() {
  python3 - "$(store_db)" "$@" <<'PY'
import sqlite3, sys, time
db_path, limit, start = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
db = sqlite3.connect(db_path, timeout=10)
first = None
while True:
    done, n = db.execute("SELECT sum(last_attempt > 0 AND last_success = last_attempt), count(*) "
                         "FROM sources").fetchone()
    now = time.time()
    if first is None and done:
        first = now
    if done == n:
        break
    if now - start > limit:
        sys.exit(1)
    time.sleep(0.1)
print(f"{now - start:.1f} {now - first:.1f}")
PY
}
free_port() { "$loadgen" --free-port; }

# --- the machine: N mailboxes of one account, and the service's settings ------------------------
export ORVA_MACHINE=$tmp/machine
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
"$admin" store init >/dev/null
printf '%s\n' "$password" | "$admin" account add anna --password-stdin >/dev/null
"$admin" mailbox add anna --account anna --display-name "Anna Bench" >/dev/null
"$admin" calendar import anna "$root/bench/http/calendar.ics" >/dev/null 2>&1 || fail "calendar import failed"
progress "adding $sources mailboxes"
for ((i = 0; i < sources; i++)); do
  "$admin" mailbox add "$(printf 'm%04d' "$i")" --account anna >/dev/null || fail "mailbox add failed"
done
page_port=$(free_port)
orva_key='HKLM\Software\TARROW\Orva'
"$admin" reg add "$orva_key" /v Port /t REG_DWORD /d "$page_port" /f >/dev/null
"$admin" reg add "$orva_key" /v LogFile /t REG_SZ /d "$tmp/orva.log" /f >/dev/null
"$admin" reg add "$orva_key" /v logging /t REG_DWORD /d 0 /f >/dev/null
"$admin" reg add "$orva_key" /v TraceFile /t REG_SZ /d "$tmp/orva.trace" /f >/dev/null
"$admin" reg add "$orva_key" /v TraceDetailness /t REG_DWORD /d 2 /f >/dev/null
"$admin" reg add "$orva_key" /v MaxConnections /t REG_DWORD /d 200 /f >/dev/null
"$admin" reg add "$orva_key" /v SourceTimeOut /t REG_DWORD /d 10000 /f >/dev/null
"$admin" reg add 'HKLM\SYSTEM\CurrentControlSet\Control\Lsa' /v LogonCacheSeconds /t REG_DWORD /d 3600 /f >/dev/null
mkdir -p "$tmp/units"
ORVA_SYSTEMD_UNIT_DIR=$tmp/units NOTIFY_SOCKET='' "$orva" /INSTALL /SILENT || fail "orva /INSTALL failed"

orva_pid=""
start_service() {
  : >"$tmp/service.out"
  "$admin" service run Orvandel >>"$tmp/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 200); do
    # "The service "Orvandel" is running (process N); ..."
    orva_pid=$(sed -n 's/.* is running (process \([0-9]*\)).*/\1/p' "$tmp/service.out" | tail -n1)
    [ -n "$orva_pid" ] && curl -s -o /dev/null "http://127.0.0.1:$page_port/" && return 0
    sleep 0.05
  done
  cat "$tmp/service.out" >&2
  fail "the service did not start"
}
stop_service() {
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" || fail "the service did not stop cleanly: $(tail -n 5 "$tmp/service.out")"
  service_pid=""
}

# --- a) iCalendar sources, some on servers that never answer -----------------------------------
mkdir -p "$tmp/nginx/html" "$tmp/nginx/logs"
nginx_ports=()
listen=""
for _ in $(seq 10); do
  nginx_ports+=("$(free_port)")
  listen+="    listen 127.0.0.1:${nginx_ports[-1]};"$'\n'
done
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"  # its workers must read the owner-only folder
cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/calendar ics; }
  server {
$listen    root $tmp/nginx/html;
  }
}
EOF
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" || fail "nginx did not start"
python3 "$root/bench/silent_source.py" --ports 5 --stats "$tmp/silent.json" >"$tmp/silent.out" 2>&1 &
silent_pid=$!
started+=("$silent_pid")
for _ in $(seq 100); do [ -s "$tmp/silent.out" ] && break; sleep 0.05; done
read -r -a silent_ports <"$tmp/silent.out"
[ "${#silent_ports[@]}" -eq 5 ] || fail "the silent servers did not start"

# Healthy files h0000.ics ... of five events each; the silent sources are spread evenly among
# them (every sources/silent-th), over the five silent ports.
awk -v n="$sources" -v dir="$tmp/nginx/html" 'BEGIN {
  for (i = 0; i < n; i++) {
    file = sprintf("%s/h%04d.ics", dir, i)
    printf "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva bench//EN\r\n" >file
    for (e = 0; e < 5; e++)
      printf "BEGIN:VEVENT\r\nUID:s%04d-%d@bench\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:2027%02d%02dT%02d0000\r\nDTEND:2027%02d%02dT%02d3000\r\nSUMMARY:Meeting %d\r\nEND:VEVENT\r\n", i, e, e + 1, i % 28 + 1, 8 + e, e + 1, i % 28 + 1, 8 + e, e >file
    printf "END:VCALENDAR\r\n" >file
    close(file)
  }
}'
progress "setting $sources iCalendar sources ($silent of them silent)"
step=$((sources / silent))
silent_made=0
for ((i = 0; i < sources; i++)); do
  if [ $((i % step)) -eq $((step / 2)) ] && [ "$silent_made" -lt "$silent" ]; then
    url="http://127.0.0.1:${silent_ports[$((silent_made % 5))]}/q$(printf '%04d' "$i").ics"
    silent_made=$((silent_made + 1))
  else
    url="http://127.0.0.1:${nginx_ports[$((i % 10))]}/h$(printf '%04d' "$i").ics"
  fi
  "$admin" calendar source set "$(printf 'm%04d' "$i")" "$url" --no-check >/dev/null || fail "source set failed"
done
healthy=$((sources - silent))

progress "a) starting the service: every source falls due"
start=$(now)
start_service
cpu_before=$(cpu_of "$orva_pid")
ics_healthy_seconds=$(wait_for 300 "SELECT count(*) = $healthy FROM sources WHERE url LIKE '%/h%' AND last_success > 0" "$start") ||
  fail "not every healthy source was synced within 300 s"
ics_cpu=$(echo "$(cpu_of "$orva_pid") - $cpu_before" | bc -l)
progress "a) every healthy source synced after $ics_healthy_seconds s; waiting for the silent ones"
ics_silent_seconds=$(wait_for 600 "SELECT count(*) = $silent FROM sources WHERE url LIKE '%/q%' AND failures > 0" "$start") ||
  fail "not every silent source failed within 600 s"
# The stop while syncs wait for an answer: every source due again, and at the next tick (5 s)
# each silent host gets its one sync, which waits when the service is told to stop.
store_update "UPDATE sources SET last_attempt = 0"
sleep 7
# Until the service's process has ended (orva-admin, which asked it to stop, notices that only at
# its next look, after the wait hint the service gave).
stop_from=$(now)
kill -TERM "$service_pid"
running() { [ -e "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
while running "$orva_pid" && [ "$(echo "$(now) - $stop_from < 30" | bc -l)" = 1 ]; do sleep 0.01; done
stop_seconds=$(elapsed "$stop_from" 2)
stop_service
kill -TERM "$silent_pid"
wait "$silent_pid" || true
silent_events=$("$admin" events --source Orva --id 130 | grep -o 'mailbox m[0-9]*' | sort -u | wc -l)
silent_most=$(python3 -c 'import json, sys; print(max(s["most_open"] for s in json.load(open(sys.argv[1]))))' "$tmp/silent.json")
silent_most_after=$(python3 -c 'import json, sys; print(max(s["most_open_after_first_close"] for s in json.load(open(sys.argv[1]))))' "$tmp/silent.json")
silent_accepted=$(python3 -c 'import json, sys; print(sum(s["accepted"] for s in json.load(open(sys.argv[1]))))' "$tmp/silent.json")
"$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -s stop 2>/dev/null

# --- b) CalDAV sources on Radicale, against vdirsyncer --------------------------------------------
radicale_port=$(free_port)
user=bench
home=$tmp/radicale/collections/collection-root/$user
mkdir -p "$home"
printf '%s:%s\n' "$user" "$password" >"$tmp/radicale/users"
progress "b) writing $sources calendars of five events"
awk -v n="$sources" -v dir="$home" 'BEGIN {
  for (i = 0; i < n; i++) {
    col = sprintf("%s/c%04d", dir, i)
    system("mkdir -p " col)
    printf "{\"C:supported-calendar-component-set\": \"VEVENT\", \"D:displayname\": \"Calendar %d\", \"tag\": \"VCALENDAR\"}", i >(col "/.Radicale.props")
    close(col "/.Radicale.props")
    for (e = 0; e < 5; e++) {
      file = sprintf("%s/e%d.ics", col, e)
      printf "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva bench//EN\r\nBEGIN:VEVENT\r\nUID:c%04d-%d@bench\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:2027%02d%02dT%02d0000\r\nDTEND:2027%02d%02dT%02d3000\r\nSUMMARY:Meeting %d\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n", i, e, e + 1, i % 28 + 1, 8 + e, e + 1, i % 28 + 1, 8 + e, e >file
      close(file)
    }
  }
}'
cat >"$tmp/radicale/config" <<EOF
[server]
hosts = 127.0.0.1:$radicale_port
max_connections = 2048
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
level = info
EOF
# Radicale's server takes Python's default listen backlog of 5 connections, which a client that
# opens many at once overflows: the connections beyond are reset. A backlog as a production
# server has. (Run by the Python that Debian's radicale runs with.)
radicale_python=$(head -n1 "$(command -v radicale)" | sed 's/^#! *//; s/ .*//')
"$radicale_python" -c 'import socketserver, sys
socketserver.TCPServer.request_queue_size = 1024
from radicale.__main__ import run
sys.argv = ["radicale"] + sys.argv[1:]
run()' --config "$tmp/radicale/config" >"$tmp/radicale.log" 2>&1 &
started+=($!)
base=http://127.0.0.1:$radicale_port/$user
for _ in $(seq 100); do
  curl -s -o /dev/null -u "$user:$password" "$base/" && break
  sleep 0.1
done
# Radicale builds each collection's item cache on first use: warm them all, so neither tool pays.
progress "b) warming Radicale's cache"
python3 - "$radicale_port" "$user" "$password" "$sources" <<'EOF'
import base64, http.client, sys
port, user, password, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
connection = http.client.HTTPConnection("127.0.0.1", int(port))
for i in range(n):
    connection.request("GET", f"/{user}/c{i:04d}/", headers={"Authorization": auth})
    connection.getresponse().read()
EOF
requests() { grep -c ' request for ' "$tmp/radicale.log" || true; }

progress "b) setting $sources CalDAV sources"
for ((i = 0; i < sources; i++)); do
  printf '%s\n' "$password" | "$admin" calendar source set "$(printf 'm%04d' "$i")" \
    "$base/c$(printf '%04d' "$i")/" --user "$user" --password-stdin --no-check >/dev/null || fail "source set failed"
done

# round NAME: every source due now (the service running), the round's wall seconds, Orva's CPU
# and Radicale's requests into $tmp/figures. A source is done once attempted (last_attempt is
# no longer the 0 set here) with success.
round() {
  local name=$1 from cpu requests_before times
  requests_before=$(requests)
  cpu=$(cpu_of "$orva_pid")
  from=$(now)
  store_update "UPDATE sources SET last_attempt = 0"
  times=$(wait_round 600 "$from") || fail "round $name: not every source was synced within 600 s"
  printf '%s %s %s %s 1\n' "$name" "$times" "$(echo "$(cpu_of "$orva_pid") - $cpu" | bc -l)" \
    "$(($(requests) - requests_before))" >>"$tmp/figures"
  progress "b) $name: ${times% *} s"
}

start_service
progress "b) Orva: the first round (every source's first sync)"
round orva-first
progress "b) Orva: a round with nothing changed"
round orva-unchanged

mkdir -p "$tmp/vdir/status" "$tmp/vdir/local"
cat >"$tmp/vdir/config" <<EOF
[general]
status_path = "$tmp/vdir/status/"
[pair cals]
a = "cals_remote"
b = "cals_local"
collections = ["from a"]
conflict_resolution = "a wins"
[storage cals_remote]
type = "caldav"
url = "$base/"
username = "$user"
password.fetch = ["command", "cat", "$tmp/vdir/password"]
[storage cals_local]
type = "filesystem"
path = "$tmp/vdir/local/"
fileext = ".ics"
EOF
printf '%s' "$password" >"$tmp/vdir/password"
progress "b) vdirsyncer: discover"
(yes || true) | vdirsyncer -c "$tmp/vdir/config" discover cals >"$tmp/vdir/discover.out" 2>&1 ||
  { tail -n 20 "$tmp/vdir/discover.out" >&2; fail "vdirsyncer discover failed"; }
# vdir NAME: vdirsyncer syncs every calendar, in batches of 100 calendars to a run: with
# hundreds at once, vdirsyncer 0.19 loses connections to Radicale ("Server disconnected"), and
# a batch that lost some runs again (three runs at most). The runs' wall and CPU (the shell's
# `times`) together, Radicale's requests, and the runs it took into $tmp/figures.
vdir() {
  local name=$1 from requests_before cpu_line cpu batch collections
  requests_before=$(requests)
  from=$(now)
  : >"$tmp/vdir/$name.runs"
  (
    for ((batch = 0; batch < sources; batch += 100)); do
      collections=()
      for ((i = batch; i < batch + 100 && i < sources; i++)); do collections+=("cals/$(printf 'c%04d' "$i")"); done
      for run in 1 2 3; do
        echo "$batch $run" >>"$tmp/vdir/$name.runs"
        vdirsyncer -c "$tmp/vdir/config" sync "${collections[@]}" >"$tmp/vdir/$name.out" 2>&1 && break
        [ "$run" -lt 3 ] || { tail -n 20 "$tmp/vdir/$name.out" >&2; exit 1; }
      done
    done
    times >"$tmp/vdir/$name.times"
  ) || fail "vdirsyncer sync failed three times"
  cpu_line=$(sed -n 2p "$tmp/vdir/$name.times")
  cpu=$(echo "$cpu_line" | awk '{ n = split($0, t, " "); s = 0
    for (i = 1; i <= n; i++) { split(t[i], p, "m"); sub("s", "", p[2]); s += p[1] * 60 + p[2] }
    printf "%.2f", s }')
  printf '%s %s - %s %s %s\n' "$name" "$(elapsed "$from")" "$cpu" "$(($(requests) - requests_before))" \
    "$(wc -l <"$tmp/vdir/$name.runs")" >>"$tmp/figures"
  progress "b) $name: $(elapsed "$from") s in $(wc -l <"$tmp/vdir/$name.runs") runs"
}
progress "b) vdirsyncer: the first sync"
vdir vdirsyncer-first
progress "b) vdirsyncer: a sync with nothing changed"
vdir vdirsyncer-unchanged

# --- c) the list page while a round runs -------------------------------------------------------
printf 'GET /?U=anna&P=%s HTTP/1.0\r\n\r\n' "$password" >"$tmp/page.request"
progress "c) the list page at 20 clients, idle"
"$loadgen" --port "$page_port" --request "$tmp/page.request" --clients 20 --seconds "$seconds" \
  --warmup 1 --json >"$tmp/idle.json" || [ $? -eq 2 ]
progress "c) the list page at 20 clients during a round of first syncs"
busy_from=$(now)
store_update "UPDATE sources SET last_attempt = 0, last_success = 0"
"$loadgen" --port "$page_port" --request "$tmp/page.request" --clients 20 --seconds "$seconds" \
  --warmup 0 --json >"$tmp/busy.json" || [ $? -eq 2 ]
busy_load_end=$(elapsed "$busy_from")
busy_round=$(wait_round 600 "$busy_from" | cut -d' ' -f1) ||
  fail "the round under page load did not end within 600 s"
stop_service

# --- figures -----------------------------------------------------------------------------------
figure() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$tmp/figures"; }
# per_source CPU_SECONDS [COUNT]: milliseconds per source.
per_source() { echo "scale=2; $1 * 1000 / ${2:-$sources}" | bc -l | sed 's/^\./0./'; }
echo
echo "Calendar sources at scale: $sources sources ($(nproc) cores, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
echo
echo "a) iCalendar: $healthy healthy sources on nginx (10 ports), $silent on 5 silent ports; SourceTimeOut 10 s"
printf '  %-58s %8s\n' "every healthy source synced, s after falling due" "$ics_healthy_seconds" \
  "every silent source failed, s after falling due" "$ics_silent_seconds" \
  "Orva's CPU until the healthy ones were synced, ms per source" "$(per_source "$ics_cpu" "$healthy")" \
  "connections the silent servers took (the last 5 cut by the stop)" "$silent_accepted" \
  "the service's stop with 5 syncs waiting for an answer, s" "$stop_seconds"
echo
echo "b) CalDAV: $sources calendars of 5 events on one Radicale (2 syncs at once: one host)"
printf '  %-22s %5s %8s %11s %11s %13s %11s\n' round runs "wall s" "from 1st s" "rounds/min" "requests/src" "CPU ms/src"
for name in orva-first vdirsyncer-first orva-unchanged vdirsyncer-unchanged; do
  printf '  %-22s %5s %8s %11s %11s %13s %11s\n' "$name" "$(figure "$name" 6)" "$(figure "$name" 2)" \
    "$(figure "$name" 3)" "$(echo "scale=2; 60 / $(figure "$name" 2)" | bc -l | sed 's/^\./0./')" \
    "$(echo "scale=2; $(figure "$name" 5) / $sources" | bc -l | sed 's/^\./0./')" \
    "$(per_source "$(figure "$name" 4)")"
done
echo
echo "c) the list page at 20 clients: idle, and during a round of first syncs (the round took" \
  "$busy_round s; the load ran for the first $busy_load_end s of it)"
printf '  %-58s %8s\n' "p99 ms, idle / during the round" "$(field "$tmp/idle.json" p99) / $(field "$tmp/busy.json" p99)" \
  "pages failed, idle / during the round" "$(field "$tmp/idle.json" failed) / $(field "$tmp/busy.json" failed)"
echo
echo "Aims:"
printf '  %-78s %8s\n' \
  "a) every healthy source synced after falling due, s [<= 60]" "$ics_healthy_seconds" \
  "a) silent sources reported with a failure event [>= $silent]" "$silent_events" \
  "a) most syncs at once against one silent host [<= 2]" "$silent_most" \
  "a) most syncs at once against one silent host after its first timeout [<= 1]" "$silent_most_after" \
  "a) the service's stop with syncs waiting for an answer, s [<= 1]" "$stop_seconds" \
  "b) Orva / vdirsyncer, first round, wall" "$(ratio "$(figure orva-first 2)" "$(figure vdirsyncer-first 2)")" \
  "b) Orva / vdirsyncer, round with nothing changed, wall" "$(ratio "$(figure orva-unchanged 2)" "$(figure vdirsyncer-unchanged 2)")" \
  "b) Orva / vdirsyncer, round with nothing changed, requests" "$(ratio "$(figure orva-unchanged 5)" "$(figure vdirsyncer-unchanged 5)")" \
  "b) Orva / vdirsyncer, round with nothing changed, CPU" "$(ratio "$(figure orva-unchanged 4)" "$(figure vdirsyncer-unchanged 4)")" \
  "c) list page p99 at 20 clients, during a round / idle [<= 1.5]" "$(ratio "$(field "$tmp/busy.json" p99)" "$(field "$tmp/idle.json" p99)")"
