# Sourced by scripts/wine-test: a download that an earlier run left part of.
# shellcheck shell=bash

# A partial of daily's big.bin as an earlier run would have left it: its
# record names another boot of the machine and says half the file was
# synced, and the half after it reads as zeros, as after a power cut. The
# run cuts the file back to the synced half, asks the upstream (the Linux
# daemon's LAN server) for the rest with the ETag the record holds, and
# the file comes whole; the record goes.
case_daemon_resume() {
  local dir=$WORK/resume half etag hash
  mkdir -p "$dir/tmp"
  cp "$EXE_DIR/vestrel.exe" "$dir/"
  windows_config "$dir/vestrel.conf" "$(windows_path "$dir/mirror")" "$(windows_path "$dir/tmp")" \
    "$(free_port)"
  sed -i 's/^updates=daily,weekly/updates=daily/' "$dir/vestrel.conf"
  half=$((BIG_BYTES / 2))
  { head -c "$half" "$UP/tree/daily/big.bin"; head -c "$half" /dev/zero; } > "$dir/tmp/big.bin"
  etag=$(curl -sfI "http://127.0.0.1:$UP_PORT/daily/big.bin" | tr -d '\r' | sed -n 's/^ETag: //Ip')
  [ -n "$etag" ] || fail "resume: the upstream sends no ETag"
  # The record's name: FNV-1a of the download's path below temppath.
  hash=$(/usr/bin/python3 -c 'import sys
h = 0xcbf29ce484222325
for b in sys.argv[1].encode():
    h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
print("%016x" % h)' big.bin)
  printf 'vestrel partial 1\npath big.bin\nurl http://127.0.0.1:%s/daily/big.bin\nchannel daily\nname big.bin\nvalidator %s\ntotal %s\nsynced %s\nboot an-earlier-boot\nend\n' \
    "$UP_PORT" "$etag" "$BIG_BYTES" "$half" > "$dir/vestrel.partial-$hash"
  timeout 120 wine "$dir/vestrel.exe" --once >"$dir/stdio" 2>>"$WORK/wine.log" </dev/null ||
    fail "resume: --once failed: $(tail -n 5 "$dir/vestrel.log")"
  log_has "$dir/vestrel.log" "http://127.0.0.1:$UP_PORT/daily/big.bin: resumed at $half." ||
    fail "resume: not resumed at $half: $(grep -F big.bin "$dir/vestrel.log" | head -n 5)"
  cmp -s "$dir/mirror/daily/big.bin" "$UP/tree/daily/big.bin" || fail "resume: big.bin differs from the upstream's"
  ! compgen -G "$dir/vestrel.partial-*" >/dev/null || fail "resume: the record stayed"
  pass "resume: a partial of an earlier boot is cut back to its synced half, resumed there with the ETag, whole"
}
