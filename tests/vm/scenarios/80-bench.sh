# Measures (prints, does not judge): forwarding throughput from the LAN to
# the web side through the engine against the same path with the engine
# not loaded, in turns within this one run; what a packet of a connection
# the engine has finished with costs; the kernel memory of the loaded
# library. A router rule keeps connection tracking on in both cases, so the
# difference is the engine's alone. Lines start with "bench:".
. /vmtest/lib.sh
need dipengine.ko appclassd pattern.pat

SECS=4
iptables -A FORWARD -m conntrack --ctstate INVALID -j DROP
iptables -A FORWARD -i rlan -p tcp --dport 5001 -m comment --comment bench

# one run: "BYTES USEC PACKETS" (packets of the client's direction)
run() {
	iptables -Z FORWARD
	in_lan vmtool blast 10.3.0.2 5001 $SECS >/tmp/blast.out 2>&1 || return 1
	set -- $(sed -n 's/^blast \([0-9]*\) bytes in \([0-9]*\) us$/\1 \2/p' /tmp/blast.out)
	echo "$1 $2 $(rule_pkts bench)"
}
with_engine() { loaded dipengine || { modprobe dipengine && appclassd >/dev/null 2>&1; }; }
without_engine() { ! loaded dipengine || rmmod dipengine; }

results=
for turn in engine bare engine bare; do
	if [ $turn = engine ]; then with_engine; else without_engine; fi
	r=$(run) || { echo "    $turn run failed: $(cat /tmp/blast.out)"; continue; }
	echo "    $turn: $r (bytes, us, packets)"
	results="$results $turn $r"
done
with_engine
check "the engine is back with its library" [ "$(engine_patterns main)" -gt 0 ]

echo $results | awk '{
	for (i = 1; i + 3 <= NF; i += 4) {
		b[$i] += $(i + 1); t[$i] += $(i + 2); p[$i] += $(i + 3)
	}
	if (t["engine"] == 0 || t["bare"] == 0 || p["engine"] == 0 || p["bare"] == 0) {
		print "bench: no complete runs"; exit 1
	}
	e = b["engine"] * 8 / t["engine"]; n = b["bare"] * 8 / t["bare"]
	printf "bench: forwarding LAN -> web, engine loaded %.1f Mbit/s, not loaded %.1f Mbit/s, ratio %.3f (goal >= 0.9)\n", e, n, e / n
	pe = t["engine"] * 1000 / p["engine"]; pn = t["bare"] * 1000 / p["bare"]
	printf "bench: per forwarded packet of a finished connection %.0f ns with the engine, %.0f ns without: %+.0f ns (qemu TCG)\n", pe, pn, pe - pn
}' >/tmp/bench.txt
bench_ok=$?
cat /tmp/bench.txt
echo "bench: kernel memory of the loaded library: $(engine_stat table_bytes) bytes of tables, $(engine_stat mem_tables) bytes with allocation headers ($(engine_patterns main) main and $(engine_patterns custom) custom patterns)"
check "both kinds of run completed" [ "$bench_ok" = 0 ]
iptables -F FORWARD
finish
