# Sourced by scripts/package-test: the installed daemon run as its unit would: the sample upstream, its start, stop and reload, its log's rotation by size, and what it mirrors.
# shellcheck shell=bash

# A second vestrel serves the demo's sample tree: channel "daily" with a
# plain index, channel "weekly" with its index packed by rar, so the
# installed daemon needs its libunrar too.
SAMPLE=$SOURCE_DIR/demo/upstream

make_upstream() {  # work dir, port
  local dir=$1/upstream
  mkdir -p "$dir" "$1/pack"
  cp -r "$SAMPLE" "$dir/tree"
  cp "$SAMPLE/weekly/update.ver" "$1/pack/update.ver"
  (cd "$1/pack" && rar a -inul -ep packed.rar update.ver)
  mv "$1/pack/packed.rar" "$dir/tree/weekly/update.ver"
  cp "$BUILD_DIR/vestrel" "$dir/vestrel"
  cat > "$dir/vestrel.conf" <<EOF2
basepath=tree
temppath=tmp
user=
password=
updates=
update_ver=update.ver
startup_server=http://127.0.0.1:$2
ignorelist=
updateat=25:99
listenport=$2
listenaddress=127.0.0.1
allowedsubnet=127.0.0.0/255.0.0.0
EOF2
}

# In the throwaway root the upstream gets a name of its own in /etc/hosts,
# so the installed daemon resolves it like an operator's host name; on the
# machine itself /etc/hosts is left alone and the address is given.
upstream_host() {
  if [ "${VESTREL_THROWAWAY_ROOT:-}" = 1 ]; then
    grep -q ' upstream.vestrel.test$' /etc/hosts || echo "127.0.0.1 upstream.vestrel.test" >> /etc/hosts
    echo upstream.vestrel.test
  else
    echo 127.0.0.1
  fi
}

configure_for_test() {  # configuration file, upstream port, LAN port
  local conf=$1 host
  host=$(upstream_host)
  sed -i -e "s|^startup_server=.*|startup_server=http://$host:$2|" \
    -e "s|^listenport=.*|listenport=$3|" \
    -e "s|^updates=.*|updates=daily,weekly|" \
    -e "s|^listenaddress=.*|listenaddress=127.0.0.1|" \
    -e "s|^# allowedsubnet=.*|allowedsubnet=127.0.0.0/255.0.0.0|" "$conf"
  grep -qx "listenport=$3" "$conf" || fail "could not set listenport"
}

start_upstream() {
  local dir=$1/upstream
  "$dir/vestrel" & started_pids+=($!)
  wait_for "$WAIT_SECONDS" grep -q 'ready for clients' "$dir/vestrel.log" 2>/dev/null ||
    fail "upstream vestrel did not start: $(cat "$dir/vestrel.log" 2>/dev/null)"
}

# The process that runs the daemon: strace's child when it traces.
daemon_pid_of() {
  local runner=$1 child
  if [ -f "$2/out/traced" ]; then
    child=$(cat "/proc/$runner/task/$runner/children" 2>/dev/null || true)
    echo "${child%% *}"
  else
    echo "$runner"
  fi
}

passes_ended() {
  log_text 2>/dev/null | grep -cF -- '------- "weekly" update ended  -------' || true
}

pass_ended_or_exited() { [ "$(passes_ended)" -gt "$1" ] || ! kill -0 "$2" 2>/dev/null; }

# Starts the installed daemon as its unit would, waits for the end of its
# first pass, and leaves it running (its runner in daemon_runner).
daemon_runner=
start_daemon_for_a_pass() {  # work dir
  local work=$1 before
  mkdir -p "$work/out"
  before=$(passes_ended)
  unshare -m --propagation private -- "$SCRIPT" --sandboxed "$work" \
    >> "$work/out/stdio" 2>&1 &
  daemon_runner=$!
  started_pids+=("$daemon_runner")
  wait_for "$WAIT_SECONDS" pass_ended_or_exited "$before" "$daemon_runner" || true
  [ "$(passes_ended)" -gt "$before" ] ||
    fail "no pass ended: $(cat "$work/out/stdio"; log_text 2>/dev/null | grep -E 'failed|incomplete|ended')"
}

