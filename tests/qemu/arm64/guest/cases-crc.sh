# SPDX-License-Identifier: MIT
# The CRC-32 of the tool under the arm64 kernel: the processor reports its
# CRC32 instructions (HWCAP_CRC32, "crc32" in /proc/cpuinfo), the tool's
# code chooses the ARMv8 implementation from the HWCAP, and every
# implementation that runs here agrees with the bit-at-a-time definition
# (crc32_check, tests/crc32_check.cc, built with the tool's own sources);
# the images that the other groups read back carry busybox's CRC-32.

cases_crc() {
  group crc

  case_ hwcap
  check "/proc/cpuinfo lists crc32" sh -c "grep '^Features' /proc/cpuinfo | grep -qw crc32"

  case_ armv8-chosen
  local out rc
  out=$(crc32_check armv8-crc32 2>&1)
  rc=$?
  if [ $rc = 0 ]; then
    pass "crc32_check armv8-crc32: $out"
  else
    fail "crc32_check armv8-crc32: exit status $rc"
    printf '%s\n' "$out" | head -n 20 | diag
  fi
}
