# Sourced by scripts/package-test: an upgrade from the first packages' layout.
# shellcheck shell=bash

# The first packages installed everything in /opt/vestrel, made
# vestrel.conf there from the example, and kept the mirror in
# /srv/vestrel. An operator's edited configuration, its log, a mirror
# holding a file that the upstream no longer lists, an enable link and
# node_exporter's link must all come through the upgrade, and the daemon
# must go on mirroring into /srv/vestrel under the new unit.
upgrade_from_old_layout() {  # work dir, old package, new package, upstream port, LAN port
  local work=$1 old_conf=$OLD_DIR/vestrel.conf textfile=/var/lib/prometheus/node-exporter made_textfile=no
  [ -d "$textfile" ] || { mkdir -p "$textfile"; made_textfile=yes; }
  dpkg -i "$2" > "$work/dpkg-old.log" 2>&1 < /dev/null || fail "installing the old package: $(cat "$work/dpkg-old.log")"
  [ -x "$OLD_DIR/vestrel" ] && [ -f "$old_conf" ] || fail "the old package did not install $OLD_DIR"
  configure_for_test "$old_conf" "$4" "$5"
  sed -i "s|^password=.*|password=$SECRET|" "$old_conf"
  echo "# the operator's line" >> "$old_conf"
  cp "$old_conf" "$work/old.conf"
  printf '01.12.2026 06:00:00 a line of the old log\r\n' > "$OLD_DIR/vestrel.log"
  echo "kept" > "$work/kept.bin"
  install -d -o "$USER_NAME" -g "$USER_NAME" -m 0750 "$OLD_DATA_DIR/mirror/daily"
  install -o "$USER_NAME" -g "$USER_NAME" -m 0640 "$work/kept.bin" "$OLD_DATA_DIR/mirror/daily/kept.bin"
  chown "$USER_NAME:$USER_NAME" "$OLD_DIR/vestrel.log"
  mkdir -p /etc/systemd/system/multi-user.target.wants
  ln -sf /lib/systemd/system/vestrel.service /etc/systemd/system/multi-user.target.wants/vestrel.service
  [ "$(readlink "$textfile/vestrel.prom")" = "$OLD_DIR/vestrel.prom" ] || fail "the old package made no metrics link"

  dpkg -i "$3" > "$work/dpkg-upgrade.log" 2>&1 < /dev/null || fail "upgrade: $(cat "$work/dpkg-upgrade.log")"
  # The first packages also owned /opt itself, which holds other programs.
  ! grep -i 'warning' "$work/dpkg-upgrade.log" | grep -vqF "old directory '/opt': Directory not empty" ||
    fail "the upgrade warns: $(cat "$work/dpkg-upgrade.log")"
  expect_absent "$OLD_DIR"
  expect_absent "$CONF.from-opt"
  expect_stat "$CONF" "root:$USER_NAME" 640
  head -n "$(wc -l < "$work/old.conf")" "$CONF" | cmp -s - "$work/old.conf" || fail "the moved $CONF lost edits"
  grep -qx "logpath=$LOG_DIR" "$CONF" && grep -qx "statepath=$STATE_DIR" "$CONF" ||
    fail "the moved $CONF lacks logpath or statepath: $(cat "$CONF")"
  grep -qx "basepath=$OLD_DATA_DIR/mirror" "$CONF" || fail "the moved $CONF lost its basepath"
  # dpkg sees an edited conffile, so it asks before a later package changes it.
  dpkg --verify vestrel | grep -qE "^..5...... c $CONF\$" || fail "dpkg does not see $CONF as edited"
  grep -q 'a line of the old log' "$LOG_DIR/vestrel.log" || fail "the old log was not moved"
  [ "$(readlink "$textfile/vestrel.prom")" = "$STATE_DIR/vestrel.prom" ] ||
    fail "metrics link: $(readlink "$textfile/vestrel.prom")"
  [ -L /etc/systemd/system/multi-user.target.wants/vestrel.service ] || fail "the upgrade dropped the enable link"
  "$PROGRAM" --check-config "$CONF" > /dev/null 2>&1 || fail "--check-config finds the moved $CONF unsound"
  check_secret_confined
  pass "upgrade from $OLD_DIR: $CONF moved with its edits and logpath/statepath, the log moved, links kept"

  local data=$DATA_DIR
  DATA_DIR=$OLD_DATA_DIR
  start_daemon_for_a_pass "$work"
  check_mirrored "$OLD_DATA_DIR/mirror"
  cmp -s "$OLD_DATA_DIR/mirror/daily/kept.bin" "$work/kept.bin" || fail "the upgrade lost a mirrored file"
  grep -q 'a line of the old log' "$LOG_DIR/vestrel.log" || fail "the daemon did not carry on the old log"
  stop_daemon "$work"
  pass "after the upgrade the daemon mirrors into $OLD_DATA_DIR/mirror and carries on the log"
  DATA_DIR=$data

  dpkg --purge vestrel > "$work/dpkg-purge-upgraded.log" 2>&1 || fail "purge: $(cat "$work/dpkg-purge-upgraded.log")"
  check_purged_keeping_mirror "$OLD_DATA_DIR"
  expect_absent "$textfile/vestrel.prom"
  [ "$made_textfile" = no ] || rm -rf /var/lib/prometheus
  remove_leftovers
  check_nothing_left
}
