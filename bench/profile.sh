#!/usr/bin/env bash
# Profiles halbek under the benchmark's load, with its benchmark configuration.
#   bench/profile.sh perf [file]       perf record (cpu-clock, DWARF call graphs)
#                                      while wrk runs; prints the hottest symbols
#   bench/profile.sh callgrind [file]  halbek under callgrind for a short wrk
#                                      run; prints inclusive instruction counts
#   bench/profile.sh strace [file]     strace -c on every thread while wrk runs;
#                                      prints system calls per request
#   bench/profile.sh count [file]      perf stat while wrk runs: system calls
#                                      (and failed ones), context switches and
#                                      CPU per request, at far less cost than strace;
#                                      BENCH_SERVER=lighttpd or nginx counts that
#                                      server (all its processes) instead
# file: 1k.html (default), 100k.bin, 10m.bin, cgi/hello.cgi or php/hello.php
# (a php-fpm pool of 4 children is started for the server first). Reports land in
# build-bench/bench/. Knobs: BENCH_CONNECTIONS (50), BENCH_DURATION (5s),
# BENCH_HEADER (extra request header fields, such as "Connection: close",
# joined by ";;"),
# BENCH_TLS=1 asks over HTTPS, BENCH_KEEP=1 keeps the temp dir.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

mode=${1:-perf}
file=${2:-1k.html}
connections=${BENCH_CONNECTIONS:-50}
header_options extra "${BENCH_HEADER:-}"
duration=${BENCH_DURATION:-5s}
out_dir=$build_dir/bench
case $mode in
  perf|count) tool_package=linux-perf ;;
  callgrind) tool_package=valgrind ;;
  strace) tool_package=strace ;;
  *) echo "usage: $0 perf|count|callgrind|strace [1k.html|100k.bin|10m.bin|cgi/hello.cgi]" >&2; exit 2 ;;
esac

