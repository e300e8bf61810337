# Measures (prints, does not judge), in turns within this one run, the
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

SECS=3
PINGS=3000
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

results=
for turn in bare engine hook bare engine hook bare engine hook; do
	case $turn in
	engine) with_engine ;;
	hook) hook_only ;;
	*) without_engine ;;
	esac
	t=$(tcp_run) && u=$(udp_run) && [ -n "$t" ] && [ -n "$u" ] ||
		{ echo "    $turn run failed: $(cat /tmp/blast.out /tmp/udpping.out)"; continue; }
	echo "    $turn: tcp $t (bytes, us), udp $u (round trips, us)"
	results="$results $turn $t $u"
done
with_engine
check "the engine is back with its library" [ "$(engine_patterns main)" -gt 0 ]

echo $results | awk '{
	for (i = 1; i + 4 <= NF; i += 5) {
		b[$i] += $(i + 1); bt[$i] += $(i + 2); p[$i] += $(i + 3); pt[$i] += $(i + 4)
	}
	if (bt["engine"] == 0 || bt["bare"] == 0 || bt["hook"] == 0 ||
	    p["engine"] == 0 || p["bare"] == 0 || p["hook"] == 0) {
		print "bench: no complete runs"; exit 1
	}
	e = b["engine"] * 8 / bt["engine"]; n = b["bare"] * 8 / bt["bare"]
	printf "bench: TCP forwarding LAN -> web: engine loaded %.1f Mbit/s, not loaded %.1f Mbit/s, ratio %.3f (goal >= 0.9)\n", e, n, e / n
	# a round trip is two forwarded packets of the flow
	pe = pt["engine"] * 1000 / p["engine"]; pn = pt["bare"] * 1000 / p["bare"]
	ph = pt["hook"] * 1000 / p["hook"]
	printf "bench: UDP round trip LAN <-> web, one flow: engine %.0f ns, bare hook (no library) %.0f ns, not loaded %.0f ns; per forwarded packet of a finished connection %+.0f ns against the bare hook, %+.0f ns against no module (qemu TCG)\n", pe, ph, pn, (pe - ph) / 2, (pe - pn) / 2
}' >/tmp/bench.txt
bench_ok=$?
cat /tmp/bench.txt
echo "bench: kernel memory of the loaded library: $(engine_stat table_bytes) bytes of tables, $(engine_stat mem_tables) bytes with allocation headers ($(engine_patterns main) main and $(engine_patterns custom) custom patterns)"
check "both kinds of run completed" [ "$bench_ok" = 0 ]
iptables -F FORWARD
finish
