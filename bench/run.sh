#!/usr/bin/env bash
# Benchmarks halbek against nginx and lighttpd on the same three static files
# (1 KB, 100 KB, 1 MB), each server on its own free 127.0.0.1 port, with wrk
# and keep-alive. Prints a markdown table and writes it to
# build-bench/bench/results.md. Environment knobs: BENCH_THREADS (2),
# BENCH_CONNECTIONS (32), BENCH_DURATION (5s), BENCH_SERVERS ("halbek nginx
# lighttpd"), BENCH_KEEP=1 keeps the temp dir (configs and logs).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
bench_dir=$repo/bench
build_dir=$repo/build-bench
out_dir=$build_dir/bench

threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}
duration=${BENCH_DURATION:-5s}
servers=(${BENCH_SERVERS:-halbek nginx lighttpd})
files=(1k.html 100k.bin 1m.bin)

# --- Packages ----------------------------------------------------------------
install_missing() {
  local -a missing=()
  local p
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local -a sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  # A package's maintainer scripts must not start its system service: a
  # policy-rc.d that says "no" is put in place for the install when none exists.
  local policy=/usr/sbin/policy-rc.d added_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    added_policy=1
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  local status=0
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" || status=$?
  ((added_policy)) && "${sudo_cmd[@]}" rm -f "$policy"
  return $status
}

install_missing wrk nginx lighttpd curl python3
scripts/setup.sh

# --- halbek in release mode --------------------------------------------------
scripts/build.sh build-bench >"$build_dir.log" 2>&1 || { tail -30 "$build_dir.log"; exit 1; }
mkdir -p "$out_dir"

# --- Temp dir, documents, cleanup ---------------------------------------------
tmp=$(mktemp -d /tmp/halbek-bench.XXXXXX)
chmod 755 "$tmp"   # nginx and lighttpd workers may run under another user
declare -A pids=()

