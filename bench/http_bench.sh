#!/usr/bin/env bash
# The HTTP benchmark: Orva's listening server and nginx side by side on loopback, in one run,
# measured by bench/loadgen (one connection per request). See bench/README.md.
#
#   bench/http_bench.sh [--build-dir DIR] [--seconds S] [--warmup S] [--mailboxes "N ..."]
#
# Without --build-dir it builds the release preset first and uses build/release.
set -euo pipefail
umask 077

usage() {
  cat <<'EOF'
Usage: bench/http_bench.sh [--build-dir DIR] [--seconds S] [--warmup S] [--mailboxes "N ..."]

Measures on loopback, side by side:
  - the logon form from Orva and from nginx (the same bytes from a static file) at 1, 20 and
    100 clients, with a short request and with the headers a WAP gateway (Kannel) sends;
  - the calendar list page from Orva at 1 and 20 clients, logon cache hit and missed, and
    the Argon2id check alone (bench/logon_bench);
  - the logon form at trace level 3 against level 0, side by side, at 20 clients;
  - many mailboxes: N mailboxes of 500 appointments each, 20 clients asking for the list page of
    another mailbox at every request, against the same clients all asking for one mailbox, and
    the server's resident size after it;
and prints one table with the ratios.

  --build-dir DIR  use the programs of this CMake build folder (built beforehand) instead of
                   building the release preset (cmake --preset release) into build/release
  --seconds S      measured time of each run (default 3)
  --warmup S       warm-up before each run, not counted (default 1)
  --mailboxes "N ..."  the mailbox counts of the many-mailbox runs (default "100 1000"; "" skips
                   them). Preparing 1,000 mailboxes takes a few minutes.

Environment: ORVA_BENCH_SERVER overrides the Orva benchmark server program (default
BUILD/bin/orva-bench-server); ORVA_BENCH_MAX_CONNECTIONS sets Orva's MaxConnections for the run
(default 200, so that 100 clients measure speed, not the connection limit).
Needs nginx (Debian's package; scripts/install-deps installs it).
EOF
}

fail() {
  echo "http_bench.sh: $*" >&2
  exit 1
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=""
seconds=3
warmup=1
mailbox_counts="100 1000"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || fail "--build-dir needs a folder"; build_dir=$2; shift 2 ;;
    --seconds) [ $# -ge 2 ] || fail "--seconds needs a number"; seconds=$2; shift 2 ;;
    --warmup) [ $# -ge 2 ] || fail "--warmup needs a number"; warmup=$2; shift 2 ;;
    --mailboxes) [ $# -ge 2 ] || fail "--mailboxes needs a list of counts"; mailbox_counts=$2; shift 2 ;;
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
loadgen=$build_dir/bench/loadgen
logon_bench=$build_dir/bench/logon_bench
admin=$build_dir/bin/orva-admin
server=${ORVA_BENCH_SERVER:-$build_dir/bin/orva-bench-server}
max_connections=${ORVA_BENCH_MAX_CONNECTIONS:-200}
for program in "$loadgen" "$logon_bench" "$admin"; do
  [ -x "$program" ] || fail "$program is missing: build the release preset (or pass --build-dir)"
done
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || fail "nginx is not installed: run scripts/install-deps"

# Everything the run makes lives here and goes at exit, with the servers the run started.
tmp=$(mktemp -d /tmp/orva-http-bench-XXXXXX)
started=()
stop_process() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT
  for pid in "${started[@]}"; do stop_process "$pid"; done
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'echo "http_bench.sh: stopped by a failed command at line $LINENO" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$tmp/requests" "$tmp/results" "$tmp/nginx/html" "$tmp/nginx/temp"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
export ORVA_MACHINE=$tmp/machine

progress() { echo "http_bench.sh: $*" >&2; }

# Waits until a GET / on the port gets a complete answer; fails when the process ended first.
wait_ready() {
  local name=$1 pid=$2 port=$3 log=$4
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2 || true; fail "$name ended at start (log above)"; }
    "$loadgen" --port "$port" --path / --dump --expect-status 0 --timeout-ms 500 >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "$name did not answer on port $port within 10 s"
}

# The request a WAP gateway (Kannel 1.4.5) sends to the origin, see ../shared/kannel/README.md.
gateway_request() {
  printf 'GET %s HTTP/1.1\r\nConnection: keep-alive\r\nAccept: */*, text/vnd.wap.wml, text/vnd.wap.wmlscript\r\nUser-Agent: fakewap\r\nAccept-Charset: utf-8\r\nX-WAP-Network-Client-IP: 127.0.0.1\r\nX-WAP-Client-SDU-Size: 1048576\r\nVia: WAP/1.1 vm (Kannel/1.4.5)\r\nX-WAP-Gateway: Kannel/1.4.5\r\nX-WAP-Session-ID: 0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$1" "$2"
}

# A number from loadgen's JSON (the keys it prints are unique).
field() { grep -o "\"$2\": [0-9.]*" "$1" | sed -n '1s/.*: //p'; }

# The kernel's count of connection requests dropped at a listening socket, mostly because its
# accept queue was full; the client's kernel sends them again after 1 s, 3 s, ... Counted for
# the whole network namespace, so anything else running on the machine may add to it.
listen_drops() {
  awk '/^TcpExt:/ { if (!column) { for (i = 2; i <= NF; i++) if ($i == "ListenDrops") column = i }
                    else { print $column; exit } }' /proc/net/netstat
}

