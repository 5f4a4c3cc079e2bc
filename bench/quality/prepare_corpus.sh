#!/usr/bin/env bash
# Writes bench-quality's corpus into OUT: installs Debian's Italian LibreOffice help and
# Debian Reference when they are missing (apt-get, as root or through sudo; without their
# recommendations, which would pull in LibreOffice itself and a browser), then converts their
# HTML pages into Markdown files with make_corpus.py. OUT is replaced only once the
# conversion has finished.
#   prepare_corpus.sh OUT
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: prepare_corpus.sh OUT" >&2; exit 2; }
out=$1
here=$(cd "$(dirname "$0")" && pwd)

packages=(libreoffice-help-it debian-reference-it python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "prepare_corpus: root is needed to install ${missing[*]}" >&2; exit 1; }
    sudo=sudo
  fi
  echo "prepare_corpus: installing ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

rm -rf "$out.tmp"
python3 "$here/make_corpus.py" "$out.tmp"
rm -rf "$out"
mv "$out.tmp" "$out"
