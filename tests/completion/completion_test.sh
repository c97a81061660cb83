#!/bin/bash
# SPDX-License-Identifier: MIT
# The completion functions, called as bash calls them (COMP_WORDS,
# COMP_CWORD, COMP_LINE, COMP_POINT), on plain-file environments made by
# the built kvimage and read by the built kvshow.  Run under
# `bash --norc --noprofile`: nothing of the machine's own completion is
# loaded.
#
#   completion_test.sh GROUP COMPLETION_FILE KVSHOW KVIMAGE [KVSTORE]
#
# GROUP: static (options, subcommands, files), names (variable names, read
# by kvshow or by a kvstore on PATH: the built one when KVSTORE is given,
# and stand-ins that show which one was asked), lock (a held lock, an
# unreadable environment).
set -u
group=$1 completion=$2 kvshow=$3 kvimage=$4 kvstore=${5:-}

failures=0
pass() { printf 'ok   %s\n' "$1"; }
fail() { printf 'FAIL %s\n' "$1"; [ -n "${2-}" ] && printf '%s\n' "$2" | sed 's/^/     /'; failures=$((failures + 1)); }
expect_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: [$2]"$'\n'"got:      [$3]"; fi
}

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

# The tools as an installed system has them: found on PATH.
mkdir -p "$T/bin" "$T/lock" "$T/held"
ln -s "$kvshow" "$T/bin/kvshow"
ln -s "$kvshow" "$T/bin/kvput"
ln -s "$kvimage" "$T/bin/kvimage"
PATH=$T/bin:/usr/bin:/bin
# A loaded machine (the sanitizer builds) may take more than the second of
# the default to read an environment; the held lock's cases use the default.
_KVSTORE_COMP_TIMEOUT=10
. "$completion"

# make_env NAME LINES: a single copy in $T/NAME.img from name=value lines,
# and its configuration $T/NAME.cfg.
make_env() {
  printf '%s' "$2" | "$kvimage" -o "$T/$1.img" || { echo "kvimage failed for $1" >&2; exit 1; }
  printf '%s 0x0 0x20000\n' "$T/$1.img" >"$T/$1.cfg"
}
make_env a $'alpha=1\nalps=two words\nbeta=3\nbootdelay=5\n'
make_env b $'bravo=1\nbeta=2\n'
make_env odd $'dollar$HOME=1\ndo it=2\n'
A=$T/a.cfg B=$T/b.cfg O=$T/odd.cfg L=$T/lock

# Files to complete.
mkdir -p "$T/f/sub" "$T/f/sib"
: >"$T/f/alpha.cfg"
: >"$T/f/beta"
: >"$T/f/sfile"
F=$T/f

