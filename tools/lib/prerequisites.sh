# Sourced by the tools: each names what it needs with the Debian package that brings it, then
# calls install_prerequisites, which installs the missing packages (as root, or through sudo)
# or, when it cannot, names them and stops.
#
#   need_command COMMAND PACKAGE   a program on PATH
#   need_file    PATTERN PACKAGE   a file (a shell pattern) that must exist
#   install_prerequisites WHAT     WHAT says what they are for, in messages

_kavo_missing_packages=()
_kavo_missing_what=()

# Stages share needs (the test headers, Wine, MinGW), so a package may be asked for several
# times: it is listed once, with the first thing that needed it.
_kavo_add_missing() {
  local package=$2 p
  for p in "${_kavo_missing_packages[@]}"; do [ "$p" = "${package}" ] && return 0; done
  _kavo_missing_packages+=("${package}")
  _kavo_missing_what+=("$1 (Debian package: ${package})")
}

need_command() {
  command -v "$1" >/dev/null 2>&1 || _kavo_add_missing "$1" "$2"
}

need_file() {
  local pattern=$1 match
  for match in $pattern; do [ -e "${match}" ] && return 0; done
  _kavo_add_missing "${pattern}" "$2"
}

install_prerequisites() {
  local what=$1
  [ ${#_kavo_missing_packages[@]} -eq 0 ] && return 0
  local line
  echo "${what}: missing:" >&2
  for line in "${_kavo_missing_what[@]}"; do echo "  ${line}" >&2; done
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "${what}: install them as root: apt-get install ${_kavo_missing_packages[*]}" >&2
      exit 2
    fi
  fi
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "${what}: no apt-get here; install the packages above by hand" >&2
    exit 2
  fi
  echo "${what}: installing ${_kavo_missing_packages[*]}" >&2
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${_kavo_missing_packages[@]}"
  _kavo_missing_packages=()
  _kavo_missing_what=()
}

# The build's own needs: CMake (3.25 or later, as in Debian 12), Ninja, a C++17 compiler, the
# header-only JSON library that status.json is built with, and libsystemd, which the Linux build
# finds through pkg-config.
need_build_tools() {
  need_command cmake cmake
  need_command ninja ninja-build
  need_command g++ g++
  need_file /usr/include/nlohmann/json.hpp nlohmann-json3-dev
  need_command pkg-config pkg-config
  need_file /usr/include/systemd/sd-daemon.h libsystemd-dev
}
