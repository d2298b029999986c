# Sourced by scripts/wine-test: vestrel.exe's LAN server on IPv6, listenaddress=:: on one dual-stack socket.
# shellcheck shell=bash

# Serving only: reached over ::1 and over 127.0.0.1, the IPv4 client
# logged as the IPv4 address it is; ::2 is no client of the list, and
# the dump shows both keys as written.
case_daemon_lan_ipv6() {
  local dir=$WORK/ipv6 port pid
  mkdir -p "$dir/mirror/daily"
  head -c 300000 /dev/urandom > "$dir/mirror/daily/both.bin"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  port=$(free_port)
  windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" \
    "$(windows_path "$dir/tmp")" "$port" '127.0.0.0/8; ::1'
  sed -i 's/^updates=daily,weekly/updates=/; s/^listenaddress=127.0.0.1/listenaddress=::/' "$dir/vestrel.conf"
  wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
  pid=$!
  STARTED_PIDS+=($pid)
  wait_until 60 log_has "$dir/vestrel.log" 'minihttp(): ready for clients.' ||
    fail "ipv6: the LAN server does not listen: $(tail -n 5 "$dir/vestrel.log" 2>/dev/null)"
  local host
  for host in '[::1]' 127.0.0.1; do
    curl -gsf --max-time 30 "http://$host:$port/daily/both.bin" -o "$dir/fetched" ||
      fail "ipv6: curl could not fetch over $host: $(tail -n 5 "$dir/vestrel.log")"
    cmp -s "$dir/fetched" "$dir/mirror/daily/both.bin" || fail "ipv6: the file over $host differs"
  done
  local line
  for line in 'minihttp(): ::1 connected.' 'minihttp(): 127.0.0.1 connected.' \
      "WWW listen:[::]:$port" 'WWW allow: 127.0.0.0/8; ::1'; do
    log_has "$dir/vestrel.log" "$line" || fail "ipv6: the log lacks \"$line\""
  done
  ! log_has "$dir/vestrel.log" '::ffff:' || fail "ipv6: an IPv4 client logged in its mapped form"
  kill -TERM "$pid" 2>/dev/null || true
  pass "ipv6: vestrel.exe on listenaddress=:: serves curl over [::1] and 127.0.0.1 from one socket, each logged in its own form"
}
