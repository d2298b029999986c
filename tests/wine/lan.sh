# Sourced by scripts/wine-test: the daemon's LAN side and its service life: console, service, hostile clients and paths.
# shellcheck shell=bash

log_has_count() {  # file, text, count
  [ -f "$1" ] && [ "$(grep -cF -- "$2" "$1")" -ge "$3" ]
}

case_daemon_console() {
  CON=$WORK/console
  mkdir -p "$CON"
  cp "$EXE_DIR/vestrel.exe" "$CON/"
  CON_PORT=$(free_port)
  # Drive letter and backslashes.
  windows_config "$CON/vestrel.conf" "$(windows_path "$WORK/mirror")" \
    "$(windows_path "$WORK/console-tmp")" "$CON_PORT"
  wine "$CON/vestrel.exe" >"$CON/stdio" 2>>"$WORK/wine.log" </dev/null &
  CON_PID=$!
  STARTED_PIDS+=($CON_PID)
  wait_until 90 log_has "$CON/vestrel.log" '------- "weekly" update ended  -------' ||
    fail "console: no pass: $(tail -n 20 "$CON/vestrel.log" 2>/dev/null)"
  wait_until 20 port_listens "$CON_PORT" || fail "console: the LAN server does not listen"
  diff -r "$EXPECTED" "$WORK/mirror" > "$WORK/mirror.diff" ||
    fail "console: the mirror differs from the upstream: $(head "$WORK/mirror.diff")"
  fetch_same "$CON_PORT" daily/engine.bin "$EXPECTED/daily/engine.bin"
  fetch_same "$CON_PORT" weekly/tools/cleaner.bin "$EXPECTED/weekly/tools/cleaner.bin"
  pass "console: Z:\\ paths, both channels (plain and RAR index) mirrored byte for byte; curl fetches from it"
}

# Requests that try to leave basepath the Windows way; the secret lies
# beside the mirror, a link to it inside.
case_daemon_escapes() {
  local secret=$WORK/secret path status
  echo secret > "$secret"
  ln -s "$secret" "$WORK/mirror/daily/secret-link"
  [ "$(lan_status "$CON_PORT" '/daily/sigs\main.sig')" = "HTTP/1.0 200 OK" ] ||
    fail "escapes: a backslash inside the tree is not served"
  # A name with a blank, asked for percent-encoded as another vestrel asks.
  echo spaced > "$WORK/mirror/daily/a b.bin"
  [ "$(lan_status "$CON_PORT" '/daily/a%20b.bin')" = "HTTP/1.0 200 OK" ] ||
    fail "escapes: /daily/a%20b.bin is not served as daily/a b.bin"
  while IFS= read -r path; do
    status=$(lan_status "$CON_PORT" "$path")
    [ -z "$status" ] || fail "escapes: GET $path answered $status"
  done <<EOF_PATHS
/..\\..\\secret
/daily\\..\\..\\secret
/..%5c..%5csecret
/%5c..%5c..%5csecret
$(windows_path "$secret")
/$(windows_path "$secret")
/Z:$secret
/C:\\windows\\win.ini
/C:/windows/win.ini
/daily/secret-link
/daily/engine.bin::\$DATA
/CON
/daily/NUL
/daily%2fa%20b.bin
/daily/%2e%2e/%2e%2e/secret
/daily/engine.bin%3A%3A\$DATA
/daily/secret-link%00
/daily/%4eUL
EOF_PATHS
  rm "$WORK/mirror/daily/secret-link" "$WORK/mirror/daily/a b.bin"
  pass "escapes: a%20b served as a b; backslash, %5c, %2f, %2e%2e, drive-letter, stream, device and link requests answered like missing files"
}

