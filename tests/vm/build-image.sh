#!/bin/bash
# Builds everything the test virtual machine boots: Debian's kernel image that
# matches the installed kernel headers, and an initramfs holding busybox,
# iptables (legacy) with its extensions and ours, iproute2, curl, appclassd
# with the sample library, sitecat with the sample category databases, the
# product's kernel modules, the stand-ins of
# the outside modules, the test rig's own modules, the kernel's netfilter
# and conntrack modules, and the scenarios.
#
#   tests/vm/build-image.sh [OUT]      (default OUT: build-vm/ in the tree)
#
# Results in OUT/image: bzImage, initramfs.gz, pieces.txt (what was built and
# what is missing; the scenarios read it inside the machine, so a missing
# piece shows as "not runnable" instead of a failure or a pass).
# Everything comes from Debian packages (scripts/apt-packages.txt) and this
# tree; the only network access is `apt-get download` of the kernel image
# package, once (kept in OUT/deb).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$(mkdir -p "${1:-$root/build-vm}" && cd "${1:-$root/build-vm}" && pwd)
img=$out/image
rootfs=$out/rootfs
src=$out/src
jobs=$(nproc)
multiarch=x86_64-linux-gnu

log() { echo "build-image: $*"; }
die() { echo "build-image: $*" >&2; exit 1; }

rm -rf "$img" "$rootfs" "$src"
mkdir -p "$img" "$rootfs" "$src"
pieces=$img/pieces.txt
: >"$pieces"
have() { echo "have $1" >>"$pieces"; }
missing() { echo "missing $1 $2" >>"$pieces"; log "MISSING $1: $2"; }

# ---- kernel: the image must match the headers the modules build against --
kdir=${KDIR:-}
if [ -z "$kdir" ]; then
	kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1)
fi
[ -n "$kdir" ] && [ -f "$kdir/Makefile" ] || die "no kernel headers: install linux-headers-amd64"
kver=$(basename "$kdir" | sed 's/^linux-headers-//')
log "kernel $kver (headers $kdir)"
# Exactly the image package of these headers, unpacked here (installing it
# would also make the host build an initramfs of its own, for nothing).
mkdir -p "$out/deb"
deb=$(ls "$out"/deb/linux-image-"$kver"_*.deb 2>/dev/null | tail -n 1 || true)
if [ -z "$deb" ]; then
	log "fetching linux-image-$kver"
	(cd "$out/deb" && apt-get download -o APT::Sandbox::User=root "linux-image-$kver") ||
		die "cannot download linux-image-$kver"
	deb=$(ls "$out"/deb/linux-image-"$kver"_*.deb | tail -n 1)
fi
hver=$(dpkg-query -W -f='${Version}' "linux-headers-$kver" 2>/dev/null || true)
dver=$(dpkg-deb -f "$deb" Version)
[ -z "$hver" ] || [ "$hver" = "$dver" ] ||
	die "kernel image $dver does not match headers $hver"
kroot=$out/kernel
if [ ! -f "$kroot/.unpacked-$dver" ]; then
	rm -rf "$kroot" && mkdir -p "$kroot"
	dpkg-deb -x "$deb" "$kroot"
	depmod -b "$kroot" "$kver"
	touch "$kroot/.unpacked-$dver"
fi
kimage=$kroot/boot/vmlinuz-$kver
kmodroot=$kroot/lib/modules/$kver
cp "$kimage" "$img/bzImage"
echo "$kver" >"$img/kernel-version"

# ---- kernel modules: product, outside stand-ins, test rig -----------------
# The product's modules, the outside stand-ins and our two iptables
# extensions come from the tree's own kernel build (it works on a copy).
log "building the product's modules, the outside stand-ins and the extensions"
kmod_out=$out/kmod
rm -rf "$kmod_out"
if [ -x "$root/scripts/build-kmod" ]; then
	KDIR=$kdir "$root/scripts/build-kmod" "$kmod_out" >"$out/kmod-build.log" 2>&1 ||
		log "scripts/build-kmod failed (see $out/kmod-build.log)"
else
	echo "scripts/build-kmod is not in the tree" >"$out/kmod-build.log"
