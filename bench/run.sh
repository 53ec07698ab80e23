#!/usr/bin/env bash
# Benchmarks halbek against nginx and lighttpd on the same three static files
# (1 KB, 100 KB, 1 MB), each server on its own free 127.0.0.1 port, with wrk
# over keep-alive connections. Prints a markdown table and writes it to
# build-bench/bench/results.md.
# Knobs: BENCH_THREADS (2), BENCH_CONNECTIONS (32), BENCH_DURATION (5s),
# BENCH_SERVERS ("halbek nginx lighttpd"), BENCH_KEEP=1 keeps the temp dir.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-32}
duration=${BENCH_DURATION:-5s}
read -r -a servers <<<"${BENCH_SERVERS:-halbek nginx lighttpd}"
out_dir=$build_dir/bench

install_missing wrk nginx lighttpd curl python3
build_halbek
mkdir -p "$out_dir"
make_workspace
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# wrk's figures as "req/s|transfer/s|avg latency|errors".
run_wrk() {
  local port=$1 file=$2 output
  output=$(wrk -t"$threads" -c"$connections" -d"$duration" --timeout 5s "http://127.0.0.1:$port/$file")
  echo "$output" >>"$tmp/wrk.log"
  awk '
    /^ +Latency/      { latency = $2 }
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ { rate = $2 }
    /Socket errors:/  { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx/  { errors += $5 }
    END { printf "%s|%s|%s|%d\n", rps, rate, latency, errors }
  ' <<<"$output"
}

# All servers run side by side and each file is measured on each server in
# turn, so a change in background load on the machine falls on all alike.
read -r -a ports < <(free_ports "${#servers[@]}")
for i in "${!servers[@]}"; do
  echo "== ${servers[$i]} on 127.0.0.1:${ports[$i]}"
  "start_${servers[$i]}" "${ports[$i]}"
done
for i in "${!servers[@]}"; do
  wait_ready "${servers[$i]}" "${ports[$i]}"
  check_files "${servers[$i]}" "${ports[$i]}"
  wrk -t"$threads" -c"$connections" -d1s "http://127.0.0.1:${ports[$i]}/1k.html" >/dev/null  # warm-up
done

declare -A result=()
for file in "${files[@]}"; do
  for i in "${!servers[@]}"; do
    name=${servers[$i]}
    result[$name/$file]=$(run_wrk "${ports[$i]}" "$file")
    echo "   $file $name: ${result[$name/$file]}"
  done
done
for name in "${servers[@]}"; do stop_server "$name"; done

log_lines() { wc -l 2>/dev/null <"$tmp/$1-access.log" || echo 0; }

report=$out_dir/results.md
{
  echo "# halbek vs nginx vs lighttpd: static files over keep-alive"
  echo
  echo "wrk -t$threads -c$connections -d$duration --timeout 5s against 127.0.0.1, $(nproc) cores" \
    "(wrk shares them), $(date -u '+%Y-%m-%d %H:%M UTC'), load average before: $load_before."
  echo "halbek $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?') (RelWithDebInfo);" \
    "$(nginx -v 2>&1 | sed 's/^nginx version: //');" \
    "$(lighttpd -v 2>&1 | head -1 | awk '{print $1}')."
  if awk -v load="${load_before%% *}" 'BEGIN { exit !(load > 1.0) }'; then
    echo
    echo "**The machine was busy (load average above 1): the figures are unreliable, and" \
      "halbek's many threads win a larger share of contended cores than the others' 2 workers.**"
  fi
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
  counts=""
  for name in "${servers[@]}"; do counts+="${counts:+, }$name $(log_lines "$name")"; done
  echo "Access logs on for all; lines written (warm-up and checks included): $counts."
} >"$report"
echo
cat "$report"
echo
echo "Written to $report"
