# Sourced by scripts/package-test: the mirror served by Debian's nginx while passes replace a file.
# shellcheck shell=bash

# The guide's server block for nginx, as the operator would copy it.
guide_nginx_block() {
  awk '/^ *```nginx$/ { on = 1; next } on && /^ *```$/ { exit } on { sub(/^   /, ""); print }' \
    "$SOURCE_DIR/docs/operator-guide.md"
}

BIG_SIZE=4194304

# Two versions of one large file under a directory that the pass makes.
make_versions() {  # work dir
  local version
  for version in A B; do
    head -c "$BIG_SIZE" /dev/urandom > "$1/big.$version"
    { cat "$SAMPLE/daily/update.ver"
      printf '\n[BIG]\nversion=%s\nfile=big/big.bin\nsize=%s\n' "$version" "$BIG_SIZE"
    } > "$1/index.$version"
  done
}

# The upstream switches to one version: each file renamed into place.
switch_upstream() {  # work dir, version
  local tree=$1/upstream/tree/daily
  mkdir -p "$tree/big"
  cp "$1/big.$2" "$tree/big/big.bin.new" && mv -f "$tree/big/big.bin.new" "$tree/big/big.bin"
  cp "$1/index.$2" "$tree/update.ver.new" && mv -f "$tree/update.ver.new" "$tree/update.ver"
}

# Fetches the file again and again until told to stop, and notes for each
# body which version it is whole, or MIX.
fetch_loop() {  # url, work dir, client, rate
  local dir=$2/clients n=0 body
  body=$dir/body.$3
  while [ ! -e "$dir/stop" ]; do
    if curl -sf --max-time 30 --limit-rate "$4" -o "$body" "$1"; then
      if cmp -s "$body" "$2/big.A"; then echo A
      elif cmp -s "$body" "$2/big.B"; then echo B
      else echo MIX; cp "$body" "$dir/mixed.$3.$n"; fi
    else
      echo "ERROR $?"
    fi
    n=$((n + 1))
  done > "$dir/results.$3"
}

start_nginx() {  # work dir, port; prints nothing, sets nginx_pid
  local dir=$1/nginx
  mkdir -p "$dir"
  {
    echo "user www-data;"
    echo "worker_processes 2;"
    echo "pid $dir/nginx.pid;"
    echo "error_log $dir/error.log;"
    echo "daemon off;"
    echo "events { worker_connections 64; }"
    echo "http {"
    echo "  access_log off;"
    echo "  default_type application/octet-stream;"
    echo "  sendfile on;"
    for temp in client_body proxy fastcgi uwsgi scgi; do echo "  ${temp}_temp_path $dir/$temp;"; done
    guide_nginx_block | sed -e "s|listen 80;|listen 127.0.0.1:$2;|" \
      -e "s|allow 192.168.1.0/24;|allow 127.0.0.0/8;|"
    echo "}"
  } > "$dir/nginx.conf"
  grep -q "listen 127.0.0.1:$2;" "$dir/nginx.conf" || fail "no server block in the guide: $(cat "$dir/nginx.conf")"
  nginx -t -c "$dir/nginx.conf" > "$dir/test.log" 2>&1 || fail "nginx -t: $(cat "$dir/test.log")"
  nginx -c "$dir/nginx.conf" > "$dir/stdio" 2>&1 &
  nginx_pid=$!
  started_pids+=("$nginx_pid")
  wait_for 20 curl -s -o /dev/null "http://127.0.0.1:$2/" ||
    fail "nginx did not start: $(cat "$dir/stdio" "$dir/error.log" 2>/dev/null)"
  local workers
  workers=$(ps -o user= --ppid "$nginx_pid" | sort -u | tr '\n' ' ')
  [ "$workers" = "www-data " ] || fail "nginx workers run as: $workers"
}

stop_nginx() {
  kill -TERM "$nginx_pid"
  wait "$nginx_pid" || true
  forget_started "$nginx_pid"
}

# The guide's steps: mirrormode=0755 for what the passes make, o+rX for
# what is there; then nginx, as www-data and outside the group vestrel,
# serves the tree while the upstream switches between two versions of a
# 4 MiB file and passes replace it. Every body must be one version whole.
serve_with_nginx() {  # work dir, nginx port
  local work=$1 port=$2 url version pass_number=0 results
  echo "mirrormode=0755" >> "$CONF"
  chmod -R o+rX "$DATA_DIR/mirror"
  ! runuser -u www-data -- cat "$CONF" >/dev/null 2>&1 || fail "www-data can read $CONF"
  make_versions "$work"
  switch_upstream "$work" A
  start_daemon_for_a_pass "$work"
  stop_daemon "$work"
  cmp -s "$DATA_DIR/mirror/daily/big/big.bin" "$work/big.A" || fail "the pass did not mirror big.bin"
  expect_stat "$DATA_DIR/mirror/daily/big" "$USER_NAME:$USER_NAME" 755
  expect_readable_file "$DATA_DIR/mirror/daily/big/big.bin" "$USER_NAME:$USER_NAME"

  start_nginx "$work" "$port"
  url=http://127.0.0.1:$port/daily/big/big.bin
  mkdir -p "$work/clients"
  local clients=() client rate
  for client in 1 2 3; do
    rate=$((64 >> (client * 2 - 2)))M
    fetch_loop "$url" "$work" "$client" "$rate" &
    clients+=($!)
    started_pids+=($!)
  done
  for version in B A B A B; do
    switch_upstream "$work" "$version"
    start_daemon_for_a_pass "$work"
    cmp -s "$DATA_DIR/mirror/daily/big/big.bin" "$work/big.$version" ||
      fail "pass $pass_number did not place version $version"
    stop_daemon "$work"
    pass_number=$((pass_number + 1))
  done
  touch "$work/clients/stop"
  for client in "${clients[@]}"; do
    wait "$client" || true
    forget_started "$client"
  done
  stop_nginx
  cp "$SAMPLE/daily/update.ver" "$work/upstream/tree/daily/update.ver"
  results=$(cat "$work/clients"/results.* | sort | uniq -c | tr -s ' \n' '  ')
  ! grep -q MIX "$work/clients"/results.* || fail "a client got a mix of two versions: $results"
  ! grep -q ERROR "$work/clients"/results.* || fail "a fetch failed: $results; $(cat "$work/nginx/error.log")"
  grep -qx A "$work/clients"/results.* && grep -qx B "$work/clients"/results.* ||
    fail "the clients did not see both versions: $results"
  pass "nginx as www-data served the mirror through $pass_number passes, each body one version whole ($results)"
}