# The console daemon's LAN server sends the big file to a client that
# takes 64 KiB and then waits: the server holds the file open.
hold_big_file() {
  exec 4<>"/dev/tcp/127.0.0.1/$CON_PORT" || fail "replace: cannot connect"
  printf 'GET /daily/big.bin HTTP/1.0\r\n\r\n' >&4
  dd bs=65536 count=1 iflag=fullblock <&4 >"$WORK/held" 2>/dev/null || fail "replace: nothing came"
  cp "$UP/tree/daily/big.bin" "$WORK/big-old.bin"
  head -c "$BIG_NEW_BYTES" /dev/urandom > "$UP/tree/daily/big.bin.new"
  mv "$UP/tree/daily/big.bin.new" "$UP/tree/daily/big.bin"
  sed -i "s/^size=$BIG_BYTES\r\$/size=$BIG_NEW_BYTES\r/" "$UP/tree/daily/update.ver"
  cp "$UP/tree/daily/big.bin" "$UP/tree/daily/update.ver" "$EXPECTED/daily/"
}

# The held download ends: it must have got the old file whole.
check_held_download() {
  cat <&4 >>"$WORK/held"
  exec 4<&- 4>&-
  local body=$(( $(stat -c %s "$WORK/held") - BIG_BYTES ))
  head -c "$body" "$WORK/held" | grep -qaF "Content-Length: $BIG_BYTES" ||
    fail "replace: the held download has no header for the old file"
  tail -c "$BIG_BYTES" "$WORK/held" | cmp -s - "$WORK/big-old.bin" ||
    fail "replace: the held download is not the old file whole"
}

case_daemon_service() {
  local log=$TOOL_DIR/vestrel.log waits
  cp "$EXE_DIR/vestrel.exe" "$TOOL_DIR/vestrel.exe"
  rm -f "$log"
  SVC_PORT=$(free_port)
  # Drive letter and forward slashes, the same mirror as the console's; the
  # subnet in the older address forms (octal, two parts, one hex number),
  # which Winsock has no inet_aton for: the platform layer reads them.

  windows_config "$TOOL_DIR/vestrel.conf" "Z:$WORK/mirror" "Z:$WORK/service-tmp" "$SVC_PORT" \
    0177.0/0xff000000
  hold_big_file
  run_tool vestrel-install daemon-install
  expect_box daemon-install 'vestrel service installed as\nC:\\Program Files\\Vestrel\\vestrel.exe' Info 00000040
  wine_quiet sc start vestrel >/dev/null || fail "sc start vestrel failed"
  wait_until 30 service_running || fail "service: not running: $(service_state)"
  # Wine, like Windows before its POSIX renames, renames nothing over a
  # file that is open: the old file is moved aside (the LAN server opens
  # with delete sharing), the new one takes its place at once, and the old
  # one goes when its reader closes it. Meanwhile new clients get the new.
  wait_until 90 log_has "$log" "daily/big.bin downloaded ($BIG_NEW_BYTES)." ||
    fail "service: the new big file was not downloaded: $(tail -n 20 "$log" 2>/dev/null)"
  wait_until 10 cmp -s "$WORK/mirror/daily/big.bin" "$EXPECTED/daily/big.bin" ||
    fail "replace: the new file did not take the old one's place while a client read it"
  ! log_has "$log" 'MoveFileEx(' || fail "replace: $(grep -F 'MoveFileEx(' "$log")"
  fetch_same "$CON_PORT" daily/big.bin "$EXPECTED/daily/big.bin"
  local aside
  aside=$(find "$WORK/mirror/daily" -name 'big.bin.vestrel-old-*' | wc -l)
  sleep "$HELD_SECONDS"
  check_held_download
  aside_gone() { [ -z "$(find "$WORK/mirror/daily" -name 'big.bin.vestrel-old-*')" ]; }
  wait_until 20 aside_gone || fail "replace: the old file stays after its reader closed it"
  wait_until 90 log_has "$log" '------- "weekly" update ended  -------' ||
    fail "service: no pass: $(tail -n 20 "$log" 2>/dev/null)"
  diff -r "$EXPECTED" "$WORK/mirror" > "$WORK/mirror.diff" ||
    fail "service: the mirror differs from the upstream: $(head "$WORK/mirror.diff")"
  pass "replace: the new big file took the old one's place at once while a LAN client held the old one ($aside moved aside); that client got the old one whole, a new client the new one; the old one went when its reader closed it"
  log_has "$log" "WWW allow: 127.0.0.0/255.0.0.0" || fail "service: $(grep 'WWW allow' "$log")"
  wait_until 20 port_listens "$SVC_PORT" || fail "service: the LAN server does not listen"
  fetch_same "$SVC_PORT" daily/big.bin "$EXPECTED/daily/big.bin"
  fetch_same "$SVC_PORT" weekly/update.ver "$EXPECTED/weekly/update.ver"
  run_tool vestrel-uninstall daemon-uninstall
  expect_box daemon-uninstall 'vestrel service uninstalled' Info 00000040
  returned daemon-uninstall ControlService 00000001
  returned daemon-uninstall DeleteService 00000001
  waits=$(count_calls daemon-uninstall Sleep)
  wait_until 20 not_registered || fail "service: still registered"
  wait_until 20 log_has "$log" "$ENDED_BANNER" || fail "service: no ended banner"
  clean_run "$log" service
  pass "service: installed, started by sc, mirrored and served; stopped by the uninstaller after $waits wait(s) of 1 s and removed; one clean run in the log"
}