# measure KEY PORT REQUEST_FILE CLIENTS PID...: one loadgen run, its JSON kept as
# results/KEY.json and the listen drops during it as results/KEY.drops; the server's CPU time is
# that of the processes PID... loadgen exits 2 when requests failed: the figures stand, and the
# table shows the failures. loadgen_extra holds further loadgen options for the run (e.g. --vary).
loadgen_extra=()
measure() {
  local key=$1 port=$2 request=$3 clients=$4 rc=0 drops pid cpu_of=()
  shift 4
  for pid in "$@"; do cpu_of+=(--cpu-of "$pid"); done
  drops=$(listen_drops)
  "$loadgen" --port "$port" --request "$request" --clients "$clients" --seconds "$seconds" \
    --warmup "$warmup" "${cpu_of[@]}" "${loadgen_extra[@]}" --json >"$tmp/results/$key.json" || rc=$?
  echo $(($(listen_drops) - drops)) >"$tmp/results/$key.drops"
  [ "$rc" -eq 0 ] || [ "$rc" -eq 2 ] || fail "loadgen failed for $key"
  progress "$key: $(field "$tmp/results/$key.json" requests_per_second) req/s, $(field "$tmp/results/$key.json" failed) failed"
}

# --- the Orva machine and server --------------------------------------------------------------
orva_port=""
orva_note=""
if [ -x "$server" ]; then
  orva_port=$("$loadgen" --free-port)
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  reg() { "$admin" reg add "$1" /v "$2" /t "$3" /d "$4" /f >/dev/null || fail "reg add $1 $2 failed"; }
  orva_key='HKLM\Software\TARROW\Orva'
  reg "$orva_key" Port REG_DWORD "$orva_port"
  reg "$orva_key" MaxConnections REG_DWORD "$max_connections"
  reg "$orva_key" LogFile REG_SZ "$tmp/orva.log"
  reg "$orva_key" TraceFile REG_SZ "$tmp/orva.trace"
  lsa_key='HKLM\SYSTEM\CurrentControlSet\Control\Lsa'
  reg "$lsa_key" LogonCacheSeconds REG_DWORD 3600
  # The password goes through a pipe from a shell builtin: never on a command line.
  printf '%s\n' "$password" | "$admin" account add anna --password-stdin >/dev/null || fail "account add failed"
  "$admin" store init >/dev/null || fail "store init failed"
  "$admin" mailbox add anna --account anna --display-name "Anna Bench" >/dev/null || fail "mailbox add failed"
  "$admin" calendar import anna "$root/bench/http/calendar.ics" >/dev/null 2>&1 || fail "calendar import failed"
  # For deep paging: 5,000 appointments over the coming 250 days, 20 a day.
  {
    printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva//deep-paging benchmark//EN\r\n'
    for day in $(seq 0 249); do
      date=$(date -d "today + $day days" +%Y%m%d)
      for slot in $(seq 10 29); do
        printf 'BEGIN:VEVENT\r\nUID:%s-%s@deep.orva.invalid\r\nDTSTAMP:20260101T000000Z\r\n' "$date" "$slot"
        printf 'DTSTART:%sT%02d0000\r\nDTEND:%sT%02d3000\r\nSUMMARY:Slot %s of day %s\r\nEND:VEVENT\r\n' \
          "$date" $((slot - 6)) "$date" $((slot - 6)) "$slot" "$day"
      done
    done
    printf 'END:VCALENDAR\r\n'
  } >"$tmp/deep.ics"
  printf '%s\n' "$password" | "$admin" account add deep --password-stdin >/dev/null || fail "account add deep failed"
  "$admin" mailbox add deep --account deep --display-name "Deep Paging" >/dev/null || fail "mailbox add deep failed"
  "$admin" calendar import deep "$tmp/deep.ics" >/dev/null 2>&1 || fail "calendar import into deep failed"

  # start_orva NAME PORT: starts the benchmark server on PORT with the machine's settings as they
  # are now (it reads them at start), its output in NAME.out; its pid in last_pid.
  start_orva() {
    local out=$tmp/$1.out port=$2
    progress "starting $server on port $port"
    "$server" --port "$port" >"$out" 2>&1 &
    last_pid=$!
    started+=("$last_pid")
    for _ in $(seq 200); do
      grep -q "listening on $port" "$out" && return 0
      kill -0 "$last_pid" 2>/dev/null || { cat "$out" >&2; fail "the Orva server ended at start"; }
      sleep 0.05
    done
    fail "the Orva server did not say \"listening on $port\" in 10 s"
  }
  start_orva orva-server "$orva_port"
  orva_pid=$last_pid

  # nginx serves exactly the deck Orva sends: the response without its status line and header.
  "$loadgen" --port "$orva_port" --path / --dump >"$tmp/orva-logon.http" || fail "no logon form from Orva"
  header_bytes=$(LC_ALL=C awk 'BEGIN { RS = "\r\n\r\n" } { print length($0); exit }' "$tmp/orva-logon.http")
  [ "$header_bytes" -lt "$(stat -c %s "$tmp/orva-logon.http")" ] || fail "Orva's logon form has no end of header"
  tail -c +$((header_bytes + 5)) "$tmp/orva-logon.http" >"$tmp/nginx/html/logon.wml"
  cmp -s "$tmp/nginx/html/logon.wml" "$root/bench/http/logon_form.wml" ||
    progress "note: Orva's logon form differs from bench/http/logon_form.wml; nginx serves Orva's bytes"

  # The list page must be the calendar, not a refusal: both come with status 200.
  gateway_request "/?U=anna&P=$password&E=CA&X=0" "$orva_port" >"$tmp/requests/list.http"
  "$loadgen" --port "$orva_port" --request "$tmp/requests/list.http" --dump >"$tmp/list-page.http" ||
    fail "no calendar list page from Orva"
  if ! grep -q 'Standup' "$tmp/list-page.http"; then
    sed "s/$password/********/g" "$tmp/list-page.http" >&2
    fail "the calendar list page (above) does not show the demo calendar"
  fi
