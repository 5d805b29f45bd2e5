# Shared by the by-hand checks that run a build artefact inside a minimal Debian root
# (check-appimage.sh, check-deb.sh). Sourced, not run; the caller uses `set -euo pipefail`.

# The common start of a check, called as `begin_check NAME SUITE GLOB "$script" "$@"` from the
# repository's root: needs root, runs the script again in a mount namespace of its own (so the root's
# /proc, /dev and /tmp mounts vanish with it whatever happens and never reach the host's mount table;
# the network namespace stays shared, so an X server started in the root is reachable from outside),
# reads `[FILE] [--suite NAME] [--root DIR] [--mirror URL]` (FILE defaults to the newest build/GLOB,
# the mirror to the one this machine's apt uses), makes build/NAME and holds its lock (a second check
# would remove the root under the first one's feet). `--help` shows the script's head comment and the
# mirror it would use, without root. Sets artefact, suite, out, root, mirror and mirror_origin.
begin_check() {
  local name=$1 glob=$3 script=$4 arg
  suite=$2
  shift 4
  for arg; do
    case $arg in
      -h | --help)
        sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$script"
        echo
        local given="" prev=""
        for arg; do [ "$prev" = --mirror ] && given=$arg; prev=$arg; done
        if find_mirror "$given"; then
          echo "Mirror: $mirror ($mirror_origin); --mirror URL uses another."
        else
          echo "Mirror: none found in this machine's apt configuration; give one with --mirror URL."
        fi
        exit 0
        ;;
    esac
  done
  [ "$(id -u)" -eq 0 ] || { echo "$name: run as root (mmdebstrap and chroot)" >&2; exit 2; }
  [ "${1:-}" = --in-namespace ] || exec unshare --mount --propagation private -- bash "$script" --in-namespace "$@"
  shift
  artefact="" root="" mirror=""
  while (($#)); do
    case "$1" in
      --suite) suite=$2; shift 2 ;;
      --root) root=$2; shift 2 ;;
      --mirror) mirror=$2; shift 2 ;;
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
  find_mirror "$mirror" ||
    { echo "$name: no deb source of the Debian archive in this machine's apt configuration; give one with --mirror URL" >&2; exit 2; }
  echo "$name: mirror $mirror ($mirror_origin)"
}

# Sets mirror and mirror_origin: URL when given, else the first `deb` source of the Debian archive
# in this machine's apt configuration (where apt-config says it is). Fails when there is none.
find_mirror() { # find_mirror [URL]
  if [ -n "${1:-}" ]; then
    mirror=${1%/} mirror_origin="given with --mirror"
    return 0
  fi
  local list=/etc/apt/sources.list parts=/etc/apt/sources.list.d found
  if command -v apt-config >/dev/null; then
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  fi
  found=$(python3 scripts/lib/apt_mirror.py --sources-list "$list" --sources-parts "$parts" 2>/dev/null) || return 1
  mirror=${found%%$'\t'*}
  mirror_origin="the first deb source of the Debian archive in ${found#*$'\t'}"
}

# The mirror a root made by mmdebstrap was made from, as its own apt configuration names it.
root_mirror() { # root_mirror ROOT
  python3 scripts/lib/apt_mirror.py --sources-list "$1/etc/apt/sources.list" \
    --sources-parts "$1/etc/apt/sources.list.d" 2>/dev/null | cut -f1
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