# A stop through the manager: STOP_PENDING with a wait hint at once, then
# STOPPED with exit code 0.
case_daemon_service_stop() {
  local log=$TOOL_DIR/vestrel.log runs
  run_tool vestrel-install daemon-install-again
  wine_quiet sc start vestrel >/dev/null || fail "sc start vestrel failed"
  wait_until 30 service_running || fail "service: not running: $(service_state)"
  wait_until 60 log_has "$log" "Waiting for update time.." || fail "service: no pass"
  wine_output sc stop vestrel > "$WORK/sc-stop" || fail "sc stop vestrel failed: $(cat "$WORK/sc-stop")"
  grep -qE 'STATE *: *3 +STOP_PENDING' "$WORK/sc-stop" || fail "sc stop: $(cat "$WORK/sc-stop")"
  grep -qE 'WAIT_HINT *: *0x1388' "$WORK/sc-stop" || fail "sc stop: no wait hint: $(cat "$WORK/sc-stop")"
  wait_until 20 service_stopped || fail "service: not stopped: $(service_state)"
  wine_output sc query vestrel > "$WORK/sc-query"
  grep -qE 'WIN32_EXIT_CODE *: *0 ' "$WORK/sc-query" || fail "service: $(cat "$WORK/sc-query")"
  runs=$(grep -cF -- "$ENDED_BANNER" "$log")
  [ "$runs" -eq 2 ] || fail "service: $runs ended banners after two runs"
  [ "$(tail -n 1 "$log" | tr -d '\r' | cut -d' ' -f3-)" = "$ENDED_BANNER" ] ||
    fail "service: the ended banner is not last"
  run_tool vestrel-uninstall daemon-uninstall-stopped
  wait_until 20 not_registered || fail "service: still registered"
  pass "sc stop: STOP_PENDING with a 5 s wait hint, then STOPPED with exit code 0, the ended banner last"
}

# An index archive that crashes the UnRAR library: the library runs in a
# child process, so only that channel fails and the daemon goes on.
case_daemon_hostile_archive() {
  local dir=$WORK/hostile port status=0
  mkdir -p "$dir" "$UP/tree/hostile"
  cp "$SOURCE_DIR/tests/fixtures/rar_library_crash.rar" "$UP/tree/hostile/update.ver"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  port=$(free_port)
  windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" \
    "$(windows_path "$dir/tmp")" "$port"
  sed -i 's/^updates=daily,weekly/updates=hostile,weekly/' "$dir/vestrel.conf"
  wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
  local pid=$!
  STARTED_PIDS+=($pid)
  wait_until 90 log_has "$dir/vestrel.log" '------- "weekly" update ended  -------' ||
    fail "hostile archive: no pass: $(tail -n 20 "$dir/vestrel.log" 2>/dev/null)"
  log_has "$dir/vestrel.log" 'unpacker: the archive library ended by signal 11 on ' ||
    fail "hostile archive: no crash logged: $(grep -i 'unpack\|RAR' "$dir/vestrel.log" | head -n 5)"
  cmp -s "$EXPECTED/weekly/update.ver" "$dir/mirror/weekly/update.ver" ||
    fail "hostile archive: the next channel was not mirrored"
  kill -INT "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "hostile archive: ended with exit code $status after Ctrl-C"
  pass "hostile archive: the library's crash ends only its child process; the next channel is mirrored"
}

