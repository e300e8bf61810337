# The engine on real traffic. A client in the LAN namespace fetches pages
# over HTTP and TLS from the "web" side under host names of applications
# in the library (curl resolves them itself; nothing leaves the machine):
# the engine recognises them, "appid" rules block them in set and in
# policy form while other applications pass, a replay of the same traffic
# captured in the machine prints the same application ids, a full reload
# during traffic loses no classification, and the engine refuses
# unprivileged, malformed and unfinished input.
. /vmtest/lib.sh
need dipengine.ko idsieve.ko libxt_appid.so appclassd pattern.pat

# application ids of the sample library (tests/fixtures/library/pattern.txt)
WIKIPEDIA=300 COMMONS=301 WIKTIONARY=302 HTTP_PORT=109
web_http() { in_lan curl -s -m "${2:-8}" --resolve "$1:80:10.3.0.2" "http://$1/"; }
# web_tls NAME [SECONDS [SERVER]]: server 10.3.0.2, or .3 for blocked tries
web_tls() { in_lan curl -s -k -m "${2:-8}" --resolve "$1:443:${3:-10.3.0.2}" "https://$1/"; }
served() { grep -c "request Host=$1\$" /tmp/srv/web80.log; }
loaded idsieve || modprobe ipt_appid
check "idsieve is loaded" loaded idsieve

# ---- recognition, with the client's traffic captured for the replay
kmark engine
wiki=$(engine_app $WIKIPEDIA)
commons=$(engine_app $COMMONS)
port=$(engine_app $HTTP_PORT)
inspected=$(engine_stat conns_inspected)
# (nsenter itself, not the in_lan function: $! must be tcpdump's own pid)
nsenter --net=/run/netns/lan tcpdump -Z root -U -n -i lan0 -w /tmp/engine.pcap tcp \
	>/tmp/tcpdump.log 2>&1 &
tcpdump_pid=$!
check "tcpdump captures the client's traffic" wait_for 50 grep -q "listening on" /tmp/tcpdump.log
web_http www.wikipedia.org >/tmp/e-http.out
check "the HTTP page of www.wikipedia.org loads" grep -q "welcome to www.wikipedia.org" /tmp/e-http.out
web_tls commons.wikimedia.org >/tmp/e-tls.out
check "the TLS page of commons.wikimedia.org loads" grep -q "s_server" /tmp/e-tls.out
web_http unknown.example.test >/tmp/e-other.out
check "a page of an unknown site loads" grep -q "welcome to unknown.example.test" /tmp/e-other.out
sleep 1
kill -INT $tcpdump_pid
wait $tcpdump_pid
sed 's/^/    tcpdump: /' /tmp/tcpdump.log
check "Wikipedia recognised over HTTP (Host)" equals "$(engine_app $WIKIPEDIA)" $((wiki + 1))
check "Wikimedia Commons recognised over TLS (server name)" equals "$(engine_app $COMMONS)" $((commons + 1))
check "the unknown site recognised by its port only" equals "$(engine_app $HTTP_PORT)" $((port + 1))
check "three connections inspected" equals "$(engine_stat conns_inspected)" $((inspected + 3))
grep -E '^(conns_|app |mem_)' /proc/net/dipengine | sed 's/^/    engine: /'

# ---- blocking: set form
rule() { iptables -A FORWARD -i rlan -m comment --comment "$@"; }
check "set-mode DROP rule for Wikipedia" rule block -m appid --row 9 --app-set $WIKIPEDIA -j DROP
before=$(served www.wikipedia.org)
web_http www.wikipedia.org 5 >/tmp/e-block.out
rc=$?
check "the next connection to Wikipedia is blocked (curl exit $rc)" [ "$rc" = 28 ]
check "the server never saw its request" equals "$(served www.wikipedia.org)" "$before"
check "the rule dropped the request" [ "$(rule_pkts block)" -gt 0 ]
web_http www.wiktionary.org >/tmp/e-pass.out
check "another application passes" grep -q "welcome to www.wiktionary.org" /tmp/e-pass.out
iptables -F FORWARD