else
  orva_note="skipped: $server is not built yet"
  progress "Orva rows $orva_note"
  cp "$root/bench/http/logon_form.wml" "$tmp/nginx/html/logon.wml"
fi

# --- nginx --------------------------------------------------------------------------------------
nginx_port=$("$loadgen" --free-port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"  # its workers must read the owner-only folder
cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  # One request per connection, as Orva answers; a request log, as Orva writes one.
  keepalive_timeout 0;
  access_log $tmp/nginx/access.log;
  server_tokens off;
  client_body_temp_path $tmp/nginx/temp/body;
  proxy_temp_path $tmp/nginx/temp/proxy;
  fastcgi_temp_path $tmp/nginx/temp/fastcgi;
  uwsgi_temp_path $tmp/nginx/temp/uwsgi;
  scgi_temp_path $tmp/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/html;
    location = / {
      default_type text/vnd.wap.wml;
      try_files /logon.wml =404;
    }
  }
}
EOF
progress "starting nginx on port $nginx_port"
"$nginx" -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" >"$tmp/nginx/stdout.log" 2>&1 &
nginx_pid=$!
started+=("$nginx_pid")
wait_ready nginx "$nginx_pid" "$nginx_port" "$tmp/nginx/error.log"
"$loadgen" --port "$nginx_port" --path / --dump >"$tmp/nginx-logon.http"
grep -qi '^Content-Type: text/vnd.wap.wml' "$tmp/nginx-logon.http" || fail "nginx does not send text/vnd.wap.wml"
read -r -a nginx_pids <<<"$nginx_pid $(cat /proc/"$nginx_pid"/task/*/children)"  # the master and its workers

