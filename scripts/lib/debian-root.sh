# Shared by the by-hand checks that run a build artefact inside a minimal Debian root
# (check-appimage.sh, check-deb.sh). Sourced, not run; the caller uses `set -euo pipefail`.

# The common start of a check, called as `begin_check NAME SUITE GLOB "$script" "$@"` from the
# repository's root: needs root, runs the script again in a mount namespace of its own (so the root's
# /proc, /dev and /tmp mounts vanish with it whatever happens and never reach the host's mount table;
# the network namespace stays shared, so an X server started in the root is reachable from outside),
# reads `[FILE] [--suite NAME] [--root DIR]` (FILE defaults to the newest build/GLOB), makes
# build/NAME and holds its lock (a second check would remove the root under the first one's feet).
# Sets artefact, suite, out and root.
begin_check() {
  local name=$1 glob=$3 script=$4
  suite=$2
  shift 4
  [ "$(id -u)" -eq 0 ] || { echo "$name: run as root (mmdebstrap and chroot)" >&2; exit 2; }
  [ "${1:-}" = --in-namespace ] || exec unshare --mount --propagation private -- bash "$script" --in-namespace "$@"
  shift
  artefact="" root=""
  while (($#)); do
    case "$1" in
      --suite) suite=$2; shift 2 ;;
      --root) root=$2; shift 2 ;;
      -*) echo "unknown option $1" >&2; exit 2 ;;
      *) artefact=$1; shift ;;
    esac
  done
  if [ -z "$artefact" ]; then
    artefact=$(ls -t build/$glob 2>/dev/null | head -1 || true)
    [ -n "$artefact" ] || { echo "$name: no file given or found as build/$glob" >&2; exit 2; }
  fi
  artefact=$(readlink -f "$artefact")
  out="$(pwd)/build/$name"
  root=${root:-$out/root-$suite}
  mkdir -p "$out"
  exec 9>"$out/.lock"
  flock -n 9 || { echo "$name: another check is running" >&2; exit 2; }
  local tool
  for tool in mmdebstrap xwininfo import convert python3; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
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
