# Measures (prints, does not judge), in turns within this one run, the
# engine loaded with its library against the same path with the module not
# loaded: forwarding throughput of a TCP stream from the LAN to the web
# side; the forwarded packet rate of one UDP flow of 64-byte datagrams (the
# engine finishes with a flow after its first packets, so this is the cost
# of a finished connection per packet), also against the engine's hooks
# with no library loaded (the bare hook); the kernel memory of the loaded
# library. A router rule keeps connection tracking on either way, so the
# difference is the engine's alone. Result lines start with "bench:".
. /vmtest/lib.sh
need dipengine.ko appclassd pattern.pat

SECS=3
iptables -A FORWARD -m conntrack --ctstate INVALID -j DROP
iptables -A FORWARD -i rlan -p tcp --dport 5001 -m comment --comment tcp
iptables -A FORWARD -i rlan -p udp --dport 5002 -m comment --comment udp

# "BYTES USEC" of one TCP run, "PACKETS USEC" of one UDP run
tcp_run() {
	in_lan vmtool blast 10.3.0.2 5001 $SECS >/tmp/blast.out 2>&1 || return 1
	sed -n 's/^blast \([0-9]*\) bytes in \([0-9]*\) us$/\1 \2/p' /tmp/blast.out
}
udp_run() {
	iptables -Z FORWARD
	in_lan vmtool udpblast 10.3.0.2 5002 $SECS >/tmp/udpblast.out 2>&1 || return 1
	set -- $(sed -n 's/^udpblast [0-9]* datagrams in \([0-9]*\) us$/\1/p' /tmp/udpblast.out)
	echo "$(rule_pkts udp) $1"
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
	t=$(tcp_run) && u=$(udp_run) || { echo "    $turn run failed"; continue; }
	echo "    $turn: tcp $t (bytes, us), udp $u (forwarded datagrams, us)"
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
	pe = pt["engine"] * 1000 / p["engine"]; pn = pt["bare"] * 1000 / p["bare"]
	ph = pt["hook"] * 1000 / p["hook"]
	printf "bench: one UDP flow of 64-byte datagrams, ns per forwarded packet: engine %.0f, bare hook (no library) %.0f, not loaded %.0f; a finished connection costs %+.0f ns against the bare hook, %+.0f ns against no module (qemu TCG, sender on the same CPU)\n", pe, ph, pn, pe - ph, pe - pn
}' >/tmp/bench.txt
bench_ok=$?
cat /tmp/bench.txt
echo "bench: kernel memory of the loaded library: $(engine_stat table_bytes) bytes of tables, $(engine_stat mem_tables) bytes with allocation headers ($(engine_patterns main) main and $(engine_patterns custom) custom patterns)"
check "both kinds of run completed" [ "$bench_ok" = 0 ]
iptables -F FORWARD
finish
