# Shared by the studio scripts (sourced): start halvoren_studio in the caller's X session,
# find its window and gateway port, press the page's buttons, and check what a closed studio
# leaves behind. Each function fails the script (exit 1) with a message on stderr.

studio_bin="${HALVOREN_STUDIO_BIN:-$root/${HALVOREN_BUILD_DIR:-build}/bin/halvoren_studio}"

studio_fail() {
  echo "$(basename "$0"): $*" >&2
  [ -s "${studio_log:-}" ] && tail -n 20 "$studio_log" >&2
  exit 1
}

# studio_start ARGS...: sets studio_pid, studio_window, studio_port. The studio leads a
# process group of its own, which the web view's helper processes join.
studio_start() {
  [ -x "$studio_bin" ] || studio_fail "no $studio_bin (build it first)"
  setsid "$studio_bin" "$@" </dev/null >>"$studio_log" 2>&1 &
  studio_pid=$!
  studio_window=""
  for _ in $(seq 600); do
    studio_window=$(xdotool search --onlyvisible --pid "$studio_pid" --name '^Halvoren Studio$' 2>/dev/null | head -1 || true)
    [ -n "$studio_window" ] && break
    kill -0 "$studio_pid" 2>/dev/null || studio_fail "the studio ended before its window showed (log: $studio_log)"
    sleep 0.1
  done
  [ -n "$studio_window" ] || studio_fail "no studio window after 60 s"
  studio_port=""
  for _ in $(seq 200); do
    studio_port=$(studio_listening_port "$studio_pid")
    [ -n "$studio_port" ] && break
    sleep 0.1
  done
  [ -n "$studio_port" ] || studio_fail "the studio does not listen"
}

# The 127.0.0.1 port the process listens on.
studio_listening_port() {
  local inodes line
  inodes=" $(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' | tr '\n' ' ') "
  while read -r _ local _ state _ _ _ _ _ inode _; do
    if [ "$state" = 0A ] && [ "${local%%:*}" = 0100007F ] && [[ "$inodes" == *" $inode "* ]]; then
      printf '%d\n' "0x${local##*:}"
      return
    fi
  done < <(tail -n +2 "/proc/$1/net/tcp" 2>/dev/null)
}

studio_geometry() {  # sets gx gy gw gh
  local info
  info=$(xwininfo -id "$studio_window")
  gx=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  gy=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  gw=$(sed -n 's/.*Width: *//p' <<<"$info")
  gh=$(sed -n 's/.*Height: *//p' <<<"$info")
}

# studio_click X Y: a left click at a point of the window (negative: from the right or bottom).
studio_click() {
  studio_geometry
  local x=$1 y=$2
  [ "$x" -lt 0 ] && x=$((gw + x))
  [ "$y" -lt 0 ] && y=$((gh + y))
  xdotool mousemove $((gx + x)) $((gy + y)) click 1
}

studio_status() { curl -s --max-time 10 "http://127.0.0.1:$studio_port/api/status"; }

# Presses the page's close button (right end of its title bar) until the studio ends, then
# checks: exit status 0, its port held by none of its process group, and soon nothing of
# the group still running.
studio_close_from_page() {
  local status="" _
  for _ in $(seq 40); do
    studio_click -24 16 >/dev/null 2>&1 || true
    for _ in $(seq 5); do
      if ! kill -0 "$studio_pid" 2>/dev/null; then break 2; fi
      sleep 0.1
    done
  done
  kill -0 "$studio_pid" 2>/dev/null && studio_fail "still running after pressing the page's close button"
  wait "$studio_pid" && status=0 || status=$?
  [ "$status" = 0 ] || studio_fail "the studio exited with status $status"
  # Another program may take the freed port at once: what counts is that none of ours holds it.
  local member
  for member in $(studio_group_members "$studio_pid"); do
    if [ "$(studio_listening_port "$member")" = "$studio_port" ]; then
      studio_fail "process $member still holds port $studio_port"
    fi
  done
  for _ in $(seq 100); do
    [ -z "$(studio_group_members "$studio_pid")" ] && return 0
    sleep 0.1
  done
  studio_fail "processes left behind: $(studio_group_members "$studio_pid")"
}

# Live (not zombie) processes of a process group.
studio_group_members() {
  ps -e -o pid=,pgid=,stat= | awk -v g="$1" '$2 == g && $3 !~ /^Z/ { print $1 }' | tr '\n' ' '
}