# A LAN client that speaks Perl's sockets, which bash's /dev/tcp cannot:
# it sends request (none when empty), one urgent byte a second later, and
# then reads nothing for hold seconds. With wait_close it reads instead,
# and prints the seconds until the server closed the connection.
raw_client() {  # port, request, hold seconds[, wait_close]
  perl -MIO::Socket::INET -MSocket -e '
    my ($port, $request, $hold, $wait_close) = @ARGV;
    my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port)
      or die "connect: $!\n";
    if (length $request) { syswrite($s, $request); sleep 1; }
    defined send($s, "!", MSG_OOB) or die "send: $!\n";
    my $start = time;
    if ($wait_close) {
      local $SIG{ALRM} = sub { print "open\n"; exit 0 };
      alarm $hold;
      my $byte;
      1 while sysread($s, $byte, 1);
      print time - $start, "\n";
    } else {
      sleep $hold;
    }' "$@"
}

# A LAN client that sends more than its request for a big file, never
# reads, and sends a byte a second: prints the seconds until the server
# has closed the connection (a send fails), or "open" after limit seconds.
linger_client() {  # port, limit seconds
  perl -MIO::Socket::INET -e '
    my ($port, $limit) = @ARGV;
    $SIG{PIPE} = "IGNORE";
    my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port)
      or die "connect: $!\n";
    syswrite($s, "GET /big.bin HTTP/1.0\r\n\r\n" . ("m" x 1000));
    my $start = time;
    while (time - $start < $limit) {
      sleep 1;
      defined send($s, "m", 0) or do { print time - $start, "\n"; exit 0 };
    }
    print "open\n";' "$@"
}

# Connects count times from 127.0.0.9, each time until the server closes.
knock_client() {  # port, count
  perl -MIO::Socket::INET -e '
    my ($port, $count) = @ARGV;
    for (1 .. $count) {
      my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port,
                                    LocalAddr => "127.0.0.9") or die "connect: $!\n";
      my $byte;
      1 while sysread($s, $byte, 1);
    }' "$@"
}

# Opens count connections from 127.0.0.3 that send nothing, and prints,
# 5 s later, how many of them the server left open; then holds them.
flood_client() {  # port, count, hold seconds
  perl -MIO::Socket::INET -MIO::Select -e '
    my ($port, $count, $hold) = @ARGV;
    my @held;
    for (1 .. $count) {
      push @held, IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => $port,
                                        LocalAddr => "127.0.0.3") or die "connect: $!\n";
    }
    sleep 5;
    my $open = 0;
    for my $s (@held) {
      my $byte;
      $open++ unless IO::Select->new($s)->can_read(0) && !sysread($s, $byte, 1);
    }
    print "$open\n";
    close STDOUT;
    sleep $hold;' "$@"
}

# Lines of broken transfers that give the reason in words, not a number.
send_failures_named() {
  tr -d '\r' < "$1" | grep -cE 'minihttp\(\): send\(\) failed \([A-Z][a-z ]+\)\.$' || true
}
more_send_failures_named() { [ "$(send_failures_named "$1")" -gt "$2" ]; }

