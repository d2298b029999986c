# Sourced by scripts/wine-test: https:// through Schannel beyond the first
# fetch: kept-alive connections, resumed sessions, the tunnel through
# Debian's tinyproxy, and an upstream named by its IP address.
# shellcheck shell=bash

# nginx over TLS 1.2 with a test CA, serving a channel "many" of small
# files, with an access log that shows each request's connection, its
# place on it and whether its session was resumed ("r"). One server keeps
# connections alive, one closes each after its answer, so that every
# request of a slot but its first comes on a new connection that may
# resume the last one's session. Their certificate names localhost and
# 127.0.0.1; a third server's names localhost and, as a DNS name only,
# "127.0.0.1". Sets TLS_DIR, TLS_PORTS[keep|close|names], TLS_FILES.
set_up_tls_many() {
  local tree=$WORK/tls-many/tree name i
  TLS_DIR=$WORK/tls-many
  TLS_FILES=30
  mkdir -p "$TLS_DIR/nginx" "$tree/many"
  for ((i = 1; i <= TLS_FILES; i++)); do
    name=$(printf 'f%02d.bin' "$i")
    head -c 4096 /dev/urandom > "$tree/many/$name"
    printf '[F%02d]\r\nfile=%s\r\nsize=4096\r\n\r\n' "$i" "$name" >> "$tree/many/update.ver"
  done
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$TLS_DIR/ca.key" \
    -out "$TLS_DIR/ca.crt" -days 2 -subj "/CN=vestrel test CA" 2>>"$TLS_DIR/openssl.out" &&
    make_test_certificate "$TLS_DIR" good DNS:localhost,IP:127.0.0.1 2 &&
    make_test_certificate "$TLS_DIR" names DNS:localhost,DNS:127.0.0.1 2 ||
    fail "tls: openssl could not make the test certificates: $(cat "$TLS_DIR/openssl.out")"
  declare -gA TLS_PORTS=([keep]=$(free_port) [close]=$(free_port) [names]=$(free_port))
  {
    [ "$(id -u)" -ne 0 ] || echo "user root root;"
    echo "worker_processes 1; pid $TLS_DIR/nginx/nginx.pid; error_log $TLS_DIR/nginx/error.log;"
    echo "events { worker_connections 64; }"
    echo "http { default_type application/octet-stream;"
    echo "  log_format tls '\$server_port \$connection \$connection_requests \$ssl_session_reused \$request_uri';"
    echo "  client_body_temp_path $TLS_DIR/nginx/body; proxy_temp_path $TLS_DIR/nginx/proxy;"
    echo "  fastcgi_temp_path $TLS_DIR/nginx/fastcgi; uwsgi_temp_path $TLS_DIR/nginx/uwsgi; scgi_temp_path $TLS_DIR/nginx/scgi;"
    echo "  ssl_protocols TLSv1.2; ssl_session_cache shared:vestrel:1m;"
    echo "  ssl_certificate $TLS_DIR/good.crt; ssl_certificate_key $TLS_DIR/good.key; root $tree;"
    echo "  server { listen 127.0.0.1:${TLS_PORTS[keep]} ssl; access_log $TLS_DIR/nginx/keep.log tls; }"
    echo "  server { listen 127.0.0.1:${TLS_PORTS[close]} ssl; keepalive_timeout 0;"
    echo "    access_log $TLS_DIR/nginx/close.log tls; }"
    echo "  server { listen 127.0.0.1:${TLS_PORTS[names]} ssl; access_log $TLS_DIR/nginx/names.log tls;"
    echo "    ssl_certificate $TLS_DIR/names.crt; ssl_certificate_key $TLS_DIR/names.key; }"
    echo "}"
  } > "$TLS_DIR/nginx/nginx.conf"
  nginx -p "$TLS_DIR/nginx" -c "$TLS_DIR/nginx/nginx.conf" -e "$TLS_DIR/nginx/error.log" -g 'daemon off;' \
    >"$TLS_DIR/nginx/stdio" 2>&1 </dev/null &
  STARTED_PIDS+=($!)
  for name in keep close names; do
    wait_until 20 port_listens "${TLS_PORTS[$name]}" ||
      fail "tls: nginx does not listen: $(cat "$TLS_DIR/nginx/stdio")"
  done
}

