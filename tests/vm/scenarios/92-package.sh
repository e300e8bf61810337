# The Debian packages as installed: the modules DKMS built from
# appclass-dkms load, iptables answers and takes rules through the packaged
# extensions, and the packaged appclassd loads its library into the engine.
. /vmtest/lib.sh
need package dip_standin.ko

P=$VMT/pkg
# the packaged extensions first, iptables' own after them
export XTABLES_LIBDIR=$P/xtables:/usr/lib/x86_64-linux-gnu/xtables

# The packaged engine when the package has one, else the rig's stand-in.
engine=dip_standin
[ -f $P/modules/dipengine.ko ] && engine=dipengine
kmark pkg
if [ $engine = dipengine ]; then
	check "the packaged engine loads" insmod $P/modules/dipengine.ko
else
	check "the stand-in engine loads" modprobe dip_standin
fi
for m in catlookup webfence idsieve; do
	[ -f $P/modules/$m.ko ] || { echo "     $m is not in this build's DKMS package"; continue; }
	check "DKMS-built $m loads" insmod $P/modules/$m.ko
done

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
if [ $engine = dip_standin ]; then
	end=$(klog_since pkg | sed -n 's/.*dip_standin: load end (seq \([0-9]*\)), \([0-9]*\) patterns kept, \([0-9]*\) not kept.*/\1 \2 \3/p')
	echo "    engine: load end seq ${end:-?}"
	all_kept() { [ "$#" = 3 ] && [ "$2" -gt 0 ] && [ "$2" -eq $(($1 - 2)) ] && [ "$3" -eq 0 ]; }
	check "the engine kept every pattern" all_kept $end
fi
check "the application map lists applications" sh -c '[ -s /tmp/.app_map_table ]'

iptables -F FORWARD
for m in webfence catlookup idsieve $engine; do
	loaded $m || continue
	check "$m unloads" rmmod $m
done
finish
