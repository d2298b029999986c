# Sourced by scripts/wine-test: the daemon against the upstream: its checks, the cap, TLS, one-shot runs.
# shellcheck shell=bash

# The configuration as Notepad leaves it (a byte order mark, CR LF) with a
# list of 700 channels on one line, checked and refused the way the Linux
# build does; a start on a refused file ends at once with exit code 1.
case_daemon_check_config() {
  local dir=$WORK/check channels status out
  mkdir -p "$dir"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  channels=$(seq -f 'c%03g' 100 799 | paste -sd, -)
  check_status() {  # expected exit code, file, what the output must hold[, option]
    status=0
    out=$(wine "$dir/vestrel.exe" --check-config "$2" ${4:-} 2>&1 </dev/null | tr -d '\r') ||
      status=$?
    [ "$status" -eq "$1" ] || fail "check: $2 ${4:-} exits $status, not $1: $out"
    grep -qF -- "$3" <<<"$out" || fail "check: $2 ${4:-} does not say '$3': $out"
  }
  windows_config "$dir/plain.conf" 'C:\vestrel-check\mirror' 'C:\vestrel-check\tmp' "$(free_port)"
  sed -i "s/^updates=daily,weekly/updates=$channels/" "$dir/plain.conf"
  { printf '\xEF\xBB\xBF'; cat "$dir/plain.conf"; } > "$dir/vestrel.conf"
  check_status 0 "$dir/vestrel.conf" 'configuration OK'
  { cat "$dir/vestrel.conf"; printf 'allowsubnet=10.0.0.0/255.0.0.0\r\n'; } > "$dir/typo.conf"
  check_status 0 "$dir/typo.conf" 'configuration usable, 1 warning(s)'
  check_status 1 "$dir/typo.conf" 'refused by --strict' --strict
  sed 's/^temppath=.*/temppath=Z:\\tmp\\vestrel-check\r/' "$dir/vestrel.conf" > "$dir/volumes.conf"
  check_status 0 "$dir/volumes.conf" 'lie on different file systems'
  check_status 1 'C:\nowhere\vestrel.conf' 'cannot open C:\nowhere\vestrel.conf: No such file or directory.'
  sed "s/^updates=.*/updates=$channels,$channels\r/" "$dir/vestrel.conf" > "$dir/long.conf"
  check_status 1 "$dir/long.conf" 'config_load(): line 5 is longer than 4095 characters.'
  { cat "$dir/vestrel.conf"; printf 'ratelimit=08:00,fast 18:00,0\r\n'; } > "$dir/rate.conf"
  check_status 0 "$dir/rate.conf" 'config_load(): line 14: ratelimit=08:00,fast 18:00,0: "fast" is not a rate in KiB/s, no cap stays.'
  pass "check: BOM, CR LF and 700 channels OK; warnings pass but for --strict; two volumes warned; the missing file, the long line and a bad ratelimit named"

  mv "$dir/long.conf" "$dir/vestrel.conf"
  status=0
  timeout 60 wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null || status=$?
  [ "$status" -eq 1 ] || fail "check: a start on the long line exits $status, not 1"
  log_has "$dir/vestrel.log" 'config_load(): line 5 is longer than 4095 characters.' ||
    fail "check: the start does not name the long line: $(cat "$dir/vestrel.log")"
  pass "check: a start on a file with a line too long ends at once with exit code 1, the line named"
}

# A pass of daily (its 24 MiB file and the demo's) under a cap of 8 MiB/s
# takes at least its bytes over the cap, less the one second's burst; a
# loaded machine only makes it slower. The rate achieved is measured in
# bench/sync.
case_daemon_rate_limit() {
  local dir=$WORK/capped start end status=0 bytes
  mkdir -p "$dir"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" "$(windows_path "$dir/tmp")" \
    "$(free_port)"
  sed -i 's/^updates=daily,weekly/updates=daily/' "$dir/vestrel.conf"
  printf 'ratelimit=8M\r\n' >> "$dir/vestrel.conf"
  start=$(date +%s%N)
  wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
  local pid=$!
  STARTED_PIDS+=($pid)
  wait_until 120 log_has "$dir/vestrel.log" '------- "daily" update ended  -------' ||
    fail "capped: no pass: $(tail -n 20 "$dir/vestrel.log" 2>/dev/null)"
  end=$(date +%s%N)
  log_has "$dir/vestrel.log" 'RateLimit: 8192 KiB/s' || fail "capped: the dump does not show the cap"
  cmp -s "$EXPECTED/daily/big.bin" "$dir/mirror/daily/big.bin" || fail "capped: big.bin differs"
  bytes=$(du -sb "$EXPECTED/daily" | cut -f1)
  # Milliseconds at least: (bytes - 8 MiB) / 8 MiB/s.
  local least=$(( (bytes - 8388608) * 1000 / 8388608 )) took=$(( (end - start) / 1000000 ))
  [ "$took" -ge "$least" ] || fail "capped: $bytes bytes in $took ms, under the $least ms the cap allows"
  kill -INT "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "capped: ended with exit code $status after Ctrl-C"
  pass "capped: ratelimit=8M shown in the dump; $bytes bytes took $took ms, at least the $least ms the cap allows"
}

