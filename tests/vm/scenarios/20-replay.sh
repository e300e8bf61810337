# A replay run prints the engine's reports: one per IPv4 TCP/UDP packet of
# the capture, numbered within its flow (both directions), with the
# application the engine recognised on that flow so far.
. /vmtest/lib.sh
need appclassd pattern.pat dipengine.ko

kmark replay
sent=$(engine_stat reports_sent)
appclassd -f $VMT/fixtures/replay.pcap >/tmp/replay.out 2>&1
rc=$?
tr -d '\r' </tmp/replay.out >/tmp/replay.txt
grep -E '<->|Total Packet|too long' /tmp/replay.txt | sed 's/^/    appclassd: /'

check "appclassd -f ends with status 0" equals "$rc" 0
# tests/fixtures/captures/frame_cases.pcap: 12 frames, 6 of them IPv4 TCP/UDP
# (one behind an 802.1Q tag, one cut to 96 bytes), the others skipped
# (two stacked tags, IPv6, ARP, ICMP, a 1601-byte frame). The sample
# library knows no www.example.test, so the request goes by its port
# (HTTP, 109); the query by the DNS port (106); a SYN carries nothing to
# read (0); the server's answer is packet 3 of the request's flow; the UDP
# ping to port 9999 matches nothing.
check "the too-long frame is reported" has_line /tmp/replay.txt "packet to long: 1601"
check "the total counts every frame" has_line /tmp/replay.txt "Total Packet = 12"
for want in \
	"10.1.0.1:40001<->10.2.0.1:80, pro=6, len=40, num=1, mark=0  ct->mark=0" \
	"10.1.0.1:40001<->10.2.0.1:80, pro=6, len=102, num=2, mark=109  ct->mark=109" \
	"10.1.0.1:53001<->10.2.0.53:53, pro=17, len=62, num=1, mark=106  ct->mark=106" \
	"10.1.0.2:40002<->10.2.0.1:443, pro=6, len=40, num=1, mark=0  ct->mark=0" \
	"10.2.0.1:80<->10.1.0.1:40001, pro=6, len=82, num=3, mark=109  ct->mark=109" \
	"10.1.0.3:5000<->10.2.0.9:9999, pro=17, len=32, num=1, mark=0  ct->mark=0"; do
	check "report: $want" has_line /tmp/replay.txt "$want"
done
check "exactly six reports printed" equals "$(grep -c '<->' /tmp/replay.txt)" 6
check "the engine sent six reports" equals "$(engine_stat reports_sent)" $((sent + 6))
check "replay flows are gone after the end" equals "$(engine_stat mem_flows)" 0
finish