# SIGTERM: exit 0, the ended banner last.
stop_daemon() {  # work dir
  local daemon status=0 last
  daemon=$(daemon_pid_of "$daemon_runner" "$1")
  [ -n "$daemon" ] || fail "cannot find the daemon's process"
  kill -TERM "$daemon"
  wait "$daemon_runner" || status=$?
  forget_started "$daemon_runner"
  [ "$status" -eq 0 ] || fail "daemon exited with $status: $(cat "$1/out/stdio")"
  last=$(log_text | tail -n 1)
  [ "${last#* * }" = "========= vestrel ended =========" ] || fail "last log line: $last"
}

# The unit's ExecReload, with the daemon's pid: the daemon reopens its log
# (here moved away, as a log rotation would) and reloads its configuration.
reload_daemon() {  # work dir
  local daemon reload=() word
  daemon=$(daemon_pid_of "$daemon_runner" "$1")
  for word in $(unit_command ExecReload); do reload+=("${word//\$MAINPID/$daemon}"); done
  mv "$LOG_DIR/vestrel.log" "$LOG_DIR/vestrel.log.moved"
  "${reload[@]}" || fail "ExecReload failed: ${reload[*]}"
  wait_for 20 grep -q 'SIGHUP received' "$LOG_DIR/vestrel.log" 2>/dev/null ||
    fail "no reload after ${reload[*]}: $(ls -l "$LOG_DIR")"
  rm -f "$LOG_DIR/vestrel.log.moved"
  pass "ExecReload (${reload[*]}) reopens the log and reloads the configuration"
}

# A full log and an older generation: the first message must rotate
# them, which takes a rename and an unlink in the log directory.
seed_full_log() {
  truncate -s 10485760 "$LOG_DIR/vestrel.log"
  echo "older generation" > "$LOG_DIR/vestrel.log.0"
  chown "$USER_NAME:$USER_NAME" "$LOG_DIR/vestrel.log" "$LOG_DIR/vestrel.log.0"
}

check_rotated() {
  [ "$(stat -c %s "$LOG_DIR/vestrel.log.0")" = 10485760 ] ||
    fail "the full log was not rotated to vestrel.log.0"
  [ "$(stat -c %s "$LOG_DIR/vestrel.log")" -lt 1048576 ] || fail "vestrel.log was not started anew"
  pass "a full log rotates to vestrel.log.0 inside the sandbox"
}

check_mirrored() {  # mirror directory
  local name
  for name in daily/update.ver daily/engine.bin daily/sigs/main.sig daily/expired.lst \
    shared/common.dat weekly/tools/cleaner.bin weekly/update.ver; do
    cmp -s "$1/$name" "$SAMPLE/$name" || fail "$1/$name differs or is missing"
  done
  # The configuration's ignorelist skips LANG_ sections.
  expect_absent "$1/daily/lang"
  ! log_text | grep -q 'failed' || fail "failures in the log: $(log_text | grep failed)"
  pass "$1 holds both channels, the packed index unpacked, LANG_ left out"
}

run_installed_daemon() {  # work dir, LAN port
  local work=$1 port=$2
  seed_full_log
  start_daemon_for_a_pass "$work"
  pass "installed daemon mirrored both channels as $USER_NAME"
  check_rotated
  check_mirrored "$DATA_DIR/mirror"
  [ -z "$(ls -A "$DATA_DIR/tmp")" ] || fail "left in tmp: $(ls -A "$DATA_DIR/tmp")"
  # By default the mirror is the service's own; the unit's umask leaves
  # files readable, its directories keep others out.
  expect_stat "$DATA_DIR/mirror/daily" "$USER_NAME:$USER_NAME" 750
  expect_readable_file "$DATA_DIR/mirror/daily/engine.bin" "$USER_NAME:$USER_NAME"
  expect_readable_file "$LOG_DIR/vestrel.log" "$USER_NAME:adm"

  curl -sf --max-time 20 -o "$work/out/served" "http://127.0.0.1:$port/daily/engine.bin" ||
    fail "LAN server did not serve engine.bin"
  cmp -s "$work/out/served" "$SAMPLE/daily/engine.bin" || fail "served bytes differ"
  pass "LAN port $port serves the mirrored file"

  reload_daemon "$work"
  rotate_with_logrotate "$work" "$port"
  stop_daemon "$work"
  pass "SIGTERM: exit 0, ended banner last"
  # The textfile collector runs as another user: readable by all.
  expect_stat "$STATE_DIR/vestrel.prom" "$USER_NAME:$USER_NAME" 644
  grep -qx 'vestrel_channel_pass_complete{channel="weekly"} 1' "$STATE_DIR/vestrel.prom" ||
    fail "metrics file: $(cat "$STATE_DIR/vestrel.prom")"
}
