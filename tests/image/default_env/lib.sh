# SPDX-License-Identifier: MIT
# Helpers of the default environment tests: images read on the host.

IMAGE_SIZE=131072

# fail WHAT...: says what went wrong; the test fails at its end.
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1"
    printf '  expected: %q\n  actual:   %q\n' "$2" "$3" >&2
  fi
}

# filled FILE BYTE: an image-sized file of the octal BYTE (000, 377).
filled() { head -c "$IMAGE_SIZE" /dev/zero | tr '\0' "\\$2" >"$1"; }

# data FILE DATASTART: the data area of the image (4 for one copy, 5 for a
# copy of a pair).
data() { tail -c +$(($2 + 1)) "$1"; }

# entries FILE DATASTART: the variables stored in the image, one a line.
entries() { data "$1" "$2" | tr '\0' '\n' | awk '$0 == "" {exit} {print}'; }

# crc32: the CRC-32 of standard input, as hex, from a gzip trailer.
crc32() { gzip -c | tail -c 8 | head -c 4 | od -An -tx1 | awk '{print $4 $3 $2 $1}'; }

# stored_crc FILE: the CRC word of the image, as hex.
stored_crc() { head -c 4 "$1" | od -An -tx1 | awk '{print $4 $3 $2 $1}'; }

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
