#!/usr/bin/env bash
# Installs the dependencies, builds the release build and runs Orva in the foreground on a demo
# machine in ./var: the information store, a demo account and mailbox with a calendar of
# appointments around today, Port 8080 (ORVA_PORT to change it), the trace file and the request
# log in ./var/log, and the service installed in the machine's service manager. A second run
# reuses the machine and only refreshes the calendar. Beside the service runs orva-phone, the
# phone in the browser, on 127.0.0.1:8081 (ORVA_PHONE_PORT to change it). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps

cmake --preset release >/dev/null
cmake --build --preset release

export ORVA_MACHINE="$PWD/var/machine"
bin="$PWD/build/release/bin"
admin="$bin/orva-admin"
port="${ORVA_PORT:-8080}"
credentials="$PWD/var/demo-credentials"
orva_key='HKLM\Software\TARROW\Orva'

mkdir -p var/log
if [ ! -f "$credentials" ]; then
  echo "run.sh: preparing the demo machine in $ORVA_MACHINE"
  "$admin" store init
  # A password of its own for every demo machine, kept owner-only beside it for the next run.
  password="$(head -c 9 /dev/urandom | base64 | tr -d '/+=' | cut -c1-10)"
  (umask 077 && printf 'demo %s\n' "$password" >"$credentials.new")
  printf '%s\n' "$password" | "$admin" account add demo --password-stdin
  "$admin" mailbox add demo --account demo --display-name "Demo User"
  "$admin" reg add "$orva_key" /v TraceFile /t REG_SZ /d "$PWD/var/log/orva.trace" /f >/dev/null
  "$admin" reg add "$orva_key" /v LogFile /t REG_SZ /d "$PWD/var/log/orva.log" /f >/dev/null
  "$admin" reg add "$orva_key" /v TraceDetailness /t REG_DWORD /d 2 /f >/dev/null
  mv "$credentials.new" "$credentials"
fi
read -r user password <"$credentials"
"$admin" reg add "$orva_key" /v Port /t REG_DWORD /d "$port" /f >/dev/null

# The calendar, made fresh around today from its template.
calendar="$(mktemp --suffix=.ics)"
trap 'rm -f "$calendar"' EXIT
day() { date -d "$1 days" +%Y%m%d; }
sed -e "s/@TODAY@/$(day 0)/g" -e "s/@TODAY-1@/$(day -1)/g" -e "s/@TODAY+1@/$(day 1)/g" \
    -e "s/@TODAY+2@/$(day 2)/g" -e "s/@TODAY+4@/$(day 4)/g" -e "s/@TODAY+6@/$(day 6)/g" \
    -e "s/@TODAY+9@/$(day 9)/g" scripts/demo/calendar.ics.in >"$calendar"
"$admin" calendar import "$user" "$calendar"
rm -f "$calendar"

# Installed once, in the demo machine's own service manager. A unit file goes into ./var, not to
# systemd: the demo runs while run.sh runs, never at boot.
if ! "$admin" service query Orvandel >/dev/null 2>&1; then
  mkdir -p var/units
  ORVA_SYSTEMD_UNIT_DIR="$PWD/var/units" NOTIFY_SOCKET='' "$bin/orva" /INSTALL /SILENT
fi

# The phone in the browser, beside the service (ORVA_PHONE_PORT, default 8081); it ends with run.sh.
phone_port="${ORVA_PHONE_PORT:-8081}"
"$bin/orva-phone" --listen "127.0.0.1:$phone_port" --service "http://127.0.0.1:$port/" >var/log/orva-phone.log 2>&1 &
phone_pid=$!
trap 'kill "$phone_pid" 2>/dev/null || true; rm -f "$calendar"' EXIT
for _ in $(seq 50); do
  grep -q 'the phone is at' var/log/orva-phone.log && break
  kill -0 "$phone_pid" 2>/dev/null || { echo "run.sh: orva-phone did not start:" >&2; cat var/log/orva-phone.log >&2; break; }
  sleep 0.1
done

cat <<EOF

Orva serves http://127.0.0.1:$port/ (a WAP gateway or a WML browser in front of it).
The phone: open http://127.0.0.1:$phone_port/ in a browser (its log: var/log/orva-phone.log).
Demo mailbox "$user", password "$password":
  curl 'http://127.0.0.1:$port/'                              the logon card
  curl 'http://127.0.0.1:$port/?U=$user&P=$password'          the coming appointments
Trace and request log: var/log/orva.trace, var/log/orva.log; events:
  ORVA_MACHINE='$ORVA_MACHINE' '$admin' events
Ctrl-C stops the service and the phone.

EOF
"$admin" service run Orvandel