# One --once pass of "many" from url with the test CA and the extra keys
# given, in a fresh directory: its status in $status, its output and log
# in $out, the files it stored counted in $stored.
many_once() {  # case directory, url, extra keys...
  local dir=$1 url=$2
  shift 2
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" "$(windows_path "$dir/tmp")" "$(free_port)"
  sed -i -e 's/^updates=.*/updates=many\r/' -e "s|^startup_server=.*|startup_server=$url\r|" "$dir/vestrel.conf"
  printf '%s\r\n' "cafile=$(windows_path "$TLS_DIR/ca.crt")" "$@" >> "$dir/vestrel.conf"
  status=0
  out=$(timeout 120 wine "$dir/vestrel.exe" --once 2>&1 </dev/null | tr -d '\r') || status=$?
  out+=$'\n'$(tr -d '\r' < "$dir/vestrel.log" 2>/dev/null)
  stored=$({ find "$dir/mirror/many" -type f 2>/dev/null || true; } | wc -l)
}

# A pass with two connections against the server that keeps them: every
# request goes over one of at most two connections, each carrying many.
case_https_kept_alive() {
  local dir=$WORK/https-kept connections
  many_once "$dir" "https://localhost:${TLS_PORTS[keep]}" connections=2
  [ "$status" -eq 0 ] && [ "$stored" -eq $((TLS_FILES + 1)) ] ||
    fail "kept: the pass exits $status with $stored files: $out"
  connections=$(awk '{ print $2 }' "$TLS_DIR/nginx/keep.log" | sort -u | wc -l)
  [ "$connections" -le 2 ] || fail "kept: $connections connections for $((TLS_FILES + 1)) requests: $(cat "$TLS_DIR/nginx/keep.log")"
  pass "kept: $((TLS_FILES + 1)) requests over TLS on $connections connection(s), connections=2"
}

# Against the server that closes after each answer every request of a
# slot but its first comes on a new connection made with the slot's
# credentials, and offers the session of its last. Wine's Schannel never
# resumes one (it keeps no session data: every handshake is full, nginx
# logs "." for each), so what holds here is that each new connection on
# kept credentials is verified and fetches, and that the log claims a
# resumed session exactly as often as nginx saw one.
case_https_resumed() {
  local dir=$WORK/https-resumed requests reused
  many_once "$dir" "https://localhost:${TLS_PORTS[close]}" connections=2
  [ "$status" -eq 0 ] && [ "$stored" -eq $((TLS_FILES + 1)) ] ||
    fail "resumed: the pass exits $status with $stored files: $out"
  requests=$(wc -l < "$TLS_DIR/nginx/close.log")
  reused=$(awk '$4 == "r"' "$TLS_DIR/nginx/close.log" | wc -l)
  [ "$(awk '$3 == 1' "$TLS_DIR/nginx/close.log" | wc -l)" -eq "$requests" ] ||
    fail "resumed: nginx kept a connection it should have closed"
  [ "$(grep -cF ', session resumed.' <<<"$out")" -eq "$reused" ] ||
    fail "resumed: the log's resumed sessions are not nginx's $reused: $out"
  pass "resumed: $requests requests, each on a new verified connection on its slot's credentials; $reused session(s) resumed, as many said in the log"
}

