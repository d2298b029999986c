# Sourced by scripts/package-test: the daemon's system calls and socket families within the unit's filters.
# shellcheck shell=bash

# Every call the daemon made is allowed by the unit's SystemCallFilter, and
# every socket family by RestrictAddressFamilies.
expand_syscall_set() {
  local item
  for item in "$@"; do
    if [ "${item#@}" != "$item" ]; then
      expand_syscall_set $(systemd-analyze syscall-filter "$item" | sed -n 's/^ \+\([^ #]\+\)$/\1/p')
    else
      echo "$item"
    fi
  done
}

check_trace() {
  local work=$1 trace=$1/out/trace
  if [ ! -f "$work/out/traced" ] || ! command -v systemd-analyze >/dev/null; then
    say "strace or systemd-analyze not found: system calls not checked"
    return 0
  fi
  local program allow=() deny=() used families
  program=$(unit_command ExecStart)
  program=${program%% *}
  # The daemon's calls: everything after setpriv executed it.
  awk -v exe="execve(\"$program\"" 'seen { print } index($0, exe) { seen = 1 }' "$trace" \
    > "$work/out/daemon-trace"
  [ -s "$work/out/daemon-trace" ] || fail "no trace of $program"
  used=$(sed -n -E 's/^[0-9]+ +(<\.\.\. )?([a-z0-9_]+)[( ].*/\2/p' "$work/out/daemon-trace" |
    grep -v '^resumed$' | sort -u)
  while read -r line; do
    if [ "${line#\~}" != "$line" ]; then deny+=(${line#\~}); else allow+=($line); fi
  done < <(sed -n 's/^SystemCallFilter=//p' "$(unit_file)")
  expand_syscall_set "${allow[@]}" | sort -u > "$work/out/allowed"
  expand_syscall_set "${deny[@]}" | sort -u > "$work/out/denied"
  local call bad=()
  for call in $used; do
    grep -qx "$call" "$work/out/allowed" && ! grep -qx "$call" "$work/out/denied" || bad+=("$call")
  done
  [ "${#bad[@]}" -eq 0 ] || fail "system calls outside SystemCallFilter: ${bad[*]}"
  pass "$(wc -w <<<"$used") system calls, all within SystemCallFilter"
  say "calls: $(echo $used)"
  say "opened outside $CONF_DIR, $LOG_DIR and $STATE_DIR: $(sed -n -E 's/.*open(at)?\([^"]*"([^"]+)".* = [0-9]+$/\2/p' \
    "$work/out/daemon-trace" | grep -v "^$CONF_DIR/\|^$LOG_DIR/\|^$STATE_DIR/" | sort -u | tr '\n' ' ')"
  families=$(grep -oE 'socket\(AF_[A-Z0-9]+' "$work/out/daemon-trace" | sed 's/socket(//' | sort -u)
  for family in $families; do
    unit_values RestrictAddressFamilies | grep -qx "$family" ||
      fail "socket family $family outside RestrictAddressFamilies"
  done
  pass "socket families $(echo $families) within RestrictAddressFamilies"
}
