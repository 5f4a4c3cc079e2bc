#!/usr/bin/env bash
# Builds the Debian package from a clean build: packaging/build-deb.sh BUILD_DIR
# (./dev package runs it with build-package/). Prints the package's path on its last line.
#
#   1. BUILD_DIR is made anew: Release, Debian's hardening flags (dpkg-buildflags), installed
#      under /usr, and without the development copy of the OCR helper in the lookup chain.
#   2. The program and the helper are built and installed into a staging tree
#      (BUILD_DIR/pkg/debian/corvia-wiki-ai), stripped; the manual page is written by help2man
#      from the program's own help, the copyright file from the bundled packages' licences.
#   3. Dependencies are computed by dpkg-shlibdeps: from the helper, from the program as
#      linked the ordinary way (<program>.probe, which the lazy link leaves: the installed
#      program opens most of its libraries at first use, so its own NEEDED list is short), and
#      from a stub naming libtesseract, which the helper opens itself.
#   4. dpkg-deb builds the package; lintian, desktop-file-validate and appstreamcli validate
#      check it and fail the build on an error.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${1:?usage: build-deb.sh BUILD_DIR}
PACKAGE=corvia-wiki-ai

rm -rf "$BUILD"
# Debian's flags, without -g: the package ships no debugging symbols, and they would only make
# the build slower.
CFLAGS="$(dpkg-buildflags --get CFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /') $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS | sed 's/\(^\| \)-g\( \|$\)/ /') $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCORVIA_DEVELOPMENT_HELPER=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target corvia-wiki-ai corvia-ocr

version=$(sed -n 's/^CORVIA_DEBIAN_VERSION:INTERNAL=//p' "$BUILD/CMakeCache.txt")
tesseract=$(sed -n 's/^CORVIA_TESSERACT_LIBRARY:INTERNAL=//p' "$BUILD/CMakeCache.txt")
arch=$(dpkg --print-architecture)
work=$BUILD/pkg
stage=$work/debian/$PACKAGE
mkdir -p "$stage"
DESTDIR=$(realpath "$stage") cmake --install "$BUILD" >/dev/null

# Binaries stripped as dh_strip does; the lazy link's side files stay in the build folder.
for binary in "$stage/usr/bin/$PACKAGE" "$stage/usr/lib/$PACKAGE/corvia-ocr"; do
  strip --remove-section=.comment --remove-section=.note "$binary"
done

doc=$stage/usr/share/doc/$PACKAGE
mkdir -p "$doc" "$stage/usr/share/man/man1"
python3 packaging/make_copyright.py ui >"$doc/copyright"
# A native package's changelog, written from the version and release date of CMakeLists.txt.
release_date=$(sed -n 's/^CORVIA_RELEASE_DATE:INTERNAL=//p' "$BUILD/CMakeCache.txt")
upstream=$(sed -n 's/^CORVIA_VERSION:INTERNAL=//p' "$BUILD/CMakeCache.txt")
maintainer=$(sed -n 's/^CORVIA_PACKAGE_MAINTAINER:STRING=//p' "$BUILD/CMakeCache.txt")
{
  echo "$PACKAGE ($version) unstable; urgency=medium"
  echo
  echo "  * Corvia Wiki AI $upstream."
  echo
  echo " -- $maintainer  $(date -R -u -d "$release_date 12:00")"
} | gzip -9n >"$doc/changelog.gz"
LC_ALL=C.UTF-8 help2man -N -n "Wiki AI locale e privata con fonti verificabili" \
  -i packaging/corvia-wiki-ai.h2m "$BUILD/$PACKAGE" | gzip -9n >"$stage/usr/share/man/man1/$PACKAGE.1.gz"

find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/$PACKAGE" "$stage/usr/lib/$PACKAGE/corvia-ocr"

# Dependencies. dpkg-shlibdeps wants debian/control beside the tree it reads.
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$PACKAGE" "$PACKAGE" >"$work/debian/control"
echo 'void corvia_opens_tesseract(void) {}' >"$work/tesseract.c"
cc -shared -o "$work/tesseract-probe.so" "$work/tesseract.c" -Wl,--no-as-needed "-l:$tesseract"
probe=$(realpath "$BUILD/$PACKAGE.probe")
shlibs=$(cd "$work" && dpkg-shlibdeps -O --warnings=0 -e "$probe" -e "debian/$PACKAGE/usr/lib/$PACKAGE/corvia-ocr" \
  -e tesseract-probe.so | sed -n 's/^shlibs:Depends=//p')
depends="$shlibs, tesseract-ocr-ita, tesseract-ocr-eng"

# Installed-Size as dpkg-gencontrol counts it: each file rounded up to a KiB, 1 KiB for others.
installed_size=$(find "$stage" -mindepth 1 -printf '%y %s\n' | awk '{ kib += ($1 == "f") ? int(($2 + 1023) / 1024) : 1 } END { print kib }')

mkdir -p "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  -e "s/@DEPENDS@/$depends/" -e "s/@MAINTAINER@/$maintainer/" packaging/control.in >"$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -printf '%P\0' | sort -z | sed -z 's#^#usr/#' | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb=$BUILD/${PACKAGE}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null

# The checks: an error in any fails the build; warnings are listed (README: Install).
desktop-file-validate "$stage/usr/share/applications/it.corvia.wikiai.desktop"
appstreamcli validate --no-net "$stage/usr/share/metainfo/it.corvia.wikiai.metainfo.xml" >/dev/null
lintian --fail-on error "$deb" >&2 || {
  echo "build-deb: lintian found errors in $deb" >&2
  exit 1
}
echo "$deb"
