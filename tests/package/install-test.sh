#!/bin/bash
# Installs the packages of scripts/package into a throwaway root and checks
# what they put there: DKMS builds the modules against Debian's 6.1 headers,
# the default data lands in /etc only where no file exists yet, the units
# verify, the manual pages render, and iptables answers through the packaged
# extensions; the category database has what loads it at boot.
#
#   tests/package/install-test.sh DEBDIR [OUT]     (as root)
#
# The throwaway root is an overlay over the host's own root, in a private
# mount namespace: the host's installed packages (dkms, the compiler, the
# kernel headers) are used as they are, and every write (dpkg's database,
# /etc, /var/lib/dkms, /lib/modules) goes to a tmpfs that disappears with
# the namespace. Nothing on the host changes. The DKMS-built modules and the
# unpacked packages are kept in OUT (default DEBDIR/installed) for the
# virtual machine, which loads them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
	[ $# -ge 1 ] || { echo "usage: $0 DEBDIR [OUT]" >&2; exit 2; }
	debs=$(cd "$1" && pwd)
	out=$(mkdir -p "${2:-$debs/installed}" && cd "${2:-$debs/installed}" && pwd)
	exec unshare --mount --propagation private "$0" --inside "$debs" "$out"
fi
debs=$2
out=$3

fails=0
check() { # check "fact" command...
	local what=$1
	shift
	if "$@" >"$out/check.log" 2>&1; then
		echo "ok   $what"
	else
		echo "FAIL $what"
		sed 's/^/     /' "$out/check.log"
		fails=$((fails + 1))
	fi
}

kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1)
[ -n "$kdir" ] || { echo "install-test: no kernel headers (linux-headers-amd64)" >&2; exit 1; }
kver=$(basename "$kdir" | sed 's/^linux-headers-//')

scratch=$out/scratch
mkdir -p "$scratch"
mount -t tmpfs -o size=2g appclass-pkg "$scratch"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" \
	"$scratch/root"
r=$scratch/root
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t tmpfs tmp "$r/tmp"
mount -t tmpfs run "$r/run"
mkdir -p "$r/debs"
cp "$debs"/appclass_*.deb "$r/debs/appclass.deb"
cp "$debs"/appclass-dkms_*.deb "$r/debs/appclass-dkms.deb"
# no service is started in the throwaway root
printf '#!/bin/sh\nexit 101\n' >"$r/usr/sbin/policy-rc.d"
chmod 755 "$r/usr/sbin/policy-rc.d"
in_root() { chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }

# An administrator's own custom library is there before the package.
echo "# the administrator's own" >"$r/etc/pattern_custom.pat"
rm -f "$r/etc/pattern.pat" "$r/etc/pattern.ld"

echo "=== dpkg -i (kernel $kver) ==="
in_root dpkg -i /debs/appclass.deb /debs/appclass-dkms.deb >"$out/dpkg.log" 2>&1 || {
	cat "$out/dpkg.log"
	echo "install-test: dpkg -i failed" >&2
	exit 1
}
version=$(dpkg-deb -f "$debs"/appclass-dkms_*.deb Version)
# The package builds for the running kernel when its headers are there;
# the virtual machine runs Debian's 6.1, built here explicitly.
in_root dkms install -m appclass -v "$version" -k "$kver" >"$out/dkms.log" 2>&1 || {
	cat "$out/dkms.log" "$r/var/lib/dkms/appclass/$version/build/make.log" 2>/dev/null
	echo "install-test: dkms failed" >&2
	exit 1
}

modules=$(sed -n 's/^BUILT_MODULE_NAME\[[0-9]*\]="\(.*\)"/\1/p' \
	"$r/usr/src/appclass-$version/dkms.conf")
moddir=/lib/modules/$kver/updates/dkms
for m in $modules; do
	check "DKMS built $m.ko for $kver" \
		sh -c "modinfo -F vermagic '$r$moddir/$m.ko' | grep -q '^$kver '"
done
check "dkms lists the modules as installed for $kver" \
	sh -c "chroot '$r' dkms status -m appclass -k '$kver' | grep -q ': installed'"
check "the board drivers are not in the DKMS sources" \
	test ! -e "$r/usr/src/appclass-$version/kmod/board"

check "postinst kept the administrator's custom library" \
	grep -qx "# the administrator's own" "$r/etc/pattern_custom.pat"
