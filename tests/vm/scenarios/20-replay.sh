# A replay run prints the engine's reports (one per IPv4 TCP/UDP packet of
# the capture; mark by the engine's rule from the loaded library).
. /vmtest/lib.sh
need appclassd pattern.pat dip_standin.ko

kmark replay
appclassd -f $VMT/fixtures/replay.pcap >/tmp/replay.out 2>&1
rc=$?
tr -d '\r' </tmp/replay.out >/tmp/replay.txt
grep -E '<->|Total Packet|too long' /tmp/replay.txt | sed 's/^/    appclassd: /'

check "appclassd -f ends with status 0" equals "$rc" 0
# tests/fixtures/captures/frame_cases.pcap: 12 frames, 6 of them IPv4 TCP/UDP
# (one behind an 802.1Q tag, one cut to 96 bytes), the others skipped
# (two stacked tags, IPv6, ARP, ICMP, a 1601-byte frame). The marks follow
# the engine's rule; the host stand-in engine gives the same lines.
check "the too-long frame is reported" has_line /tmp/replay.txt "packet to long: 1601"
check "the total counts every frame" has_line /tmp/replay.txt "Total Packet = 12"
for want in \
	"10.1.0.1:40001<->10.2.0.1:80, pro=6, len=40, num=1, mark=109  ct->mark=109" \
	"10.1.0.1:40001<->10.2.0.1:80, pro=6, len=102, num=2, mark=109  ct->mark=109" \
	"10.1.0.1:53001<->10.2.0.53:53, pro=17, len=62, num=3, mark=106  ct->mark=106" \
	"10.1.0.2:40002<->10.2.0.1:443, pro=6, len=40, num=4, mark=118  ct->mark=118" \
	"10.2.0.1:80<->10.1.0.1:40001, pro=6, len=82, num=5, mark=101  ct->mark=101" \
	"10.1.0.3:5000<->10.2.0.9:9999, pro=17, len=32, num=6, mark=106  ct->mark=106"; do
	check "report: $want" has_line /tmp/replay.txt "$want"
done
check "exactly six reports printed" equals "$(grep -c '<->' /tmp/replay.txt)" 6
check "the engine saw the replay end" klog_has replay "dip_standin: replay end (seq"
check "the engine answered six packets" klog_has replay "after 6 packets, "
finish
