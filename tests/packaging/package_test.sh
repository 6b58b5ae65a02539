#!/usr/bin/env bash
# The install and the package: `cmake --install` into a prefix and CPack's .deb, each checked for
# its file list (the executable and its private libraries, the desktop entry, the icons, the manual
# page, the AppStream metainfo, copyright and changelog; nothing of the tests), the entry and the
# metainfo validated, the package's control fields, and lintian's and appstreamcli's findings
# (nothing beyond packaging/check-exceptions). Then the package is installed into a throwaway dpkg
# root, where a stand-in package listens on the desktop's trigger folders, and removed and purged
# again: the files land, the triggers run, and nothing stays behind.
set -euo pipefail
build=$1 id=$2 version=$3 work=$4
shift 4
private=("$@")  # the program's private libraries, relative to the prefix
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
exceptions=$source_dir/packaging/check-exceptions
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

sides=$(ls "$source_dir/assets/icons" | sed -n 's/^icon-\([0-9]*\)\.png$/\1/p' | sort -n)
[ -n "$sides" ] || fail "no icons in assets/icons"
expected_files() {  # the files a prefix holds, relative to it
  echo "bin/sorvi"
  for f in "${private[@]}"; do echo "$f"; done
  echo "share/applications/$id.desktop"
  for s in $sides; do echo "share/icons/hicolor/${s}x${s}/apps/$id.png"; done
  echo "share/man/man1/sorvi.1.gz"
  echo "share/metainfo/$id.metainfo.xml"
  echo "share/doc/sorvi/copyright"
  echo "share/doc/sorvi/changelog.gz"
}

check_entry() {  # entry file, executable it must name
  local entry=$1 exe=$2
  desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
  grep -qx "Exec=$exe %u" "$entry" || fail "Exec of $entry is not '$exe %u': $(grep ^Exec= "$entry")"
  grep -qx 'MimeType=x-scheme-handler/sorvi;' "$entry" || fail "$entry does not handle sorvi://"
  grep -qx "Icon=$id" "$entry" || fail "Icon of $entry is not $id"
  grep -q '^Categories=.\+;$' "$entry" || fail "$entry has no categories"
  grep -q '^Keywords=.\+;$' "$entry" || fail "$entry has no keywords"
}

# Fails on each finding of `tool` (lines "<tag>") that check-exceptions does not list for it.
only_accepted() {  # tool, file of tags, what was checked
  local tool=$1 tags=$2 what=$3 tag bad=""
  while read -r tag; do
    grep -Eq "^$tool $tag( |$)" "$exceptions" || bad+=" $tag"
  done <"$tags"
  [ -z "$bad" ] || fail "$tool reports on $what:$bad (see $work/$tool.log)"
}

# The metainfo of an installed tree: appstreamcli accepts it together with the tree's desktop
# entry, and it names the entry, the sorvi:// handler and this release.
check_metainfo() {  # tree (prefix) root
  local tree=$1 rc=0 log=$work/appstreamcli.log
  appstreamcli validate-tree --no-net --pedantic "$tree" >"$log" 2>&1 || rc=$?
  sed -n 's/^ *[EWIP]: [^ ]* \([a-z0-9-]*\).*/\1/p' "$log" >"$work/appstream.tags"
  if [ "$rc" -ne 0 ] && [ ! -s "$work/appstream.tags" ]; then cat "$log" >&2; fail "appstreamcli did not run"; fi
  only_accepted appstreamcli "$work/appstream.tags" "$tree"
  local xml=$tree/share/metainfo/$id.metainfo.xml
  grep -q "<id>$id</id>" "$xml" || fail "the metainfo's id is not $id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$xml" || fail "the metainfo names no desktop entry"
  grep -q '<mediatype>x-scheme-handler/sorvi</mediatype>' "$xml" || fail "the metainfo names no sorvi:// handler"
  grep -q "<release version=\"$version\" date=\"[0-9-]*\"/>" "$xml" || fail "the metainfo names no release $version"
}

check_docs() {  # tree (prefix) root
  local tree=$1
  local page=$tree/share/man/man1/sorvi.1.gz
  for word in '--at-login' 'sorvi mcp' '.sorvi' 'autostart/sorvi.desktop' 'mcpServers'; do
    zcat "$page" | sed 's/\\-/-/g' | grep -qF -- "$word" || fail "the manual page does not mention $word"
  done
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man cannot show $page"
  [ -z "$warnings" ] || fail "the manual page has faults: $warnings"
  zcat "$tree/share/doc/sorvi/changelog.gz" >"$work/changelog"
  [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] \
    || fail "the changelog's newest entry is not $version (packaging/changelog)"
  head -1 "$tree/share/doc/sorvi/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    || fail "the copyright file is not machine-readable"
}

# --- cmake --install into a prefix
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
diff <(expected_files | sort) <(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort) \
  || fail "the install holds other files than the program's"
check_entry "$prefix/share/applications/$id.desktop" "$prefix/bin/sorvi"
check_metainfo "$prefix"
check_docs "$prefix"
[ -x "$prefix/bin/sorvi" ] || fail "the installed program is not executable"
for s in $sides; do
  cmp -s "$prefix/share/icons/hicolor/${s}x${s}/apps/$id.png" "$source_dir/assets/icons/icon-$s.png" \
    || fail "icon $s differs from assets/icons/icon-$s.png"
done

