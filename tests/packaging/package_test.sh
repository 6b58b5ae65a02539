#!/usr/bin/env bash
# The install and the package: `cmake --install` into a prefix and CPack's .deb, each checked for
# its file list (the executable and its private libraries, the desktop entry, the icons; nothing of
# the tests), the entry validated, the package's Depends computed from the linked libraries plus
# xdg-utils.
set -euo pipefail
build=$1 id=$2 version=$3 work=$4
shift 4
private=("$@")  # the program's private libraries, relative to the prefix
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

sides=$(ls "$(dirname "$0")/../../assets/icons" | sed -n 's/^icon-\([0-9]*\)\.png$/\1/p' | sort -n)
[ -n "$sides" ] || fail "no icons in assets/icons"
expected_files() {  # the files a prefix holds, relative to it
  echo "bin/sorvi"
  for f in "${private[@]}"; do echo "$f"; done
  echo "share/applications/$id.desktop"
  for s in $sides; do echo "share/icons/hicolor/${s}x${s}/apps/$id.png"; done
}

check_entry() {  # entry file, executable it must name
  local entry=$1 exe=$2
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  grep -qx "Exec=$exe %u" "$entry" || fail "Exec of $entry is not '$exe %u': $(grep ^Exec= "$entry")"
  grep -qx 'MimeType=x-scheme-handler/sorvi;' "$entry" || fail "$entry does not handle sorvi://"
  grep -qx "Icon=$id" "$entry" || fail "Icon of $entry is not $id"
  grep -q '^Categories=.\+;$' "$entry" || fail "$entry has no categories"
}

# --- cmake --install into a prefix
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
diff <(expected_files | sort) <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) \
  || fail "the install holds other files than the executable, the entry and the icons"
check_entry "$prefix/share/applications/$id.desktop" "$prefix/bin/sorvi"
[ -x "$prefix/bin/sorvi" ] || fail "the installed program is not executable"
for s in $sides; do
  cmp -s "$prefix/share/icons/hicolor/${s}x${s}/apps/$id.png" "$(dirname "$0")/../../assets/icons/icon-$s.png" \
    || fail "icon $s differs from assets/icons/icon-$s.png"
done

# --- the Debian package
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$work/deb/sorvi_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb (made: $(ls "$work/deb"))"
[ "$(dpkg-deb -f "$deb" Package)" = sorvi ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in xdg-utils libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libcurl4 libc-ares2 libsodium23 libzip4 libpng16-16 libidn2-0; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
diff <(expected_files | sed 's|^|usr/|' | sort) \
     <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort) \
  || fail "the package holds other files than the executable, the entry and the icons"
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
check_entry "$work/unpacked/usr/share/applications/$id.desktop" /usr/bin/sorvi
"$work/unpacked/usr/bin/sorvi" mcp </dev/null >/dev/null || fail "the packaged program does not run"
for f in "${private[@]}"; do
  [ -f "$work/unpacked/usr/$f" ] || fail "the package lacks $f"
done
# The windowed program finds what it loads where the package put it (here it then stops: no display).
mkdir -m 700 "$work/home" "$work/run"
env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/config" PATH=/usr/bin:/bin \
  "$work/unpacked/usr/bin/sorvi" >"$work/window.out" 2>&1 || true
if grep -q 'could not be loaded' "$work/window.out"; then fail "$(cat "$work/window.out")"; fi
echo "package and install: ok"
