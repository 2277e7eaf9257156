# Sourced by tools/systemd-tests: a Debian 12 machine booted with systemd in a podman container,
# the .deb installed in it, and what a test needs to act on its units as an operator would.
#
#   sd_root DEB               the cached root for DEB's needs (build/systemd/root.tar), imported
#                             into podman as ${sd_image}
#   sd_boot                   boots it (systemd as the first process, the host's network) as
#                             ${sd_box} and waits until systemd says it is up
#   sd_install DEB            installs the package in it
#   sd_remove                 removes the container (the root and its image stay)
#   box COMMAND...            runs COMMAND in the machine
#   box_systemctl ARGS...     systemctl in the machine, bounded in time
#   box_write PATH            writes standard input to PATH in place (the file keeps its inode)
#   box_replace PATH          writes standard input to a new file and moves it over PATH
#   unit_property UNIT NAME   one property of a unit (systemctl show)
#   journal_mark              a cursor: where the journal stands now
#   journal_since MARK UNIT [JOURNALCTL-ARGS...]   the unit's records after MARK
#   show_unit UNIT            its status and the last 50 lines of its journal, on stderr
#   wait_until SECONDS COMMAND...   runs COMMAND every 0.2 s until it succeeds, for at most
#                             SECONDS (a decimal number)
#
# sd_root, sd_boot and sd_install end the script with a message when they fail.

sd_dir=build/systemd
sd_box=kavo-systemd-$$
sd_image=

sd_die() {
  echo "systemd: $*" >&2
  exit 1
}

# The mirror this machine's apt uses for Debian itself (not its security archive).
sd_mirror() {
  local mirror=
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mirror=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "${mirror}" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' \
      /etc/apt/sources.list)
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}

