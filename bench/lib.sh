# Shared by run.sh and profile.sh: packages, the release build, the document
# tree, the servers and their stop. Expects $repo set; sets $tmp and $build_dir.
# shellcheck shell=bash
: "${repo:?set repo before sourcing bench/lib.sh}"

bench_dir=$repo/bench
build_dir=$repo/build-bench
files=(1k.html 100k.bin 10m.bin)
cgi_path=cgi/hello.cgi
declare -A pids=()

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

build_halbek() {
  "$repo/scripts/setup.sh"
  echo "Building halbek (RelWithDebInfo) in $build_dir"
  mkdir -p "$build_dir"
  "$repo/scripts/build.sh" build-bench >"$build_dir/bench-build.log" 2>&1 || {
    tail -30 "$build_dir/bench-build.log" >&2
    return 1
  }
}

# The temp dir with the three documents; removed at exit unless BENCH_KEEP=1.
make_workspace() {
  tmp=$(mktemp -d /tmp/halbek-bench.XXXXXX)
  chmod 755 "$tmp"  # nginx and lighttpd workers may run under another user
  mkdir -p "$tmp/docs"
  {
    printf '<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n'
    head -c 2000 /dev/zero | tr '\0' 'x' | fold -w 72
  } | head -c 1008 >"$tmp/docs/1k.html"
  printf '\n</body></html>\n' >>"$tmp/docs/1k.html"  # 1024 bytes in all
  head -c $((100 * 1024)) /dev/urandom >"$tmp/docs/100k.bin"
  head -c $((10 * 1024 * 1024)) /dev/urandom >"$tmp/docs/10m.bin"
  chmod 644 "$tmp"/docs/*
  # The smallest CGI program: a shell that prints a head and one line.
  mkdir -p "$tmp/docs/cgi"
  cat >"$tmp/docs/$cgi_path" <<'CGI'
#!/bin/sh
printf 'Content-type: text/plain\r\n\r\nhello\n'
CGI
  printf 'Options cgi\n' >"$tmp/docs/cgi/access.txt"
  # One certificate for every server's HTTPS port: ECDSA P-256.
  mkdir -p "$tmp/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$tmp/tls/bench.key" -out "$tmp/tls/bench.crt" \
    2>/dev/null
  chmod 600 "$tmp/tls/bench.key"
  make_home_page
  make_compress_workspace
  chmod 755 "$tmp/docs/cgi" "$tmp/docs/$cgi_path"
  chmod 644 "$tmp/docs/cgi/access.txt"
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# A home page with 20 assets, as a browser fetches them (scenario k): the page,
# a style sheet, a script and 17 images of 2 to 18 KB. h2load reads their
# paths from home/uris.txt, one per line, as the port-less form it completes.
make_home_page() {
  local i
  mkdir -p "$tmp/docs/home"
  {
    printf '<!DOCTYPE html>\n<html><head><title>home</title><link rel="stylesheet" href="style.css">'
    printf '<script src="app.js"></script></head><body>\n'
    for i in $(seq -w 1 17); do printf '<img src="img%s.png" alt="">\n' "$i"; done
    head -c 6000 /dev/zero | tr '\0' 'x' | fold -w 72
    printf '\n</body></html>\n'
  } >"$tmp/docs/home/index.html"
  head -c 12000 /dev/zero | tr '\0' 'c' | fold -w 72 >"$tmp/docs/home/style.css"
  head -c 40000 /dev/zero | tr '\0' 'j' | fold -w 72 >"$tmp/docs/home/app.js"
  for i in $(seq -w 1 17); do
    head -c $((2048 + 10#$i * 1024)) /dev/urandom >"$tmp/docs/home/img$i.png"
  done
  chmod 755 "$tmp/docs/home"
  chmod 644 "$tmp"/docs/home/*
  {
    echo /home/index.html
    echo /home/style.css
    echo /home/app.js
    for i in $(seq -w 1 17); do echo "/home/img$i.png"; done
  } >"$tmp/home-uris.txt"
}

# For the compression scenarios: a 100 KB HTML page of prose (the system's
# licence texts, as paragraphs), and a CGI program that answers some 20 KB of
# JSON.
make_compress_workspace() {
  {
    printf '<!DOCTYPE html>\n<html><head><title>prose</title></head><body>\n'
    cat /usr/share/common-licenses/GPL-3 /usr/share/common-licenses/Apache-2.0 \
        /usr/share/common-licenses/GPL-2 /usr/share/common-licenses/LGPL-2.1 |
      sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/^$/<\/p><p>/'
  } | head -c $((100 * 1024 - 15)) >"$tmp/docs/100k.html"
  printf '\n</body></html>\n' >>"$tmp/docs/100k.html"
  {
    printf '{"items": ['
    for i in $(seq 1 230); do
      ((i > 1)) && printf ','
      printf '{"id": %d, "name": "item %d", "price": %d.%02d, "tags": ["red", "large"], "stock": %d}\n' \
        "$i" "$i" $((i * 7 % 100)) $((i * 13 % 100)) $((i * 31 % 500))
    done
    printf ']}\n'
  } >"$tmp/docs/20k.json"
  cat >"$tmp/docs/cgi/json.cgi" <<CGI
#!/bin/sh
printf 'Content-type: application/json\r\n\r\n'
exec cat $tmp/docs/20k.json
CGI
  chmod 755 "$tmp/docs/cgi/json.cgi"
  chmod 644 "$tmp/docs/100k.html" "$tmp/docs/20k.json"
  mkdir -p "$tmp/compress-cache"  # halbek's cache of compressed copies
}

# PHP for the FastCGI scenarios: a one-line script, and DokuWiki from its
# Debian package with its configuration and data copied into the temp dir and
# a start page of its own (a missing page is a 404).
make_php_workspace() {
  mkdir -p "$tmp/docs/php"
  printf '<?php echo "hello\\n";\n' >"$tmp/docs/php/hello.php"
  printf 'Options cgi\n' >"$tmp/docs/php/access.txt"
  cp -a /usr/share/dokuwiki "$tmp/docs/wiki"
  cp -rL /etc/dokuwiki "$tmp/wiki-conf"
  cp -rL /var/lib/dokuwiki/data "$tmp/wiki-data"
  printf "<?php define('DOKU_CONF', '%s/');\n" "$tmp/wiki-conf" >"$tmp/docs/wiki/inc/preload.php"
  printf "<?php \$conf['savedir'] = '%s'; \$conf['useacl'] = 0; \$conf['title'] = 'bench wiki';\n" \
    "$tmp/wiki-data" >"$tmp/wiki-conf/local.php"
  mkdir -p "$tmp/wiki-data/pages"
  {
    printf '====== Start ======\n\nA page for the benchmark, with **some** markup:\n\n'
    for i in $(seq 1 20); do printf '  * item %d, [[page%d|a link]]\n' "$i" "$i"; done
  } >"$tmp/wiki-data/pages/start.txt"
  printf 'Options cgi\n' >"$tmp/docs/wiki/access.txt"
  printf 'Options cgi\n' >"$tmp/docs/wiki/lib/exe/access.txt"
  chmod -R a+rX "$tmp/docs/php" "$tmp/docs/wiki"
}

# A php-fpm pool of 4 children for one server (the same for every server), on
# a Unix socket its workers may use. A pool each: a child serves one
# connection at a time, so connections one server keeps open to a shared pool
# would starve the next server of children.
start_php_fpm() {
  local name=$1 dir=$tmp/fpm-$1 i
  mkdir -p "$dir"
  cat >"$dir/fpm.conf" <<FPM
[global]
pid = $dir/fpm.pid
error_log = $dir/fpm.log
daemonize = no
[bench]
listen = $dir/fpm.sock
listen.mode = 0666
pm = static
pm.max_children = 4
pm.max_requests = 0
php_admin_flag[display_errors] = Off
FPM
  : >"$dir/php.ini"
  local -a root=()
  [[ $(id -u) -eq 0 ]] && root=(--allow-to-run-as-root)
  setsid php-fpm8.2 --nodaemonize --fpm-config "$dir/fpm.conf" -c "$dir/php.ini" "${root[@]}" \
    >"$dir/console.log" 2>&1 &
  pids[fpm-$name]=$!
  for ((i = 0; i < 100; i++)); do
    [[ -S $dir/fpm.sock ]] && return 0
    sleep 0.1
  done
  echo "php-fpm for $name did not start: $(tail -c 300 "$dir/fpm.log" 2>/dev/null)" >&2
  return 1
}

check_php() {
  local name=$1 port=$2 got
  got=$(curl -s --max-time 10 "http://127.0.0.1:$port/php/hello.php")
  if [[ $got != hello ]]; then
    echo "$name: /php/hello.php answered '$got', expected 'hello'" >&2
    return 1
  fi
  got=$(curl -s --max-time 20 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/wiki/doku.php")
  if [[ $got != 200 ]]; then
    echo "$name: /wiki/doku.php answered '$got', expected 200" >&2
    return 1
  fi
}

cleanup() {
  local name
  for name in "${!pids[@]}"; do stop_server "$name"; done
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then
    echo "Kept $tmp"
  else
    rm -rf "$tmp"
  fi
}

# Prints the given number of distinct free 127.0.0.1 ports.
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# The HTTPS port of the server on each plain port (run.sh fills it).
declare -A tls_port_for=()

# wrk's -H options for header fields joined by ";;" (name of the array to
# fill, the fields).
header_options() {
  local -n options=$1
  local rest=$2
  options=()
  while [[ -n $rest ]]; do
    options+=(-H "${rest%%;;*}")
    [[ $rest == *";;"* ]] && rest=${rest#*;;} || rest=""
  done
}

render() {  # template port output server
  sed -e "s|@TMP@|$tmp|g" -e "s|@PORT@|$2|g" -e "s|@TLSPORT@|${tls_port_for[$2]:-0}|g" \
    -e "s|@FPM@|$tmp/fpm-$4/fpm.sock|g" "$1" >"$3"
}

# Each server runs in a session of its own: lighttpd with several workers
# signals its whole process group when it stops, which must not reach us.
# setsid execs in place here (we are no group leader), so $! is the server's pid.
# An optional command prefix (a profiler) can be given to start_halbek.
start_halbek() {
  local port=$1
  shift
  mkdir -p "$tmp/halbek"
  cp "$build_dir/bin/halbek" "$build_dir/bin/mime_types.txt" "$tmp/halbek/"
  cp -r "$build_dir/bin/errors" "$tmp/halbek/"
  render "$bench_dir/halbek.ini.in" "$port" "$tmp/halbek/halbek.ini" halbek
  setsid "$@" "$tmp/halbek/halbek" >"$tmp/halbek-console.log" 2>&1 &
  pids[halbek]=$!
}

# An earlier halbek binary (BENCH_BASELINE_BIN), run like halbek beside it,
# so that a change is measured before and after in one run.
start_baseline() {
  local port=$1
  mkdir -p "$tmp/baseline"
  cp "$BENCH_BASELINE_BIN" "$tmp/baseline/halbek"
  cp "$build_dir/bin/mime_types.txt" "$tmp/baseline/"
  cp -r "$build_dir/bin/errors" "$tmp/baseline/"
  render "$bench_dir/halbek.ini.in" "$port" "$tmp/baseline/halbek.ini" baseline
  sed -i "s|$tmp/halbek-access.log|$tmp/baseline-access.log|" "$tmp/baseline/halbek.ini"
  setsid "$tmp/baseline/halbek" >"$tmp/baseline-console.log" 2>&1 &
  pids[baseline]=$!
}

start_nginx() {
  local port=$1
  mkdir -p "$tmp/nginx-tmp"
  render "$bench_dir/nginx.conf.in" "$port" "$tmp/nginx.conf" nginx
  # -e: even the start-up error log goes to the temp dir, not to the system's.
  setsid nginx -p "$tmp" -e "$tmp/nginx-error.log" -c "$tmp/nginx.conf" \
    >"$tmp/nginx-console.log" 2>&1 &
  pids[nginx]=$!
}

start_lighttpd() {
  local port=$1
  render "$bench_dir/lighttpd.conf.in" "$port" "$tmp/lighttpd.conf" lighttpd
  setsid lighttpd -D -f "$tmp/lighttpd.conf" >"$tmp/lighttpd-console.log" 2>&1 &
  pids[lighttpd]=$!
}

# Waits until the server answers with the 1 KB file: at most 30 seconds, as a
# server under a profiler starts slowly.
wait_ready() {
  local name=$1 port=$2 i
  for ((i = 0; i < 300; i++)); do
    if ! kill -0 "${pids[$name]}" 2>/dev/null; then
      echo "$name exited at start-up:" >&2
      cat "$tmp/$name-console.log" "$tmp/$name-error.log" 2>/dev/null >&2 || true
      return 1
    fi
    curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$port/1k.html" && return 0
    sleep 0.1
  done
  echo "$name did not answer on port $port within 30 s" >&2
  return 1
}

# The CGI program must answer with its line before it is measured.
# The HTTPS port answers the 1 KB file over TLS 1.3 with the bench certificate.
check_https() {
  local name=$1 port=$2 got
  got=$(curl -s --max-time 5 --tlsv1.3 --cacert "$tmp/tls/bench.crt" -o /dev/null -w '%{http_code}' \
    "https://localhost:$port/1k.html" --resolve "localhost:$port:127.0.0.1")
  if [[ $got != 200 ]]; then
    echo "$name: https://localhost:$port/1k.html answered '$got', expected 200" >&2
    return 1
  fi
}

# Whether the server speaks HTTP/2 on its HTTPS port (h2 in ALPN): a server
# that does not is left out of the HTTP/2 scenarios, with a line that says so.
speaks_h2() {
  local port=$1 got
  got=$(curl -s --max-time 5 --http2 --cacert "$tmp/tls/bench.crt" -o /dev/null -w '%{http_version}' \
    "https://localhost:$port/1k.html" --resolve "localhost:$port:127.0.0.1")
  [[ $got == 2 ]]
}

check_cgi() {
  local name=$1 port=$2 got
  got=$(curl -s --max-time 5 "http://127.0.0.1:$port/$cgi_path")
  if [[ $got != hello ]]; then
    echo "$name: /$cgi_path answered '$got', expected 'hello'" >&2
    return 1
  fi
}

# CPU time (user + system, in clock ticks) of every process in the process
# group pgid, with the children it has waited for (CGI programs).
group_cpu_ticks() {
  local pgid=$1
  # Fields after the "(comm)" that may hold blanks: 3 is the group, 12 to 15
  # utime, stime, cutime, cstime. A process may end while it is read: cat
  # goes on past it, where awk would stop.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v group="$pgid" '{
      line = $0; sub(/^.*\) /, "", line); split(line, f, " ")
      if (f[3] == group) ticks += f[12] + f[13] + f[14] + f[15]
    } END { print ticks + 0 }'
}

# Resident memory of the process group in KiB: "rss pss", the sum over its
# processes (pss shares each shared page out among the processes using it).
# Threads and open descriptors over a process group: "threads descriptors".
group_threads_and_fds() {
  local pgid=$1 pid threads=0 fds=0 t
  for pid in $(ps -o pid= -g "$pgid" 2>/dev/null); do
    t=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
    threads=$((threads + ${t:-0}))
    fds=$((fds + $(ls "/proc/$pid/fd" 2>/dev/null | wc -l)))
  done
  echo "$threads $fds"
}

group_memory_kib() {
  local pgid=$1 pid rss=0 pss=0 r p
  for pid in $(ps -o pid= -g "$pgid" 2>/dev/null); do
    r=$(awk '/^Rss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    p=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    rss=$((rss + ${r:-0}))
    pss=$((pss + ${p:-0}))
  done
  echo "$rss $pss"
}

# Every server must send each file whole before it is measured.
check_files() {
  local name=$1 port=$2 file got want
  for file in "${files[@]}"; do
    want=$(stat -c %s "$tmp/docs/$file")
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 5 \
      "http://127.0.0.1:$port/$file")
    if [[ $got != "200 $want" ]]; then
      echo "$name: /$file answered '$got', expected '200 $want'" >&2
      return 1
    fi
  done
}

# Stops one server by its pid (halbek on SIGINT, the others on SIGTERM) and
# waits, at most 30 seconds, for it and its worker processes to end before
# they are killed.
stop_server() {
  local name=$1 pid=${pids[$1]:-} signal=TERM i
  [[ -n $pid ]] || return 0
  unset "pids[$name]"
  [[ $name == halbek || $name == baseline ]] && signal=INT
  kill -"$signal" "$pid" 2>/dev/null || return 0
  # The server leads its own process group: its workers are gone when that is.
  for ((i = 0; i < 300; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 -- "-$pid" 2>/dev/null; then
    echo "$name (process group $pid) did not stop on SIG$signal; killing it" >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
