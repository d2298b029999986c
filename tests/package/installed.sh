# Sourced by scripts/package-test: the installed system: the service user, files, owners and modes, the first configuration, the units, what the service user reaches, the password confined, a reinstall over an edited configuration.
# shellcheck shell=bash

check_user() {
  local uid shell home
  getent passwd "$USER_NAME" >/dev/null || fail "no user $USER_NAME"
  IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$USER_NAME")
  [ "$uid" -lt 1000 ] || fail "$USER_NAME is no system user (uid $uid)"
  [ "$shell" = /usr/sbin/nologin ] || fail "$USER_NAME has the shell $shell"
  [ "$(id -gn "$USER_NAME")" = "$USER_NAME" ] || fail "$USER_NAME lacks its own group"
  expect_absent "$home"
  # The group may read vestrel.conf: it is the service's alone.
  [ -z "$(getent group "$USER_NAME" | cut -d: -f4)" ] || fail "group $USER_NAME has members"
  pass "system user $USER_NAME (uid $uid, no login, no home, a group of its own)"
}

check_installed() {
  check_user
  expect_stat "$PROGRAM" root:root 755
  expect_stat "$CONF_DIR" root:root 755
  expect_stat "$CONF" "root:$USER_NAME" 640
  expect_stat "$(unit_file)" root:root 644
  expect_stat "$LOG_DIR" "$USER_NAME:adm" 2750
  expect_stat "$STATE_DIR" "$USER_NAME:$USER_NAME" 755
  expect_stat "$DATA_DIR/mirror" "$USER_NAME:$USER_NAME" 750
  expect_stat "$DATA_DIR/tmp" "$USER_NAME:$USER_NAME" 750
  expect_stat "$DOC_DIR/operator-guide.md" root:root 644
  expect_stat "$LOGROTATE" root:root 644
  expect_stat "$RULES" root:root 644
  [ "$(stat -c %d "$DATA_DIR/mirror")" = "$(stat -c %d "$DATA_DIR/tmp")" ] ||
    fail "mirror and tmp are on two file systems"
  ! ldd "$PROGRAM" | grep -q 'not found' || fail "unresolved libraries"
  expect_absent "$OLD_DIR"
  expect_absent "$OLD_DATA_DIR"
  pass "mirror and tmp on one file system; libraries resolve; nothing in $OLD_DIR or $OLD_DATA_DIR"
}

check_first_config() {
  cmp -s "$CONF" "$DOC_DIR/examples/vestrel.conf" || fail "$CONF is not the shipped one"
  # The configuration and the package agree on where the data lives.
  local line
  for line in "basepath=$DATA_DIR/mirror" "temppath=$DATA_DIR/tmp" "logpath=$LOG_DIR" \
    "statepath=$STATE_DIR"; do
    grep -qx "$line" "$CONF" || fail "$CONF lacks $line"
  done
  "$PROGRAM" --check-config "$CONF" > /dev/null 2>&1 || fail "--check-config finds the shipped $CONF unsound"
  pass "$CONF as shipped names the package's directories and passes --check-config"
}

