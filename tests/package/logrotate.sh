# Sourced by scripts/package-test: the alerting rules checked by promtool, and the installed logrotate file with the real logrotate.
# shellcheck shell=bash

# The installed rules as Prometheus' own checker reads them, and its unit
# test of where each alert fires, pointed at the installed file.
check_alert_rules() {  # work dir
  local out
  out=$(promtool check rules "$RULES" 2>&1) || fail "promtool check rules $RULES: $out"
  sed "s|^  - .*vestrel.rules.yml\$|  - $RULES|" "$SOURCE_DIR/tests/fixtures/vestrel.rules.test.yml" \
    > "$1/rules.test.yml"
  grep -qxF "  - $RULES" "$1/rules.test.yml" || fail "the rules test names no rule file"
  out=$(promtool test rules "$1/rules.test.yml" 2>&1) || fail "promtool test rules: $out"
  pass "promtool checks $RULES, and its alerts fire where the guide says"
}

# systemd is not running here: a stand-in systemctl, first on PATH, does
# its part of the postrotate (send the signal to the service's main
# process) when asked in the form the unit's own ExecReload takes, and
# records every call.
make_systemctl_stand_in() {  # work dir
  mkdir -p "$1/bin"
  cat > "$1/bin/systemctl" <<EOF2
#!/bin/sh
echo "\$*" >> "$1/out/systemctl.calls"
[ "\$*" = "kill --kill-whom=main -s HUP vestrel.service" ] || exit 1
kill -HUP "\$VESTREL_MAIN_PID"
EOF2
  chmod 755 "$1/bin/systemctl"
}

# The installed $LOGROTATE, forced twice with the real logrotate against
# the running daemon: each time the log is renamed, the daemon writes its
# next line to a new vestrel.log, the older generation is compressed, the
# daemon's own vestrel.log.0 is left alone, and the rotated files keep the
# service's owner and the group adm.
rotate_with_logrotate() {  # work dir, LAN port
  local work=$1 daemon round own_size out
  daemon=$(daemon_pid_of "$daemon_runner" "$work")
  make_systemctl_stand_in "$work"
  own_size=$(stat -c %s "$LOG_DIR/vestrel.log.0")
  for round in 1 2; do
    out=$(PATH="$work/bin:$PATH" VESTREL_MAIN_PID=$daemon \
      logrotate -f -s "$work/logrotate.state" "$LOGROTATE" 2>&1) || fail "logrotate -f: $out"
    [ -z "$out" ] || fail "logrotate -f says: $out"
    [ -f "$LOG_DIR/vestrel.log.1" ] || fail "logrotate round $round made no vestrel.log.1: $(ls -l "$LOG_DIR")"
    curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$2/rotated-$round.bin" || true
    wait_for 20 grep -q "rotated-$round.bin" "$LOG_DIR/vestrel.log" 2>/dev/null ||
      fail "after logrotate round $round the daemon wrote no line to a new vestrel.log: $(ls -l "$LOG_DIR")"
    ! grep -q "rotated-$round.bin" "$LOG_DIR/vestrel.log.1" || fail "round $round's line went to vestrel.log.1"
  done
  grep -q 'rotated-1.bin' "$LOG_DIR/vestrel.log.1" || fail "vestrel.log.1 is not the log between the rotations"
  zcat "$LOG_DIR/vestrel.log.2.gz" | grep -q 'SIGHUP received' ||
    fail "vestrel.log.2.gz is not the log before the first rotation"
  [ "$(stat -c %s "$LOG_DIR/vestrel.log.0")" = "$own_size" ] || fail "logrotate touched vestrel.log.0"
  [ "$(sort -u "$work/out/systemctl.calls")" = "kill --kill-whom=main -s HUP vestrel.service" ] ||
    fail "postrotate called: $(cat "$work/out/systemctl.calls")"
  local file
  for file in vestrel.log vestrel.log.1 vestrel.log.2.gz; do
    [ "$(stat -c %U:%G "$LOG_DIR/$file")" = "$USER_NAME:adm" ] ||
      fail "$file is not $USER_NAME:adm after logrotate: $(ls -l "$LOG_DIR")"
  done
  pass "logrotate -f $LOGROTATE twice: renamed and compressed, SIGHUP to the daemon, which writes to the new vestrel.log"
}
