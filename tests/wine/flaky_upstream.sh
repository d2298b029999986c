# Sourced by scripts/wine-test: the daemon over a thin, flaky link: retries
# of what an overloaded upstream refused, kept connections, redirects, and
# an upstream on IPv6.
# shellcheck shell=bash

# One pass from the command line with the configuration in $dir: its
# status in $status, its output and log together in $out.
flaky_once() {  # dir
  rm -rf "$1/mirror" "$1/tmp" "$1/vestrel.log"
  status=0
  out=$(timeout 180 wine "$1/vestrel.exe" --once 2>&1 </dev/null | tr -d '\r') || status=$?
  out+=$'\n'$(tr -d '\r' < "$1/vestrel.log" 2>/dev/null)
}

# The configuration of a pass of both channels from startup_server, one
# download at a time, with extra keys.
flaky_config() {  # dir, startup_server, extra key lines...
  local dir=$1 server=$2
  shift 2
  windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" "$(windows_path "$dir/tmp")" \
    "$(free_port)"
  sed -i "s|^startup_server=.*|startup_server=$server\r|" "$dir/vestrel.conf"
  printf 'connections=1\r\n' >> "$dir/vestrel.conf"
  [ $# -eq 0 ] || printf '%s\r\n' "$@" >> "$dir/vestrel.conf"
}

# An upstream that answers the first request for each path named with
# "503" and "Retry-After: 1" (every request for a path named with a "!"
# in front, with "Retry-After: 60"), and every other one from the demo
# tree: the index of daily and one of its files are tried again after the
# wait asked, each with its line, and the pass completes. A Ctrl-C during
# a wait of a minute ends the daemon at once.
case_daemon_retries() {
  local dir=$WORK/retries port
  mkdir -p "$dir"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  port=$(free_port)
  /usr/bin/python3 -c 'import http.server, os, sys, threading
root, port = sys.argv[1], int(sys.argv[2])
busy, lock = set(sys.argv[3:]), threading.Lock()
always = {path[1:] for path in busy if path.startswith("!")}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def answer(self, code, body, extra=()):
        self.send_response(code)
        for name, value in extra: self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        with lock:
            first = self.path in busy
            busy.discard(self.path)
        if self.path in always: return self.answer(503, b"", [("Retry-After", "60")])
        if first: return self.answer(503, b"", [("Retry-After", "1")])
        try:
            with open(os.path.join(root, self.path.lstrip("/")), "rb") as f: body = f.read()
        except OSError: return self.answer(404, b"")
        self.answer(200, body)
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()' \
    "$UP/tree" "$port" /daily/update.ver /daily/engine.bin '!/weekly/update.ver' &
  STARTED_PIDS+=($!)
  wait_until 20 port_listens "$port" || fail "retries: the scripted upstream does not listen"
  flaky_config "$dir" "http://127.0.0.1:$port"
  sed -i 's/^updates=daily,weekly/updates=daily/' "$dir/vestrel.conf"
  flaky_once "$dir"
  [ "$status" -eq 0 ] || fail "retries: the pass exits $status: $out"
  local path
  for path in /daily/update.ver /daily/engine.bin; do
    grep -qF "httpget(http://127.0.0.1:$port$path): HTTP/1.1 503 Service Unavailable" <<<"$out" ||
      fail "retries: the 503 of $path is not logged: $out"
    grep -qF "http://127.0.0.1:$port$path: retry 1 of 3 in 1 s." <<<"$out" ||
      fail "retries: no retry line for $path: $out"
  done
  [ "$(grep -c ': retry ' <<<"$out")" -eq 2 ] || fail "retries: not two retries: $(grep ': retry ' <<<"$out")"
  diff -r "$EXPECTED/daily" "$dir/mirror/daily" > "$WORK/retries.diff" ||
    fail "retries: the mirror differs from the upstream: $(head "$WORK/retries.diff")"
  pass "retries: an index and a file refused with 503 and Retry-After: 1 tried again after 1 s, each with its line; daily complete"

  local pid begun
  sed -i 's/^updates=daily/updates=weekly/' "$dir/vestrel.conf"
  rm -f "$dir/vestrel.log"
  wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
  pid=$!
  STARTED_PIDS+=("$pid")
  wait_until 60 log_has "$dir/vestrel.log" "http://127.0.0.1:$port/weekly/update.ver: retry 1 of 3 in 60 s." ||
    fail "retries: no wait of a minute: $(tail -n 5 "$dir/vestrel.log" 2>/dev/null)"
  begun=$SECONDS
  kill -INT "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "retries: ended with exit code $status after Ctrl-C"
  [ $((SECONDS - begun)) -lt 30 ] || fail "retries: Ctrl-C waited $((SECONDS - begun)) s for the retry"
  ! log_has "$dir/vestrel.log" ": retry 2 of 3" || fail "retries: an attempt followed the stop"
  pass "retries: a Ctrl-C during a retry's wait of a minute ends the daemon in $((SECONDS - begun)) s, no attempt after it"
}

# nginx serving the demo tree on 127.0.0.1 and [::1], weekly's index and
# files each through a redirect to where they really are, its access log
# naming the connection of every request. With keepalive=1 each channel's
# pass (one download at a time) uses one connection for its index, its
# files and their redirects; with keepalive=0 every request has its own.
# On [::1] the same pass completes.
case_daemon_kept_connections() {
  local dir=$WORK/kept web=$WORK/kept/nginx port
  mkdir -p "$web"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  port=$(free_port)
  {
    [ "$(id -u)" -ne 0 ] || echo "user root root;"
    echo "worker_processes 1; pid $web/nginx.pid; error_log $web/error.log;"
    echo "events { worker_connections 64; }"
    echo "http { log_format conn '\$connection \$remote_addr \$status \$request_uri';"
    echo "  access_log $web/access.log conn; default_type application/octet-stream;"
    echo "  client_body_temp_path $web/body; proxy_temp_path $web/proxy;"
    echo "  fastcgi_temp_path $web/fastcgi; uwsgi_temp_path $web/uwsgi; scgi_temp_path $web/scgi;"
    echo "  server { listen 127.0.0.1:$port; listen [::1]:$port; root $UP/tree;"
    echo "    location /weekly/ { return 302 /cdn\$request_uri?sig=0123456789abcdef; }"
    echo "    location /cdn/ { alias $UP/tree/; } }"
    echo "}"
  } > "$web/nginx.conf"
  nginx -p "$web" -c "$web/nginx.conf" -e "$web/error.log" -g 'daemon off;' >"$web/stdio" 2>&1 </dev/null &
  STARTED_PIDS+=($!)
  wait_until 20 port_listens "$port" || fail "kept: nginx does not listen: $(cat "$web/stdio")"

  # The requests and the connections of the pass just made.
  local seen=0 requests connections
  pass_figures() {
    requests=$(tail -n +$((seen + 1)) "$web/access.log" | wc -l)
    connections=$(tail -n +$((seen + 1)) "$web/access.log" | cut -d' ' -f1 | sort -u | wc -l)
    seen=$(wc -l < "$web/access.log")
  }
  kept_pass() {  # what, startup_server, extra key lines...
    local what=$1
    shift
    flaky_config "$dir" "$@"
    flaky_once "$dir"
    [ "$status" -eq 0 ] || fail "kept: the pass $what exits $status: $out"
    diff -r "$EXPECTED" "$dir/mirror" > "$WORK/kept.diff" ||
      fail "kept: the mirror $what differs from the upstream: $(head "$WORK/kept.diff")"
    pass_figures
  }

  kept_pass "with keepalive=1" "http://127.0.0.1:$port"
  grep -qF "httpget(): redirected (302) to http://127.0.0.1:$port/cdn/weekly/tools/cleaner.bin?sig=0123456789abcdef." <<<"$out" ||
    fail "kept: the file's redirect is not in the log: $(grep redirected <<<"$out")"
  [ "$(grep -c ' 302 /weekly/' "$web/access.log")" -ge 2 ] || fail "kept: weekly came without redirects"
  [ "$connections" -eq 2 ] || fail "kept: $requests requests of two channel passes came on $connections connections, not 2"
  grep -qF 'httpget(): reusing the connection to 127.0.0.1:' <<<"$out" || fail "kept: no reuse in the log"
  local kept_requests=$requests
  pass "kept: keepalive=1: $requests requests (redirects among them, each file under its listed name) on one connection a channel"

  kept_pass "with keepalive=0" "http://127.0.0.1:$port" keepalive=0
  [ "$requests" -eq "$kept_requests" ] || fail "kept: keepalive=0 made $requests requests, not $kept_requests"
  [ "$connections" -eq "$requests" ] || fail "kept: keepalive=0: $requests requests on $connections connections"
  pass "kept: keepalive=0: $requests requests on as many connections"

  flaky_config "$dir" "http://[::1]:$port"
  flaky_once "$dir"
  if [ "$status" -ne 0 ] && grep -qE 'connect failed|no address for' <<<"$out"; then
    say "kept: Wine's Winsock did not reach [::1]: $(grep -E 'connect failed|no address' <<<"$out" | head -n 2)"
    fail "kept: no pass over IPv6 on [::1]"
  fi
  [ "$status" -eq 0 ] || fail "kept: the pass on [::1] exits $status: $out"
  diff -r "$EXPECTED" "$dir/mirror" > "$WORK/kept.diff" ||
    fail "kept: the mirror from [::1] differs from the upstream: $(head "$WORK/kept.diff")"
  pass_figures
  [ "$(tail -n "$requests" "$web/access.log" | grep -vc ' ::1 ')" -eq 0 ] || fail "kept: a request on [::1] came from elsewhere"
  [ "$connections" -eq 2 ] || fail "kept: on [::1] $requests requests came on $connections connections, not 2"
  grep -qF 'Host: [::1]\r\n' <<<"$out" || fail "kept: the Host line does not carry the literal in brackets"
  pass "kept: startup_server=http://[::1]:$port: the mirror complete over IPv6, $requests requests on one connection a channel"
}