stop_server() {
  local name=$1 signal=$2 pid=${pids[$1]:-}
  [[ -n $pid ]] || return 0
  unset "pids[$name]"
  kill -"$signal" "$pid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "$name (pid $pid) did not stop on SIG$signal; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local name
  for name in "${!pids[@]}"; do stop_server "$name" TERM; done
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then
    echo "Kept $tmp"
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$tmp/docs" "$tmp/nginx-tmp"
{
  printf '<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n'
  head -c 2000 /dev/zero | tr '\0' 'x' | fold -w 72
} | head -c 1009 >"$tmp/docs/1k.html"
printf '\n</body></html>\n' >>"$tmp/docs/1k.html"
head -c $((100 * 1024)) /dev/urandom >"$tmp/docs/100k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$tmp/docs/1m.bin"
chmod 644 "$tmp"/docs/*

# Distinct free loopback ports, one per server.
read -r -a ports < <(python3 - "${#servers[@]}" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
)

render() {  # template port output
  sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$2|g" "$1" >"$3"
}

# --- Servers ------------------------------------------------------------------
start_halbek() {
  local port=$1
  mkdir -p "$tmp/halbek"
  cp "$build_dir/bin/halbek" "$build_dir/bin/mime_types.txt" "$tmp/halbek/"
  cp -r "$build_dir/bin/errors" "$tmp/halbek/"
  render "$bench_dir/halbek.ini.in" "$port" "$tmp/halbek/halbek.ini"
  "$tmp/halbek/halbek" >"$tmp/halbek-console.log" 2>&1 &
  pids[halbek]=$!
}

start_nginx() {
  local port=$1
  render "$bench_dir/nginx.conf.in" "$port" "$tmp/nginx.conf"
  # -e: the error log of start-up goes to the temp dir too, not to the system's.
  nginx -p "$tmp" -e "$tmp/nginx-error.log" -c "$tmp/nginx.conf" >"$tmp/nginx-console.log" 2>&1 &
  pids[nginx]=$!
}

start_lighttpd() {
  local port=$1
  render "$bench_dir/lighttpd.conf.in" "$port" "$tmp/lighttpd.conf"
  lighttpd -D -f "$tmp/lighttpd.conf" >"$tmp/lighttpd-console.log" 2>&1 &
  pids[lighttpd]=$!
}

# Waits until the server answers with the 1 KB file, at most 10 seconds.
wait_ready() {
  local name=$1 port=$2 i
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "${pids[$name]}" 2>/dev/null; then
      echo "$name exited at start-up:" >&2
      cat "$tmp/$name-console.log" "$tmp/$name-error.log" 2>/dev/null >&2 || true
      return 1
    fi
    curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$port/1k.html" && return 0
    sleep 0.1
  done
  echo "$name did not answer on port $port within 10 s" >&2
  return 1
}

# Every server must send each file whole before it is measured.
check_files() {
  local name=$1 port=$2 file got want
  for file in "${files[@]}"; do
    want=$(stat -c %s "$tmp/docs/$file")
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 5 "http://127.0.0.1:$port/$file")
    if [[ $got != "200 $want" ]]; then
      echo "$name: /$file answered '$got', expected '200 $want'" >&2
      return 1
    fi
  done
}

# wrk's figures as "req/s|transfer/s|avg latency|errors".
run_wrk() {
  local port=$1 file=$2 output
  output=$(wrk -t"$threads" -c"$connections" -d"$duration" --timeout 5s "http://127.0.0.1:$port/$file")
  echo "$output" >>"$tmp/wrk.log"
  awk '
    /^ +Latency/        { latency = $2 }
    /^Requests\/sec:/   { rps = $2 }
    /^Transfer\/sec:/   { rate = $2 }
    /Socket errors:/    { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx/    { errors += $5 }
    END { printf "%s|%s|%s|%d\n", rps, rate, latency, errors }
  ' <<<"$output"
}

declare -A result=()
for i in "${!servers[@]}"; do
  name=${servers[$i]}
  port=${ports[$i]}
  echo "== $name on 127.0.0.1:$port"
  "start_$name" "$port"
  wait_ready "$name" "$port"
  check_files "$name" "$port"
  wrk -t"$threads" -c"$connections" -d1s "http://127.0.0.1:$port/1k.html" >/dev/null  # warm-up
  for file in "${files[@]}"; do
    result[$name/$file]=$(run_wrk "$port" "$file")
    echo "   $file: ${result[$name/$file]}"
  done
  # halbek stops on SIGINT; nginx and lighttpd stop at once on SIGTERM.
  if [[ $name == halbek ]]; then stop_server "$name" INT; else stop_server "$name" TERM; fi
done

# --- Report -------------------------------------------------------------------
report=$out_dir/results.md
{
  echo "# halbek vs nginx vs lighttpd: static files over keep-alive"
  echo
  echo "wrk -t$threads -c$connections -d$duration, 127.0.0.1, $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo "halbek $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?') (RelWithDebInfo);" \
    "$(nginx -v 2>&1 | sed 's/^nginx version: //');" \
    "$(lighttpd -v 2>&1 | head -1 | awk '{print $1}')."
  echo
  echo "| file | server | requests/s | transfer/s | avg latency | errors |"
  echo "| --- | --- | ---: | ---: | ---: | ---: |"
  for file in "${files[@]}"; do
    for name in "${servers[@]}"; do
      IFS='|' read -r rps rate latency errors <<<"${result[$name/$file]}"
      echo "| $file | $name | $rps | $rate | $latency | $errors |"
    done
  done
  echo
  echo "Errors: wrk socket errors (connect, read, write, timeout) plus non-2xx/3xx responses."
  echo "Access logs are on for all three servers; access-log lines written:" \
    "halbek $(wc -l <"$tmp/halbek-access.log" 2>/dev/null || echo 0)," \
    "nginx $(wc -l <"$tmp/nginx-access.log" 2>/dev/null || echo 0)," \
    "lighttpd $(wc -l <"$tmp/lighttpd-access.log" 2>/dev/null || echo 0)."
} >"$report"
echo
cat "$report"
echo
echo "Written to $report"
