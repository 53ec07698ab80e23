#!/usr/bin/env bash
# Benchmarks halbek against nginx and lighttpd, all three side by side on
# 127.0.0.1 from one temp dir, with wrk (one thread):
#   a  1 KB file, keep-alive, 50 connections
#   b  1 KB file, one connection per request ("Connection: close"), 50
#   c  100 KB file, keep-alive, 20
#   d  10 MB file, keep-alive, 4
#   e  a tiny shell CGI program, 10 (halbek and lighttpd: nginx runs no CGI)
#   f  HTTPS: 1 KB file, keep-alive, 50 connections
#   g  HTTPS: 1 KB file, a new TLS connection per request, 50
#   h  HTTPS: 10 MB file, keep-alive, 4
# (HTTPS: TLS 1.3, one ECDSA P-256 certificate for all three servers)
#   i  HTTP/2 over TLS (h2load): 1 KB file, 10 connections x 32 streams
#   j  HTTP/2: 100 KB file, 10 x 8
#   k  HTTP/2: a home page's 20 assets, 50 clients, each asking for all 20 at once
# (a server that does not negotiate h2 is left out of i, j and k)
#   p  FastCGI: a PHP script that prints one line, 20 connections
#   q  FastCGI: DokuWiki's start page, 10 connections
#   t  compression: the 100 KB HTML page with "Accept-Encoding: gzip", keep-alive, 20
#   u  compression: a CGI program's 20 KB JSON answer, gzip, 10 (halbek and lighttpd)
# (compression is on for the host name z.localhost only, so the other
# scenarios meet none of it; gzip level 6 everywhere; bytes per answer reported)
# (behind every server a php-fpm pool of 4 children of its own; the pool's CPU
# is reported apart, not counted in the server's)
#   m  memory: each server's resident size holding 1,000 idle keep-alive connections
#   s  slow clients: scenario a again while 5,000 connections trickle their
#      heads (a byte every 5 s) and 500 read the 10 MB file slowly; the rate
#      against the server's own scenario-a rate, p99 latency, threads and
#      descriptors idle, under the attack and 15 s after it
#   n  the same with 1,000 idle HTTPS connections
# For every run it also reads the server's own CPU time (user + system of its
# whole process group from /proc, CGI programs it waited for included) and
# divides it by the requests served. Each round runs every scenario on every
# server in turn, so background load falls on all alike; the report gives the
# median of the rounds. Prints a markdown report and writes it to
# build-bench/bench/results.md.
# Knobs: BENCH_ROUNDS (3), BENCH_DURATION (5s), BENCH_THREADS (1),
# BENCH_SCENARIOS ("a b c d e f g h i j k p q t u m n"), BENCH_SERVERS ("halbek nginx lighttpd"),
# BENCH_IDLE_CONNECTIONS (1000), BENCH_TRICKLERS (5000), BENCH_SLOW_READERS
# (500), BENCH_KEEP=1 keeps the temp dir;
# BENCH_BASELINE_BIN=path runs that (earlier) halbek binary too, as "baseline".
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$repo/bench/lib.sh"

rounds=${BENCH_ROUNDS:-3}
duration=${BENCH_DURATION:-5s}
threads=${BENCH_THREADS:-1}
idle_connections=${BENCH_IDLE_CONNECTIONS:-1000}
tricklers=${BENCH_TRICKLERS:-5000}
slow_readers=${BENCH_SLOW_READERS:-500}
read -r -a scenarios <<<"${BENCH_SCENARIOS:-a b c d e f g h i j k p q t u m n}"
read -r -a servers <<<"${BENCH_SERVERS:-halbek nginx lighttpd}"
[[ -n ${BENCH_BASELINE_BIN:-} ]] && servers=(baseline "${servers[@]}")
out_dir=$build_dir/bench
ticks_per_second=$(getconf CLK_TCK)

