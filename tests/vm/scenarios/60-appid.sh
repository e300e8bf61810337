# The "appid" match in set and policy mode counts the packets of a
# connection the engine classified (the library loaded by engine-load puts
# TCP port 8080 in application 145; the engine decides on the request, the
# first packet with payload).
. /vmtest/lib.sh
need idsieve.ko libxt_appid.so dipengine.ko appclassd pattern.pat

check "the match loads under its alias ipt_appid" modprobe ipt_appid
check "idsieve is loaded" loaded idsieve
check "the engine holds the library" [ "$(engine_patterns main)" -gt 0 ]

rule() { iptables -A FORWARD -i rlan -p tcp --dport 8080 -m comment --comment "$@"; }
check "counting rule" rule all
check "set-mode rule, row 5, set 145" rule set5 -m appid --row 5 --app-set 145
check "set-mode rule, row 7, another set" rule set7 -m appid --row 7 --app-set 100-144,146-2048
check "policy-mode rule, row 5" rule policy5 -m appid --row 5 --mode policy
check "policy-mode rule, row 6" rule policy6 -m appid --row 6 --mode policy
iptables -S FORWARD | sed 's/^/    /'

kmark appid
classified=$(engine_app 145)
in_lan curl -s -m 10 http://10.2.0.2:8080/ >/tmp/appid.out 2>&1
rc=$?
sed 's/^/    curl: /' /tmp/appid.out
check "the client's request went through (exit $rc)" equals "$rc" 0
check "the engine classified the connection" equals "$(engine_app 145)" $((classified + 1))

all=$(rule_pkts all)
echo "    packets: all $all, set5 $(rule_pkts set5), set7 $(rule_pkts set7), policy5 $(rule_pkts policy5), policy6 $(rule_pkts policy6)"
check "the connection's packets were seen" [ "${all:-0}" -gt 2 ]
# the client's SYN and handshake ACK pass before its request decides
from_request=$((all - 2))
check "set mode matched every packet from the request on" equals "$(rule_pkts set5)" "$from_request"
check "a set without 145 matched none" equals "$(rule_pkts set7)" 0
check "policy mode of row 5 matched every packet from the request on" equals "$(rule_pkts policy5)" "$from_request"
check "policy mode of row 6 matched none" equals "$(rule_pkts policy6)" 0
check "set-mode match logged" klog_has appid "Packet Appid= 145 Matched with row Id = 5"
check "set-mode miss logged" klog_has appid "Packet Appid= 145 Not Matched with row Id = 7"
check "policy-mode comparison logged" klog_has appid \
	"matching packet connection appid (145) with policy (5) resolved appid (145) at current policy (5)"
check "one set-mode line per packet" equals "$(klog_count appid 'Matched with row Id = 5')" "$from_request"

iptables -F FORWARD
finish