install_missing wrk curl python3 "$tool_package"
build_halbek
mkdir -p "$out_dir"
make_workspace
if [[ $file == php/* || $file == wiki/* ]]; then
  install_missing php8.2-fpm dokuwiki
  make_php_workspace
  start_php_fpm "${BENCH_SERVER:-halbek}"
fi
read -r port tls_port < <(free_ports 2)
tls_port_for[$port]=$tls_port  # the peers' configurations name a TLS port too
url=http://127.0.0.1:$port/$file
# BENCH_TLS=1: the server's HTTPS port instead.
[[ -n ${BENCH_TLS:-} ]] && url=https://127.0.0.1:$tls_port/$file

if [[ $mode == perf ]]; then
  start_halbek "$port"
  wait_ready halbek "$port"
  check_files halbek "$port"
  wrk -t1 -c"$connections" -d1s "${extra[@]}" "$url" >/dev/null  # warm-up
  # perf follows halbek by pid and ends on its own after the wrk run.
  seconds=$((${duration%s} + 1))
  perf record -q -e cpu-clock -F 2000 --call-graph dwarf,16384 -o "$tmp/perf.data" \
    -p "${pids[halbek]}" -- sleep "$seconds" >/dev/null 2>&1 &
  perf_pid=$!
  wrk -t1 -c"$connections" -d"$duration" "${extra[@]}" "$url" | grep -E 'Requests/sec|Transfer/sec'
  wait "$perf_pid" || true
  stop_server halbek
  set +o pipefail  # the reports keep only the heads of long listings
  report=$out_dir/profile-perf-${file//\//_}.txt
  {
    echo "## Shares by module (self)"
    perf report -i "$tmp/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep '%'
    echo
    echo "## halbek and libc routines, inclusive (children) share"
    perf report -i "$tmp/perf.data" --children --sort symbol --stdio -g none 2>/dev/null |
      grep -E '%' | grep -vE '\[k\]' | head -60
    echo
    echo "## Hottest symbols, self share"
    perf report -i "$tmp/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null |
      grep '%' | head -40
  } >"$report"
elif [[ $mode == strace ]]; then
  start_halbek "$port"
  wait_ready halbek "$port"
  wrk -t1 -c"$connections" -d1s "${extra[@]}" "$url" >/dev/null  # warm-up
  # strace attaches to every thread of halbek (the pool is started by now);
  # it does not follow new processes, so CGI programs are not counted, and
  # their starts do not stop under the tracer. wrk runs while it is attached.
  tasks=()
  for task in /proc/"${pids[halbek]}"/task/*; do tasks+=(-p "${task##*/}"); done
  strace -qq -c -o "$tmp/strace.txt" "${tasks[@]}" &
  strace_pid=$!
  sleep 1
  requests=$(wrk -t1 -c"$connections" -d"$duration" "${extra[@]}" "$url" | awk '/ requests in / { print $1 }')
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  stop_server halbek
  report=$out_dir/profile-strace-${file//\//_}.txt
  {
    echo "## System calls per request ($requests requests under strace, $connections connections)"
    awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 {
        calls = $4; name = $NF; printf "%-16s %8.2f per request\n", name, calls / n }' "$tmp/strace.txt"
    echo
    cat "$tmp/strace.txt"
  } >"$report"
elif [[ $mode == count ]]; then
  server=${BENCH_SERVER:-halbek}
  [[ $server == halbek ]] || install_missing "$server"
  "start_$server" "$port"
  wait_ready "$server" "$port"
  wrk -t1 -c"$connections" -d1s "${extra[@]}" "$url" >/dev/null  # warm-up
  events=task-clock,context-switches,raw_syscalls:sys_enter
  for call in recvfrom sendto read write writev sendfile64 epoll_wait epoll_ctl futex poll newfstatat openat close pread64; do
    events+=,syscalls:sys_enter_$call
  done
  seconds=$((${duration%s} + 1))
  # Every process of the server's group (its workers too).
  group=$(ps -o pid= -g "${pids[$server]}" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
  perf stat -x, -o "$tmp/count.txt" -e "$events" -e raw_syscalls:sys_exit --filter 'ret < 0' \
    -p "$group" -- sleep "$seconds" >/dev/null 2>&1 &
  perf_pid=$!
  requests=$(wrk -t1 -c"$connections" -d"$duration" "${extra[@]}" "$url" | awk '/ requests in / { print $1 }')
  wait "$perf_pid" || true
  stop_server "$server"
  report=$out_dir/profile-count-$server-${file//\//_}.txt
  {
    echo "## $server, per request ($requests requests, $connections connections; the last line counts failed calls)"
    awk -F, -v n="$requests" '$1 ~ /^[0-9.]+$/ { printf "%-36s %10.3f\n", $3, $1 / n }' "$tmp/count.txt"
  } >"$report"
else
  start_halbek "$port" valgrind --tool=callgrind --callgrind-out-file="$tmp/callgrind.out"
  wait_ready halbek "$port"
  # Under callgrind halbek is some 50 times slower: few connections suffice.
  wrk -t1 -c4 -d"$duration" "${extra[@]}" "$url" | grep -E 'requests in'
  stop_server halbek
  set +o pipefail  # the reports keep only the heads of long listings
  report=$out_dir/profile-callgrind-${file//\//_}.txt
  {
    echo "## Inclusive instruction counts"
    callgrind_annotate --inclusive=yes "$tmp/callgrind.out" 2>/dev/null | sed -n '/^Ir/,$p' | head -60
    echo
    echo "## Who calls what (halbek routines)"
    callgrind_annotate --inclusive=yes --tree=calling "$tmp/callgrind.out" 2>/dev/null |
      awk '/\* .*halbek::(ServeConnection|HandleGetRequest|SendStaticFile|FormatAccessLogLine)\(/ {p = 1}
           p && /^$/ {p = 0} p'
  } >"$report"
fi
cut -c1-160 "$report" | head -80
echo "Written to $report"
