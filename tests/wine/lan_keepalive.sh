# Sourced by scripts/wine-test: kept-alive connections to the console daemon, and the answers HTTP/1.1 gets where HTTP/1.0 gets silence.
# shellcheck shell=bash

case_daemon_keepalive() {
  local before after raw
  before=$(grep -cF 'connected.' "$CON/vestrel.log")
  # curl with two URLs takes both over one connection.
  curl -sfv --max-time 60 -o "$WORK/ka-1" -o "$WORK/ka-2" \
    "http://127.0.0.1:$CON_PORT/daily/engine.bin" \
    "http://127.0.0.1:$CON_PORT/weekly/tools/cleaner.bin" 2>"$WORK/ka-curl.err" ||
    fail "keep-alive: curl could not fetch two files: $(tail -n 5 "$WORK/ka-curl.err")"
  cmp -s "$WORK/ka-1" "$EXPECTED/daily/engine.bin" && cmp -s "$WORK/ka-2" "$EXPECTED/weekly/tools/cleaner.bin" ||
    fail "keep-alive: the two files differ from the upstream's"
  grep -qF 'Re-using existing connection' "$WORK/ka-curl.err" ||
    fail "keep-alive: curl opened a second connection: $(grep -F 'Connected to' "$WORK/ka-curl.err")"
  after=$(grep -cF 'connected.' "$CON/vestrel.log")
  [ "$after" -eq $((before + 1)) ] || fail "keep-alive: $((after - before)) connections for two files"

  # Two requests sent at once on one raw connection: both answered in
  # order, a missing file with 404, and the close it asked for.
  raw=$(exec 3<>"/dev/tcp/127.0.0.1/$CON_PORT"
        printf 'GET /daily/engine.bin HTTP/1.1\r\nHost: h\r\n\r\nGET /daily/missing.bin HTTP/1.1\r\nConnection: close\r\n\r\n' >&3
        timeout 20 cat <&3 | tr -d '\r' | grep -a '^HTTP/') || true
  [ "$raw" = $'HTTP/1.1 200 OK\nHTTP/1.1 404 Not Found' ] ||
    fail "keep-alive: two requests on one connection answered: $raw"
  # HTTP/1.0 keeps its silence for a missing file.
  [ -z "$(lan_status "$CON_PORT" /daily/missing.bin)" ] ||
    fail "keep-alive: HTTP/1.0 was answered for a missing file"
  pass "keep-alive: curl takes two files over one connection; pipelined requests answered in order, 404 for HTTP/1.1, silence for HTTP/1.0"
}
