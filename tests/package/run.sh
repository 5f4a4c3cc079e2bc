#!/usr/bin/env bash
# The Debian package as a person gets it: tests/package/run.sh BUILD_DIR (./dev test package,
# after ./dev package built BUILD_DIR/corvia-wiki-ai_*.deb).
#
# Installs the package into this machine with apt-get (as root: it is what the test is
# about), then, as a person would, with a home folder of their own: asks the installed
# program its version, its manual page and its completion; creates a wiki, imports a text note
# and a scanned PDF (the OCR helper must run from /usr/lib/corvia-wiki-ai), searches it and asks
# it against the stand-in LM Studio on 127.0.0.1; starts the installed window under Xvfb to its
# first reply. Then purges the package: none of its files may remain, and the person's data
# must be as it was.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=$(realpath "${1:?usage: run.sh BUILD_DIR}")
PACKAGE=corvia-wiki-ai
started=$(date +%s)

fail() {
  echo "package test: $*" >&2
  exit 1
}
step() { echo "== $* ($(($(date +%s) - started)) s)"; }

[ "$(id -u)" -eq 0 ] || fail "installs a package into this machine: run it as root"
mapfile -t debs < <(ls "$BUILD"/${PACKAGE}_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package in $BUILD, found ${#debs[@]}"
deb=${debs[0]}
scratch=$(mktemp -d /tmp/corvia-package-test-XXXXXX)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  # The package never stays installed after the test, whatever happened.
  dpkg-query -W -f='${Status}' $PACKAGE 2>/dev/null | grep -q "installed" &&
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $PACKAGE >/dev/null 2>&1
  rm -rf "$scratch"
}
trap cleanup EXIT

# The stand-in LM Studio is built from the same tree; it is no part of the package.
cmake --build "$BUILD" --target lm-standin >/dev/null

step "install $(basename "$deb")"
if dpkg-query -W -f='${Status}' $PACKAGE 2>/dev/null | grep -q installed; then
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $PACKAGE >/dev/null
fi
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$(basename "$deb")" >/dev/null)
mapfile -t owned < <(dpkg -L $PACKAGE)
version=$(dpkg-query -W -f='${Version}' $PACKAGE)

# A person: a home folder of their own, the XDG folders left to their defaults under it.
export HOME=$scratch/home
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
program=$(command -v corvia-wiki-ai) || fail "corvia-wiki-ai is not on PATH"
[ "$program" = /usr/bin/corvia-wiki-ai ] || fail "corvia-wiki-ai found at $program"

step "version, manual page, completion"
# The package's version is the program's, in Debian's spelling (0.1.0~beta.1 for 0.1.0-beta.1).
program_version=$(corvia-wiki-ai --version)
[ "$program_version" = "corvia-wiki-ai ${version/\~/-}" ] || fail "--version says «$program_version», the package $version"
grep -q "<release version=\"${version/\~/-}\"" /usr/share/metainfo/it.corvia.wikiai.metainfo.xml ||
  fail "the metainfo's release is not $version"
man -w corvia-wiki-ai | grep -q '^/usr/share/man/man1/corvia-wiki-ai.1.gz$' || fail "no manual page"
man -P cat corvia-wiki-ai 2>/dev/null | grep -q -- "--version" || fail "the manual page lacks the options"
bash tests/package/completion.sh "$program" /usr/share/bash-completion/completions/corvia-wiki-ai >/dev/null ||
  fail "the installed completion"

step "create a wiki, import a note and a scanned PDF"
documents=$scratch/documenti
mkdir -p "$documents" "$HOME/Wiki"
cp tests/e2e/fixtures/documents/nota-frantoio.md tests/e2e/fixtures/documents/scansione.pdf "$documents/"
corvia-wiki-ai wiki create "Archivio" "$HOME/Wiki" --json >"$scratch/created.json"
# Every program the import starts is recorded: the helper must be the installed one.
strace -f -qq -s 4096 -e trace=execve -e signal=none -o "$scratch/execve.trace" \
  corvia-wiki-ai import 1 "$documents" --json >"$scratch/import.json"
python3 - "$scratch/import.json" <<'EOF' || fail "the import: $(cat "$scratch/import.json")"
import json, sys
report = json.load(open(sys.argv[1]))
items = {item["name"]: item for item in report["items"]}
assert report["imported"] == 2 and report["failed"] == [], report
assert sorted(items) == ["nota-frantoio.md", "scansione.pdf"], items
assert items["scansione.pdf"]["message"].startswith("Indicizzato con OCR"), items
EOF
grep -q 'execve("/usr/lib/corvia-wiki-ai/corvia-ocr", \[.*scansione.pdf' "$scratch/execve.trace" ||
  fail "the import did not run the installed OCR helper: $(grep -o 'execve("[^"]*"' "$scratch/execve.trace" | sort -u | tr '\n' ' ')"
grep -q 'execve("/usr/bin/tesseract\|execve("/usr/bin/pdftoppm\|execve("/usr/bin/pdftotext' "$scratch/execve.trace" &&
  fail "the import fell back to the outside programs"

step "search and ask"
# A word of the scanned page (recognised by the helper), and one of the note.
corvia-wiki-ai search 1 "Watson" --json >"$scratch/search-scan.json"
corvia-wiki-ai search 1 "frantoio" --json >"$scratch/search-note.json"
python3 - "$scratch" <<'EOF' || fail "search"
import json, sys
scan = json.load(open(sys.argv[1] + "/search-scan.json"))["items"]
note = json.load(open(sys.argv[1] + "/search-note.json"))["items"]
assert scan and scan[0]["documentName"] == "scansione.pdf", scan
assert note and note[0]["documentName"] == "nota-frantoio.md", note
EOF
"$BUILD/lm-standin" --port 0 >"$scratch/standin.out" 2>"$scratch/standin.err" &
standin_pid=$!
for _ in $(seq 100); do [ -s "$scratch/standin.out" ] && break; sleep 0.1; done
endpoint=$(head -n 1 "$scratch/standin.out")
[[ $endpoint == http://127.0.0.1:* ]] || fail "the stand-in did not start: $(cat "$scratch/standin.err")"
corvia-wiki-ai ask 1 "Dove si trova il frantoio?" --model qwen/qwen3-4b --endpoint "$endpoint" --json >"$scratch/answer.json"
python3 - "$scratch/answer.json" <<'EOF' || fail "ask: $(cat "$scratch/answer.json")"
import json, sys
answer = json.load(open(sys.argv[1]))
assert "[Fonte 1]" in answer["answer"], answer
assert any(c["documentName"] == "nota-frantoio.md" for c in answer["citations"]), answer["citations"]
EOF
kill "$standin_pid" && wait "$standin_pid" 2>/dev/null || true
standin_pid=

step "the installed window, under Xvfb, to its first reply"
CORVIA_APP=$program CORVIA_PACKAGE_HOME=$HOME CORVIA_E2E_ARTIFACTS=$BUILD/package-artifacts \
  xvfb-run -a -s "-screen 0 1600x1000x24" node --test tests/package/window.test.mjs >"$scratch/window.log" 2>&1 ||
  fail "the window: $(cat "$scratch/window.log")"

# What the person made (the registry, the wiki, the window's data) before the package goes.
user_files() { (cd "$HOME" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(user_files)
[ -f "$HOME/.local/share/it.corvia.wikiai/registry.sqlite3" ] || fail "no registry in the person's data folder"
[ -d "$HOME/.local/share/it.corvia.wikiai/webview" ] || fail "no web view data in the application data folder"

step "purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $PACKAGE >/dev/null
dpkg-query -W -f='${Status}' $PACKAGE 2>/dev/null | grep -q "installed" && fail "still installed after the purge"
left=()
for path in "${owned[@]}"; do
  # Folders the package shares with others (/usr, /usr/share/…) stay; its own go.
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    case $path in /usr/lib/$PACKAGE | /usr/share/doc/$PACKAGE) left+=("$path") ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done
[ ${#left[@]} -eq 0 ] || fail "left by the purge: ${left[*]}"
[ "$(user_files)" = "$before" ] || fail "the purge changed the person's files"
step "done: installed, used and removed; ${#owned[@]} paths of the package, none left"