fi
# The rig's own module, built in a copy (it takes the compat header).
mkdir -p "$src/tests/vm" "$src/kmod"
cp -r "$root/include" "$src/"
cp -r "$root/kmod/compat" "$src/kmod/"
cp -r "$here/kmod" "$src/tests/vm/"
log "building the test rig's modules"
make -C "$kdir" M="$src/tests/vm/kmod" -j"$jobs" modules >"$out/rig-build.log" 2>&1 ||
	die "test rig modules failed to build (see $out/rig-build.log)"

moddir=$rootfs/lib/modules/$kver
mkdir -p "$moddir/extra"
for m in "$kmod_out"/catlookup "$kmod_out"/dipengine "$kmod_out"/webfence "$kmod_out"/idsieve \
	"$kmod_out"/Pushkey "$kmod_out"/lampwink \
	"$kmod_out"/outside/qvboard "$kmod_out"/outside/orbmgmt \
	"$src"/tests/vm/kmod/vmirq; do
	name=$(basename "$m")
	if [ -f "$m.ko" ]; then
		cp "$m.ko" "$moddir/extra/"
		have "$name.ko"
	else
		missing "$name.ko" "not built, see kmod-build.log"
	fi
done

# The kernel's own modules the scenarios need, with their dependencies.
kernel_mods="nf_conntrack nf_defrag_ipv4 nf_defrag_ipv6 ip_tables iptable_filter
	x_tables xt_tcpudp xt_comment xt_conntrack veth ctr ghash_generic gcm"
modlist=$(for m in $kernel_mods; do
	modprobe -d "$kroot" -S "$kver" --show-depends "$m"
done | awk '$1 == "insmod" { print $2 }' | sort -u)
[ -n "$modlist" ] || die "cannot resolve the kernel's netfilter modules"
for f in $modlist; do
	rel=${f#"$kmodroot"/}
	mkdir -p "$moddir/$(dirname "$rel")"
	cp "$f" "$moddir/$rel"
done
for f in modules.order modules.builtin modules.builtin.modinfo; do
	cp "$kmodroot/$f" "$moddir/"
done
depmod -b "$rootfs" "$kver"

# ---- user space -----------------------------------------------------------
copy_file() { # host path -> the same path (or DEST) in the rootfs
	local dest=${2:-$1}
	mkdir -p "$rootfs$(dirname "$dest")"
	cp -L "$1" "$rootfs$dest"
}
copy_with_libs() { # FILE [DEST]: a program or library and every library it loads
	local f=$1 lib
	copy_file "$f" "${2:-$f}"
	for lib in $(ldd "$f" 2>/dev/null | awk '/=> \// { print $3 } /^\t\/[^ ]+ \(/ { print $1 }'); do
		[ -e "$rootfs$lib" ] || copy_file "$lib"
	done
}

mkdir -p "$rootfs"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,run,root,vmtest}
cp /bin/busybox "$rootfs/bin/busybox"
case $(ldd "$rootfs/bin/busybox" 2>&1 || true) in *"not a dynamic executable"*) ;; *)
	die "/bin/busybox is not static: install busybox-static" ;; esac
for a in $("$rootfs/bin/busybox" --list); do
	[ -e "$rootfs/bin/$a" ] || ln -s busybox "$rootfs/bin/$a"
done
# where the kernel starts its module loader (iptables asks it for matches)
ln -s ../bin/busybox "$rootfs/sbin/modprobe"

copy_with_libs /usr/sbin/xtables-legacy-multi
for a in iptables iptables-save iptables-restore; do
	ln -sf xtables-legacy-multi "$rootfs/usr/sbin/$a"
done
xtdir=/usr/lib/$multiarch/xtables
for x in libxt_standard libxt_tcp libxt_udp libipt_icmp libxt_comment libxt_conntrack; do
	copy_with_libs "$xtdir/$x.so"
done
copy_with_libs "$(command -v ip)"
copy_with_libs /usr/bin/curl
# the engine scenarios: a real TLS server, and captures made in the machine
copy_with_libs /usr/bin/openssl
copy_with_libs /usr/bin/tcpdump /usr/sbin/tcpdump
# iconv of the daemon's group names (GBK -> UTF-8)
gconv=/usr/lib/$multiarch/gconv
for f in gconv-modules gconv-modules.cache GBK.so; do
	[ -e "$gconv/$f" ] && copy_file "$gconv/$f"
done
[ -d "$gconv/gconv-modules.d" ] && mkdir -p "$rootfs$gconv" &&
	cp -r "$gconv/gconv-modules.d" "$rootfs$gconv/"

