# Sourced by scripts/package-test: removal and purge, and what they leave.
# shellcheck shell=bash

check_removed() {  # after dpkg -r
  expect_absent "$PROGRAM"
  expect_absent "$WINDOWS_DIR"
  expect_absent /lib/systemd/system/vestrel.service
  grep -q "the operator's line" "$CONF" || fail "removal lost $CONF"
  [ -s "$LOG_DIR/vestrel.log" ] || fail "removal lost the log"
  [ -f "$DATA_DIR/mirror/daily/engine.bin" ] || fail "removal lost the mirror"
  getent passwd "$USER_NAME" >/dev/null || fail "removal deleted the user"
  pass "dpkg -r keeps $CONF, the log, the mirror and the user"
}

check_purged_keeping_mirror() {  # mirror's parent directory
  expect_absent "$CONF_DIR"
  expect_absent "$LOG_DIR"
  expect_absent "$1/tmp"
  expect_absent "$STATE_DIR/vestrel.prom"
  [ -f "$1/mirror/daily/engine.bin" ] || fail "purge deleted a mirror that held files"
  getent passwd "$USER_NAME" >/dev/null || fail "purge deleted the owner of the kept mirror"
  pass "purge removes configuration, log and state, keeps the filled mirror in $1 and its owner"
}

remove_leftovers() {
  rm -rf "$STATE_DIR" "$OLD_DATA_DIR" "$OLD_DIR" "$CONF_DIR" "$LOG_DIR"
  if getent passwd "$USER_NAME" >/dev/null; then deluser --system --quiet "$USER_NAME" >/dev/null 2>&1; fi
  if getent group "$USER_NAME" >/dev/null; then delgroup --system --quiet "$USER_NAME" >/dev/null 2>&1; fi
}

check_nothing_left() {
  ! dpkg -s vestrel >/dev/null 2>&1 || fail "package still known to dpkg"
  ! getent passwd "$USER_NAME" >/dev/null || fail "user $USER_NAME left"
  ! getent group "$USER_NAME" >/dev/null || fail "group $USER_NAME left"
  local path
  for path in "$CONF_DIR" "$LOG_DIR" "$STATE_DIR" "$OLD_DIR" "$OLD_DATA_DIR" \
    /lib/systemd/system/vestrel.service /etc/systemd/system/vestrel.service "$LOGROTATE"; do
    expect_absent "$path"
  done
  ! ls /etc/systemd/system/*.wants/vestrel.service >/dev/null 2>&1 || fail "an enable link is left"
}

preflight() {
  if dpkg -s vestrel >/dev/null 2>&1 || getent passwd "$USER_NAME" >/dev/null ||
    [ -e "$CONF_DIR" ] || [ -e "$STATE_DIR" ] || [ -e "$OLD_DIR" ] || [ -e "$OLD_DATA_DIR" ]; then
    fail "vestrel is already installed here (package, user, $CONF_DIR, $STATE_DIR, $OLD_DIR or $OLD_DATA_DIR)"
  fi
}