# --- the runs -----------------------------------------------------------------------------------
printf 'GET / HTTP/1.0\r\n\r\n' >"$tmp/requests/short.http"
gateway_request / "$nginx_port" >"$tmp/requests/gateway-nginx.http"
if [ -n "$orva_port" ]; then gateway_request / "$orva_port" >"$tmp/requests/gateway-orva.http"; fi

for kind in short gateway; do
  for clients in 1 20 100; do
    request=$tmp/requests/short.http
    [ "$kind" = gateway ] && request=$tmp/requests/gateway-nginx.http
    measure "nginx-$kind-$clients" "$nginx_port" "$request" "$clients" "${nginx_pids[@]}"
    if [ -n "$orva_port" ]; then
      [ "$kind" = gateway ] && request=$tmp/requests/gateway-orva.http
      measure "orva-$kind-$clients" "$orva_port" "$request" "$clients" "$orva_pid"
    fi
  done
done

# --- memory: after 100 clients, and what an idle connection holds -----------------------------
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
if [ -n "$orva_port" ]; then
  rss_after_100=$(rss_kb "$orva_pid")
  # 100 connections that send nothing: each holds a client thread waiting for its request.
  idle_fds=()
  for _ in $(seq 100); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$orva_port"
    idle_fds+=("$fd")
  done
  sleep 1
  rss_idle_100=$(rss_kb "$orva_pid")
  for fd in "${idle_fds[@]}"; do exec {fd}>&-; done
fi

# --- the Argon2id check alone, while both servers stand idle ----------------------------------
# Run right before the cache-missed pages that it is compared with: Argon2id's time on a shared
# machine drifts by a tenth and more within minutes, so the two sides are measured side by side.
argon2_alone() {
  progress "Argon2id check alone (logon_bench)"
  "$logon_bench" --benchmark_filter='^BM_Argon2idCheck(/|$)' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$tmp/results/argon2.json" 2>/dev/null ||
    fail "logon_bench failed"
  # The median real_time of the one-thread run (ms per check) and of the two-thread run (wall time
  # over the checks of both threads: 1000 / it is the checks per second of two cores).
  # cpu_time is the CPU time of one check in either run.
  argon2_entry() {
    grep -A 12 "\"name\": \"$1_median\"" "$tmp/results/argon2.json" | grep -o "\"$2\": [0-9.e+-]*" |
      sed -n '1s/.*: //p'
  }
  argon2_ms=$(argon2_entry BM_Argon2idCheck real_time)
  argon2_cpu_ms=$(argon2_entry BM_Argon2idCheck cpu_time)
  argon2_ms_2threads=$(argon2_entry 'BM_Argon2idCheck/real_time/threads:2' real_time)
  argon2_cpu_ms_2threads=$(argon2_entry 'BM_Argon2idCheck/real_time/threads:2' cpu_time)
  [ -n "$argon2_ms" ] || fail "no Argon2id figure in logon_bench's output"
}
[ -n "$orva_port" ] || argon2_alone