# What the machine needs: systemd as init with its bus and /bin/kill, and the package's
# Depends, so that the .deb installs without the network.
sd_packages() {
  {
    printf '%s\n' systemd systemd-sysv dbus procps libsystemd0
    dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/[(|].*//' -e 's/:any//' -e 's/[[:space:]]//g'
  } | grep -v '^$' | sort -u | paste -sd ' '
}

# sd_root DEB: build/systemd/root.tar is made again only when the list of packages or the
# mirror changed; the image is imported again only when the tar is newer than it.
sd_root() {
  local packages mirror key tag new
  packages=$(sd_packages "$1")
  mirror=$(sd_mirror)
  key="bookworm ${mirror} ${packages}"
  mkdir -p "${sd_dir}"
  if [ ! -f "${sd_dir}/root.tar" ] || [ "$(cat "${sd_dir}/root.key" 2>/dev/null)" != "${key}" ]; then
    echo "systemd: making the root: debootstrap --variant=minbase bookworm from ${mirror}"
    echo "systemd: with ${packages}"
    new=${sd_dir}/root.new
    rm -rf "${new}" "${sd_dir}/root.tar" "${sd_dir}/root.key"
    if ! timeout 1200 debootstrap --variant=minbase --include="${packages// /,}" bookworm "${new}" \
      "${mirror}" >"${sd_dir}/debootstrap.log" 2>&1; then
      tail -n 30 "${sd_dir}/debootstrap.log" >&2
      sd_die "debootstrap failed (log: ${sd_dir}/debootstrap.log)"
    fi
    # Each boot makes a machine id of its own; downloaded packages are not needed any more.
    : >"${new}/etc/machine-id"
    rm -f "${new}"/var/cache/apt/archives/*.deb
    tar --numeric-owner -C "${new}" -cf "${sd_dir}/root.tar.new" .
    mv "${sd_dir}/root.tar.new" "${sd_dir}/root.tar"
    rm -rf "${new}"
    echo "${key}" >"${sd_dir}/root.key"
  fi
  tag=$(sha256sum "${sd_dir}/root.key" | cut -c1-12)
  sd_image=localhost/kavo-systemd-root:${tag}
  if podman image exists "${sd_image}" &&
    [ "$(podman image inspect --format '{{.Created.Unix}}' "${sd_image}")" -ge \
      "$(stat -c %Y "${sd_dir}/root.tar")" ]; then
    return 0
  fi
  # Roots of earlier package lists are not needed any more, unless a machine of another
  # worktree still runs on one: podman shares its images between them, so no -f here.
  podman images --format '{{.Repository}}:{{.Tag}}' | grep '^localhost/kavo-systemd-root:' |
    xargs -r -n 1 podman rmi >/dev/null 2>&1 || true
  podman import --quiet "${sd_dir}/root.tar" "${sd_image}" >/dev/null ||
    sd_die "podman import of ${sd_dir}/root.tar failed"
}

# Without --privileged the units' sandboxing (private mounts, namespaces) cannot be set up and
# they fail with 226/NAMESPACE. With the host's network, the tests reach the rooms on loopback.
sd_boot() {
  local state=
  podman run -d --name "${sd_box}" --privileged --systemd=always --network host \
    "${sd_image}" /sbin/init >/dev/null || sd_die "podman run of ${sd_image} failed"
  wait_until 60 sd_booted || true
  state=$(box systemctl is-system-running 2>/dev/null || true)
  case "${state}" in
    running) ;;
    degraded) box systemctl --failed --no-pager >&2 || true ;;
    *)
      podman logs "${sd_box}" 2>&1 | tail -n 30 >&2
      sd_die "systemd in ${sd_box} did not come up within 60 s: '${state}'" ;;
  esac
}
sd_booted() {
  case "$(box systemctl is-system-running 2>/dev/null)" in running | degraded) return 0 ;; esac
  return 1
}

sd_install() {
  podman cp "$1" "${sd_box}:/tmp/kavo.deb" || sd_die "podman cp of $1 failed"
  box dpkg -i /tmp/kavo.deb >"${sd_dir}/install.log" 2>&1 || {
    cat "${sd_dir}/install.log" >&2
    sd_die "dpkg -i $(basename "$1") failed in the machine"
  }
}

sd_remove() { podman rm -f -t 0 "${sd_box}" >/dev/null 2>&1 || true; }

# Every command in the machine is bounded: a systemctl job waits up to 90 s by default.
box() { timeout 60 podman exec "${sd_box}" "$@"; }
box_systemctl() { box systemctl "$@"; }

box_write() {
  timeout 60 podman exec -i "${sd_box}" sh -c 'cat >"$1" && chmod 644 "$1"' sh "$1"
}
box_replace() {
  timeout 60 podman exec -i "${sd_box}" \
    sh -c 'cat >"$1.new" && chmod 644 "$1.new" && mv "$1.new" "$1"' sh "$1"
}

unit_property() { box systemctl show -p "$2" --value "$1"; }

journal_mark() { box journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p'; }
journal_since() {
  local mark=$1 unit=$2
  shift 2
  box journalctl -u "${unit}" --after-cursor="${mark}" --no-pager "$@"
}

show_unit() {
  {
    echo "---- systemctl status $1"
    box systemctl status "$1" --no-pager -l || true
    echo "---- journalctl -u $1 -n 50"
    box journalctl -u "$1" -n 50 --no-pager || true
    # A connection lost at one restart of many shows only in the lines of that restart.
    echo "---- journalctl -u $1: every hand-over, resume and end of a session, timed"
    box journalctl -u "$1" --no-pager -o short-precise \
      -g 'Resume: |Hand-over: |ended \(|LostSendCount|切断' | tail -n 300 || true
    echo "----"
  } >&2
}

wait_until() {
  local limit _
  limit=$((${EPOCHREALTIME//[!0-9]/} + $(awk -v s="$1" 'BEGIN { printf "%d", s * 1000000 }')))
  shift
  for _ in $(seq 1 3000); do
    "$@" >/dev/null 2>&1 && return 0
    [ "${EPOCHREALTIME//[!0-9]/}" -lt "${limit}" ] || return 1
    sleep 0.2
  done
  return 1
}