# complete_line LINE: what the completion registered for the command of
# LINE offers with the cursor at its end, sorted, one a line.  The words
# are split as bash splits them: at blanks, and at `=` and `:`, which are
# words of their own; a line that ends in a blank has an empty last word.
complete_line() {
  local line=$1 w words=() registered fn
  for w in $line; do
    while [[ $w =~ ^([^=:]*)([=:]+)(.*)$ ]]; do
      [ -n "${BASH_REMATCH[1]}" ] && words+=("${BASH_REMATCH[1]}")
      words+=("${BASH_REMATCH[2]}")
      w=${BASH_REMATCH[3]}
    done
    [ -n "$w" ] && words+=("$w")
  done
  [[ $line == *' ' ]] && words+=("")
  registered=$(complete -p "${words[0]##*/}" 2>/dev/null) || { echo "<no completion for ${words[0]}>"; return; }
  fn=${registered#*-F }
  fn=${fn%% *}
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "$fn" "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# run_table: lines of "LINE | EXPECTED", EXPECTED the offers joined by
# blanks ("" for none); # starts a comment.
run_table() {
  local row line want got
  while IFS= read -r row; do
    [[ -z $row || $row == \#* ]] && continue
    line=${row%% | *}
    want=${row#* | }
    [ "$want" = '""' ] && want=
    got=$(complete_line "$line" 2>"$T/err" | tr '\n' ' ' | sed 's/ $//')
    expect_eq "[$line]" "$want" "$got"
    [ -s "$T/err" ] && fail "[$line]: nothing on standard error" "$(cat "$T/err")"
  done
  return 0
}

static() {
  run_table <<EOF
# Options of each command.
kvshow - | --config --help --lock --noheader --version -c -h -l -n -v
kvput - | --config --help --lock --script --version -c -h -l -s -v
kvshow --no | --noheader
kvput --s | --script
kvshow -c $A -l $L -n --h | --help
kvimage - | -f -h -o -p -r
kvimage -r - | -f -h -o -p -r
kvstore - | --config --help --lock --version --wait -c -h -l -v -w
kvstore --c | --config
# Subcommands, before and after the global options, and theirs.
kvstore  | defaults diff export repair show status
kvstore s | show status
kvstore -c $A -l $L --wait 2 d | defaults diff
kvstore status - | --json
kvstore repair -- | --defaults --in-place
kvstore repair --i | --in-place
kvstore export - | --format --prefix
kvstore export --format  | json nul shell
kvstore export --format=j | json
kvstore export --prefix  | ""
kvstore show - | --copy
kvstore show --copy  | 1 2
kvstore show --copy=2 | 2
kvstore --wait  | ""
kvstore -w 0 st | status
kvstore --config $A --lock=$L --wait=1 e | export
kvstore diff - | ""
kvstore defaults  | ""
# Files after -c, -s and -o and kvimage's input; folders after -l.
kvshow -c $F/a | $F/alpha.cfg
kvshow --config $F/b | $F/beta
kvshow --config=$F/b | $F/beta
kvput -s $F/al | $F/alpha.cfg
kvput --script=$F/al | $F/alpha.cfg
kvshow -c $F/s | $F/sfile $F/sib $F/sub
kvshow -l $F/s | $F/sib $F/sub
kvput --lock=$F/su | $F/sub
kvimage -o $F/b | $F/beta
kvimage -ro $F/b | $F/beta
kvimage -o out $F/al | $F/alpha.cfg
kvimage -f  | ""
kvimage -p 0 -o out -r $F/b | $F/beta
kvstore -c $F/b | $F/beta
kvstore --config=$F/b | $F/beta
kvstore --lock $F/su | $F/sub
kvstore -c $F/s | $F/sfile $F/sib $F/sub
kvstore -l $F/s | $F/sib $F/sub
EOF
}

# names_cases: the variable names, with kvshow or kvstore reading.
names_cases() {
  run_table <<EOF
kvshow -c $A -l $L  | alpha alps beta bootdelay
kvshow -c $A -l $L al | alpha alps
kvshow -n -c $A -l $L b | beta bootdelay
kvput -c $A -l $L b | beta bootdelay
kvshow --config=$A --lock=$L al | alpha alps
kvshow -c$A -l$L al | alpha alps
kvshow --config $B --lock $L b | beta bravo
# The last -c on the line is the one the tool takes.
kvshow -c $A -c $B -l $L  | beta bravo
kvput -c $B -l $L -c $A bo | bootdelay
# Names are offered as they are, quoted for the shell: none is expanded.
kvshow -c $O -l $L d | do\\ it dollar\\\$HOME
# Names after names for kvshow; kvput's words after the name are its value,
# and a script takes none.
kvshow -c $A -l $L alpha b | beta bootdelay
kvput -c $A -l $L alpha  | ""
kvput -c $A -l $L alpha b | ""
kvput -c $A -l $L -s $F/beta  | ""
# The tool beside the command typed with its folder.
$T/bin/kvput -c $A -l $L al | alpha alps
EOF
}

names() {
  echo "# kvshow reads the names (no kvstore on PATH)"
  names_cases

  # A kvstore that cannot be told not to wait is passed over.
  cat >"$T/bin/kvstore" <<'EOF'
#!/bin/bash
case " $* " in *" -h "*) echo "Usage: kvstore [-c FILE] [-l DIR] COMMAND"; exit 0 ;; esac
printf 'notthis=1\0'
EOF
  chmod +x "$T/bin/kvstore"
  echo "# a kvstore without --wait on PATH: kvshow reads the names"
  names_cases

  # One that can is asked, with the line's -c and -l, for NUL-ended
  # records: a value's newline does not make a name.
  cat >"$T/bin/kvstore" <<EOF
#!/bin/bash
case " \$* " in *" -h "*) echo "Usage: kvstore [-c FILE] [-l DIR] [--wait SECONDS] COMMAND"; exit 0 ;; esac
printf '%s\n' "\$*" >>"$T/kvstore.args"
[ "\$*" = "-c $A -l $L --wait 0 export --format nul" ] || exit 1
printf 'one=1\nfake=2\0two=x\0three\0=odd\0'
EOF
  echo "# a kvstore with --wait on PATH is asked instead"
  run_table <<EOF
kvshow -c $A -l $L  | one three two
kvput -c $A -l $L t | three two
kvstore -c $A -l $L show --copy 1 t | three two
EOF
  expect_eq "kvstore asked with the line's -c and -l, --wait 0" \
    "-c $A -l $L --wait 0 export --format nul" "$(sort -u "$T/kvstore.args")"

  # What it printed before failing is not taken.
  cat >"$T/bin/kvstore" <<'EOF'
#!/bin/bash
case " $* " in *" -h "*) echo "Usage: kvstore [--wait SECONDS] COMMAND"; exit 0 ;; esac
printf 'one=1\0'
echo "kvstore: cannot read" >&2
exit 1
EOF
  run_table <<EOF
kvshow -c $A -l $L  | ""
EOF
  rm -f "$T/bin/kvstore"

  if [ -n "$kvstore" ]; then
    ln -s "$kvstore" "$T/bin/kvstore"
    if [[ $(kvstore -h 2>&1) == *--wait* ]]; then
      echo "# the built kvstore reads the names"
      names_cases
      run_table <<EOF
kvstore -c $A -l $L show --copy 1 al | alpha alps
kvstore --config=$B --lock $L show --copy 2 b | beta bravo
EOF
    else
      echo "# the built kvstore has no --wait: skipped"
    fi
    rm -f "$T/bin/kvstore"
  fi
}

# The environment that cannot be read: nothing offered, nothing said.
unreadable_cases() {
  printf '%s 0x0 0x20000\n' "$T/missing.img" >"$T/nodevice.cfg"
  printf 'garbage\n' >"$T/garbage.cfg"
  run_table <<EOF
kvshow -c $T/nothing.cfg -l $L  | ""
kvput -c $T/nodevice.cfg -l $L a | ""
kvshow -c $T/garbage.cfg -l $L  | ""
kvshow -c $A -l $T/nolockdir  | ""
kvstore -c $T/nothing.cfg -l $L show  | ""
EOF
}

# held_cases SECONDS: with the lock of $T/held held, completions in it end
# within SECONDS with no names (the default bound of a second each, and the
# kill a second after), while those in $L still give them.
held_cases() {
  local start end _KVSTORE_COMP_TIMEOUT=1
  start=$(date +%s%N)
  run_table <<EOF
kvshow -c $A -l $T/held  | ""
kvput -c $A -l $T/held al | ""
EOF
  end=$(date +%s%N)
  local ms=$(((end - start) / 1000000))
  if ((ms <= $1 * 1000)); then pass "held lock: two completions in ${ms} ms (bound $1 s)"
  else fail "held lock: two completions in ${ms} ms (bound $1 s)"; fi
  run_table <<EOF
kvshow -c $A -l $L al | alpha alps
EOF
}

lock() {
  echo "# unreadable environments"
  unreadable_cases
  # This shell holds the lock, as a kvput reading its script from a
  # terminal would.
  exec 9>"$T/held/kvshow.lock"
  flock -n 9 || { fail "the lock of $T/held taken"; return; }
  flock -n "$T/held/kvshow.lock" true && { fail "the lock of $T/held is held"; return; }
  echo "# a held lock, kvshow reading"
  held_cases 5
  if [ -n "$kvstore" ]; then
    ln -s "$kvstore" "$T/bin/kvstore"
    if [[ $(kvstore -h 2>&1) == *--wait* ]]; then
      echo "# a held lock, the built kvstore reading"
      unreadable_cases
      held_cases 2
    fi
    rm -f "$T/bin/kvstore"
  fi
}

case $group in
static | names | lock) "$group" ;;
*) echo "unknown group $group" >&2; exit 2 ;;
esac
if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