if [ -n "$orva_port" ]; then
  # The server reads the cache lifetime at every logon, so it changes between runs at once.
  for cache in hit miss; do
    lifetime=3600
    if [ "$cache" = miss ]; then
      lifetime=0
      argon2_alone
    fi
    "$admin" reg add "$lsa_key" /v LogonCacheSeconds /t REG_DWORD /d "$lifetime" /f >/dev/null
    for clients in 1 20; do
      measure "orva-list-$cache-$clients" "$orva_port" "$tmp/requests/list.http" "$clients" "$orva_pid"
    done
    if [ "$cache" = hit ]; then
      # Deep paging: the list page at the top of 5,000 appointments and near their end.
      for x in 0 4900; do
        gateway_request "/?U=deep&P=$password&E=CA&X=$x" "$orva_port" >"$tmp/requests/deep-$x.http"
        "$loadgen" --port "$orva_port" --request "$tmp/requests/deep-$x.http" --dump | grep -q 'Slot' ||
          fail "the list page of deep at X=$x shows no appointment"
        measure "orva-deep-$x" "$orva_port" "$tmp/requests/deep-$x.http" 1 "$orva_pid"
      done
    fi
  done

  # Trace level 3 (every step of every request traced) against the same server at level 0: a
  # second server started with TraceDetailness 3, the logon form with gateway headers.
  "$admin" reg add "$orva_key" /v TraceDetailness /t REG_DWORD /d 3 /f >/dev/null
  trace_port=$("$loadgen" --free-port)
  start_orva orva-trace-server "$trace_port"
  trace_pid=$last_pid
  "$admin" reg add "$orva_key" /v TraceDetailness /t REG_DWORD /d 0 /f >/dev/null
  gateway_request / "$trace_port" >"$tmp/requests/gateway-trace.http"
  # Level 0 again right before level 3: the two runs are compared, and a shared machine's load
  # drifts within minutes.
  measure orva-trace0-20 "$orva_port" "$tmp/requests/gateway-orva.http" 20 "$orva_pid"
  trace_lines_before=$(wc -l <"$tmp/orva.trace" 2>/dev/null || echo 0)
  measure orva-trace3-20 "$trace_port" "$tmp/requests/gateway-trace.http" 20 "$trace_pid"
  stop_process "$trace_pid"
  trace_lines=$(($(wc -l <"$tmp/orva.trace") - trace_lines_before))
fi