# CPU time a process has used, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Clients that try to hold the LAN server, against a daemon of their own
# that only serves.
case_daemon_hostile_clients() {
  local dir=$WORK/clients port pid before after spent ticks status=0
  mkdir -p "$dir/mirror"
  head -c $((32 * 1024 * 1024)) /dev/zero > "$dir/mirror/big.bin"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  port=$(free_port)
  # The mirror is reached as a share, \\vestrel-test\mirror, which Wine
  # maps through its dosdevices/unc folder.
  mkdir -p "$WINEPREFIX/dosdevices/unc/vestrel-test"
  ln -sfn "$dir/mirror" "$WINEPREFIX/dosdevices/unc/vestrel-test/mirror"
  # Every client here but 127.0.0.9, which is refused.
  windows_config "$dir/vestrel.conf" '\\vestrel-test\mirror' \
    "$(windows_path "$dir/tmp")" "$port" 127.0.0.0/255.255.255.248
  sed -i 's/^updates=daily,weekly/updates=/' "$dir/vestrel.conf"
  wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
  pid=$!
  STARTED_PIDS+=($pid)
  wait_until 60 port_listens "$port" || fail "clients: the LAN server does not listen"

  # One urgent byte after a request for a big file that is never read,
  # one urgent byte alone: neither may wake the server, and each session
  # ends one wait (60 s) after the last byte that moved.
  raw_client "$port" $'GET /big.bin HTTP/1.0\r\n\r\n' 100 &
  local stalled=$!
  STARTED_PIDS+=($stalled)
  raw_client "$port" '' 100 wait_close > "$dir/urgent-only" &
  local urgent_only=$!
  STARTED_PIDS+=($urgent_only)
  # A reader that stops after sending more than its request: let go with
  # the timed-out line, not kept for another client wait.
  linger_client "$port" 150 > "$dir/linger" &
  local linger=$!
  STARTED_PIDS+=($linger)
  wait_until 20 log_has "$dir/vestrel.log" 'minihttp():"/big.bin" requested.' ||
    fail "clients: the big file was not requested"
  sleep 2
  before=$(cpu_ticks "$pid")
  sleep 5
  after=$(cpu_ticks "$pid")
  ticks=$(getconf CLK_TCK)
  spent=$((after - before))
  [ "$spent" -lt "$ticks" ] || fail "clients: vestrel.exe used $spent ticks of CPU in 5 s of urgent bytes"
  wait "$urgent_only" || fail "clients: the urgent-only client failed"
  [ "$(cat "$dir/urgent-only")" != open ] || fail "clients: an urgent byte alone kept its session open"
  wait_until 90 log_has "$dir/vestrel.log" 'minihttp(): send() failed (Connection timed out).' ||
    fail "clients: the stalled client's session was not ended: $(grep 'send() failed' "$dir/vestrel.log")"
  kill -TERM "$stalled" 2>/dev/null || true
  wait "$stalled" 2>/dev/null || true
  wait "$linger" || fail "clients: the lingering client failed"
  local lingered
  lingered=$(cat "$dir/linger")
  [ "$lingered" != open ] && [ "$lingered" -lt 90 ] ||
    fail "clients: a stalled reader that sent more was let go after $lingered s, not with its time-out"
  pass "clients: a stalled reader that sent more than its request was let go after $lingered s"
  pass "clients: urgent bytes cost $spent of $((5 * ticks)) ticks in 5 s; the urgent byte alone was let go after $(cat "$dir/urgent-only") s, the stalled reader after the client wait"

  # One host holding idle connections gets a quarter of the 661 sessions;
  # the rest are closed at once, and another host is served meanwhile.
  echo small > "$dir/mirror/small.bin"
  flood_client "$port" 200 60 > "$dir/flood" &
  local flood=$!
  STARTED_PIDS+=($flood)
  wait_until 30 log_has "$dir/vestrel.log" \
    'minihttp(): 127.0.0.3 closed: it holds 165 sessions, the most one address may.' ||
    fail "clients: the flood was not held to its share: $(grep -c '127.0.0.3 connected' "$dir/vestrel.log") connected"
  curl -sf --max-time 30 --interface 127.0.0.2 "http://127.0.0.1:$port/small.bin" -o "$dir/small" ||
    fail "clients: another host was not served during the flood"
  cmp -s "$dir/small" "$dir/mirror/small.bin" || fail "clients: another host got the wrong file"
  wait_until 20 test -s "$dir/flood" || fail "clients: the flood did not report"
  [ "$(cat "$dir/flood")" -eq 165 ] || fail "clients: $(cat "$dir/flood") of the flood's connections stayed open"
  kill -TERM "$flood" 2>/dev/null || true
  wait "$flood" 2>/dev/null || true
  pass "clients: one host's 200 idle connections held to 165 sessions, another host served meanwhile from the share"

  # Names Windows opens as devices, in any directory and with any
  # extension, are refused before anything is opened: curl's HTTP/1.1
  # is told the file is not found.
  local name code
  for name in COM1 nul.txt sub/Aux LPT9.bin; do
    code=$(curl -s --max-time 10 -w '%{http_code}' "http://127.0.0.1:$port/$name" -o "$dir/device") || true
    [ "$code" = 404 ] && [ "$(cat "$dir/device")" = "404 Not Found" ] ||
      fail "clients: /$name was answered $code: $(head -c 80 "$dir/device")"
    wait_until 10 log_has "$dir/vestrel.log" "/$name\" not found." ||
      fail "clients: /$name was not refused as not found"
  done
  # A file past 4 GiB is announced with its whole length; the client that
  # leaves after the header is logged with the reason.
  truncate -s $((4 * 1024 * 1024 * 1024 + 6)) "$dir/mirror/huge.bin"
  local announced named
  named=$(send_failures_named "$dir/vestrel.log")
  announced=$(exec 3<>"/dev/tcp/127.0.0.1/$port"
              printf 'GET /huge.bin HTTP/1.0\r\n\r\n' >&3
              timeout 10 head -c 200 <&3 | tr -d '\r' | grep -a '^Content-Length:') || true
  [ "$announced" = "Content-Length: 4294967302" ] || fail "clients: a 4 GiB + 6 file announced as '$announced'"
  wait_until 30 more_send_failures_named "$dir/vestrel.log" "$named" ||
    fail "clients: no reason for the broken transfer: $(grep 'send() failed' "$dir/vestrel.log")"
  # HTTP/1.1: a range past 4 GiB, the size asked with HEAD, a revalidation
  # and a resumed download, as the Linux build answers them.
  printf 'tail!\n' | dd of="$dir/mirror/huge.bin" bs=1 seek=$((4 * 1024 * 1024 * 1024)) conv=notrunc status=none
  local part etag
  part=$(curl -sf --max-time 30 -r 4294967296- "http://127.0.0.1:$port/huge.bin") ||
    fail "ranges: bytes=4294967296- of huge.bin was not answered"
  [ "$part" = "tail!" ] || fail "ranges: bytes=4294967296- of huge.bin gave '$part'"
  curl -sfI --max-time 30 "http://127.0.0.1:$port/huge.bin" | tr -d '\r' > "$dir/head" ||
    fail "ranges: HEAD /huge.bin was not answered"
  grep -qx 'Content-Length: 4294967302' "$dir/head" && grep -qx 'Accept-Ranges: bytes' "$dir/head" ||
    fail "ranges: HEAD /huge.bin said: $(cat "$dir/head")"
  etag=$(sed -n 's/^ETag: //p' "$dir/head")
  [ "$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" \
        "http://127.0.0.1:$port/huge.bin")" = 304 ] || fail "ranges: If-None-Match $etag was not answered 304"
  printf 'sma' > "$dir/resumed"
  curl -sf --max-time 30 -C - -o "$dir/resumed" "http://127.0.0.1:$port/small.bin" ||
    fail "ranges: curl -C - could not resume small.bin"
  cmp -s "$dir/resumed" "$dir/mirror/small.bin" || fail "ranges: the resumed small.bin differs"
  rm -f "$dir/mirror/huge.bin"
  pass "clients: device names refused before any open; 4 GiB + 6 bytes announced whole; send failures name their reason"
  pass "ranges: a part past 4 GiB, HEAD's exact length, a 304 for the current ETag, curl -C - resuming"

  # Refusals just before the stop: their count is written before the
  # ended banner, not lost with the daemon.
  knock_client "$port" 30 || fail "clients: the refused client could not connect"
  wait_until 20 log_has "$dir/vestrel.log" 'minihttp(): 127.0.0.9 dropped.' ||
    fail "clients: 127.0.0.9 was not refused"
  kill -INT "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "clients: ended with exit code $status after Ctrl-C"
  local counted ended
  counted=$(grep -n 'minihttp(): 127.0.0.9 dropped 29 more times.' "$dir/vestrel.log" | cut -d: -f1)
  ended=$(grep -nF -- "$ENDED_BANNER" "$dir/vestrel.log" | cut -d: -f1)
  [ -n "$counted" ] && [ -n "$ended" ] && [ "$counted" -lt "$ended" ] ||
    fail "clients: the refusals' count is not in the log before the ended banner: $(grep '127.0.0.9' "$dir/vestrel.log")"
  pass "clients: 30 refusals of one address just before Ctrl-C accounted for before the ended banner"
}

