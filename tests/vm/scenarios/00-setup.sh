# The router: kernel netfilter modules, the stand-in engine, two network
# namespaces joined to the initial one by veth pairs, and the servers.
. /vmtest/lib.sh
need dip_standin.ko

# busybox modprobe does not follow soft dependencies: libcrc32c (needed by
# conntrack) wants a crc32c implementation loaded first
check "kernel module crc32c_generic loads" modprobe crc32c_generic
for m in nf_conntrack ip_tables iptable_filter xt_tcpudp xt_comment veth; do
	check "kernel module $m loads" modprobe $m
done
check "stand-in engine loads" modprobe dip_standin
engine_ready() { dmesg | grep -qF "dip_standin: netlink protocol 25 ready"; }
check "engine offers netlink protocol 25" engine_ready

echo 1 >/proc/sys/net/ipv4/ip_forward
$IP link set lo up
mkdir -p /run/netns
for side in lan wan; do
	$IP netns add $side
	$IP link add r$side type veth peer name ${side}0
	$IP link set ${side}0 netns $side
	in_$side $IP link set lo up
	in_$side $IP link set ${side}0 up
	$IP link set r$side up
done
$IP addr add 10.1.0.1/24 dev rlan
$IP addr add 10.2.0.1/24 dev rwan
in_lan $IP addr add 10.1.0.2/24 dev lan0
in_wan $IP addr add 10.2.0.2/24 dev wan0
in_lan $IP route add default via 10.1.0.1
in_wan $IP route add default via 10.2.0.1

# servers on the WAN side: web (80, 8080), TLS port (443), DNS (53)
mkdir -p /tmp/srv
for p in 80 443 8080; do
	in_wan vmtool serve $p /tmp/srv/tcp$p.log &
done
in_wan vmtool dns 53 /tmp/srv/dns.log 10.2.0.99 &
up() { grep -q listening /tmp/srv/$1.log 2>/dev/null; }
for s in tcp80 tcp443 tcp8080 dns; do
	check "server $s listens" wait_for 30 up $s
done
check "client reaches the server through the router" in_lan ping -c 1 -W 3 10.2.0.2
finish