# --- many mailboxes ---------------------------------------------------------------------------
# Mailboxes bench0 ... benchN-1, one account each with the run's password, each holding the same
# 500 appointments over the coming 250 days. Runs with 20 clients: every request for another
# mailbox (loadgen --vary), against every request for bench0; both after a pass that has put
# every account into the logon cache, so the difference is the calendar's.
mailboxes_made=0
if [ -n "$orva_port" ] && [ -n "$mailbox_counts" ]; then
  "$admin" reg add "$lsa_key" /v LogonCacheSeconds /t REG_DWORD /d 3600 /f >/dev/null
  {
    printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orva//many-mailbox benchmark//EN\r\n'
    for day in $(seq 0 249); do
      date=$(date -d "today + $day days" +%Y%m%d)
      for hour in 09 14; do
        printf 'BEGIN:VEVENT\r\nUID:%s-%s@bench.orva.invalid\r\nDTSTAMP:20260101T000000Z\r\n' "$date" "$hour"
        printf 'DTSTART:%sT%s0000\r\nDTEND:%sT%s4500\r\nSUMMARY:Meeting %s %s\r\nLOCATION:Room %s\r\nEND:VEVENT\r\n' \
          "$date" "$hour" "$date" "$hour" "$day" "$hour" $((day % 40))
      done
    done
    printf 'END:VCALENDAR\r\n'
  } >"$tmp/mailbox.ics"
  for count in $mailbox_counts; do
    [[ "$count" =~ ^[1-9][0-9]*$ ]] || fail "--mailboxes takes whole numbers above 0, not \"$count\""
    progress "preparing mailboxes $mailboxes_made ... $((count - 1))"
    for ((i = mailboxes_made; i < count; i++)); do
      printf '%s\n' "$password" | "$admin" account add "bench$i" --password-stdin >/dev/null ||
        fail "account add bench$i failed"
      "$admin" mailbox add "bench$i" --account "bench$i" --display-name "Bench $i" >/dev/null ||
        fail "mailbox add bench$i failed"
      "$admin" calendar import "bench$i" "$tmp/mailbox.ics" >/dev/null 2>&1 ||
        fail "calendar import into bench$i failed"
    done
    mailboxes_made=$count
    gateway_request "/?U=bench{N}&P=$password&E=CA&X=0" "$orva_port" >"$tmp/requests/mailboxes.http"
    gateway_request "/?U=bench0&P=$password&E=CA&X=0" "$orva_port" >"$tmp/requests/mailbox0.http"
    "$loadgen" --port "$orva_port" --request "$tmp/requests/mailbox0.http" --dump >"$tmp/mailbox-page.http" ||
      fail "no list page for mailbox bench0"
    grep -q 'Meeting' "$tmp/mailbox-page.http" || fail "the list page of bench0 shows no appointment"
    # Every account once through the logon check, so that the runs meet a warm logon cache.
    "$loadgen" --port "$orva_port" --request "$tmp/requests/mailboxes.http" --vary "$count" \
      --each-once --clients 4 --seconds 3600 --warmup 0 --json >/dev/null || true
    measure "orva-mailboxes-one-$count" "$orva_port" "$tmp/requests/mailbox0.http" 20 "$orva_pid"
    loadgen_extra=(--vary "$count")
    measure "orva-mailboxes-each-$count" "$orva_port" "$tmp/requests/mailboxes.http" 20 "$orva_pid"
    loadgen_extra=()
    rss_kb "$orva_pid" >"$tmp/results/orva-mailboxes-$count.rss"
  done
fi

# --- the table ------------------------------------------------------------------------------------
row() {
  local label=$1 server_name=$2 clients=$3 key=$4 file=$tmp/results/$4.json
  if [ ! -f "$file" ]; then
    printf '%-34s %-6s %7s  %s\n' "$label" "$server_name" "$clients" "$orva_note"
    return
  fi
  printf '%-34s %-6s %7s %10s %9s %9s %9s %9s %9s %7s %9s\n' "$label" "$server_name" "$clients" \
    "$(field "$file" requests_per_second)" "$(field "$file" p50)" "$(field "$file" p99)" \
    "$(field "$file" p99.9)" "$(field "$file" max)" "$(field "$file" server_cpu_ms_per_request)" \
    "$(field "$file" failed)" "$(cat "$tmp/results/$key.drops")"
}
# ratio A B: A / B to two places, or "-" when either is missing or B is 0.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}
result() { if [ -f "$tmp/results/$1.json" ]; then field "$tmp/results/$1.json" "$2"; fi; }

echo
echo "Orva and nginx on loopback: $(nproc) cores, $seconds s per run after $warmup s warm-up, one connection per request"
echo "load average (1, 5, 15 min) before the runs: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "nginx: $("$nginx" -v 2>&1 | sed 's/.*\///'), $(nproc) worker processes (auto); Orva: MaxConnections $max_connections"
echo
printf '%-34s %-6s %7s %10s %9s %9s %9s %9s %9s %7s %9s\n' what server clients req/s "p50 ms" "p99 ms" "p99.9 ms" \
  "max ms" "CPU ms" failed "SYN drops"
for kind in short gateway; do
  label="logon form, short request"
  [ "$kind" = gateway ] && label="logon form, gateway headers"
  for clients in 1 20 100; do
    row "$label" nginx "$clients" "nginx-$kind-$clients"
    row "$label" Orva "$clients" "orva-$kind-$clients"
  done
