# SPDX-License-Identifier: MIT
# Helpers of the host side of the qemu tests (bash), sourced by each
# machine's install-deps.sh and run-vm.sh.  HOST_NAME names the calling
# script in its messages.

apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)

# retry COMMAND...: up to five tries, ten seconds apart.
retry() {
  local try
  for try in 1 2 3 4 5; do
    "$@" && return 0
    [ $try = 5 ] || sleep 10
  done
  return 1
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# install_missing PACKAGE...: installs with apt-get those not installed yet.
install_missing() {
  local missing=() p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "$HOST_NAME: installing ${missing[*]}"
  if ! retry apt-get "${apt_opts[@]}" update -qq; then
    echo "$HOST_NAME: apt-get update failed" >&2
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive \
    apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# watch PID FILE: waits for the qemu of PID, stopping it when FILE stays
# the same size for $idle seconds; the status is qemu's, or 124 when it
# was stopped.
watch() {
  local pid=$1 file=$2 size=-1 now quiet=0 rc=0
  while kill -0 "$pid" 2> /dev/null; do
    now=$(stat -c %s "$file" 2> /dev/null || echo 0)
    if [ "$now" != "$size" ]; then
      size=$now quiet=0
    elif [ $quiet -ge "$idle" ]; then
      echo "$HOST_NAME: no report from the guest for $idle s: stopping it" >&2
      kill "$pid" 2> /dev/null || true
      wait "$pid" 2> /dev/null || true
      return 124
    fi
    sleep 1
    quiet=$((quiet + 1))
  done
  wait "$pid" || rc=$?
  return $rc
}

# cmake_build SRC BUILD LOG TARGETS CMAKE_ARG...: configures the source tree
# SRC into BUILD with Ninja and the arguments and builds TARGETS (a list in
# one word); BUILD is made anew when another source tree made it.  Both
# steps write to LOG, whose end is printed when one fails (status 1).
cmake_build() {
  local src=$1 build=$2 log=$3 targets=$4
  shift 4
  if [ "$(cat "$build/.source" 2>/dev/null)" != "$src" ]; then
    rm -rf "$build"
    mkdir -p "$build"
    echo "$src" > "$build/.source"
  fi
  # shellcheck disable=SC2086 # TARGETS is a list
  if ! { cmake -S "$src" -B "$build" -G Ninja "$@" &&
         cmake --build "$build" --target $targets -j "$(nproc)"; } > "$log" 2>&1; then
    tail -n 40 "$log" >&2
    return 1
  fi
}