# The unit's start check on copies of the shipped file: one the daemon
# runs on (an unknown key among its lines) passes, one it refuses (a line
# longer than the daemon reads) fails the start.
check_start_check_agrees() {
  local dir check word
  dir=$(mktemp -d)
  { cat "$CONF"; echo "allowsubnet=10.0.0.0/255.0.0.0"; } > "$dir/typo.conf"
  { cat "$CONF"; printf 'updates=%s\n' "$(head -c 5000 /dev/zero | tr '\0' c)"; } > "$dir/long.conf"
  for word in typo long; do
    read -ra check <<<"$(unit_command ExecStartPre)"
    check[${#check[@]}-1]=$dir/$word.conf
    if "${check[@]}" > "$dir/$word.out" 2>&1; then echo 0; else echo 1; fi > "$dir/$word.status"
  done
  [ "$(cat "$dir/typo.status")" = 0 ] || fail "ExecStartPre refuses a file with an unknown key: $(cat "$dir/typo.out")"
  grep -qF 'unknown key "allowsubnet"' "$dir/typo.out" || fail "ExecStartPre hides the unknown key"
  [ "$(cat "$dir/long.status")" = 1 ] || fail "ExecStartPre passes a line too long: $(cat "$dir/long.out")"
  rm -r "$dir"
  pass "ExecStartPre passes a file with an unknown key (and names it) and fails one with a line too long"
}

verify_unit() {
  check_start_check_agrees
  if ! command -v systemd-analyze >/dev/null; then
    say "systemd-analyze not found: unit not verified"
    return 0
  fi
  local out
  out=$(systemd-analyze verify "$(unit_file)" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  [ "$(unit_command ExecStartPre)" = "$PROGRAM --check-config $CONF" ] ||
    fail "ExecStartPre: $(unit_command ExecStartPre)"
  [ "$(unit_command ExecStart)" = "$PROGRAM --config $CONF" ] || fail "ExecStart: $(unit_command ExecStart)"
  unit_command ExecReload | grep -q -- '-HUP \$MAINPID$' || fail "ExecReload: $(unit_command ExecReload)"
  pass "systemd-analyze verify $(unit_file); ExecStartPre checks $CONF, ExecReload sends SIGHUP"
  say "$(systemd-analyze security --offline=yes "$(unit_file)" 2>/dev/null | tail -n 1)"
  verify_once_units
}

# The timer of one-shot passes and its service: verified as the daemon's
# unit is, the same check before the start and the same sandbox, and left
# disabled by the install (the daemon runs the passes unless the
# administrator swaps them).
verify_once_units() {
  local timer service out
  timer=$(UNIT=$ONCE_TIMER unit_file)
  service=$(UNIT=vestrel-once.service unit_file)
  out=$(systemd-analyze verify "$service" "$timer" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify warns: $out"
  [ "$(UNIT=vestrel-once.service unit_command ExecStart)" = "$PROGRAM --config $CONF --once" ] ||
    fail "vestrel-once ExecStart: $(UNIT=vestrel-once.service unit_command ExecStart)"
  [ "$(UNIT=vestrel-once.service unit_command ExecStartPre)" = "$(unit_command ExecStartPre)" ] ||
    fail "vestrel-once ExecStartPre differs from the daemon's"
  [ "$(sed -n '/^ProtectSystem=/,$p' "$service")" = "$(sed -n '/^ProtectSystem=/,/^SystemCallErrorNumber=/p' "$(unit_file)")" ] ||
    fail "vestrel-once.service has another sandbox than vestrel.service"
  ! ls /etc/systemd/system/*.wants/$ONCE_TIMER >/dev/null 2>&1 || fail "the install enabled $ONCE_TIMER"
  out=$(systemctl is-enabled "$ONCE_TIMER" 2>&1 || true)
  [ "$out" = disabled ] || fail "systemctl is-enabled $ONCE_TIMER: $out"
  pass "systemd-analyze verify $service $timer; --once with the daemon's check and sandbox; $ONCE_TIMER disabled"
}

# By Unix permissions alone, before any sandbox: the service user writes
# its log and state, and cannot change its program or configuration;
# other users read neither the configuration nor the log.
check_service_reach() {
  local dir
  for dir in "$LOG_DIR" "$STATE_DIR" "$DATA_DIR/mirror" "$DATA_DIR/tmp"; do
    as_service "cd $dir && touch probe && mv probe probe.0 && rm probe.0" ||
      fail "$USER_NAME cannot create, rename and remove its own file in $dir"
  done
  pass "$USER_NAME writes $LOG_DIR, $STATE_DIR and the mirror"
  local attempt
  while read -r attempt; do
    ! as_service "$attempt" || fail "$USER_NAME could: $attempt"
  done <<EOF2
: >> $PROGRAM
: >> $CONF
touch $CONF_DIR/probe
mv $CONF $CONF_DIR/moved
chmod 644 $CONF
EOF2
  ! runuser -u nobody -- cat "$CONF" >/dev/null 2>&1 || fail "another user can read $CONF"
  ! runuser -u nobody -- ls "$LOG_DIR" >/dev/null 2>&1 || fail "another user can list $LOG_DIR"
  ! runuser -u nobody -- ls "$DATA_DIR/tmp" >/dev/null 2>&1 || fail "another user can list $DATA_DIR/tmp"
  pass "$USER_NAME cannot change the binary or $CONF; others read neither it nor the log"
}

# Wherever the operator's password lies (vestrel.conf, a copy that dpkg
# or the upgrade keeps beside it, the log), no other user can read it.
SECRET=operator-secret
check_secret_confined() {
  local file found=0
  while read -r file; do
    [ -n "$file" ] || continue
    found=$((found + 1))
    ! runuser -u nobody -- cat "$file" >/dev/null 2>&1 || fail "another user can read $file, which holds the password"
  done < <(grep -rlsF "$SECRET" /etc "$LOG_DIR" "$STATE_DIR" "$OLD_DIR" "$OLD_DATA_DIR" "$DOC_DIR" || true)
  [ "$found" -gt 0 ] || fail "the password is nowhere: the check looked in the wrong places"
  pass "the password lies in $found file(s), none readable by another user"
}

# A package whose vestrel.conf differs from the installed one's: dpkg must
# ask before it replaces the edited file, and keep it when told to.
newer_package() {  # package, work dir; prints the new package's path
  local tree=$2/newer
  rm -rf "$tree"
  dpkg-deb -R "$1" "$tree"
  echo "# a line that a later package adds" >> "$tree$CONF"
  sed -i "s/^Version: .*/&+newer/" "$tree/DEBIAN/control"
  (cd "$tree" && md5sum "${CONF#/}" > DEBIAN/md5sums.conf &&
    grep -v " ${CONF#/}\$" DEBIAN/md5sums >> DEBIAN/md5sums.conf && mv DEBIAN/md5sums.conf DEBIAN/md5sums)
  dpkg-deb -b --root-owner-group "$tree" "$2/newer.deb" >/dev/null
  echo "$2/newer.deb"
}

check_reinstall_keeps_config() {
  local deb=$1 work=$2 uid newer
  uid=$(id -u "$USER_NAME")
  echo "# the operator's line" >> "$CONF"
  sed -i "s|^password=.*|password=$SECRET|" "$CONF"
  cp "$CONF" "$work/conf.before"
  dpkg -i "$deb" > "$work/dpkg-reinstall.log" 2>&1 < /dev/null || fail "reinstall: $(cat "$work/dpkg-reinstall.log")"
  cmp -s "$CONF" "$work/conf.before" || fail "reinstall changed $CONF"
  [ "$(id -u "$USER_NAME")" = "$uid" ] || fail "reinstall changed the user"
  expect_stat "$CONF" "root:$USER_NAME" 640
  pass "reinstall keeps $CONF and the user"

  newer=$(newer_package "$deb" "$work")
  echo N | dpkg -i "$newer" > "$work/dpkg-newer.log" 2>&1 || fail "upgrade: $(cat "$work/dpkg-newer.log")"
  grep -q "Configuration file '$CONF'" "$work/dpkg-newer.log" &&
    grep -q 'Modified (by you or by a script) since installation' "$work/dpkg-newer.log" ||
    fail "dpkg did not ask about the edited $CONF: $(cat "$work/dpkg-newer.log")"
  cmp -s "$CONF" "$work/conf.before" || fail "the upgrade replaced the edited $CONF"
  expect_stat "$CONF" "root:$USER_NAME" 640
  grep -q 'a line that a later package adds' "$CONF.dpkg-dist" || fail "no $CONF.dpkg-dist"
  ! grep -q "$SECRET" "$CONF.dpkg-dist" || fail "the password reached $CONF.dpkg-dist"
  check_secret_confined
  rm -f "$CONF.dpkg-dist"
  pass "an upgrade asks about the edited $CONF and keeps it when told to"

  # Told to take the package's file, dpkg keeps the edited one as
  # vestrel.conf.dpkg-old, password and all.
  dpkg -i --force-confnew "$deb" > "$work/dpkg-back.log" 2>&1 < /dev/null ||
    fail "downgrade: $(cat "$work/dpkg-back.log")"
  cmp -s "$CONF.dpkg-old" "$work/conf.before" || fail "no $CONF.dpkg-old"
  cmp -s "$CONF" "$DOC_DIR/examples/vestrel.conf" || fail "$CONF is not the package's"
  expect_stat "$CONF" "root:$USER_NAME" 640
  check_secret_confined
  mv -f "$CONF.dpkg-old" "$CONF"
  pass "the package's $CONF replaces the edited one when told to, which is kept as .dpkg-old"
}
