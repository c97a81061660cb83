#!/bin/bash
# SPDX-License-Identifier: MIT
# Checks the manual pages: each renders with man(1) without any warning,
# has the sections a reader looks for, and refers only to pages that exist.
# Given the built kvshow, also checks that every option of both usage texts
# is documented on the page of that command.
#
#   packaging/check-man.sh [PATH-OF-BUILT-kvshow]
set -u
. "$(dirname "$0")/lib.sh"

tool=${1:-}
man_dir=$KVSTORE_SRC/man
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pages=("$man_dir"/*.[1-9])
[ -e "${pages[0]}" ] || die "no manual pages in $man_dir"

# render PAGE: the page as a reader sees it; warnings go to $work/warn.
render() {
  LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 "$1" 2>"$work/warn"
}

for page in "${pages[@]}"; do
  name=$(basename "$page")
  text=$(render "$page" | col -b)
  if [ -s "$work/warn" ]; then
    fail "$name renders without warnings" "$(cat "$work/warn")"
  else
    pass "$name renders without warnings"
  fi
  # groff's own checks, all warnings on.
  if groff -man -ww -z -Tutf8 "$page" >"$work/warn" 2>&1 && [ ! -s "$work/warn" ]; then
    pass "$name passes groff -ww"
  else
    fail "$name passes groff -ww" "$(cat "$work/warn")"
  fi

  # The title line names the page and its section (kvshow.8 -> KVSHOW(8)).
  base=${name%.*} section=${name##*.}
  upper=$(printf '%s' "$base" | tr '[:lower:]' '[:upper:]')
  first=$(printf '%s\n' "$text" | sed -n '/./{p;q}')
  case $first in
    "$upper($section)"*) pass "$name: title $upper($section)" ;;
    *) fail "$name: title $upper($section)" "first line: $first" ;;
  esac

  required=(NAME SYNOPSIS DESCRIPTION FILES EXAMPLES "SEE ALSO")
  [ "$section" = 8 ] && required+=(OPTIONS "EXIT STATUS")
  missing=""
  for heading in "${required[@]}"; do
    printf '%s\n' "$text" | grep -qx "$heading" || missing="$missing [$heading]"
  done
  if [ -z "$missing" ]; then pass "$name: has its sections"
  else fail "$name: has its sections" "missing:$missing"; fi

  # The NAME line starts with the page's name; that of a library page
  # (section 3) with the functions it describes.
  name_line="^ *$base - "
  [ "$section" = 3 ] && name_line="^ *[a-z_][a-z0-9_]*(,| - )"
  if printf '%s\n' "$text" | grep -A1 -x NAME | tail -n1 | grep -Eq "$name_line"; then
    pass "$name: NAME line"
  else
    fail "$name: NAME line"
  fi

  # Every page named in SEE ALSO is one of ours.
  refs=$(printf '%s\n' "$text" | sed -n '/^SEE ALSO$/,/^[A-Z]/p' |
    grep -o '[a-z][a-z.]*([1-9])' | sort -u)
  bad=""
  for ref in $refs; do
    ref_name=${ref%(*} ref_sec=${ref#*(}; ref_sec=${ref_sec%)}
    [ -f "$man_dir/$ref_name.$ref_sec" ] || bad="$bad $ref"
  done
  if [ -n "$refs" ] && [ -z "$bad" ]; then pass "$name: SEE ALSO refers to existing pages"
  else fail "$name: SEE ALSO refers to existing pages" "refs: $refs" "unknown:$bad"; fi
done

# Both command pages know the default files of the tool.
for page in kvshow.8 kvput.8 kvstore.8 kvstore.config.5; do
  if grep -q '/etc/kvstore.config' "$man_dir/$page"; then pass "$page names /etc/kvstore.config"
  else fail "$page names /etc/kvstore.config"; fi
done
for page in kvshow.8 kvput.8 kvstore.8; do
  if grep -q '/var/lock/kvshow.lock' "$man_dir/$page"; then pass "$page names /var/lock/kvshow.lock"
  else fail "$page names /var/lock/kvshow.lock"; fi
done

# Every option of the usage texts appears on the page of its command.
if [ -n "$tool" ]; then
  [ -x "$tool" ] || die "not an executable: $tool"
  ln -sf "$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")" "$work/kvshow"
  ln -sf "$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")" "$work/kvput"
  for cmd in kvshow kvput; do
    "$work/$cmd" --help 2>"$work/usage" >/dev/null
    opts=$(grep -o -- '--[a-z]*' "$work/usage" | sort -u)
    shorts=$(grep -o -- '^ -[a-z],' "$work/usage" | tr -d ' ,' | sort -u)
    [ -n "$opts" ] || { fail "$cmd --help lists options"; continue; }
    text=$(render "$man_dir/$cmd.8" | col -b)
    undocumented=""
    for opt in $opts $shorts; do
      printf '%s\n' "$text" | grep -q -- "$opt\\b" || undocumented="$undocumented $opt"
    done
    if [ -z "$undocumented" ]; then pass "$cmd.8 documents every option of $cmd --help"
    else fail "$cmd.8 documents every option of $cmd --help" "missing:$undocumented"; fi
  done
  # The kvstore command, built beside kvshow: its options and commands.
  kvstore_cmd=$(dirname "$tool")/kvstore
  if [ -x "$kvstore_cmd" ]; then
    "$kvstore_cmd" --help >"$work/usage" 2>/dev/null
    words=$(grep -o -- '--[a-z]*' "$work/usage" | sort -u)
    words="$words $(grep -o -- '^ -[a-z],' "$work/usage" | tr -d ' ,' | sort -u)"
    words="$words $(sed -n '/^Commands:/,/^$/p' "$work/usage" | awk 'NF {print $1}' | grep -v Commands:)"
    text=$(render "$man_dir/kvstore.8" | col -b)
    undocumented=""
    for opt in $words; do
      printf '%s\n' "$text" | grep -q -- "$opt\\b" || undocumented="$undocumented $opt"
    done
    if [ -z "$undocumented" ]; then pass "kvstore.8 documents every option and command of kvstore --help"
    else fail "kvstore.8 documents every option and command of kvstore --help" "missing:$undocumented"; fi
  else
    fail "kvstore is built beside kvshow" "$kvstore_cmd"
  fi
fi

finish