printf 'root:x:0:0:root:/root:/bin/sh\n' >"$rootfs/etc/passwd"
printf 'root:x:0:\n' >"$rootfs/etc/group"
printf '127.0.0.1 localhost\n' >"$rootfs/etc/hosts"

gcc -static -O2 -Wall -Wextra -Werror -o "$rootfs/usr/bin/vmtool" "$here/tools/vmtool.c"
# the benchmarks' peak-memory runner, for the footprint scenario
gcc -static -O2 -Wall -Wextra -Werror -o "$rootfs/usr/bin/peak_rss" "$root/tests/bench/peak_rss.c"

# The daemon, its update companion (it serves the reloads) and the library
# packer, from a plain (not sanitized) build of the tree: OUT/cmake, or an
# existing plain build named by APPCLASS_VM_CMAKE_DIR (such as the one a CI
# test run has just made).
cmake_dir=${APPCLASS_VM_CMAKE_DIR:-$out/cmake}
log "building appclassd, appupdated and libpack in $cmake_dir"
if [ ! -f "$cmake_dir/CMakeCache.txt" ]; then
	cmake -S "$root" -B "$cmake_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/cmake.log" 2>&1 ||
		die "cmake configure failed (see $out/cmake.log)"
fi
grep -q '^APPCLASS_SANITIZE:BOOL=ON' "$cmake_dir/CMakeCache.txt" &&
	die "$cmake_dir is a sanitizer build: the machine needs a plain one"
for t in appclassd appupdated libpack sitecat quic_initial; do
	cmake --build "$cmake_dir" --target "$t" -j"$jobs" >>"$out/cmake.log" 2>&1 ||
		log "target $t failed to build (see $out/cmake.log)"
done
if [ -x "$cmake_dir/daemon/appclassd" ]; then
	copy_with_libs "$cmake_dir/daemon/appclassd" /usr/sbin/appclassd
	have appclassd
else
	missing appclassd "not built (see cmake.log)"
fi
if [ -x "$cmake_dir/daemon/update/appupdated" ]; then
	copy_with_libs "$cmake_dir/daemon/update/appupdated" /usr/sbin/appupdated
	have appupdated
else
	missing appupdated "not built (see cmake.log)"
fi
if [ -x "$cmake_dir/tools/sitecat/sitecat" ]; then
	copy_with_libs "$cmake_dir/tools/sitecat/sitecat" /usr/sbin/sitecat
	have sitecat
else
	missing sitecat "not built (see cmake.log)"
fi
for x in libxt_SITECATEGORY libxt_appid; do
	if [ -f "$kmod_out/xtables/$x.so" ]; then
		copy_with_libs "$kmod_out/xtables/$x.so" "$xtdir/$x.so"
		have "$x.so"
	else
		missing "$x.so" "iptables extension not built, see kmod-build.log"
	fi
done

# Sample library, packed into its encrypted container as the firmware ships it.
fx=$rootfs/vmtest/fixtures
mkdir -p "$fx"
if [ -x "$cmake_dir/tools/libpack/libpack" ]; then
	"$cmake_dir/tools/libpack/libpack" "$root/tests/fixtures/library/pattern.txt" "$fx/pattern.pat" \
		>>"$out/cmake.log" 2>&1 && have pattern.pat ||
		missing pattern.pat "libpack failed (see cmake.log)"
else
	missing pattern.pat "libpack not built"
fi
# The footprint's 1 MiB library, made the way scripts/bench makes the host's: the
# sample library's lines over and over, whole lines up to 1 MiB less 4 KiB.
LC_ALL=C awk -v max=$((1048576 - 4096)) '{ line[NR] = $0 }
	END { for (i = 1; n + length(line[i]) + 1 <= max; i = i % NR + 1) {
		print line[i]; n += length(line[i]) + 1 } }' \
	"$root/tests/fixtures/library/pattern.txt" >"$out/library-1mib.txt"
if [ -x "$cmake_dir/tools/libpack/libpack" ] &&
	"$cmake_dir/tools/libpack/libpack" "$out/library-1mib.txt" "$fx/library-1mib.pat" \
		>>"$out/cmake.log" 2>&1; then
	have library-1mib.pat
else
	missing library-1mib.pat "libpack not built or failed (see cmake.log)"
