#!/usr/bin/env bash
# The bash completion against a real program: completion.sh PROGRAM COMPLETION-FILE
# Each case is the words typed (the last one being completed) and the completions expected,
# in the order compgen gives them. The program runs on a data folder of its own with one wiki.
# pipefail is on, as a person's shell may have it.
set -uo pipefail
program=$1
source "$2"
status=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_DATA_HOME=$scratch/dati
mkdir "$scratch/wikis"
"$program" wiki create Prova "$scratch/wikis" >/dev/null || exit 1
touch "$scratch/nota.txt" "$scratch/nota-due.md" "$scratch/altro.pdf"

check() {
    local expected=$1
    shift
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _corvia_wiki_ai
    local got="${COMPREPLY[*]}"
    if [[ $got != "$expected" ]]; then
        echo "FAIL: corvia-wiki-ai $*<TAB> gave «$got», expected «$expected»" >&2
        status=1
    else
        echo "ok: corvia-wiki-ai $*<TAB> → $got"
    fi
}

check "wiki" wi
check "create" wiki cr
check "list" wiki l
check "1" wiki rename ""          # its positional is "ID", described as a wiki's id
check "" wiki rename 1 ""         # the new name: nothing to offer
check "1" remove ""
check "--version" --ver
check "--json" wiki list --j
check "1" search ""
check "" ask 1 "domanda" --ranking classic --model m ""  # both positionals given: the id is not offered again
check "italian classic" ask 1 "domanda" --ranking ""
check "classic" ask --ranking c
check "$scratch/nota-due.md $scratch/nota.txt" import 1 "$scratch/no"
check "$scratch/nota-due.md $scratch/nota.txt" import 1 "$scratch/altro.pdf" "$scratch/no"
check "" history 1 ""
exit $status
