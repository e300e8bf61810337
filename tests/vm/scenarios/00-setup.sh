# The router: kernel netfilter modules, the inspection engine, three
# network namespaces joined to the initial one by veth pairs, and the
# servers.
. /vmtest/lib.sh
need dipengine.ko

# busybox modprobe does not follow soft dependencies: libcrc32c (needed by
# conntrack) wants a crc32c implementation loaded first
check "kernel module crc32c_generic loads" modprobe crc32c_generic
for m in nf_conntrack nf_defrag_ipv6 ip_tables iptable_filter xt_tcpudp \
	xt_comment xt_conntrack veth; do
	check "kernel module $m loads" modprobe $m
done
kmark setup
check "the engine loads" modprobe dipengine
check "the engine offers netlink protocol 25" klog_has setup "dipengine: netlink protocol 25 ready"
check "its counters are readable" [ -r /proc/net/dipengine ]
check "it holds no library yet" equals "$(engine_stat loads)" 0

echo 1 >/proc/sys/net/ipv4/ip_forward
$IP link set lo up
mkdir -p /run/netns
net=1
for side in lan wan web; do
	$IP netns add $side
	$IP link add r$side type veth peer name ${side}0
	$IP link set ${side}0 netns $side
	in_$side $IP link set lo up
	in_$side $IP link set ${side}0 up
	$IP link set r$side up
	$IP addr add 10.$net.0.1/24 dev r$side
	in_$side $IP addr add 10.$net.0.2/24 dev ${side}0
	in_$side $IP route add default via 10.$net.0.1
	net=$((net + 1))
done

# servers on the WAN side: web (80, 8080), TLS port (443), DNS (53)
mkdir -p /tmp/srv
for p in 80 443 8080; do
	in_wan vmtool serve $p /tmp/srv/tcp$p.log &
done
in_wan vmtool dns 53 /tmp/srv/dns.log 10.2.0.99 &
# the "web" side stands for the sites of real applications (the engine
# scenarios): plain HTTP, real TLS, a sink for throughput runs and a UDP
# echo for round trips
in_web vmtool serve 80 /tmp/srv/web80.log &
# (two TLS servers: openssl's serves one connection at a time, and one that
# a blocked client left half open stalls it; the blocking checks use .3)
in_web $IP addr add 10.3.0.3/24 dev web0
for a in 2 3; do
	in_web openssl s_server -quiet -www -accept 10.3.0.$a:443 \
		-cert $VMT/fixtures/tls.crt -key $VMT/fixtures/tls.key \
		>/tmp/srv/web443-$a.log 2>&1 </dev/null &
done
in_web vmtool sink 5001 /tmp/srv/sink.log &
in_web vmtool udpecho 5002 /tmp/srv/udpecho.log &
up() { grep -q listening /tmp/srv/$1.log 2>/dev/null; }
for s in tcp80 tcp443 tcp8080 dns web80 sink udpecho; do
	check "server $s listens" wait_for 30 up $s
done
tls_up() { in_web sh -c "echo | nc 10.3.0.$1 443" >/dev/null 2>&1; }
check "TLS server 10.3.0.2 listens" wait_for 50 tls_up 2
check "TLS server 10.3.0.3 listens" wait_for 50 tls_up 3
check "client reaches the server through the router" in_lan ping -c 1 -W 3 10.2.0.2
check "client reaches the web side through the router" in_lan ping -c 1 -W 3 10.3.0.2
finish