# Two listed names whose downloads meet in temppath: meet/a/K lands at
# tmp\K, K\win.bin at tmp\K\win.bin. One download at a time and four at
# once, each into a fresh mirror: both files whole after the first pass,
# nothing else there, no placement refused.
case_daemon_meeting_paths() {
  local connections dir port status expected=$WORK/meet-expected
  mkdir -p "$UP/tree/meet/meet/a" "$UP/tree/meet/K" "$expected"
  printf 'file' > "$UP/tree/meet/meet/a/K"
  printf 'wbin' > "$UP/tree/meet/K/win.bin"
  printf '[F]\r\nfile=meet/a/K\r\nsize=4\r\n[N]\r\nfile=K\\win.bin\r\nsize=4\r\n' \
    > "$UP/tree/meet/update.ver"
  cp -r "$UP/tree/meet/." "$expected"
  for connections in 1 4; do
    dir=$WORK/meet-$connections
    status=0
    mkdir -p "$dir"
    cp "$EXE_DIR/vestrel.exe" "$dir/"
    port=$(free_port)
    windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" \
      "$(windows_path "$dir/tmp")" "$port"
    sed -i 's/^updates=daily,weekly/updates=meet/' "$dir/vestrel.conf"
    printf 'connections=%s\r\n' "$connections" >> "$dir/vestrel.conf"
    wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
    local pid=$!
    STARTED_PIDS+=($pid)
    wait_until 90 log_has "$dir/vestrel.log" '------- "meet" update ended  -------' ||
      fail "meeting paths: no pass: $(tail -n 20 "$dir/vestrel.log" 2>/dev/null)"
    diff -r "$expected" "$dir/mirror/meet" > "$WORK/meet.diff" ||
      fail "meeting paths, connections=$connections: $(head "$WORK/meet.diff"; grep -E 'failed|stays' "$dir/vestrel.log")"
    kill -INT "$pid"
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "meeting paths: ended with exit code $status after Ctrl-C"
    clean_run "$dir/vestrel.log" "meeting paths, connections=$connections"
  done
  pass "meeting paths: meet/a/K and K\\win.bin, whose downloads meet in temppath, both mirrored whole in one pass with connections=1 and 4"
}

case_daemon_console_stop() {
  local status=0
  # Wine turns SIGINT into the console's Ctrl-C event.
  kill -INT "$CON_PID"
  wait "$CON_PID" || status=$?
  [ "$status" -eq 0 ] || fail "console: ended with exit code $status after Ctrl-C"
  clean_run "$CON/vestrel.log" console
  pass "console: Ctrl-C ends it with exit code 0, the ended banner last"
}