for f in "$r"/usr/share/appclass/defaults/*; do
	name=$(basename "$f")
	[ "$name" = pattern_custom.pat ] && continue
	check "postinst put the default $name into /etc" cmp "$f" "$r/etc/$name"
done
# A reinstall keeps what is in /etc now, defaults included.
rm "$r/etc/pattern_custom.pat"
in_root dpkg -i /debs/appclass.deb >>"$out/dpkg.log" 2>&1
check "postinst put the empty custom library where none was" \
	sh -c "[ -f '$r/etc/pattern_custom.pat' ] && [ ! -s '$r/etc/pattern_custom.pat' ]"
echo "# edited" >"$r/etc/pattern_custom.pat"
in_root dpkg -i /debs/appclass.deb >>"$out/dpkg.log" 2>&1
check "a reinstall keeps the edited custom library" \
	grep -qx "# edited" "$r/etc/pattern_custom.pat"

units="appclassd.service appupdated.service catlookup-load.service"
check "the units verify" in_root systemd-analyze verify $(printf '/lib/systemd/system/%s ' $units)
for u in $units; do
	check "$u is enabled" test -L "$r/etc/systemd/system/multi-user.target.wants/$u"
done
# The category database at boot: the module comes from modules-load.d, the
# unit loads the default database the package put into /etc.
check "modules-load.d loads dipengine and catlookup at boot" sh -c \
	"grep -qx dipengine '$r/usr/lib/modules-load.d/appclass.conf' && \
	 grep -qx catlookup '$r/usr/lib/modules-load.d/appclass.conf'"
check "catlookup-load.service loads /etc/sites.db with sitecat" sh -c \
	"grep -qx 'ExecStart=/usr/bin/sitecat load /etc/sites.db' '$r/lib/systemd/system/catlookup-load.service'"
check "the packaged sitecat reads the default /etc/sites.db" sh -c \
	"chroot '$r' sitecat lookup --db /etc/sites.db www.news.example | grep -qx 'www.news.example 2'"

pages=$(dpkg-deb -c "$debs"/appclass_*.deb | awk '{ print $6 }' |
	sed -n 's,^\./\(usr/share/man/.*\.gz\)$,\1,p')
for p in $pages; do
	check "man renders $(basename "$p" .gz) without warnings" sh -c \
		"out=\$(chroot '$r' env MANWIDTH=80 man --warnings -l '/$p' 2>&1 >/dev/null); \
		 [ -z \"\$out\" ] || { echo \"\$out\"; exit 1; }; \
		 chroot '$r' env MANWIDTH=80 man -l '/$p' | grep -q EXAMPLES"
done

check "iptables -m appid --help answers through the packaged extension" \
	sh -c "chroot '$r' iptables -m appid --help | grep -q 'appid match options'"
check "iptables -j SITECATEGORY --help answers through the packaged extension" \
	sh -c "chroot '$r' iptables -j SITECATEGORY --help | grep -q 'SITECATEGORY target options'"
check "appclassd from the package prints its version" \
	sh -c "chroot '$r' appclassd -v | grep -q '^version: 1.0.0.0'"
cp "$here/../fixtures/scanner/demo.pcap" "$r/root/demo.pcap"
check "appclass-scan from the package names a flow with its starter library" \
	sh -c "chroot '$r' appclass-scan --no-progress /root/demo.pcap | grep -q ' 2201  Netflix '"

# What the virtual machine loads: the DKMS-built modules and the packages'
# files as installed.
rm -rf "$out/modules" "$out/root"
mkdir -p "$out/modules" "$out/root"
for m in $modules; do cp "$r$moddir/$m.ko" "$out/modules/"; done
for d in "$debs"/appclass_*.deb; do dpkg-deb -x "$d" "$out/root"; done
for f in "$r"/etc/pattern.pat "$r"/etc/pattern.ld "$r"/etc/pattern_custom.pat "$r"/etc/sites.db; do
	[ -e "$f" ] && mkdir -p "$out/root/etc" && cp "$f" "$out/root/etc/"
done
echo "$kver" >"$out/kernel-version"

umount -R "$r" 2>/dev/null || umount -l "$r"
umount "$scratch"
if [ "$fails" != 0 ]; then
	echo "install-test: $fails check(s) failed"
	exit 1
fi
echo "install-test: all checks passed; modules and files for the VM in $out"