# --- the Debian package
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$work/deb/sorvi_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb (made: $(ls "$work/deb"))"
[ "$(dpkg-deb -f "$deb" Package)" = sorvi ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
[ -n "$(dpkg-deb -f "$deb" Homepage)" ] || fail "no Homepage"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in xdg-utils pkexec libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 libcurl4 libc-ares2 libsodium23 libzip4 libpng16-16 libidn2-0; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# No maintainer scripts: the desktop's own triggers do all there is to do, and removal leaves no
# "rc" state behind.
diff <(printf '%s\n' control md5sums) <(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort) \
  || fail "the package has other control files than control and md5sums"
diff <(expected_files | sed 's|^|usr/|' | sort) \
     <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort) \
  || fail "the package holds other files than the program's"
rc=0
lintian -I -E --pedantic --color never "$deb" >"$work/lintian.log" 2>&1 || rc=$?
[ "$rc" -le 1 ] || { cat "$work/lintian.log" >&2; fail "lintian did not run (status $rc)"; }
sed -n 's/^[EWIPXCO]: sorvi[^:]*: \([^ ]*\).*/\1/p' "$work/lintian.log" | sort -u >"$work/lintian.tags"
only_accepted lintian "$work/lintian.tags" "$deb"

mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
check_entry "$work/unpacked/usr/share/applications/$id.desktop" /usr/bin/sorvi
check_metainfo "$work/unpacked/usr"
check_docs "$work/unpacked/usr"
"$work/unpacked/usr/bin/sorvi" mcp </dev/null >/dev/null || fail "the packaged program does not run"
for f in "${private[@]}"; do
  [ -f "$work/unpacked/usr/$f" ] || fail "the package lacks $f"
done
# The windowed program finds what it loads where the package put it (here it then stops: no display).
mkdir -m 700 "$work/home" "$work/run"
env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/config" PATH=/usr/bin:/bin \
  "$work/unpacked/usr/bin/sorvi" >"$work/window.out" 2>&1 || true
if grep -q 'could not be loaded' "$work/window.out"; then fail "$(cat "$work/window.out")"; fi

# --- installed and removed for real, in a throwaway dpkg root
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The root holds none of the libraries the program depends on, so only their check is waived; the
# scripts run outside the root (it has no shell), told where it is by DPKG_ROOT.
dpkg_root() { dpkg --root="$root" --log="$work/dpkg.log" --force-not-root --force-script-chrootless "$@"; }
state() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev}' sorvi 2>/dev/null || true; }

# A stand-in for the desktop's packages: it listens on the folders their triggers watch, records
# each run, and updates the desktop database as desktop-file-utils does.
probe=$work/probe
mkdir -p "$probe/DEBIAN"
cat >"$probe/DEBIAN/control" <<'EOF'
Package: sorvi-test-triggers
Version: 1
Architecture: all
Maintainer: sorvi tests <tests@sorvi.invalid>
Description: listens on the desktop's trigger folders
EOF
printf 'interest-noawait %s\n' /usr/share/applications /usr/share/icons/hicolor /usr/share/man /usr/share/metainfo \
  >"$probe/DEBIAN/triggers"
cat >"$probe/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = triggered ]; then
  echo "$2" >>"$DPKG_ROOT/../triggered"
  if [ -d "$DPKG_ROOT/usr/share/applications" ]; then update-desktop-database "$DPKG_ROOT/usr/share/applications"; fi
fi
EOF
chmod 755 "$probe/DEBIAN/postinst"
dpkg-deb --root-owner-group -b "$probe" "$work/probe.deb" >/dev/null
dpkg_root -i "$work/probe.deb" >"$work/dpkg-probe.log" 2>&1 || { cat "$work/dpkg-probe.log" >&2; fail "the trigger stand-in does not install"; }

handler_line="x-scheme-handler/sorvi=$id.desktop;"
for removal in -r -P; do
  rm -f "$work/triggered"
  dpkg_root --force-depends -i "$deb" >"$work/dpkg-install.log" 2>&1 \
    || { cat "$work/dpkg-install.log" >&2; fail "dpkg could not install the package"; }
  [ "$(state)" = "ii " ] || fail "installed, the package is in state '$(state)'"
  diff <(expected_files | sed 's|^|/usr/|' | sort) \
       <(dpkg-query --admindir="$root/var/lib/dpkg" -L sorvi | while read -r f; do [ -d "$root$f" ] || echo "$f"; done | sort) \
    || fail "dpkg lists other files for the package than the program's"
  while read -r f; do [ -f "$root/usr/$f" ] || fail "installed, /usr/$f is missing"; done < <(expected_files)
  for folder in /usr/share/applications /usr/share/icons/hicolor /usr/share/man /usr/share/metainfo; do
    grep -qw "$folder" "$work/triggered" 2>/dev/null || fail "installing ran no trigger for $folder"
  done
  grep -qxF "$handler_line" "$root/usr/share/applications/mimeinfo.cache" \
    || fail "after the triggers the desktop database does not send sorvi:// to the program"

  rm -f "$work/triggered"
  dpkg_root "$removal" sorvi >"$work/dpkg-remove.log" 2>&1 \
    || { cat "$work/dpkg-remove.log" >&2; fail "dpkg $removal failed"; }
  case "$(state)" in
    "" | "un "*) ;;
    *) fail "after dpkg $removal the package is in state '$(state)'" ;;
  esac
  grep -qw /usr/share/applications "$work/triggered" 2>/dev/null || fail "dpkg $removal ran no trigger"
  ! grep -qF "$handler_line" "$root/usr/share/applications/mimeinfo.cache" \
    || fail "after dpkg $removal the desktop database still sends sorvi:// to the program"
  left=$(cd "$root" && find usr ! -type d ! -name mimeinfo.cache 2>/dev/null | sort || true)
  [ -z "$left" ] || fail "dpkg $removal left files behind: $left"
  for f in "${private[@]}"; do
    [ ! -e "$root/usr/${f%/*}" ] || fail "dpkg $removal left the folder of /usr/$f behind"
  done
done
echo "package and install: ok"
