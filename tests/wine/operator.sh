# Sourced by scripts/wine-test: the operators' tools: the onchange hook and pruning.
# shellcheck shell=bash

# The onchange hook as a .cmd (through the command interpreter) with a
# quoted argument and only its own environment, then pruning: a file the
# stored index listed goes, an administrator's file stays.
case_daemon_hook_and_prune() {
  local dir=$WORK/hook mirror=$WORK/hook-mirror status=0 pid
  mkdir -p "$dir/state" "$mirror/daily"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  printf '@echo off\r\nset > "%s\\env-%%VESTREL_CHANNEL%%.txt"\r\necho hook said %%1\r\n' \
    "$(windows_path "$dir")" > "$dir/hook.cmd"
  windows_config "$dir/vestrel.conf" "$(windows_path "$mirror")" "$(windows_path "$WORK/hook-tmp")" \
    "$(free_port)"
  printf '%s\r\n' "onchange=$(windows_path "$dir/hook.cmd") \"two words\"" prune=0 prunemax=100 \
    "statepath=$(windows_path "$dir/state")" >> "$dir/vestrel.conf"
  printf '[OLD]\r\nfile=old.bin\r\nsize=3\r\n' > "$mirror/daily/update.ver"
  printf 'old' > "$mirror/daily/old.bin"
  printf 'mine' > "$mirror/daily/notes.txt"
  # A dry run first: it names what would go and deletes nothing. Its
  # passes run the hooks; the daemon after it finds nothing changed, runs
  # none, and prunes in earnest.
  VESTREL_LEAK=1 timeout 120 wine "$dir/vestrel.exe" --once --prune-dry-run >"$dir/dry" 2>&1 </dev/null ||
    fail "prune: --once --prune-dry-run failed: $(tr -d '\r' < "$dir/dry")"
  log_has "$dir/vestrel.log" 'prune "daily": would delete old.bin' && [ -e "$mirror/daily/old.bin" ] ||
    fail "prune: the dry run deleted old.bin or did not name it: $(grep prune "$dir/vestrel.log")"
  VESTREL_LEAK=1 wine "$dir/vestrel.exe" >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null &
  pid=$!
  STARTED_PIDS+=($pid)
  for channel in daily weekly; do
    wait_until 90 log_has "$dir/vestrel.log" "onchange \"$channel\": exit status 0." ||
      fail "hook: no run for $channel: $(tail -n 20 "$dir/vestrel.log" 2>/dev/null)"
  done
  log_has "$dir/vestrel.log" 'onchange "daily": hook said "two words"' ||
    fail "hook: its output or its argument is not in the log: $(grep onchange "$dir/vestrel.log")"
  tr -d '\r' < "$dir/env-daily.txt" > "$dir/env"
  grep -qxF 'VESTREL_CHANNEL=daily' "$dir/env" && grep -qxF 'VESTREL_PASS_COMPLETE=1' "$dir/env" &&
    grep -qxF "VESTREL_CHANNEL_DIR=$(windows_path "$mirror/daily")" "$dir/env" ||
    fail "hook: its environment lacks a variable: $(cat "$dir/env")"
  ! grep -q '^VESTREL_LEAK=' "$dir/env" || fail "hook: the daemon's own environment reached it"
  wait_until 90 log_has "$dir/vestrel.log" 'prune "daily": deleted old.bin' ||
    fail "prune: no line for old.bin: $(grep prune "$dir/vestrel.log")"
  [ ! -e "$mirror/daily/old.bin" ] && [ -e "$mirror/daily/notes.txt" ] ||
    fail "prune: old.bin kept or notes.txt deleted: $(grep prune "$dir/vestrel.log")"
  kill -INT "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "hook: ended with exit code $status after Ctrl-C"
  pass "hook: a .cmd with a quoted argument ran once per channel with its own environment; a dry run named old.bin, prune then took it and kept the admin's file"
}
