# DNS mode: a real query reaches the category lookup and passes.
. /vmtest/lib.sh
need webfence.ko catlookup.ko libxt_SITECATEGORY.so sitecat

loaded webfence || modprobe webfence
check "webfence is loaded" loaded webfence
check "DNS-mode rule is accepted" iptables -A FORWARD -i rlan -p udp --dport 53 \
	-m comment --comment dns -j SITECATEGORY --dns-mode --block 2
# catlookup logs every name it is asked at debug level
echo 'module catlookup +p' >/sys/kernel/debug/dynamic_debug/control
# www.news.example is News, a category the rule blocks: DNS mode never decides

kmark dns
cp /tmp/srv/dns.log /tmp/srv/dns.before
in_lan nslookup www.news.example 10.2.0.2 >/tmp/dns.out 2>&1
rc=$?
sed 's/^/    nslookup: /' /tmp/dns.out
check "nslookup got an answer (exit $rc)" equals "$rc" 0
check "the answer came from the server" grep -q "10.2.0.99" /tmp/dns.out
check "the server got the query" sh -c "diff /tmp/srv/dns.before /tmp/srv/dns.log | grep -q '^+query www.news.example type 1$'"
check "the query's name reached the lookup" klog_has dns "catlookup: www.news.example (kind 1) -> 2"

# names the database does not know are counted for curating
for i in 1 2 3; do in_lan nslookup Unlisted.Test. 10.2.0.2 >/dev/null 2>&1; done
in_lan nslookup other.unlisted.test 10.2.0.2 >/dev/null 2>&1
sitecat stats >/tmp/dns-stats.txt
sed 's/^/    stats: /' /tmp/dns-stats.txt
check "the unknown name leads the unknown list" sh -c \
	"grep -A1 'most asked unknown names' /tmp/dns-stats.txt | tail -n 1 | grep -qE '^ +3 unlisted.test\$'"
check "the other unknown name is listed once" grep -qE '^ +1 other.unlisted.test$' /tmp/dns-stats.txt
check "the rule saw the query" [ "$(rule_pkts dns)" -gt 0 ]

echo 'module catlookup -p' >/sys/kernel/debug/dynamic_debug/control
iptables -D FORWARD -i rlan -p udp --dport 53 -m comment --comment dns -j SITECATEGORY --dns-mode --block 2
finish
