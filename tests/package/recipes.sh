# Sourced by scripts/package-test: the guide's recipes: the one-shot timer's service, the cron line and the Nagios command.
# shellcheck shell=bash

# The timer's service as its unit runs it, the guide's cron line and its
# Nagios command, each as the guide writes it, on the installed package
# (the daemon stopped, the upstream up).
check_recipes() {  # work dir
  local work=$1 status=0 line user command out
  UNIT=vestrel-once.service unshare -m --propagation private -- "$SCRIPT" --sandboxed "$work" \
    > "$work/out/once" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "vestrel-once.service exited with $status: $(cat "$work/out/once")"
  [ "$(grep -c '  complete$' "$work/out/once")" = 2 ] || fail "vestrel-once.service said: $(cat "$work/out/once")"
  pass "vestrel-once.service, run as its unit would: exit 0, one line per channel"

  line=$(grep -m1 -E '^[0-9].* /usr/sbin/vestrel .*--once' "$GUIDE") || fail "no cron line in the guide"
  read -r _ _ _ _ _ user command <<<"$line"
  status=0
  runuser -u "$user" -- sh -c "$command" > "$work/out/cron" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "the guide's cron line exited with $status: $(cat "$work/out/cron")"
  [ "$(grep -c '  complete$' "$work/out/cron")" = 2 ] && [ "$(wc -l < "$work/out/cron")" = 2 ] ||
    fail "the guide's cron line printed: $(cat "$work/out/cron")"
  pass "the guide's cron line, as $user: exit 0, two lines for cron's mail"

  # The Nagios command as a monitoring user outside the service's groups:
  # OK on the fresh passes, CRITICAL without state, UNKNOWN on state it
  # cannot read.
  command=$(sed -n 's/^ *command_line  *//p' "$GUIDE" | grep -m1 -- '--status') || fail "no command_line in the guide"
  command=${command//\$ARG1\$/25}
  command=${command//\$ARG2\$/50}
  local expect state=$STATE_DIR/vestrel.status
  for expect in "0 VESTREL OK - 2 channels current | " "2 VESTREL CRITICAL - " "3 VESTREL UNKNOWN - "; do
    case ${expect%% *} in
      2) mv "$state" "$state.away" ;;
      3) mv "$state.away" "$state"; chmod 000 "$state" ;;
    esac
    status=0
    runuser -u nobody -- sh -c "$command" > "$work/out/check" 2>&1 || status=$?
    [ "$status" = "${expect%% *}" ] && [ "$(head -c $((${#expect} - 2)) "$work/out/check")" = "${expect#* }" ] ||
      fail "check_vestrel gave $status: $(cat "$work/out/check")"
  done
  chmod 644 "$state"
  grep -qE '^VESTREL OK - 2 channels current \| daily_age=[0-9]+s;90000;180000;0 weekly_age=' <(
    runuser -u nobody -- sh -c "$command") || fail "check_vestrel's performance data"
  pass "the guide's check_vestrel as nobody: OK 0 with performance data, CRITICAL 2, UNKNOWN 3"
}
