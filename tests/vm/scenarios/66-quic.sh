# The engine on QUIC. A client in the LAN namespace sends the first
# datagram of a QUIC connection (one Initial packet, made at image build
# by quic_initial) to UDP 443 on the "web" side: the engine reads the
# server name inside the encrypted ClientHello, recognises the library's
# host, an "appid" rule then drops a new flow to it while a flow to an
# unknown host and plain UDP still pass.
. /vmtest/lib.sh
need dipengine.ko idsieve.ko libxt_appid.so quic_initial

# raw.githubusercontent.com: GitHub in the sample library, a server-name
# pattern without a transport restriction
GITHUB=350
quic() { in_lan vmtool udpfile 10.3.0.2 443 /vmtest/fixtures/$1.bin; }
loaded idsieve || modprobe ipt_appid
in_web vmtool udpecho 443 /tmp/srv/udp443.log &
check "a UDP server answers on 443" wait_for 50 grep -qs "listening on 443" /tmp/srv/udp443.log
kmark quic

# ---- recognition
github=$(engine_app $GITHUB)
inspected=$(engine_stat conns_inspected)
check "the Initial to raw.githubusercontent.com gets through" quic quic_github
check "GitHub recognised from the QUIC server name" equals "$(engine_app $GITHUB)" $((github + 1))
check "the Initial to an unknown host gets through" quic quic_other
check "which is not taken for GitHub" equals "$(engine_app $GITHUB)" $((github + 1))
check "both flows inspected" equals "$(engine_stat conns_inspected)" $((inspected + 2))
grep -E '^(conns_|app |mem_)' /proc/net/dipengine | sed 's/^/    engine: /'

# ---- blocking
rule() { iptables -A FORWARD -i rlan -m comment --comment "$@"; }
check "set-mode DROP rule for GitHub" rule qblock -m appid --row 9 --app-set $GITHUB -j DROP
quic quic_github
rc=$?
check "a new QUIC flow to GitHub gets no answer (udpfile exit $rc)" [ "$rc" = 3 ]
check "the rule dropped it" [ "$(rule_pkts qblock)" -gt 0 ]
check "it was recognised again" equals "$(engine_app $GITHUB)" $((github + 2))
check "a QUIC flow to another host passes" quic quic_other
in_lan vmtool udpping 10.3.0.2 5002 3 >/tmp/q-ping.out
check "plain UDP passes" grep -q "lost 0" /tmp/q-ping.out
iptables -F FORWARD
check "without the rule GitHub gets through again" quic quic_github

klog_since quic | grep -F dipengine >/tmp/q-klog.txt
check "the engine logged no warning" sh -c "! grep -qiE 'warn|fail|error|no memory' /tmp/q-klog.txt"
finish