# The tunnel through Debian's tinyproxy, asking for credentials: CONNECT
# with Proxy-Authorization, then TLS end to end; the proxy sees the host
# and port, nginx the requests.
case_https_tunnel() {
  local dir=$WORK/https-tunnel proxy=$WORK/tinyproxy proxy_port before
  mkdir -p "$proxy"
  proxy_port=$(free_port)
  printf '%s\n' "Port $proxy_port" "Listen 127.0.0.1" "Allow 127.0.0.1" "Timeout 30" "MaxClients 20" \
    "LogLevel Info" "BasicAuth tunnel s3cret" > "$proxy/tinyproxy.conf"
  tinyproxy -d -c "$proxy/tinyproxy.conf" >"$proxy/tinyproxy.out" 2>&1 </dev/null &
  STARTED_PIDS+=($!)
  wait_until 20 port_listens "$proxy_port" || fail "tunnel: tinyproxy does not listen: $(cat "$proxy/tinyproxy.out")"
  before=$(wc -l < "$TLS_DIR/nginx/keep.log")
  many_once "$dir" "https://localhost:${TLS_PORTS[keep]}" connections=2 "proxy=tunnel:s3cret@127.0.0.1:$proxy_port"
  [ "$status" -eq 0 ] && [ "$stored" -eq $((TLS_FILES + 1)) ] ||
    fail "tunnel: the pass exits $status with $stored files: $out; tinyproxy: $(cat "$proxy/tinyproxy.out")"
  grep -qF "CONNECT localhost:${TLS_PORTS[keep]}" "$proxy/tinyproxy.out" ||
    fail "tunnel: tinyproxy saw no CONNECT: $(cat "$proxy/tinyproxy.out")"
  ! grep -qF 'many/' "$proxy/tinyproxy.out" || fail "tunnel: the proxy saw a request's path"
  [ "$(wc -l < "$TLS_DIR/nginx/keep.log")" -eq $((before + TLS_FILES + 1)) ] ||
    fail "tunnel: nginx did not get every request"
  many_once "$dir" "https://localhost:${TLS_PORTS[keep]}" "proxy=127.0.0.1:$proxy_port"
  [ "$status" -ne 0 ] && [ "$stored" -eq 0 ] || fail "tunnel: a pass without the proxy's credentials stored $stored files"
  grep -qE "the proxy refused the tunnel: HTTP/1\.[01] 407" <<<"$out" || fail "tunnel: the refusal is not logged with its status line: $out"
  pass "tunnel: through tinyproxy with credentials, TLS end to end, the mirror complete; without them refused with the proxy's status line"
}
# An upstream named by its address: the address must be among the
# certificate's IP addresses (Wine's own policy check matches DNS names
# only, so the program matches addresses itself); as a DNS name, or not at
# all, it is refused before any request, nothing stored.
case_https_ip_address() {
  local dir=$WORK/https-ip
  many_once "$dir" "https://127.0.0.1:${TLS_PORTS[keep]}"
  [ "$status" -eq 0 ] && [ "$stored" -eq $((TLS_FILES + 1)) ] ||
    fail "ip: a certificate for IP:127.0.0.1 does not serve https://127.0.0.1: exit $status, $stored files: $out"
  many_once "$dir" "https://127.0.0.1:${TLS_PORTS[names]}"
  [ "$status" -ne 0 ] && [ "$stored" -eq 0 ] || fail "ip: DNS:127.0.0.1 passed for the address: $out"
  grep -qF "httpget(https://127.0.0.1:${TLS_PORTS[names]}/many/update.ver): certificate refused: IP address mismatch." <<<"$out" ||
    fail "ip: the refusal does not say why: $out"
  [ ! -s "$TLS_DIR/nginx/names.log" ] || fail "ip: a request reached nginx: $(cat "$TLS_DIR/nginx/names.log")"
  pass "ip: https://127.0.0.1 fetched with IP:127.0.0.1 in the certificate; with DNS names only refused (IP address mismatch), no request made"
}

# The same tunnel through Debian's squid, no cache: CONNECT in its access
# log, the mirror complete. Run as root squid drops to the proxy user, so
# its directory is one of its own under /tmp, removed when it stops.
case_https_tunnel_squid() {
  local dir=$WORK/https-squid squid squid_pid port
  squid=$(mktemp -d /tmp/vestrel-wine-squid.XXXXXX)
  [ "$(id -u)" -ne 0 ] || chown proxy:proxy "$squid"
  port=$(free_port)
  printf '%s\n' "http_port 127.0.0.1:$port" "pid_filename $squid/squid.pid" "cache_log $squid/cache.log" \
    "access_log stdio:$squid/access.log" "cache_store_log none" "coredump_dir $squid" "netdb_filename none" \
    "cache deny all" "cache_mem 8 MB" "shutdown_lifetime 0 seconds" "http_access allow localhost" \
    "http_access deny all" > "$squid/squid.conf"
  squid -N -n "vw$$p$port" -f "$squid/squid.conf" >"$squid/squid.out" 2>&1 </dev/null &
  squid_pid=$!
  STARTED_PIDS+=($squid_pid)
  wait_until 30 port_listens "$port" || fail "squid: it does not listen: $(cat "$squid/squid.out" "$squid/cache.log")"
  many_once "$dir" "https://localhost:${TLS_PORTS[keep]}" connections=2 "proxy=127.0.0.1:$port"
  kill "$squid_pid"
  wait "$squid_pid" || true
  [ "$status" -eq 0 ] && [ "$stored" -eq $((TLS_FILES + 1)) ] || fail "squid: the pass exits $status with $stored files: $out"
  grep -qF "CONNECT localhost:${TLS_PORTS[keep]}" "$squid/access.log" ||
    fail "squid: no CONNECT in its log: $(cat "$squid/access.log")"
  ! grep -qF 'many/' "$squid/access.log" || fail "squid: the proxy saw a request's path"
  rm -rf "$squid"
  pass "squid: through squid's tunnel, TLS end to end, the mirror complete, the proxy seeing only CONNECT"
}