done
for cache in hit miss; do
  for clients in 1 20; do
    row "calendar list, logon cache $cache" Orva "$clients" "orva-list-$cache-$clients"
  done
done
row "list page X=0 of 5,000, cache hit" Orva 1 orva-deep-0
row "list page X=4900 of 5,000, cache hit" Orva 1 orva-deep-4900
row "logon form, gateway, trace level 0" Orva 20 orva-trace0-20
row "logon form, gateway, trace level 3" Orva 20 orva-trace3-20
for count in $mailbox_counts; do
  row "list page, bench0 of $count mailboxes" Orva 20 "orva-mailboxes-one-$count"
  row "list page, any of $count mailboxes" Orva 20 "orva-mailboxes-each-$count"
done
# The Argon2id rows: checks per second and the time of one check, as wall time and CPU time.
printf '%-34s %-6s %7s %10s %9s %9s %9s %9s %9s\n' "Argon2id check alone (logon_bench)" - 1 \
  "$(awk -v t="$argon2_ms" 'BEGIN { printf "%.1f", 1000 / t }')" "$(awk -v t="$argon2_ms" 'BEGIN { printf "%.3f", t }')" \
  "" "" "" "$(awk -v t="$argon2_cpu_ms" 'BEGIN { printf "%.3f", t }')"
[ -z "$argon2_ms_2threads" ] || printf '%-34s %-6s %7s %10s %9s %9s %9s %9s %9s\n' "Argon2id check alone (logon_bench)" - 2 \
  "$(awk -v t="$argon2_ms_2threads" 'BEGIN { printf "%.1f", 1000 / t }')" \
  "$(awk -v t="$argon2_ms_2threads" 'BEGIN { printf "%.3f", 2 * t }')" \
  "" "" "" "$(awk -v t="$argon2_cpu_ms_2threads" 'BEGIN { printf "%.3f", t }')"
echo
echo "Ratios against the aims. wall: from req/s, or p50 latency at 1 client; CPU: from the servers'"
echo "CPU time per request, which other load on the machine disturbs less."
cpu() { result "$1" server_cpu_ms_per_request; }
printf '  %-64s %6s %6s\n' "" wall CPU \
  "Orva / nginx speed, 20 clients, short request [>= 1]" \
  "$(ratio "$(result orva-short-20 requests_per_second)" "$(result nginx-short-20 requests_per_second)")" \
  "$(ratio "$(cpu nginx-short-20)" "$(cpu orva-short-20)")" \
  "Orva / nginx speed, 20 clients, gateway headers [>= 1]" \
  "$(ratio "$(result orva-gateway-20 requests_per_second)" "$(result nginx-gateway-20 requests_per_second)")" \
  "$(ratio "$(cpu nginx-gateway-20)" "$(cpu orva-gateway-20)")" \
  "cache-missed page / Argon2id check, 1 client [<= 1.10]" \
  "$(ratio "$(result orva-list-miss-1 p50)" "$argon2_ms")" "$(ratio "$(cpu orva-list-miss-1)" "$argon2_cpu_ms")" \
  "cache-missed page / Argon2id check, 20 clients [<= 1.10]" \
  "$(ratio "$(awk -v t="$argon2_ms_2threads" 'BEGIN { if (t > 0) printf "%.3f", 1000 / t }')" \
    "$(result orva-list-miss-20 requests_per_second)")" \
  "$(ratio "$(cpu orva-list-miss-20)" "$argon2_cpu_ms_2threads")" \
  "cache-hit page / logon form (gateway headers), 1 client [<= 2]" \
  "$(ratio "$(result orva-list-hit-1 p50)" "$(result orva-gateway-1 p50)")" \
  "$(ratio "$(cpu orva-list-hit-1)" "$(cpu orva-gateway-1)")" \
  "cache-hit page / logon form (gateway headers), 20 clients [<= 2]" \
  "$(ratio "$(result orva-gateway-20 requests_per_second)" "$(result orva-list-hit-20 requests_per_second)")" \
  "$(ratio "$(cpu orva-list-hit-20)" "$(cpu orva-gateway-20)")" \
  "deep paging: list page X=4900 / X=0 of 5,000, 1 client [<= 1.2]" \
  "$(ratio "$(result orva-deep-4900 p50)" "$(result orva-deep-0 p50)")" \
  "$(ratio "$(cpu orva-deep-4900)" "$(cpu orva-deep-0)")" \
  "trace level 3 / level 0, logon form, 20 clients [>= 0.95]" \
  "$(ratio "$(result orva-trace3-20 requests_per_second)" "$(result orva-trace0-20 requests_per_second)")" \
  "$(ratio "$(cpu orva-trace0-20)" "$(cpu orva-trace3-20)")"
