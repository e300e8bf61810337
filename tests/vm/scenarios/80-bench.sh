# Measures (prints, does not judge), in cycles of turns within this one run, the
# engine loaded with its library against the same path with the module not
# loaded: forwarding throughput of a TCP stream from the LAN to the web
# side; the round trip of 64-byte UDP datagrams of one flow, one at a time
# (the engine finishes with a flow after its first packets, so this is the
# cost of a finished connection per packet), also against the engine's hooks
# with no library loaded (the bare hook); the kernel memory of the loaded
# library. A router rule keeps connection tracking on either way, so the
# difference is the engine's alone. Result lines start with "bench:".
. /vmtest/lib.sh
need dipengine.ko appclassd pattern.pat

SECS=2
PINGS=1000
CYCLES=6
iptables -A FORWARD -m conntrack --ctstate INVALID -j DROP

# "BYTES USEC" of one TCP run, "ROUND_TRIPS USEC" of one UDP run
tcp_run() {
	in_lan vmtool blast 10.3.0.2 5001 $SECS >/tmp/blast.out 2>&1 || return 1
	sed -n 's/^blast \([0-9]*\) bytes in \([0-9]*\) us$/\1 \2/p' /tmp/blast.out
}
udp_run() {
	in_lan vmtool udpping 10.3.0.2 5002 $PINGS >/tmp/udpping.out 2>&1 || return 1
	sed -n 's/^udpping \([0-9]*\) round trips in \([0-9]*\) us, lost 0$/\1 \2/p' /tmp/udpping.out
}
without_engine() { ! loaded dipengine || rmmod dipengine; }
# the engine's hooks without a library: what the bare hook costs
hook_only() { without_engine && modprobe dipengine; }
with_engine() { loaded dipengine && [ "$(engine_patterns main)" -gt 0 ] ||
	{ without_engine && modprobe dipengine && appclassd >/dev/null 2>&1; }; }

# cycles of three turns close in time, so that the load of the machine
# running qemu weighs on all three alike; medians over the cycles
results=
c=1
while [ $c -le $CYCLES ]; do
	for turn in bare engine hook; do
		case $turn in
		engine) with_engine ;;
		hook) hook_only ;;
		*) without_engine ;;
		esac
		t=$(tcp_run) && u=$(udp_run) && [ -n "$t" ] && [ -n "$u" ] ||
			{ echo "    $turn run failed: $(cat /tmp/blast.out /tmp/udpping.out)"; t="0 0" u="0 0"; }
		echo "    cycle $c $turn: tcp $t (bytes, us), udp $u (round trips, us)"
		results="$results $c $turn $t $u"
	done
	c=$((c + 1))
done
with_engine
check "the engine is back with its library" [ "$(engine_patterns main)" -gt 0 ]

echo $results | awk '
function median(v, n,    i, j, t) {
	for (i = 2; i <= n; i++)
		for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
			t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
		}
	return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
{
	for (i = 1; i + 5 <= NF; i += 6) {
		c = $i; m = $(i + 1)
		if ($(i + 3) > 0) mbit[c, m] = $(i + 2) * 8 / $(i + 3)
		if ($(i + 4) > 0) rtt[c, m] = $(i + 5) * 1000 / $(i + 4)
		if (c > cycles) cycles = c
	}
	n = 0
	for (c = 1; c <= cycles; c++) {
		if (!(mbit[c, "engine"] && mbit[c, "bare"] && mbit[c, "hook"] &&
		      rtt[c, "engine"] && rtt[c, "bare"] && rtt[c, "hook"]))
			continue
		n++
		te[n] = mbit[c, "engine"]; tb[n] = mbit[c, "bare"]; th[n] = mbit[c, "hook"]
		tr[n] = mbit[c, "engine"] / mbit[c, "bare"]
		re[n] = rtt[c, "engine"]; rb[n] = rtt[c, "bare"]; rh[n] = rtt[c, "hook"]
		dh[n] = (rtt[c, "engine"] - rtt[c, "hook"]) / 2
		db[n] = (rtt[c, "engine"] - rtt[c, "bare"]) / 2
	}
	if (n == 0) { print "bench: no complete cycle"; exit 1 }
	printf "bench: TCP forwarding LAN -> web, median of %d cycles: engine loaded %.1f Mbit/s, hooks without library %.1f, not loaded %.1f; ratio engine / not loaded %.3f (median of the per-cycle ratios; goal >= 0.9)\n", n, median(te, n), median(th, n), median(tb, n), median(tr, n)
	# a round trip is two forwarded packets of the flow
	printf "bench: UDP round trip LAN <-> web, one flow, median of %d cycles: engine %.0f ns, bare hook (no library) %.0f ns, not loaded %.0f ns; per forwarded packet of a finished connection %+.0f ns against the bare hook, %+.0f ns against no module (medians of the per-cycle differences; qemu TCG)\n", n, median(re, n), median(rh, n), median(rb, n), median(dh, n), median(db, n)
}' >/tmp/bench.txt
bench_ok=$?
cat /tmp/bench.txt
echo "bench: kernel memory of the loaded library: $(engine_stat table_bytes) bytes of tables, $(engine_stat mem_tables) bytes with allocation headers ($(engine_patterns main) main and $(engine_patterns custom) custom patterns)"
check "both kinds of run completed" [ "$bench_ok" = 0 ]
iptables -F FORWARD
finish
