#!/bin/bash
# cmake_install_test.sh BUILD_DIR WORK_DIR XTLIBDIR
# cmake --install into a scratch DESTDIR, twice: everything that ships lands
# where it belongs, and the default data goes into /etc only where no file
# is there yet.
set -euo pipefail
build=$1
work=$2
xtlibdir=$3
dest=$work/destdir
rm -rf "$dest"
fails=0
expect() { # expect "fact" command...
	local what=$1
	shift
	if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=$((fails + 1)); fi
}

DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log"
for f in usr/sbin/appclassd usr/sbin/appupdated usr/bin/libpack usr/bin/libinspect \
	usr/bin/libsign "${xtlibdir#/}/libxt_appid.so" "${xtlibdir#/}/libxt_SITECATEGORY.so" \
	usr/share/man/man8/appclassd.8 usr/share/man/man8/iptables-appid.8 \
	usr/share/appclass/defaults/pattern_custom.pat; do
	expect "installs /$f" test -f "$dest/$f"
done
for u in appclassd.service appupdated.service; do
	expect "installs the unit $u" sh -c "find '$dest' -path '*/systemd/system/$u' | grep -q ."
done
expect "puts an empty custom library into /etc" \
	sh -c "[ -f '$dest/etc/pattern_custom.pat' ] && [ ! -s '$dest/etc/pattern_custom.pat' ]"
for f in "$dest"/usr/share/appclass/defaults/*; do
	expect "puts the default $(basename "$f") into /etc" cmp -s "$f" "$dest/etc/$(basename "$f")"
done

for f in "$dest"/etc/*; do echo "# the administrator's" >"$f"; done
DESTDIR=$dest cmake --install "$build" --prefix /usr >>"$work/install.log"
for f in "$dest"/etc/*; do
	expect "a second install keeps /etc/$(basename "$f")" grep -qx "# the administrator's" "$f"
done
rm -rf "$dest"
[ "$fails" = 0 ]
