# Sourced by scripts/wine-test: the service tools against Wine's Service Control Manager.
# shellcheck shell=bash

case_install() {
  run_tool vestrel-install install
  expect_box install 'vestrel service installed as\nC:\\Program Files\\Vestrel\\vestrel.exe' Info 00000040
  [ "$(grep -m1 '^CreateServiceA(' "$WORK/install.calls" | sed 's/.* -> //')" != 00000000 ] ||
    fail "install: CreateServiceA gave no handle"
  registration > "$WORK/registered"
  echo "  registry after install:"
  sed -n 's/^ \+/      /p' "$WORK/registered"
  local value
  while read -r value; do
    grep -qxF -- "    $value" "$WORK/registered" || fail "install: registry lacks: $value"
  done <<'EOF_VALUES'
ImagePath    REG_SZ    "C:\Program Files\Vestrel\vestrel.exe"
Type    REG_DWORD    0x10
Start    REG_DWORD    0x2
ErrorControl    REG_DWORD    0x1
DisplayName    REG_SZ    Vestrel Server
DependOnService    REG_MULTI_SZ    Tcpip
ObjectName    REG_SZ    LocalSystem
EOF_VALUES
  pass "install: quoted ImagePath beside the tool, own process, automatic start, Tcpip first; Info box"
}

case_install_again() {
  run_tool vestrel-install install-again
  expect_box install-again 'vestrel is not installed.' error 00000010
  returned install-again CreateServiceA 00000000
  registration > "$WORK/registered-again"
  cmp -s "$WORK/registered" "$WORK/registered-again" ||
    fail "install again changed the registration: $(diff "$WORK/registered" "$WORK/registered-again")"
  pass "install again: refused, registration unchanged, error box"
}

case_uninstall_stopped() {
  run_tool vestrel-uninstall uninstall-stopped
  expect_box uninstall-stopped 'vestrel service uninstalled' Info 00000040
  returned uninstall-stopped ControlService 00000000
  returned uninstall-stopped DeleteService 00000001
  [ "$(count_calls uninstall-stopped Sleep)" -eq 0 ] || fail "uninstall-stopped: waited"
  wait_until 10 not_registered || fail "uninstall-stopped: the service is still registered"
  pass "uninstall of a stopped service: stop refused, no wait, deleted, Info box"
}

case_uninstall_absent() {
  run_tool vestrel-uninstall uninstall-absent
  expect_box uninstall-absent 'can not uninstall vestrel service.' error 00000010
  returned uninstall-absent OpenServiceA 00000000
  pass "uninstall when absent: error box"
}

case_uninstall_running() {
  local log=$TOOL_DIR/slow_service.log waits stopped_at deleted_at
  run_tool vestrel-install install-for-running
  wine_quiet sc start vestrel >/dev/null || fail "sc start vestrel failed"
  wait_until 20 service_running || fail "the test service did not start: $(service_state)"
  run_tool vestrel-uninstall uninstall-running
  expect_box uninstall-running 'vestrel service uninstalled' Info 00000040
  returned uninstall-running ControlService 00000001
  returned uninstall-running DeleteService 00000001
  waits=$(grep -c '^Sleep(000003e8)' "$WORK/uninstall-running.calls" || true)
  [ "$waits" -ge 1 ] || fail "uninstall-running: no wait"
  [ "$waits" -eq "$(count_calls uninstall-running QueryServiceStatus)" ] ||
    fail "uninstall-running: not one status query after each wait"
  # The service notes the tick count, the clock of the trace, just before
  # it reports STOPPED; without the wait the deletion would come right
  # after the stop request, STOP_SECONDS earlier.
  stopped_at=$(tr -d '\r' < "$log" | sed -n 's/^\([0-9]*\) stopped$/\1/p')
  [ -n "$stopped_at" ] || fail "the test service never reported stopped: $(cat "$log")"
  deleted_at=$(awk -F '\t' '$2 ~ /^DeleteService\(/ { print $1 }' "$WORK/uninstall-running.timed")
  [ "$deleted_at" -ge "$stopped_at" ] ||
    fail "uninstall-running: deleted at $deleted_at, before the service stopped at $stopped_at"
  wait_until 20 not_registered || fail "uninstall-running: the service is still registered"
  pass "uninstall of a running service: $waits waits of 1 s while it took ${STOP_SECONDS} s to stop, deleted $((deleted_at - stopped_at)) ms after it stopped, Info box"
}