# ---- blocking: policy form (a set-mode rule ties the connection to row
# 11, a policy-mode rule of row 11 drops it)
check "set-mode rule of row 11 for Wikimedia Commons" rule set11 -m appid --row 11 --app-set $COMMONS
check "policy-mode DROP rule of row 11" rule policy11 -m appid --row 11 --mode policy -j DROP
web_tls commons.wikimedia.org 5 10.3.0.3 >/tmp/e-policy.out
rc=$?
check "the next TLS connection to Wikimedia Commons is blocked (curl exit $rc)" [ "$rc" = 28 ]
check "the policy rule dropped it" [ "$(rule_pkts policy11)" -gt 0 ]
web_tls www.wiktionary.org >/tmp/e-policy-pass.out
check "another application passes over TLS" grep -q "s_server" /tmp/e-policy-pass.out
iptables -F FORWARD

# ---- replay of the captured traffic through the engine
appclassd -f /tmp/engine.pcap >/tmp/e-replay.out 2>&1
rc=$?
tr -d '\r' </tmp/e-replay.out | grep '<->' >/tmp/e-replay.txt
check "appclassd -f on the capture ends with status 0" equals "$rc" 0
sed 's/^/    appclassd: /' /tmp/e-replay.txt | head -n 12
report() { grep -qE "^10\.1\.0\.2:[0-9]+<->10\.3\.0\.2:$1, pro=6, len=[0-9]+, num=[0-9]+, mark=$2  ct->mark=$2\$" /tmp/e-replay.txt; }
check "replay: the HTTP request to Wikipedia gives $WIKIPEDIA" report 80 $WIKIPEDIA
check "replay: the TLS hello to Wikimedia Commons gives $COMMONS" report 443 $COMMONS
check "replay: the unknown site gives the HTTP port's $HTTP_PORT" report 80 $HTTP_PORT
check "replay: the first packets of a flow carry no id yet" report 80 0

# ---- a full reload while a client keeps fetching
kmark reload
wiki=$(engine_app $WIKIPEDIA)
(
	i=0
	while [ $i -lt 10 ]; do
		web_http www.wikipedia.org >/dev/null
		i=$((i + 1))
	done
) &
fetcher=$!
appclassd >/tmp/e-reload.out 2>&1
wait $fetcher
check "the reload went through" klog_has reload "dipengine: full load (end seq"
check "every fetch during the reload was recognised" equals "$(engine_app $WIKIPEDIA)" $((wiki + 10))
check "the reload logged no warning" sh -c "! dmesg | sed -n '/vmtest: mark reload\$/,\$p' | grep -qiE 'warn|dropped|fail'"

# ---- input the engine refuses
loads=$(engine_stat loads)
refused=$(engine_stat messages_refused)
kmark refuse
vmtool nl -u 1 2 | sed 's/^/    /'
check "an unprivileged sender is refused" equals "$(engine_stat messages_refused)" $((refused + 2))
check "and logged" klog_has refuse "dipengine: message from a sender without CAP_NET_ADMIN refused"
check "its load did not happen" equals "$(engine_stat loads)" "$loads"
malformed=$(engine_stat messages_malformed)
vmtool nl 0:100 3:2000 6 >/dev/null
check "messages of a wrong length or type are refused" equals "$(engine_stat messages_malformed)" $((malformed + 3))

# ---- a load that never ends leaves the active library in place
main=$(engine_patterns main)
dropped=$(engine_stat loads_dropped)
kmark unfinished
vmtool nl 1 >/dev/null
vmtool nl 1 >/dev/null
check "a new begin drops the unfinished load" klog_has unfinished "dipengine: unfinished full load dropped by a new begin"
setparam dipengine load_timeout 2
expired() { klog_has unfinished "dipengine: unfinished full load dropped after 2 s without a message"; }
check "a silent load is dropped after its timeout" wait_for 80 expired
setparam dipengine load_timeout 30
check "both were counted" equals "$(engine_stat loads_dropped)" $((dropped + 2))
check "the active library stayed" equals "$(engine_patterns main)" "$main"
wiki=$(engine_app $WIKIPEDIA)
web_http www.wikipedia.org >/dev/null
check "and still recognises" equals "$(engine_app $WIKIPEDIA)" $((wiki + 1))
finish