# This build has no TLS yet: an https:// upstream is warned of by the check
# and refused by a pass with a line that says so, before any connection
# (the LAN server the URL points at sees none), and nothing is stored.
case_daemon_https_refused() {
  local dir=$WORK/https pid out
  mkdir -p "$dir"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" "$(windows_path "$dir/tmp")" \
    "$(free_port)"
  sed -i "s|^startup_server=.*|startup_server=https://127.0.0.1:$UP_PORT\r|" "$dir/vestrel.conf"
  out=$(wine "$dir/vestrel.exe" --check-config "$dir/vestrel.conf" 2>&1 </dev/null | tr -d '\r') || true
  grep -qF 'https:// is not supported by this build' <<<"$out" ||
    fail "https: the check does not warn of it: $out"
  wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
  pid=$!
  STARTED_PIDS+=($pid)
  wait_until 90 log_has "$dir/vestrel.log" \
    "httpget(https://127.0.0.1:$UP_PORT/daily/update.ver): https:// is not supported by this build; not fetched." ||
    fail "https: no refusal: $(tail -n 20 "$dir/vestrel.log" 2>/dev/null)"
  kill -INT "$pid"
  wait "$pid" || true
  ! grep -qF "connecting to 127.0.0.1:$UP_PORT" "$dir/vestrel.log" || fail "https: a connection was made"
  [ -z "$(find "$dir/mirror" -type f 2>/dev/null)" ] || fail "https: something was stored"
  pass "https: warned by --check-config, refused by a pass before any connection, nothing stored"
}

