# The Debian packages as installed: the modules DKMS built from
# appclass-dkms load, catlookup-load.service's command loads the packaged
# category database, iptables answers and takes rules through the packaged
# extensions, and the packaged appclassd loads its library into the engine.
. /vmtest/lib.sh
need package

P=$VMT/pkg
# the packaged extensions first, iptables' own after them
export XTABLES_LIBDIR=$P/xtables:/usr/lib/x86_64-linux-gnu/xtables

# insmod takes no dependencies: the kernel's own modules a packaged module
# needs come first (the packaged ones are loaded in order below).
kernel_deps() {
	for d in $(modinfo -F depends "$1" | tr , ' '); do
		[ -f $P/modules/$d.ko ] || modprobe $d || return 1
	done
}

# The engine DKMS built from the package; the rig's own build of it when
# the package has none.
kmark pkg
for m in $P/modules/*.ko; do
	check "the kernel modules $(basename $m) needs load" kernel_deps $m
done
if [ -f $P/modules/dipengine.ko ]; then
	check "DKMS-built dipengine loads" insmod $P/modules/dipengine.ko
else
	echo "     dipengine is not in this build's DKMS package: the rig's build"
	check "dipengine loads" modprobe dipengine
fi
check "the engine offers netlink protocol 25" klog_has pkg "dipengine: netlink protocol 25 ready"
for m in catlookup webfence idsieve; do
	[ -f $P/modules/$m.ko ] || { echo "     $m is not in this build's DKMS package"; continue; }
	check "DKMS-built $m loads" insmod $P/modules/$m.ko
done

# What catlookup-load.service runs at boot, with the packaged sitecat and
# the default database the package put into /etc.
if [ -f $P/catlookup-load.service ] && loaded catlookup; then
	cmd=$(sed -n 's,^ExecStart=/usr/bin/sitecat ,,p' $P/catlookup-load.service)
	check "the unit's command is sitecat load /etc/sites.db" equals "$cmd" "load /etc/sites.db"
	cp $P/etc/sites.db /etc/sites.db
	kmark pkgdb
	check "it loads the packaged sample database" $P/sitecat $cmd
	check "the module took it" klog_has pkgdb "catlookup: database loaded"
	check "a listed site has its category" sh -c "$P/sitecat lookup www.news.example | grep -qx 'www.news.example 2'"
	rm -f /etc/sites.db
else
	echo "     no catlookup-load.service or catlookup in this build's packages"
fi

check "iptables -m appid --help answers" sh -c "iptables -m appid --help 2>&1 | grep -q 'appid match options'"
check "iptables -j SITECATEGORY --help answers" \
	sh -c "iptables -j SITECATEGORY --help 2>&1 | grep -q 'SITECATEGORY target options'"
check "an appid rule goes in" iptables -A FORWARD -m appid --row 9 --app-set 145 -j ACCEPT
check "the rule reads back" sh -c "iptables -S FORWARD | grep -q -- '-m appid --row 9 --app-set 145'"
if [ -f $P/modules/webfence.ko ]; then
	check "a SITECATEGORY rule goes in" iptables -A FORWARD -p tcp --dport 80 -j SITECATEGORY --block 1,4
fi

# The packaged library when the package has one, else the test fixtures.
rm -f /etc/pattern.pat /etc/pattern.ld /etc/pattern_custom.pat
for f in pattern.pat pattern.ld pattern_custom.pat; do
	if [ -f $P/etc/$f ]; then cp $P/etc/$f /etc/; else cp $VMT/fixtures/$f /etc/; fi
done
[ -f $P/etc/pattern.pat ] || echo "     the package has no starter library: loading the test fixtures"
$P/appclassd >/tmp/pkg-load.out 2>&1
rc=$?
check "the packaged appclassd ends with status 0" equals "$rc" 0
check "it finished its start-up" has_line /tmp/pkg-load.out "service feature done"
end=$(klog_since pkg | sed -n 's/.*dipengine: full load (end seq \([0-9]*\)) active: \([0-9]*\) main and \([0-9]*\) custom patterns, \([0-9]*\) skipped.*/\1 \2 \3 \4/p')
echo "    engine: end seq, main, custom, skipped: ${end:-?}"
# begin = 1, patterns 2..N+1, end = N+2: each entered or counted as skipped
all_counted() { [ "$#" = 4 ] && [ "$2" -gt 0 ] && [ $(($2 + $3 + $4)) -eq $(($1 - 2)) ]; }
check "the engine took the library, every pattern accounted for" all_counted $end
check "the application map lists applications" sh -c '[ -s /tmp/.app_map_table ]'

iptables -F FORWARD
for m in webfence catlookup idsieve dipengine; do
	loaded $m || continue
	check "$m unloads" rmmod $m
done
finish
