#!/usr/bin/env bash
# Writes the folder bench-window's import journey imports through the page: 711 files nobody
# here wrote, as a new user's documents folder holds them.
#   manuali/    the six Italian PDF manuals of LilyPond (lilypond-doc-pdf-it), 2,039 pages with
#               a text layer, 0.6 to 27 MB each
#   guida/      685 Italian LibreOffice help pages (libreoffice-help-it) as plain text, 1 to
#               40 KB each, converted by ../quality/make_corpus.py and picked evenly from its
#               1,906 in name order
#   scansioni/  20 scanned PDFs without a text layer, 1 to 4 pages each (50 pages), made with
#               img2pdf from the scans in tests/fixtures/ocr and /work/shared/fixtures/pdf
#               (tesseract's test images, OCRmyPDF's test scans; licences in their READMEs)
#               rendered at 150 dpi in grey, as a desktop scanner saves them
# Missing Debian packages are installed with apt-get (as root or through sudo, without their
# recommendations). OUT (default build/bench-data/window beside this source tree) is replaced
# only once everything is written. Run by hand, never by ./dev test:
#   bench/window/prepare_corpus.sh [OUT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
out=${1:-$source_dir/build/bench-data/window}
shared_pdf=${CORVIA_SHARED_FIXTURES:-/work/shared/fixtures}/pdf

packages=(lilypond-doc-pdf-it libreoffice-help-it debian-reference-it python3 img2pdf poppler-utils)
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
for f in c02-22.pdf multipage.pdf; do
  [ -f "$shared_pdf/$f" ] || { echo "prepare_corpus: $shared_pdf/$f is missing (CORVIA_SHARED_FIXTURES)" >&2; exit 1; }
done

tmp=$out.tmp
rm -rf "$tmp"
mkdir -p "$tmp/manuali" "$tmp/guida" "$tmp/scansioni" "$tmp/work"

# The manuals, copied: an import reads files, and a link out of the folder is not one of them.
manuals=(usage snippets essay web notation learning)
for m in "${manuals[@]}"; do
  cp "/usr/share/doc/lilypond/html/Documentation/$m.it.pdf" "$tmp/manuali/"
done

# The help pages: make_corpus.py writes Markdown named after each page's title; 685 of them,
# evenly spread over the name order (so every module is there), saved as .txt.
python3 "$here/../quality/make_corpus.py" "$tmp/work/md" >/dev/null
python3 - "$tmp/work/md/libreoffice" "$tmp/guida" <<'EOF'
import os, shutil, sys
source, target = sys.argv[1], sys.argv[2]
names = sorted(os.listdir(source))
want = 685
if len(names) < want:
    sys.exit(f"prepare_corpus: only {len(names)} help pages")
for i in range(want):
    name = names[i * len(names) // want]
    shutil.copyfile(os.path.join(source, name), os.path.join(target, name[:-3] + ".txt"))
EOF

# The scans: a pool of page images, then 20 PDFs of 1-4 pages each taken in turn from the pool,
# each with its own title so that no two files have the same bytes.
pool=()
for tif in "$source_dir/tests/fixtures/ocr/eurotext.tif" "$source_dir/tests/fixtures/ocr/phototest.tif"; do
  pool+=("$tif")
done
pdftoppm -r 150 -gray -png "$shared_pdf/c02-22.pdf" "$tmp/work/c02-22"
# multipage.pdf's page 2 is a 30-inch square: a poster, not a scan a person keeps.
for page in 1 3 4 5 6; do
  pdftoppm -r 150 -gray -png -f "$page" -l "$page" "$shared_pdf/multipage.pdf" "$tmp/work/multipage-$page"
done
for png in "$tmp"/work/c02-22*.png "$tmp"/work/multipage-*.png; do pool+=("$png"); done
for i in $(seq 0 19); do
  pages=()
  for k in $(seq 0 $((i % 4))); do pages+=("${pool[$(((i + k * 3) % ${#pool[@]}))]}"); done
  name=$(printf "scansione-%02d.pdf" $((i + 1)))
  # img2pdf notes each TIFF's strip size as it goes: shown only when it fails.
  img2pdf --title "Scansione $((i + 1))" --producer "prepare_corpus" -o "$tmp/scansioni/$name" "${pages[@]}" \
    >"$tmp/work/img2pdf.log" 2>&1 || { cat "$tmp/work/img2pdf.log" >&2; exit 1; }
done

rm -rf "$tmp/work"
files=$(find "$tmp" -type f | wc -l)
[ "$files" -eq 711 ] || { echo "prepare_corpus: $files files, not 711" >&2; exit 1; }
rm -rf "$out"
mv "$tmp" "$out"
pages=0
for f in "$out"/manuali/*.pdf "$out"/scansioni/*.pdf; do
  pages=$((pages + $(pdfinfo "$f" | awk '/^Pages:/ {print $2}')))
done
echo "prepare_corpus: $files files ($pages PDF pages, $(du -sh "$out" | cut -f1)) in $out"