# name: path|connections|extra header|servers that take part|what it is
declare -A scenario=(
  [a]="1k.html|50||baseline halbek nginx lighttpd|1 KB file, keep-alive, 50 connections"
  [b]="1k.html|50|Connection: close|baseline halbek nginx lighttpd|1 KB file, one connection per request, 50"
  [c]="100k.bin|20||baseline halbek nginx lighttpd|100 KB file, keep-alive, 20"
  [d]="10m.bin|4||baseline halbek nginx lighttpd|10 MB file, keep-alive, 4"
  [e]="$cgi_path|10||baseline halbek lighttpd|CGI hello (sh), 10"
  [f]="1k.html|50||halbek nginx lighttpd|HTTPS 1 KB file, keep-alive, 50 connections"
  [g]="1k.html|50|Connection: close|halbek nginx lighttpd|HTTPS 1 KB file, a new TLS connection per request, 50"
  [h]="10m.bin|4||halbek nginx lighttpd|HTTPS 10 MB file, keep-alive, 4"
  [i]="1k.html|10|32|halbek nginx lighttpd|HTTP/2 1 KB file, 10 connections x 32 streams"
  [j]="100k.bin|10|8|halbek nginx lighttpd|HTTP/2 100 KB file, 10 x 8"
  [k]="@home|50|20|halbek nginx lighttpd|HTTP/2 home page, 20 assets, 50 clients"
  [p]="php/hello.php|20||baseline halbek nginx lighttpd|FastCGI: PHP script printing one line, 20"
  [q]="wiki/doku.php|10||baseline halbek nginx lighttpd|FastCGI: DokuWiki start page, 10"
  [t]="100k.html|20|Host: z.localhost;;Accept-Encoding: gzip|baseline halbek nginx lighttpd|gzip: 100 KB HTML, keep-alive, 20"
  [u]="cgi/json.cgi|10|Host: z.localhost;;Accept-Encoding: gzip|baseline halbek lighttpd|gzip: CGI 20 KB JSON, 10"
)
tls_scenarios=" f g h "
h2_scenarios=" i j k "  # the third field: streams at once on each connection
fcgi_scenarios=" p q "
wants_php=""
for s in "${scenarios[@]}"; do [[ $fcgi_scenarios == *" $s "* ]] && wants_php=1; done

install_missing wrk nghttp2-client nginx lighttpd lighttpd-mod-openssl lighttpd-mod-deflate openssl curl python3
[[ -n $wants_php ]] && install_missing php8.2-fpm dokuwiki
build_halbek
mkdir -p "$out_dir"
make_workspace
if [[ -n $wants_php ]]; then
  make_php_workspace
  for name in "${servers[@]}"; do start_php_fpm "$name"; done
fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

takes_part() {  # scenario server
  local list
  IFS='|' read -r _ _ _ list _ <<<"${scenario[$1]}"
  [[ " $list " == *" $2 "* ]]
}

