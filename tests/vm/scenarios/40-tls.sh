# TLS mode: a real TLS client's hello to a blocked name is answered with a
# reset.
. /vmtest/lib.sh
need webfence.ko catlookup.ko libxt_SITECATEGORY.so

loaded webfence || modprobe webfence
check "webfence is loaded" loaded webfence
setparam catlookup qv_sc_logs 3
check "TLS-mode rule is accepted" iptables -A FORWARD -i rlan -p tcp --dport 443 \
	-m comment --comment tls -j SITECATEGORY --tls-mode --block 1
mac=$(lan_mac)

setparam catlookup category 1
kmark tls-blocked
in_lan curl -s -S -k -m 10 --resolve blocked.example:443:10.2.0.2 \
	https://blocked.example/ >/tmp/tls.out 2>&1
rc=$?
sed 's/^/    curl: /' /tmp/tls.out
check "curl failed on the connection (exit $rc)" [ "$rc" = 35 -o "$rc" = 56 ]
check "the hello was answered with a reset" grep -q "Connection reset by peer" /tmp/tls.out
check "blocked hello logged with its server name" klog_has tls-blocked \
	"Request from [IP:10.1.0.2 & mac:$mac] to access blocked.example is blocked under 'Adult Content' category"
check "the rule saw the hello" [ "$(rule_pkts tls)" -gt 0 ]

iptables -D FORWARD -i rlan -p tcp --dport 443 -m comment --comment tls -j SITECATEGORY --tls-mode --block 1
finish