# https:// through Schannel against nginx over TLS 1.2 (the most Wine's
# Schannel speaks) with a test CA made by the openssl command line, by
# the name localhost (Wine matches DNS names only): a chain to cafile is
# fetched; the system's store, which lacks the test CA, another name, a
# self-signed certificate and an expired one are refused with their
# reason, before any request and with nothing stored.
make_test_certificate() {  # dir, name, subjectAltName, days[, self]
  local dir=$1 name=$2 san=$3 days=$4
  if [ "${5:-}" = self ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/$name.key" \
      -out "$dir/$name.crt" -days "$days" -subj "/CN=$name" -addext "subjectAltName=$san" 2>>"$dir/openssl.out"
    return
  fi
  echo "subjectAltName=$san" > "$dir/$name.ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/$name.key" \
    -out "$dir/$name.csr" -subj "/CN=$name" 2>>"$dir/openssl.out" &&
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
      -out "$dir/$name.crt" -days "$days" -extfile "$dir/$name.ext" 2>>"$dir/openssl.out"
}

case_daemon_https() {
  local dir=$WORK/https tls=$WORK/https/tls name out status pid
  local -A ports=()
  mkdir -p "$tls/nginx"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/ca.key" \
    -out "$tls/ca.crt" -days 2 -subj "/CN=vestrel test CA" 2>>"$tls/openssl.out" &&
    make_test_certificate "$tls" good DNS:localhost 2 &&
    make_test_certificate "$tls" other DNS:other.example 2 &&
    make_test_certificate "$tls" expired DNS:localhost -1 &&
    make_test_certificate "$tls" self DNS:localhost 2 self ||
    fail "https: openssl could not make the test certificates: $(cat "$tls/openssl.out")"
  {
    [ "$(id -u)" -ne 0 ] || echo "user root root;"
    echo "worker_processes 1; pid $tls/nginx/nginx.pid; error_log $tls/nginx/error.log;"
    echo "events { worker_connections 64; }"
    echo "http { access_log $tls/nginx/access.log; default_type application/octet-stream;"
    echo "  client_body_temp_path $tls/nginx/body; proxy_temp_path $tls/nginx/proxy;"
    echo "  fastcgi_temp_path $tls/nginx/fastcgi; uwsgi_temp_path $tls/nginx/uwsgi; scgi_temp_path $tls/nginx/scgi;"
    for name in good other expired self; do
      ports[$name]=$(free_port)
      echo "  server { listen 127.0.0.1:${ports[$name]} ssl; ssl_protocols TLSv1.2;"
      echo "    ssl_certificate $tls/$name.crt; ssl_certificate_key $tls/$name.key; root $UP/tree; }"
    done
    echo "}"
  } > "$tls/nginx/nginx.conf"
  nginx -p "$tls/nginx" -c "$tls/nginx/nginx.conf" -e "$tls/nginx/error.log" -g 'daemon off;' \
    >"$tls/nginx/stdio" 2>&1 </dev/null &
  STARTED_PIDS+=($!)
  for name in good other expired self; do
    wait_until 20 port_listens "${ports[$name]}" || fail "https: nginx does not listen: $(cat "$tls/nginx/stdio")"
  done

  # One pass against name's server with cafile (or none): its status and
  # its output and log together in $out.
  # With background, the daemon runs as from a console, its id in $pid.
  https_once() {  # name, cafile or ''[, background]; HTTPS_EXTRA: one more key
    rm -rf "$dir/mirror" "$dir/tmp" "$dir/vestrel.log"
    windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" "$(windows_path "$dir/tmp")" \
      "$(free_port)"
    sed -i "s|^startup_server=.*|startup_server=https://localhost:${ports[$1]}\r|" "$dir/vestrel.conf"
    [ -z "$2" ] || printf 'cafile=%s\r\n' "$(windows_path "$2")" >> "$dir/vestrel.conf"
    [ -z "${HTTPS_EXTRA:-}" ] || printf '%s\r\n' "$HTTPS_EXTRA" >> "$dir/vestrel.conf"
    if [ "${3:-}" = background ]; then
      wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
      pid=$!
      STARTED_PIDS+=($pid)
      return
    fi
    status=0
    out=$(timeout 120 wine "$dir/vestrel.exe" --once 2>&1 </dev/null | tr -d '\r') || status=$?
    out+=$'\n'$(tr -d '\r' < "$dir/vestrel.log" 2>/dev/null)
  }

  out=$(wine "$dir/vestrel.exe" --check-config "$dir/vestrel.conf" 2>&1 </dev/null | tr -d '\r') || true
  ! grep -qF 'https://' <<<"$out" || fail "https: the check warns of https://: $out"

  https_once good "$tls/ca.crt"
  [ "$status" -eq 0 ] || fail "https: the good chain exits $status: $out"
  diff -r "$EXPECTED" "$dir/mirror" > "$WORK/https.diff" ||
    fail "https: the mirror differs from the upstream: $(head "$WORK/https.diff")"
  pass "https: a chain to cafile is fetched through Schannel (TLS 1.2, by name), the mirror complete"

  local refusals=(
    "good||unable to get local issuer certificate"
    "other|$tls/ca.crt|hostname mismatch"
    "expired|$tls/ca.crt|certificate has expired"
    "self|$tls/ca.crt|self-signed certificate"
  )
  local row cafile reason requests
  for row in "${refusals[@]}"; do
    IFS='|' read -r name cafile reason <<<"$row"
    requests=$(wc -l < "$tls/nginx/access.log")
    https_once "$name" "$cafile"
    [ "$status" -ne 0 ] || fail "https: $name (cafile '${cafile:+set}') exits 0: $out"
    grep -qF "httpget(https://localhost:${ports[$name]}/daily/update.ver): certificate refused: $reason." <<<"$out" ||
      fail "https: $name is not refused for '$reason': $out"
    [ "$(wc -l < "$tls/nginx/access.log")" -eq "$requests" ] || fail "https: $name: a request reached nginx"
    [ -z "$(find "$dir/mirror" -type f 2>/dev/null)" ] || fail "https: $name: something was stored"
  done
  pass "https: the system's store, another name, an expired and a self-signed certificate refused with their reason, no request made, nothing stored"

  # A server that takes the connection and never answers the handshake:
  # httptimeout ends the wait, and so does a stop long before it. Each
  # retry of a timed-out handshake leaves a connection in its queue, which
  # it never takes: the queue is deep enough for them all.
  ports[silent]=$(free_port)
  /usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(64); time.sleep(300)' "${ports[silent]}" &
  STARTED_PIDS+=($!)
  wait_until 20 port_listens "${ports[silent]}" || fail "https: the silent server does not listen"
  HTTPS_EXTRA=httptimeout=2 https_once silent "$tls/ca.crt"
  grep -qF "httpget(https://localhost:${ports[silent]}/daily/update.ver): timed out in the TLS handshake." <<<"$out" ||
    fail "https: the handshake with a silent server does not time out: $out"
  HTTPS_EXTRA=httptimeout=120 https_once silent "$tls/ca.crt" background
  wait_until 90 log_has "$dir/vestrel.log" "connected to 127.0.0.1:${ports[silent]}" ||
    fail "https: no connection to the silent server: $(tail -n 5 "$dir/vestrel.log" 2>/dev/null)"
  local begun=$SECONDS
  kill -INT "$pid"
  wait "$pid" || true
  [ $((SECONDS - begun)) -lt 60 ] || fail "https: a stop did not end the handshake"
  log_has "$dir/vestrel.log" "httpget(): stopped." || fail "https: no stop in the log: $(tail -n 5 "$dir/vestrel.log")"
  ! log_has "$dir/vestrel.log" "timed out in the TLS handshake" || fail "https: the stop waited for the timeout"
  pass "https: a silent server's handshake ends at httptimeout, and at a stop long before it"
}

# One pass from the command line and the check of the state it leaves:
# each exit status, the lock, and one line per channel off a console.
case_daemon_once() {
  local dir=$WORK/once status out
  mkdir -p "$dir"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  once_status() {  # expected exit code, what the output must hold, arguments...
    local want=$1 said=$2
    shift 2
    status=0
    out=$(timeout 120 wine "$dir/vestrel.exe" "$@" 2>&1 </dev/null | tr -d '\r') || status=$?
    [ "$status" -eq "$want" ] || fail "once: $* exits $status, not $want: $out"
    grep -qF -- "$said" <<<"$out" || fail "once: $* does not say '$said': $out"
  }
  windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" \
    "$(windows_path "$dir/tmp")" "$(free_port)"
  once_status 2 'VESTREL CRITICAL - no state yet' --status
  once_status 0 'weekly  ' --once
  [ "$(grep -c '  complete$' <<<"$out")" -eq 2 ] || fail "once: not one line per channel: $out"
  diff -r "$EXPECTED" "$dir/mirror" > "$WORK/once.diff" ||
    fail "once: the mirror differs from the upstream: $(head "$WORK/once.diff")"
  ! grep -q minihttp "$dir/vestrel.log" || fail "once: a LAN server was started"
  once_status 0 'VESTREL OK - 2 channels current | daily_age=' --status
  sed -i 's/^updates=.*/updates=daily,missing\r/' "$dir/vestrel.conf"
  once_status 1 'missing  not complete: no new index, 0 files failed' --once
  once_status 2 'VESTREL CRITICAL - 1 of 2 channels not current: missing' --status
  once_status 3 'VESTREL UNKNOWN - --warning takes' --status --warning x
  pass "once: exits 0 complete, 1 for a missing index; --status OK, CRITICAL, UNKNOWN; one line per channel"

  # The lock: a first run held up by an upstream that accepts and never
  # answers, a second one that finds the lock held.
  local silent_port silent first runs
  silent_port=$(free_port)
  /usr/bin/python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4); c = s.accept(); time.sleep(60)' \
    "$silent_port" &
  silent=$!
  STARTED_PIDS+=($silent)
  sed "s|^startup_server=.*|startup_server=http://127.0.0.1:$silent_port\r|" "$dir/vestrel.conf" \
    > "$dir/silent.conf"
  runs=$(grep -c 'Doing a single update' "$dir/vestrel.log")
  wine "$dir/vestrel.exe" --config "$(windows_path "$dir/silent.conf")" --once \
    >"$dir/first" 2>&1 </dev/null &
  first=$!
  STARTED_PIDS+=($first)
  wait_until 60 log_has_count "$dir/vestrel.log" 'Doing a single update' $((runs + 1)) ||
    fail "once: the first run did not start: $(tail -n 5 "$dir/vestrel.log")"
  once_status 3 'vestrel.lock is held by process' --once
  kill "$silent"
  status=0
  wait "$first" || status=$?
  [ "$status" -eq 1 ] || fail "once: the run held up exits $status, not 1: $(cat "$dir/first")"
  pass "once: a run that finds the lock held names its holder and exits 3"
}

