# TLS mode: a real TLS client's hello to a blocked name is answered with a
# reset.
. /vmtest/lib.sh
need webfence.ko catlookup.ko libxt_SITECATEGORY.so sitecat sample.db

loaded webfence || modprobe webfence
check "webfence is loaded" loaded webfence
setparam catlookup qv_sc_logs 3
check "TLS-mode rule is accepted" iptables -A FORWARD -i rlan -p tcp --dport 443 \
	-m comment --comment tls -j SITECATEGORY --tls-mode --block 1
mac=$(lan_mac)

# blocked.example is Adult Content (1) in the sample database
check "the sample database is loaded" sh -c "sitecat lookup blocked.example | grep -qx 'blocked.example 1'"
kmark tls-blocked
in_lan curl -s -S -k -m 10 --resolve blocked.example:443:10.2.0.2 \
	https://blocked.example/ >/tmp/tls.out 2>&1
rc=$?
sed 's/^/    curl: /' /tmp/tls.out
check "curl failed on the connection (exit $rc)" [ "$rc" = 35 -o "$rc" = 56 ]
check "the hello was answered with a reset" grep -q "Connection reset by peer" /tmp/tls.out
check "blocked hello logged with its server name" klog_has tls-blocked \
	"Request from alice[IP:10.1.0.2 & mac:$mac] to access blocked.example is blocked under 'Adult Content' category"
check "the rule saw the hello" [ "$(rule_pkts tls)" -gt 0 ]

# an allowed name completes its handshake attempt past the rule: the
# server end gets the hello (vmtool is no TLS server, so curl still fails,
# but not with a reset from the router)
kmark tls-allowed
cp /tmp/srv/tcp443.log /tmp/srv/tcp443.before
in_lan curl -s -S -k -m 5 --resolve news.example:443:10.2.0.2 \
	https://news.example/ >/tmp/tls-allowed.out 2>&1
sed 's/^/    curl: /' /tmp/tls-allowed.out
tls_seen() { diff /tmp/srv/tcp443.before /tmp/srv/tcp443.log | grep -q '^+conn [0-9]*: request'; }
check "the allowed hello reached the server" wait_for 30 tls_seen
check "the allowed hello was logged as allowed" klog_has tls-allowed \
	"Request from alice[IP:10.1.0.2 & mac:$mac] to access news.example is allowed under 'News' category"

iptables -D FORWARD -i rlan -p tcp --dport 443 -m comment --comment tls -j SITECATEGORY --tls-mode --block 1
finish