fi
cp "$root/tests/fixtures/library/pattern_custom.pat" "$root/tests/fixtures/library/pattern.ld" "$fx/"
cp "$root/tests/fixtures/captures/frame_cases.pcap" "$fx/replay.pcap"
# First datagrams of QUIC clients: to a host of the library and to one
# it does not know.
if [ -x "$cmake_dir/kmod/engine/quic_initial" ] &&
	"$cmake_dir/kmod/engine/quic_initial" raw.githubusercontent.com "$fx/quic_github.bin" \
		>>"$out/cmake.log" 2>&1 &&
	"$cmake_dir/kmod/engine/quic_initial" unknown.example.test "$fx/quic_other.bin" \
		>>"$out/cmake.log" 2>&1; then
	have quic_initial
else
	missing quic_initial "quic_initial not built or failed (see cmake.log)"
fi
# Category databases made by the product's compiler: the sample lists, and
# the same names with the blocked site moved to News (for reloads).
sample=$root/tools/sitecat/sample
if [ -x "$cmake_dir/tools/sitecat/sitecat" ] &&
	"$cmake_dir/tools/sitecat/sitecat" build "$fx/sample.db" --lists "$sample/lists" \
		--map "$sample/categories.map" --table "$sample/extra.tsv" >>"$out/cmake.log" 2>&1 &&
	printf 'blocked.example\t2\nnews.example\t2\n' >"$out/moved.tsv" &&
	"$cmake_dir/tools/sitecat/sitecat" build "$fx/moved.db" --table "$out/moved.tsv" \
		>>"$out/cmake.log" 2>&1; then
	have sample.db
else
	missing sample.db "sitecat could not build the sample database (see cmake.log)"
fi
printf '# address user\n10.1.0.2 alice\n' >"$fx/users.txt"
# certificate of the machine's TLS server (any name: clients skip the check)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
	-days 30 -subj /CN=vmtest -keyout "$fx/tls.key" -out "$fx/tls.crt" \
	>>"$out/cmake.log" 2>&1 || die "cannot make the TLS server's certificate"

# ---- the Debian packages as installed --------------------------------------
# tests/package/install-test.sh leaves the DKMS-built modules and the
# packages' files in its output folder; APPCLASS_VM_PACKAGE_DIR names it.
pkg=${APPCLASS_VM_PACKAGE_DIR:-}
if [ -n "$pkg" ] && [ -d "$pkg/modules" ] && [ -x "$pkg/root/usr/sbin/appclassd" ] &&
	[ "$(cat "$pkg/kernel-version" 2>/dev/null)" = "$kver" ]; then
	dest=$rootfs/vmtest/pkg
	mkdir -p "$dest/modules" "$dest/xtables" "$dest/etc"
	cp "$pkg"/modules/*.ko "$dest/modules/"
	copy_with_libs "$pkg/root/usr/sbin/appclassd" /vmtest/pkg/appclassd
	if [ -x "$pkg/root/usr/bin/sitecat" ]; then
		copy_with_libs "$pkg/root/usr/bin/sitecat" /vmtest/pkg/sitecat
		cp "$pkg"/root/lib/systemd/system/catlookup-load.service "$dest/" 2>/dev/null || true
	fi
	cp "$pkg"/root/usr/lib/$multiarch/xtables/*.so "$dest/xtables/"
	cp "$pkg"/root/etc/* "$dest/etc/" 2>/dev/null || true
	have package
else
	missing package "no installed packages for kernel $kver: run scripts/package and tests/package/install-test.sh, then set APPCLASS_VM_PACKAGE_DIR"
fi

# ---- scenarios and init ---------------------------------------------------
cp "$here/init" "$rootfs/init"
cp "$here/scenarios/"*.sh "$rootfs/vmtest/"
cp "$pieces" "$rootfs/vmtest/pieces.txt"
echo "$kver" >"$rootfs/vmtest/kernel-version"
chmod 755 "$rootfs/init" "$rootfs"/vmtest/*.sh

log "packing the initramfs"
(cd "$rootfs" && find . -print0 | sort -z | cpio --null -o -H newc --quiet) |
	gzip -1 >"$img/initramfs.gz"
log "done: $img ($(du -h "$img/initramfs.gz" | cut -f1) initramfs)"
sed 's/^/  /' "$pieces"
