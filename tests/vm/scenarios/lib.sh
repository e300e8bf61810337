# Helpers shared by the scenarios (sourced; busybox sh).
#
# The machine is a small router: the initial network namespace routes
# between two namespaces that stand for a LAN client and a WAN server.
#
#   lan (client)  lan0 10.1.0.2/24 --- rlan 10.1.0.1/24  router (init)
#   wan (server)  wan0 10.2.0.2/24 --- rwan 10.2.0.1/24  router (init)
#
# No device of the machine reaches outside it (qemu runs without a NIC).
VMT=/vmtest
FAILED=0
# busybox runs its own applets before anything on PATH, also for what
# nsenter starts: iproute2's ip (network namespaces, veth) by its full path
IP=/usr/sbin/ip

# Pieces the build could not make are listed in pieces.txt; a scenario that
# needs one stops as "not runnable" rather than pass or fail.
need() {
	for p in "$@"; do
		if ! grep -qx "have $p" $VMT/pieces.txt; then
			why=$(sed -n "s/^missing $p //p" $VMT/pieces.txt)
			echo "NOTRUN: $p is missing${why:+ ($why)}"
			exit 3
		fi
	done
}

# check DESCRIPTION COMMAND...: one checked fact; the scenario fails at its
# end when any check failed.
check() {
	desc=$1
	shift
	if "$@"; then
		echo "ok   $desc"
	else
		echo "FAIL $desc"
		FAILED=1
	fi
}

finish() {
	[ "$FAILED" = 0 ] || exit 1
	exit 0
}

# kernel log from a named mark on
kmark() { echo "vmtest: mark $1" >/dev/kmsg; }
# (a mark also ends a pending log line without its newline, so it shows)
klog_since() { echo "vmtest: read" >/dev/kmsg; dmesg | sed -n "/vmtest: mark $1\$/,\$p"; }
# klog_has MARK TEXT: a fixed text in the kernel log since MARK
klog_has() { klog_since "$1" | grep -qF -- "$2"; }
klog_count() { klog_since "$1" | grep -cF -- "$2"; }

# has_line FILE TEXT: a line of FILE holds the fixed TEXT
has_line() { grep -qF -- "$2" "$1"; }
equals() { [ "$1" = "$2" ] || { echo "     got '$1', want '$2'"; return 1; }; }

in_lan() { nsenter --net=/run/netns/lan "$@"; }
in_wan() { nsenter --net=/run/netns/wan "$@"; }
in_web() { nsenter --net=/run/netns/web "$@"; }
lan_mac() { in_lan $IP link show lan0 | awk '$1 == "link/ether" { print $2 }'; }

param() { cat "/sys/module/$1/parameters/$2"; }

# the inspection engine's counters (/proc/net/dipengine)
engine_stat() { awk -v k="$1" '$1 == k { print $2 }' /proc/net/dipengine; }
# connections identified as application $1 so far
engine_app() { awk -v id="$1" '$1 == "app" && $2 == id { n = $3 } END { print n + 0 }' /proc/net/dipengine; }
# patterns of the active main or custom library ($1: main or custom), all kinds
engine_patterns() {
	awk -v k="patterns_$1" '$1 == k { for (i = 2; i <= NF; i++) n += $i } END { print n + 0 }' /proc/net/dipengine
}
setparam() { echo "$3" >"/sys/module/$1/parameters/$2"; }
loaded() { grep -q "^$1 " /proc/modules; }

# packet counter of the rule with comment TAG in chain FORWARD
rule_pkts() {
	iptables -L FORWARD -v -x -n | awk -v tag="/* $1 */" 'index($0, tag) { print $1 }'
}

# waits up to $2 tenths of a second for COMMAND (rest of args) to succeed
wait_for() {
	n=$1
	shift
	while [ "$n" -gt 0 ]; do
		"$@" && return 0
		usleep 100000
		n=$((n - 1))
	done
	return 1
}
