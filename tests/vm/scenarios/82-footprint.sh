# Peak resident memory of appclassd loading a 1 MiB library into the engine,
# above the same binary's -v run, on this kernel as it is and with
# fault-around off (fault_around_bytes of one page, as on kernels before
# 3.15 such as the router's): the kernel maps up to 16 pages of a shared
# library around each page fault, and every such page counts in the peak.
# Prints a "bench:" line, medians of rounds that alternate the two settings;
# not judged.  The sample library is back in the engine afterwards.
. /vmtest/lib.sh
need dipengine.ko appclassd pattern.pat library-1mib.pat

ROUNDS=3
knob=/sys/kernel/debug/fault_around_bytes
[ -w $knob ] || { echo "NOTRUN: $knob is missing (no debugfs)"; exit 3; }
default=$(cat $knob)
loaded dipengine || modprobe dipengine
# what the scenarios before left in the engine
sample_patterns=$(engine_patterns main)

# peak KiB of one run of appclassd with ARGS, or nothing when it failed
peak() {
	peak_rss /usr/sbin/appclassd "$@" >/tmp/footprint.out 2>/tmp/footprint.err || return 1
	sed -n 's/^peak_rss_kib //p' /tmp/footprint.err
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

rm -f /etc/pattern_custom.pat /etc/pattern.ld
cp $VMT/fixtures/library-1mib.pat /etc/pattern.pat
failures=0
with=
without=
r=1
while [ $r -le $ROUNDS ]; do
	for fa in $default 4096; do
		echo $fa >$knob
		v=$(peak -v) && full=$(peak) && [ -n "$v" ] && [ -n "$full" ] &&
			grep -q "service feature done" /tmp/footprint.out || {
			failures=$((failures + 1))
			continue
		}
		echo "    round $r, fault_around_bytes $fa: -v $v KiB, 1 MiB library $full KiB"
		if [ $fa = 4096 ]; then without="$without $((full - v))"; else with="$with $((full - v))"; fi
	done
	r=$((r + 1))
done
echo $default >$knob
check "every run finished its start-up" equals "$failures" 0
check "the kernel's fault-around setting is back" equals "$(cat $knob)" "$default"
if [ -n "$with" ] && [ -n "$without" ]; then
	echo "bench: peak RSS of appclassd, 1 MiB library, above its -v run, median of $ROUNDS rounds: $(echo $with | median) KiB with the kernel's fault-around ($default bytes), $(echo $without | median) KiB without (one page)"
fi

# the sample library again, as the scenarios before left it
cp $VMT/fixtures/pattern.pat $VMT/fixtures/pattern_custom.pat $VMT/fixtures/pattern.ld /etc/
appclassd >/dev/null 2>&1
if [ "$sample_patterns" -gt 0 ]; then
	check "the sample library is loaded again" equals "$(engine_patterns main)" "$sample_patterns"
else
	check "the sample library is loaded" [ "$(engine_patterns main)" -gt 0 ]
fi
finish
