# Shared by the by-hand checks that run a build artefact inside a minimal Debian root
# (check-appimage.sh, check-deb.sh). Sourced, not run; the caller uses `set -euo pipefail`.

# Runs the calling script again in a mount namespace of its own, so the root's /proc, /dev and /tmp
# mounts vanish with it whatever happens and never reach the host's mount table. The network
# namespace stays shared, so an X server started in the root is reachable from outside. The caller
# then drops the marker: `enter_mount_namespace "$0" "$@"; shift`.
enter_mount_namespace() {
  local script=$1
  shift
  [ "${1:-}" = --in-namespace ] && return 0
  exec unshare --mount --propagation private -- bash "$script" --in-namespace "$@"
}

# Reads `[FILE] [--suite NAME] [--root DIR]` into check_file, check_suite and check_root (the suite
# keeps the caller's default when not given).
parse_check_args() {
  check_file="" check_root=""
  while (($#)); do
    case "$1" in
      --suite) check_suite=$2; shift 2 ;;
      --root) check_root=$2; shift 2 ;;
      -*) echo "unknown option $1" >&2; exit 2 ;;
      *) check_file=$1; shift ;;
    esac
  done
}

# Mounts /proc, /sys, /dev (with pts and a private shm) and a fresh /tmp into ROOT; cleanup_root
# (installed as the EXIT trap) undoes them in reverse and stops the X server of start_xvfb.
root_mounts=()
mount_root_filesystems() { # mount_root_filesystems ROOT
  local root=$1 m
  trap cleanup_root EXIT
  for m in proc sys dev dev/pts dev/shm tmp; do
    mkdir -p "$root/$m"
    case $m in
      proc) mount -t proc proc "$root/proc" ;;
      sys) mount -t sysfs sys "$root/sys" ;;
      dev/shm | tmp) mount -t tmpfs -o mode=1777 "${m//\//-}" "$root/$m" ;;
      *) mount --bind "/$m" "$root/$m" ;;
    esac
    root_mounts+=("$root/$m")
  done
}
cleanup_root() {
  local i
  for ((i = ${#root_mounts[@]} - 1; i >= 0; i--)); do umount -l "${root_mounts[$i]}" 2>/dev/null || true; done
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
}

# Starts Xvfb inside ROOT on a display no one else uses and waits until it answers; sets display and
# xvfb_pid. Its log goes to LOG.
start_xvfb() { # start_xvfb ROOT LOG
  display=:$((70 + RANDOM % 20))
  while [ -e "/tmp/.X11-unix/X${display#:}" ] || xwininfo -display "$display" -root >/dev/null 2>&1; do
    display=:$((${display#:} + 1))
  done
  chroot "$1" Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$2" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.2; done
}
