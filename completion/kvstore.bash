# SPDX-License-Identifier: MIT
# bash completion for kvshow, kvput, kvimage and kvstore.
#
# Plain bash (compgen, complete and compopt): nothing of the bash-completion
# package is needed.  That package loads this file by command name from its
# completions directory (kvshow, kvput and kvimage are links to it); without
# it, the profile.d script installed beside the tools sources it in every
# interactive login shell, and anyone may source it from ~/.bashrc.
#
# Variable names come from the environment that the -c/-l on the line being
# completed name (or the tools' own defaults).  Reading it takes the lock,
# which a running kvput may hold: the reader runs under `timeout` and is
# given up after _KVSTORE_COMP_TIMEOUT seconds; whatever it says on standard
# error is dropped, and a reader that fails (no configuration, no access to
# the device) gives no names.

# How long a completion waits for the environment, in seconds (timeout(1)'s
# syntax).
: "${_KVSTORE_COMP_TIMEOUT:=1}"

# The helpers below work on the variables _kvstore_words, _kvstore_cword,
# _kvstore_cur and _kvstore_dir, local to the completion function that
# calls them.

# _kvstore_comp_words: the words of the line, with what bash split off at
# `=` and `:` joined again where no blank separates them ("--config=FILE"
# is one word), into _kvstore_words; the index of the word at the cursor
# into _kvstore_cword and the text to complete into _kvstore_cur (what
# bash will replace: after a `=` or `:`, the part behind it).
_kvstore_comp_words() {
    _kvstore_words=()
    _kvstore_cword=0
    _kvstore_cur=${COMP_WORDS[COMP_CWORD]}
    [[ $_kvstore_cur =~ ^[=:]*$ ]] && _kvstore_cur=
    local line=${COMP_LINE-} i w pos=0 glued prev_sep=0 sep
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        glued=0
        if [[ -n $line ]]; then
            # Blanks in front of this word?  Skip them, then the word.
            local rest=${line:pos}
            local trimmed=${rest#"${rest%%[![:space:]]*}"}
            ((i > 0)) && [[ ${#trimmed} -eq ${#rest} ]] && glued=1
            pos=$((pos + ${#rest} - ${#trimmed} + ${#w}))
        else
            ((i > 0)) && glued=1
        fi
        sep=0
        [[ $w =~ ^[=:]+$ ]] && sep=1
        if ((glued && (sep || prev_sep))); then
            _kvstore_words[${#_kvstore_words[@]} - 1]+=$w
        else
            _kvstore_words+=("$w")
        fi
        prev_sep=$sep
        ((i == COMP_CWORD)) && _kvstore_cword=$((${#_kvstore_words[@]} - 1))
    done
    # A line that ends at a new, empty word.
    ((COMP_CWORD >= ${#COMP_WORDS[@]})) && { _kvstore_words+=(""); _kvstore_cword=$((${#_kvstore_words[@]} - 1)); }
    return 0
}

# _kvstore_comp_add PREFIX WORD...: each WORD that starts with PREFIX into
# COMPREPLY, literally (no expansion of the words, unlike compgen -W).
_kvstore_comp_add() {
    local cur=$1 w
    shift
    for w; do
        [[ $w == "$cur"* ]] && COMPREPLY+=("$w")
    done
}

# _kvstore_comp_files KIND: file (-f) or directory (-d) names that start
# with the text to complete.
_kvstore_comp_files() {
    local f
    compopt -o filenames 2>/dev/null
    while IFS= read -r f; do
        COMPREPLY+=("$f")
    done < <(compgen "$1" -- "$_kvstore_cur")
}

# _kvstore_comp_names PROGDIR CONFIG LOCK: the variable names of the
# environment into COMPREPLY, those that start with the text to complete.
# PROGDIR is the folder of the command being completed, empty when it was
# typed without one (then the tools are looked up on PATH).  CONFIG and
# LOCK may be empty: the tools' defaults.
_kvstore_comp_names() {
    local dir=$1 args=() kvstore kvshow rec name help
    [[ -n $2 ]] && args+=(-c "$2")
    [[ -n $3 ]] && args+=(-l "$3")
    if [[ -n $dir ]]; then
        kvstore=$dir/kvstore kvshow=$dir/kvshow
    else
        kvstore=$(type -P kvstore) kvshow=kvshow
    fi
    local -A seen=()
    local t=$_KVSTORE_COMP_TIMEOUT recs=()
    # kvstore, where it is there and can be told not to wait for the lock,
    # gives the names NUL-ended: values may hold newlines.  Its exit status
    # follows as the last record; a failure gives no names.
    if [[ -n $kvstore && -x $kvstore ]]; then
        help=$(timeout -k 1 "$t" "$kvstore" -h </dev/null 2>&1)
        if [[ $help == *--wait* ]]; then
            while IFS= read -r -d '' rec; do
                recs+=("$rec")
            done < <(timeout -k 1 "$t" "$kvstore" "${args[@]}" --wait 0 export --format nul \
                         </dev/null 2>/dev/null; printf '%s\0' "$?")
            [[ ${recs[${#recs[@]} - 1]} == 0 ]] || return 0
            unset 'recs[${#recs[@]}-1]'
            for rec in "${recs[@]}"; do
                name=${rec%%=*}
                [[ -n $name ]] && seen[$name]=1
            done
            _kvstore_comp_add_names
            return 0
        fi
    fi
    # kvshow prints name=value lines; a line of a value that holds a newline
    # may pass for a name.  Nothing at all when it fails or is given up.
    local out
    out=$(timeout -k 1 "$t" "$kvshow" "${args[@]}" </dev/null 2>/dev/null) || return 0
    while IFS= read -r rec; do
        [[ $rec == *=* ]] || continue
        name=${rec%%=*}
        [[ -n $name ]] && seen[$name]=1
    done <<<"$out"
    _kvstore_comp_add_names
}

# The names gathered in `seen` (of the caller), sorted, into COMPREPLY.
_kvstore_comp_add_names() {
    local name
    for name in "${!seen[@]}"; do
        [[ $name == "$_kvstore_cur"* ]] || continue
        if [[ $name == *[^A-Za-z0-9_.,:@%+/-]* ]]; then
            COMPREPLY+=("$(printf '%q' "$name")")
        else
            COMPREPLY+=("$name")
        fi
    done
    return 0
}

# _kvstore_comp_progdir: the folder of the command word, when it was typed
# with one.
_kvstore_comp_progdir() {
    local w=${_kvstore_words[0]}
    if [[ $w == */* ]]; then
        _kvstore_dir=${w%/*}
        [[ -z $_kvstore_dir ]] && _kvstore_dir=/
    else
        _kvstore_dir=
    fi
}

# kvshow and kvput.
_kvstore_comp_kvshow() {
    local _kvstore_words _kvstore_cword _kvstore_cur _kvstore_dir
    COMPREPLY=()
    _kvstore_comp_words
    local cmd=${_kvstore_words[0]##*/} cur=$_kvstore_cur cword=$_kvstore_cword
    local config= lock= script=0 args=0 i w value takes
    local opts=(-h --help -v --version -c --config -l --lock)
    if [[ $cmd == kvput ]]; then opts+=(-s --script); else opts+=(-n --noheader); fi

    # The words before the cursor: the options' arguments, the last -c and
    # -l, and how many words are not options.
    for ((i = 1; i < cword; i++)); do
        w=${_kvstore_words[i]}
        takes=
        case $w in
        --) ((args += cword - i - 1)); break ;;
        -c | --config) takes=c ;;
        -l | --lock) takes=l ;;
        -s | --script) takes=s ;;
        -a) takes=a ;;
        --config=*) config=${w#*=} ;;
        --lock=*) lock=${w#*=} ;;
        --script=*) script=1 ;;
        -c?*) config=${w#-c} ;;
        -l?*) lock=${w#-l} ;;
        -s?*) script=1 ;;
        -?*) ;;
        *) ((args++)) ;;
        esac
        if [[ -n $takes ]]; then
            ((i++))
            ((i < cword)) || { i=-1; break; }
            value=${_kvstore_words[i]}
            case $takes in
            c) config=$value ;;
            l) lock=$value ;;
            s) script=1 ;;
            esac
        fi
    done

    # The argument of an option.
    local current=${_kvstore_words[cword]} prev=
    ((cword > 0)) && prev=${_kvstore_words[cword - 1]}
    if ((i == -1)); then
        case $prev in
        -c | --config | -s | --script) _kvstore_comp_files -f ;;
        -l | --lock) _kvstore_comp_files -d ;;
        esac
        return 0
    fi
    case $current in
    --config=* | --script=*) _kvstore_comp_files -f; return 0 ;;
    --lock=*) _kvstore_comp_files -d; return 0 ;;
    -*) _kvstore_comp_add "$cur" "${opts[@]}"; return 0 ;;
    esac

    # A variable name: any for kvshow, the first word for kvput (the rest
    # are its value); none when kvput runs a script.
    if [[ $cmd == kvput ]] && ((script || args > 0)); then
        return 0
    fi
    _kvstore_comp_progdir
    _kvstore_comp_names "$_kvstore_dir" "$config" "$lock"
}

# kvimage: options, the output file, one input file.
_kvstore_comp_kvimage() {
    local _kvstore_words _kvstore_cword _kvstore_cur _kvstore_dir
    COMPREPLY=()
    _kvstore_comp_words
    local cur=$_kvstore_cur cword=$_kvstore_cword i w
    # A cluster of options that ends in one taking an argument (-o, -ro,
    # -f, -p) takes the next word; -oFILE holds it.
    for ((i = 1; i < cword; i++)); do
        w=${_kvstore_words[i]}
        [[ $w =~ ^-[rh]*[ofp]$ ]] || continue
        if ((i + 1 == cword)); then
            [[ $w == *o ]] && _kvstore_comp_files -f
            return 0
        fi
        ((i++))
    done
    case ${_kvstore_words[cword]} in
    -[rh]*[ofp]?*) ;;
    -*) _kvstore_comp_add "$cur" -r -f -p -o -h ;;
    *) _kvstore_comp_files -f ;;
    esac
    return 0
}

# kvstore: global options, the subcommands and their options.
_kvstore_comp_kvstore() {
    local _kvstore_words _kvstore_cword _kvstore_cur _kvstore_dir
    COMPREPLY=()
    _kvstore_comp_words
    local cur=$_kvstore_cur cword=$_kvstore_cword
    local subs=(status show repair defaults diff export)
    local config= lock= sub= i w takes= prev=
    ((cword > 0)) && prev=${_kvstore_words[cword - 1]}
    for ((i = 1; i < cword; i++)); do
        w=${_kvstore_words[i]}
        if [[ -z $sub ]]; then
            case $w in
            -c | --config) ((i + 1 < cword)) && config=${_kvstore_words[i + 1]}; ((i++)) ;;
            -l | --lock) ((i + 1 < cword)) && lock=${_kvstore_words[i + 1]}; ((i++)) ;;
            -w | --wait) ((i++)) ;;
            --config=*) config=${w#*=} ;;
            --lock=*) lock=${w#*=} ;;
            -c?*) config=${w#-c} ;;
            -l?*) lock=${w#-l} ;;
            -*) ;;
            *) sub=$w ;;
            esac
        else
            case $w in
            --copy | --format | --prefix) ((i++)) ;;
            esac
        fi
    done
    # i passed cword: the word at the cursor is an option's argument.
    if ((i > cword)); then
        case $prev in
        -c | --config) _kvstore_comp_files -f ;;
        -l | --lock) _kvstore_comp_files -d ;;
        --format) _kvstore_comp_add "$cur" shell json nul ;;
        --copy) _kvstore_comp_add "$cur" 1 2 ;;
        esac
        return 0
    fi
    local current=${_kvstore_words[cword]}
    if [[ -z $sub ]]; then
        case $current in
        --config=*) _kvstore_comp_files -f ;;
        --lock=*) _kvstore_comp_files -d ;;
        --wait=*) ;;
        -*) _kvstore_comp_add "$cur" -c --config -l --lock -w --wait -h --help -v --version ;;
        *) _kvstore_comp_add "$cur" "${subs[@]}" ;;
        esac
        return 0
    fi
    case $sub in
    status) [[ $current == -* ]] && _kvstore_comp_add "$cur" --json ;;
    repair) [[ $current == -* ]] && _kvstore_comp_add "$cur" --defaults --in-place ;;
    export)
        case $current in
        --format=*) _kvstore_comp_add "$cur" shell json nul ;;
        -*) _kvstore_comp_add "$cur" --format --prefix ;;
        esac
        ;;
    show)
        case $current in
        --copy=*) _kvstore_comp_add "$cur" 1 2 ;;
        -*) _kvstore_comp_add "$cur" --copy ;;
        *)
            _kvstore_comp_progdir
            _kvstore_comp_names "$_kvstore_dir" "$config" "$lock"
            ;;
        esac
        ;;
    esac
    return 0
}

complete -F _kvstore_comp_kvshow kvshow kvput
complete -F _kvstore_comp_kvimage kvimage
complete -F _kvstore_comp_kvstore kvstore