# One wrk run with the server's CPU time around it, as
# "requests|req/s|MiB/s|avg latency|errors|server CPU µs per request|p99 ms|
# php-fpm CPU µs per request" (the last 0 without php-fpm).
run_wrk() {
  local name=$1 port=$2 path=$3 connections=$4 header=$5 scheme=${6:-http} output before after
  local -a extra
  header_options extra "$header"
  before=$(group_cpu_ticks "${pids[$name]}")
  fpm_before=$(responder_ticks "$name")
  output=$(wrk -t"$threads" -c"$connections" -d"$duration" --timeout 5s --latency "${extra[@]}" \
    "$scheme://127.0.0.1:$port/$path")
  after=$(group_cpu_ticks "${pids[$name]}")
  fpm_after=$(responder_ticks "$name")
  printf '== %s %s\n%s\n' "$name" "$path" "$output" >>"$tmp/wrk.log"
  awk -v ticks=$((after - before)) -v fpm=$((fpm_after - fpm_before)) -v hz="$ticks_per_second" '
    function ms(text,   n) {
      n = text + 0
      if (text ~ /us$/) n /= 1000; else if (text ~ /[0-9]s$/) n *= 1000; else if (text ~ /m$/) n *= 60000
      return n
    }
    function mib(text,   n) {
      n = text + 0
      if (text ~ /GB$/) n *= 1024; else if (text ~ /KB$/) n /= 1024; else if (text ~ /[0-9]B$/) n /= 1048576
      return n
    }
    / requests in /   { requests = $1 }
    $1 == "Latency" && $2 ~ /^[0-9]/ { latency = $2 }
    $1 == "99%"       { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ { rate = mib($2) }
    /Socket errors:/  { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx/  { errors += $5 }
    END {
      cpu = requests > 0 ? ticks * 1e6 / hz / requests : 0
      fpm_cpu = requests > 0 ? fpm * 1e6 / hz / requests : 0
      printf "%d|%.0f|%.1f|%s|%d|%.1f|%.2f|%.1f\n", requests, rps, rate, latency, errors, cpu, p99, fpm_cpu
    }' <<<"$output"
}

# CPU ticks of the server's php-fpm pool so far (0 without one).
responder_ticks() {
  if [[ -n ${pids[fpm-$1]:-} ]]; then group_cpu_ticks "${pids[fpm-$1]}"; else echo 0; fi
}

# One h2load run over TLS (h2 in ALPN) with the server's CPU time around it,
# in run_wrk's format; h2load gives no percentiles, so p99 stays empty.
run_h2load() {
  local name=$1 port=$2 path=$3 connections=$4 streams=$5 output before after
  local -a target=("https://127.0.0.1:$port/$path")
  if [[ $path == @home ]]; then
    # The first line's scheme, host and port serve for every line.
    sed "s|^|https://127.0.0.1:$port|" "$tmp/home-uris.txt" >"$tmp/home-uris-$port.txt"
    target=(-i "$tmp/home-uris-$port.txt")
  fi
  before=$(group_cpu_ticks "${pids[$name]}")
  output=$(h2load -t"$threads" -c"$connections" -m"$streams" -D"${duration%s}" "${target[@]}" 2>&1)
  after=$(group_cpu_ticks "${pids[$name]}")
  printf '== %s h2 %s\n%s\n' "$name" "$path" "$output" >>"$tmp/wrk.log"
  awk -v ticks=$((after - before)) -v hz="$ticks_per_second" '
    function mib(text,   n) {
      n = text + 0
      if (text ~ /GB\/s$/) n *= 1024; else if (text ~ /KB\/s$/) n /= 1024; else if (text ~ /[0-9]B\/s$/) n /= 1048576
      return n
    }
    /^finished in/        { gsub(/,/, ""); rps = $4; rate = mib($6) }
    /^requests:/          { requests = $8 + 0; errors += $10 + $12 + $14 }
    /^status codes:/      { errors += $7 + $9 }
    /^time for request:/  { latency = $6 }
    END {
      cpu = requests > 0 ? ticks * 1e6 / hz / requests : 0
      printf "%d|%.0f|%.1f|%s|%d|%.1f|\n", requests, rps, rate, latency, errors, cpu
    }' <<<"$output"
}

# The middle value of a list of numbers (the lower middle of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Memory: the group's resident size idle, then holding the idle connections.
# Prints "idle rss|idle pss|held rss|held pss|answered".
measure_memory() {
  local name=$1 port=$2 mode=${3:-plain} idle held answered line
  idle=$(group_memory_kib "${pids[$name]}")
  coproc CLIENTS { python3 "$bench_dir/idle_clients.py" "$port" "$idle_connections" /1k.html 120 "$mode"; }
  read -r -u "${CLIENTS[0]}" line || line="ready 0"
  answered=${line#ready }
  sleep 1  # let the server settle with every connection idle
  held=$(group_memory_kib "${pids[$name]}")
  [[ -n ${CLIENTS[1]:-} ]] && echo >&"${CLIENTS[1]}"
  wait "$CLIENTS_PID" 2>/dev/null || true
  echo "${idle% *}|${idle#* }|${held% *}|${held#* }|$answered"
}

# Slow clients: scenario a while they hold on. Prints "req/s|p99|errors|
# threads idle|threads held|threads after|fds idle|fds held|fds after|opened".
measure_slow_clients() {
  local name=$1 port=$2 idle held after line output rate p99 errors
  idle=$(group_threads_and_fds "${pids[$name]}")
  coproc ATTACK { python3 "$bench_dir/slow_clients.py" "$port" "$tricklers" "$slow_readers" /10m.bin 120; }
  read -r -u "${ATTACK[0]}" line || line="ready 0 0"
  output=$(wrk -t"$threads" -c50 -d"$duration" --timeout 5s --latency "http://127.0.0.1:$port/1k.html")
  printf '== %s slow clients\n%s\n' "$name" "$output" >>"$tmp/wrk.log"
  held=$(group_threads_and_fds "${pids[$name]}")
  [[ -n ${ATTACK[1]:-} ]] && echo >&"${ATTACK[1]}"
  wait "$ATTACK_PID" 2>/dev/null || true
  sleep 15  # idle workers retire after 10 s
  after=$(group_threads_and_fds "${pids[$name]}")
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$output")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$output")
  errors=$(awk '/Socket errors:/ { gsub(/,/, ""); e += $4 + $6 + $8 + $10 } /Non-2xx or 3xx/ { e += $5 } END { print e + 0 }' <<<"$output")
  echo "$rate|$p99|$errors|${idle% *}|${held% *}|${after% *}|${idle#* }|${held#* }|${after#* }|${line#ready }"
}

read -r -a ports < <(free_ports $((2 * ${#servers[@]})))
declare -A port_of=() tls_port_of=()
no_h2=""
for i in "${!servers[@]}"; do
  port_of[${servers[$i]}]=${ports[$i]}
  tls_port_of[${servers[$i]}]=${ports[$((i + ${#servers[@]}))]}
  tls_port_for[${ports[$i]}]=${tls_port_of[${servers[$i]}]}
  echo "== ${servers[$i]} on 127.0.0.1:${ports[$i]}"
  "start_${servers[$i]}" "${ports[$i]}"
done
for name in "${servers[@]}"; do
  port=${port_of[$name]}
  wait_ready "$name" "$port"
  check_files "$name" "$port"
  [[ $name == nginx ]] || check_cgi "$name" "$port"
  [[ -n $wants_php ]] && check_php "$name" "$port"
  [[ $name == baseline ]] || check_https "$name" "${tls_port_of[$name]}"
  if [[ $name != baseline ]] && ! speaks_h2 "${tls_port_of[$name]}"; then
    echo "== $name does not negotiate h2: left out of the HTTP/2 scenarios"
    no_h2+=" $name "
  fi
  wrk -t"$threads" -c50 -d1s "http://127.0.0.1:$port/1k.html" >/dev/null  # warm-up
done

declare -A runs=()  # scenario/server: the rounds' result lines, one per line
for ((round = 1; round <= rounds; round++)); do
  for s in "${scenarios[@]}"; do
    [[ $s == m || $s == s || $s == n ]] && continue
    IFS='|' read -r path connections header _ _ <<<"${scenario[$s]}"
    for name in "${servers[@]}"; do
      takes_part "$s" "$name" || continue
      if [[ $h2_scenarios == *" $s "* ]]; then
        [[ $no_h2 == *" $name "* ]] && continue
        result=$(run_h2load "$name" "${tls_port_of[$name]}" "$path" "$connections" "$header")
      elif [[ $tls_scenarios == *" $s "* ]]; then
        result=$(run_wrk "$name" "${tls_port_of[$name]}" "$path" "$connections" "$header" https)
      else
        result=$(run_wrk "$name" "${port_of[$name]}" "$path" "$connections" "$header")
      fi
      runs[$s/$name]+="$result"$'\n'
      echo "   round $round $s $name: $result"
    done
  done
done

declare -A memory=()
if [[ " ${scenarios[*]} " == *" m "* ]]; then
  for name in "${servers[@]}"; do
    memory[$name]=$(measure_memory "$name" "${port_of[$name]}")
    echo "   memory $name: ${memory[$name]}"
  done
fi
declare -A slow=()
if [[ " ${scenarios[*]} " == *" s "* ]]; then
  for name in "${servers[@]}"; do
    [[ $name == baseline ]] && continue
    slow[$name]=$(measure_slow_clients "$name" "${port_of[$name]}")
    echo "   slow clients $name: ${slow[$name]}"
  done
fi
declare -A memory_tls=()
if [[ " ${scenarios[*]} " == *" n "* ]]; then
  for name in "${servers[@]}"; do
    [[ $name == baseline ]] && continue
    memory_tls[$name]=$(measure_memory "$name" "${tls_port_of[$name]}" tls)
    echo "   memory over TLS $name: ${memory_tls[$name]}"
  done
fi
for name in "${servers[@]}"; do stop_server "$name"; done
for name in "${servers[@]}"; do stop_server "fpm-$name"; done
# What the CGI program of scenario e costs by itself, started as a server
# starts it: taken off each server's CPU per request, the server's own share.
program_cpu=""
[[ " ${scenarios[*]} " == *" e "* ]] && program_cpu=$(python3 "$bench_dir/program_cost.py" "$tmp/docs/$cgi_path")

log_lines() { wc -l 2>/dev/null <"$tmp/$1-access.log" || echo 0; }

# Median of one field (2 req/s, 3 MiB/s, 5 errors, 6 CPU µs, 7 p99 ms) over the rounds.
field_median() {
  local -a values=()
  local line
  while IFS= read -r line; do
    [[ -n $line ]] && values+=("$(cut -d'|' -f"$2" <<<"$line")")
  done <<<"${runs[$1]:-}"
  ((${#values[@]})) && median "${values[@]}" || echo ""
}

# The servers of the run in the report's order of columns.
servers_in_columns() {
  local name
  for name in nginx lighttpd baseline halbek; do
    [[ " ${servers[*]} " == *" $name "* ]] && echo "$name"
  done
}

# A table with a column per server (title, rows); nothing without rows.
side_table() {
  local header="| scenario |" rule="| --- |" name
  [[ -n $2 ]] || return 0
  for name in $(servers_in_columns); do header+=" $name |" rule+=" ---: |"; done
  printf '\n%s\n\n%s\n%s\n%s' "$1" "$header" "$rule" "$2"
}

report=$out_dir/results.md
{
  echo "# halbek vs nginx vs lighttpd"
  echo
  echo "wrk -t$threads -d$duration --timeout 5s (HTTP/2: h2load -t$threads -D${duration%s}) against 127.0.0.1, $rounds rounds, median;" \
    "$(nproc) cores (wrk shares them), $(date -u '+%Y-%m-%d %H:%M UTC'), load average before: $load_before."
  echo "halbek $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo '?') (RelWithDebInfo)${BENCH_BASELINE_BIN:+; halbek before: $BENCH_BASELINE_BIN};" \
    "$(nginx -v 2>&1 | sed 's/^nginx version: //');" \
    "$(lighttpd -v 2>&1 | head -1 | awk '{print $1}')."
  echo
  base=""
  [[ -n ${BENCH_BASELINE_BIN:-} ]] && base=1
  echo "| scenario | nginx | lighttpd |${base:+ halbek before |} halbek | halbek / best | server CPU µs per request (nginx / lighttpd /${base:+ before /} halbek) | p99 ms (nginx / lighttpd /${base:+ before /} halbek) |"
  echo "| --- | ---: | ---: |${base:+ ---: |} ---: | ---: | --- | --- |"
  for s in "${scenarios[@]}"; do
    [[ $s == m || $s == s || $s == n ]] && continue
    IFS='|' read -r _ _ _ _ label <<<"${scenario[$s]}"
    field=2 unit=" req/s"
    [[ $s == d || $s == h ]] && field=3 unit=" MiB/s"
    declare -A value=() cpu=() p99=()
    best=0
    for name in nginx lighttpd baseline halbek; do
      value[$name]=$(field_median "$s/$name" "$field")
      cpu[$name]=$(field_median "$s/$name" 6)
      p99[$name]=$(field_median "$s/$name" 7)
      if [[ $name != halbek && $name != baseline && -n ${value[$name]} ]] &&
        awk -v a="${value[$name]}" -v b="$best" 'BEGIN { exit !(a > b) }'; then
        best=${value[$name]}
      fi
    done
    ratio=$(awk -v h="${value[halbek]:-0}" -v b="$best" 'BEGIN { if (b > 0) printf "%.2f", h / b; else print "–" }')
    if [[ -n $base ]]; then
      printf '| %s: %s | %s | %s | %s | %s | %s | %s / %s / %s / %s | %s / %s / %s / %s |\n' "$s" "$label" \
        "${value[nginx]:+${value[nginx]}$unit}" "${value[lighttpd]:+${value[lighttpd]}$unit}" \
        "${value[baseline]:+${value[baseline]}$unit}" "${value[halbek]:+${value[halbek]}$unit}" "$ratio" \
        "${cpu[nginx]:-–}" "${cpu[lighttpd]:-–}" "${cpu[baseline]:-–}" "${cpu[halbek]:-–}" \
        "${p99[nginx]:-–}" "${p99[lighttpd]:-–}" "${p99[baseline]:-–}" "${p99[halbek]:-–}"
    else
      printf '| %s: %s | %s | %s | %s | %s | %s / %s / %s | %s / %s / %s |\n' "$s" "$label" \
        "${value[nginx]:+${value[nginx]}$unit}" "${value[lighttpd]:+${value[lighttpd]}$unit}" \
        "${value[halbek]:+${value[halbek]}$unit}" "$ratio" \
        "${cpu[nginx]:-–}" "${cpu[lighttpd]:-–}" "${cpu[halbek]:-–}" \
        "${p99[nginx]:-–}" "${p99[lighttpd]:-–}" "${p99[halbek]:-–}"
    fi
    unset value cpu p99
  done
  # Bytes on the wire per answer of the compression scenarios; php-fpm's CPU
  # of the FastCGI ones.
  zip_rows="" fcgi_rows=""
  for s in "${scenarios[@]}"; do
    if [[ $s == t || $s == u ]]; then
      zip_rows+="| $s |"
      for name in $(servers_in_columns); do
        zip_rows+=" $(awk -v r="$(field_median "$s/$name" 2)" -v m="$(field_median "$s/$name" 3)" \
          'BEGIN { if (r > 0) printf "%.0f", m * 1048576 / r; else print "–" }') |"
      done
      zip_rows+=$'\n'
    elif [[ $fcgi_scenarios == *" $s "* ]]; then
      fcgi_rows+="| $s |"
      for name in $(servers_in_columns); do fcgi_rows+=" $(field_median "$s/$name" 8) |"; done
      fcgi_rows+=$'\n'
    fi
  done
  side_table "Bytes on the wire per answer, head included (wrk's transfer rate over its request rate):" "$zip_rows"
  side_table "php-fpm's own CPU µs per request (not counted in the servers' figures above):" "$fcgi_rows"
  if [[ -n $program_cpu ]]; then
    cgi_rows="| e |"
    for name in $(servers_in_columns); do
      cgi_rows+=" $(awk -v c="$(field_median "e/$name" 6)" -v p="$program_cpu" \
        'BEGIN { if (c != "") printf "%.1f", c - p; else print "–" }') |"
    done
    side_table "The server's own CPU µs per CGI request: its CPU per request less the program's own, $program_cpu µs per run (bench/program_cost.py: the program started 2000 times, as a server starts it):" \
      "$cgi_rows"$'\n'
  fi
  if ((${#memory[@]})); then
    echo
    echo "Memory with $idle_connections idle keep-alive connections (each answered once, then left open);" \
      "sums over the server's processes, MiB:"
    echo
    echo "| server | RSS idle | RSS holding them | PSS holding them | connections answered |"
    echo "| --- | ---: | ---: | ---: | ---: |"
    for name in "${servers[@]}"; do
      IFS='|' read -r idle_rss _ held_rss held_pss answered <<<"${memory[$name]}"
      label=$name
      [[ $name == baseline ]] && label="halbek before"
      awk -v n="$label" -v a="$idle_rss" -v b="$held_rss" -v c="$held_pss" -v d="$answered" \
        'BEGIN { printf "| %s | %.1f | %.1f | %.1f | %d |\n", n, a / 1024, b / 1024, c / 1024, d }'
    done
  fi
  if ((${#slow[@]})); then
    echo
    echo "Slow clients: scenario a (1k.html, 50 connections) while $tricklers connections trickle their heads" \
      "(a byte every 5 s) and $slow_readers read 10m.bin at 4 KB/s; threads and descriptors over the" \
      "server's processes before, during, and 15 s after:"
    echo
    echo "| server | req/s | of its scenario a | p99 | errors | threads idle / held / after | descriptors idle / held / after | clients opened |"
    echo "| --- | ---: | ---: | ---: | ---: | --- | --- | --- |"
    for name in "${servers[@]}"; do
      [[ -n ${slow[$name]:-} ]] || continue
      IFS='|' read -r rate p99 errors t_idle t_held t_after f_idle f_held f_after opened <<<"${slow[$name]}"
      own=$(field_median "a/$name" 2)
      share=$(awk -v r="${rate:-0}" -v a="${own:-0}" 'BEGIN { if (a > 0) printf "%.0f%%", 100 * r / a; else print "–" }')
      echo "| $name | ${rate:-–} | $share | ${p99:-–} | $errors | $t_idle / $t_held / $t_after | $f_idle / $f_held / $f_after | $opened |"
    done
  fi
  if ((${#memory_tls[@]})); then
    echo
    echo "Memory with $idle_connections idle HTTPS connections (TLS 1.3, each answered once, then left open), MiB:"
    echo
    echo "| server | RSS idle | RSS holding them | PSS holding them | connections answered |"
    echo "| --- | ---: | ---: | ---: | ---: |"
    for name in "${servers[@]}"; do
      [[ -n ${memory_tls[$name]:-} ]] || continue
      IFS='|' read -r idle_rss _ held_rss held_pss answered <<<"${memory_tls[$name]}"
      awk -v n="$name" -v a="$idle_rss" -v b="$held_rss" -v c="$held_pss" -v d="$answered" \
        'BEGIN { printf "| %s | %.1f | %.1f | %.1f | %d |\n", n, a / 1024, b / 1024, c / 1024, d }'
    done
  fi
  echo
  echo "## Every round"
  echo
  echo "| scenario | server | requests | req/s | MiB/s | avg latency | p99 ms | errors | CPU µs/request |"
  echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  for s in "${scenarios[@]}"; do
    for name in "${servers[@]}"; do
      while IFS='|' read -r requests rps rate latency errors cpu p99 _; do
        [[ -n $requests ]] && echo "| $s | $name | $requests | $rps | $rate | $latency | $p99 | $errors | $cpu |"
      done <<<"${runs[$s/$name]:-}"
    done
  done
  echo
  echo "Errors: wrk socket errors (connect, read, write, timeout) plus non-2xx/3xx responses." \
    "CPU: user + system time of the server's process group (CGI programs included), per request."
  counts=""
  for name in "${servers[@]}"; do counts+="${counts:+, }$name $(log_lines "$name")"; done
  echo "Access logs on for all; lines written (warm-up and checks included): $counts."
} >"$report"
echo
cat "$report"
echo
echo "Written to $report"
