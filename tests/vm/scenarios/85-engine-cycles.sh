# Load, reload and unload cycles of the engine with connections alive and
# under inspection: every unload frees everything (the engine's own count
# of bytes in use says 0), the connections go on, and the kernel log stays
# clean (checked by the kernel-log scenario and the runner).
. /vmtest/lib.sh
need dipengine.ko appclassd pattern.pat

# connections that stay open, each with one packet of payload the library
# does not decide on: their inspection state is alive at every unload
held=
hold() {
	(echo hello; sleep 120) | in_lan nc 10.3.0.2 5001 >/dev/null 2>&1 &
	held="$held $!"
}
live() {
	hold
	hold
	wait_for 30 sh -c '[ "$(awk "\$1 == \"conns_tracked\" { print \$2 }" /proc/net/dipengine)" -ge 2 ]'
}

loaded dipengine || modprobe dipengine
kmark cycles
failures=0
i=1
while [ $i -le 50 ]; do
	# a full load every tenth cycle, an empty full and custom load the others
	if [ $((i % 10)) = 1 ]; then
		appclassd >/dev/null 2>&1 || failures=$((failures + 1))
	else
		vmtool nl 7 1 2 4 5 >/dev/null || failures=$((failures + 1))
	fi
	[ $((i % 10)) = 1 ] && { live || failures=$((failures + 1)); }
	rmmod dipengine || failures=$((failures + 1))
	modprobe dipengine || failures=$((failures + 1))
	i=$((i + 1))
done
check "50 load/reload/unload cycles ran without a failed step" equals "$failures" 0
check "each unload freed every byte it had counted" equals \
	"$(klog_since cycles | grep -c 'dipengine: unloaded, 0 bytes left in use')" 50
check "no unload left anything" sh -c "! dmesg | grep 'dipengine: unloaded' | grep -v ', 0 bytes left in use'"
alive() { for p in $held; do kill -0 $p || return 1; done; }
check "the held connections survived the unloads" alive
# the pattern limit: the load goes on without the rest, and says so once
rmmod dipengine
modprobe dipengine max_patterns=100
kmark limit
appclassd >/dev/null 2>&1
check "a load over max_patterns keeps the first 100 main patterns" equals "$(engine_patterns main)" 100
check "the limit is logged once" equals \
	"$(klog_count limit 'dipengine: main library reached its limit (100 patterns')" 1
check "the patterns over it are counted" [ "$(engine_stat patterns_over_limit)" -gt 0 ]
rmmod dipengine
modprobe dipengine
appclassd >/dev/null 2>&1
check "the engine loads its whole library again" [ "$(engine_patterns main)" -gt 100 ]
kill $held
finish