# The tail at 100 clients: Orva's p99 and maximum latency against nginx's, and the rate kept.
for kind in short gateway; do
  label="short request"
  [ "$kind" = gateway ] && label="gateway headers"
  printf '  %-64s %6s %6s\n' \
    "Orva / nginx speed, 100 clients, $label [>= 1.4]" \
    "$(ratio "$(result "orva-$kind-100" requests_per_second)" "$(result "nginx-$kind-100" requests_per_second)")" \
    "$(ratio "$(cpu "nginx-$kind-100")" "$(cpu "orva-$kind-100")")" \
    "Orva / nginx p99 latency, 100 clients, $label [<= 1]" \
    "$(ratio "$(result "orva-$kind-100" p99)" "$(result "nginx-$kind-100" p99)")" "" \
    "Orva / nginx max latency, 100 clients, $label [<= 3]" \
    "$(ratio "$(result "orva-$kind-100" max)" "$(result "nginx-$kind-100" max)")" ""
done
if [ -n "${rss_after_100:-}" ]; then
  echo "  the server's resident size after the runs at 100 clients: $((rss_after_100 / 1024)) MiB;" \
    "with 100 idle connections besides: $((rss_idle_100 / 1024)) MiB," \
    "$(((rss_idle_100 - rss_after_100) / 100)) KiB per idle connection"
fi
if [ -n "${trace_lines:-}" ]; then
  # Warm-up requests trace too, so the lines per request counted come out a little high.
  echo "  trace level 3: $trace_lines lines traced, $(ratio "$trace_lines" "$(result orva-trace3-20 requests)") per request counted"
fi

for count in $mailbox_counts; do
  [ -f "$tmp/results/orva-mailboxes-each-$count.json" ] || continue
  printf '  %-64s %6s %6s\n' \
    "another mailbox each time / one mailbox, $count, rate [>= 0.8]" \
    "$(ratio "$(result "orva-mailboxes-each-$count" requests_per_second)" "$(result "orva-mailboxes-one-$count" requests_per_second)")" \
    "$(ratio "$(cpu "orva-mailboxes-one-$count")" "$(cpu "orva-mailboxes-each-$count")")" \
    "another mailbox each time / one mailbox, $count, p99 [<= 2]" \
    "$(ratio "$(result "orva-mailboxes-each-$count" p99)" "$(result "orva-mailboxes-one-$count" p99)")" ""
  echo "  the server's resident size after the runs with $count mailboxes: $(($(cat "$tmp/results/orva-mailboxes-$count.rss") / 1024)) MiB"
done

# Every failed request, by kind.
for file in "$tmp"/results/*.json; do
  [ "$(basename "$file")" = argon2.json ] && continue
  if [ "$(field "$file" failed)" != 0 ]; then
    echo "failures in $(basename "$file" .json): $(grep -o '"errors": {[^}]*}' "$file" | sed 's/"errors": //')"
  fi
done
[ -z "$orva_note" ] || echo "Orva rows $orva_note"
# Anything the Orva server said besides its start line.
if [ -n "$orva_port" ] && [ "$(grep -vc "^listening on $orva_port\$" "$tmp/orva-server.out")" -gt 0 ]; then
  echo "the Orva server's output:"
  grep -v "^listening on $orva_port\$" "$tmp/orva-server.out" | tail -n 20
fi
