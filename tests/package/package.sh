# Sourced by scripts/package-test: the package unopened: lintian and the .deb's contents.
# shellcheck shell=bash

# lintian, as Debian's archive would run it; any error fails the test, and
# the warnings that remain are shown.
run_lintian() {
  local deb=$1 out
  if ! command -v lintian >/dev/null; then
    fail "lintian not found (scripts/setup installs it)"
  fi
  out=$(lintian --allow-root --tag-display-limit 0 "$deb" 2>&1) || true
  if grep -q '^E: ' <<<"$out"; then fail "lintian errors:"$'\n'"$out"; fi
  pass "lintian: no error"
  if [ -n "$out" ]; then say "lintian says:"; sed 's/^/    /' <<<"$out"; fi
}

check_package() {
  local deb=$1 depends files
  depends=$(dpkg-deb -f "$deb" Depends)
  for dependency in libunrar5 adduser libc6 init-system-helpers; do
    grep -qw "$dependency" <<<"$depends" || fail "Depends lacks $dependency: $depends"
  done
  pass "Depends: $depends"
  files=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
  while read -r mode owner path; do
    grep -qxF -- "$mode $owner $path" <<<"$files" || fail "package lacks $mode $owner $path"
  done <<EOF2
-rwxr-xr-x root/root ./usr/sbin/vestrel
-rw-r--r-- root/root ./etc/vestrel/vestrel.conf
-rw-r--r-- root/root ./lib/systemd/system/vestrel.service
-rw-r--r-- root/root ./lib/systemd/system/vestrel-once.service
-rw-r--r-- root/root ./lib/systemd/system/vestrel-once.timer
-rwxr-xr-x root/root ./usr/share/vestrel/hooks/push-rsync
-rwxr-xr-x root/root ./usr/share/vestrel/hooks/push-rclone
-rw-r--r-- root/root ./etc/logrotate.d/vestrel
-rw-r--r-- root/root ./usr/share/vestrel/prometheus/vestrel.rules.yml
-rw-r--r-- root/root ./usr/share/doc/vestrel/copyright
-rw-r--r-- root/root ./usr/share/doc/vestrel/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/vestrel/operator-guide.md
-rw-r--r-- root/root ./usr/share/man/man8/vestrel.8.gz
-rw-r--r-- root/root ./usr/share/vestrel/windows/vestrel-install.exe
-rw-r--r-- root/root ./usr/share/vestrel/windows/vestrel-uninstall.exe
-rw-r--r-- root/root ./usr/share/vestrel/windows/vestrel.exe
-rw-r--r-- root/root ./usr/share/vestrel/windows/vestrel.conf.example
EOF2
  ! grep -q '\./opt/\|\./srv/\|/usr/local' <<<"$files" || fail "the package owns files in /opt, /srv or /usr/local"
  for conffile in "$CONF" "$LOGROTATE"; do
    dpkg-deb -I "$deb" conffiles | grep -qx "$conffile" || fail "$conffile is no conffile"
  done
  # For Notepad on older Windows: CR LF on every line.
  local example
  example=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ".$WINDOWS_DIR/vestrel.conf.example")
  ! grep -qv $'\r$' <<<"$example" || fail "the Windows example has a line without CR LF"
  pass "package contents; $CONF and $LOGROTATE are conffiles"
  run_lintian "$deb"
}
