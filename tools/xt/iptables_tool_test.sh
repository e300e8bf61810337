#!/bin/sh
# The iptables tools find our extensions through XTABLES_LIBDIR: their help
# is printed, rules using them parse (iptables-restore --test) and bad
# values are refused. Usage: iptables_tool_test.sh IPTABLES EXTENSION_DIR
# Rule sets are only parsed, inside a network namespace of their own:
# nothing reaches the machine's firewall.
set -u
iptables=$1
restore="${iptables}-restore"
export XTABLES_LIBDIR="$2:/usr/lib/x86_64-linux-gnu/xtables:/usr/lib/xtables:/usr/libexec/xtables"
fail=0
pass=0

ok() { pass=$((pass + 1)); }
bad() { echo "FAIL: $*"; fail=$((fail + 1)); }

help_has() {
	# help_has EXPECTED-TEXT ARGS...
	want=$1
	shift
	if "$iptables" "$@" 2>/dev/null | grep -qF -- "$want"; then
		ok
	else
		bad "no \"$want\" in the output of iptables $*"
	fi
}

# restore_test WANT-STATUS EXPECTED-TEXT RULE: one rule of the filter table
restore_test() {
	want=$1 text=$2 rule=$3
	out=$(printf '*filter\n%s\nCOMMIT\n' "$rule" |
		unshare -n "$restore" --test 2>&1)
	status=$?
	if [ "$want" = ok ] && [ $status -ne 0 ]; then
		bad "rule refused: $rule: $out"
	elif [ "$want" = refused ] && [ $status -eq 0 ]; then
		bad "rule accepted: $rule"
	elif ! printf '%s\n' "$out" | grep -qF -- "$text"; then
		bad "no \"$text\" for rule $rule: $out"
	else
		ok
	fi
}

help_has "appid match options:" -m appid --help
help_has "--app-set list" -m appid --help
help_has "--mode set|policy" -m appid --help
help_has "SITECATEGORY target options:" -j SITECATEGORY --help
help_has "--block-non-managed" -j SITECATEGORY --help
help_has "25 Government Blocking List" -j SITECATEGORY --help

restore_test ok "" "-A FORWARD -p tcp --dport 80 -m appid --row 5 --app-set 7,9-12 -j SITECATEGORY --block 1,3 --pass-and-flag"
restore_test ok "" "-A FORWARD -m appid --row 5 --mode policy -j SITECATEGORY --tls-mode --block-non-managed --block 0-63"
restore_test ok "" "-A FORWARD -p udp --dport 53 -j SITECATEGORY --dns-mode"
restore_test refused "out of range (1-2147483647)" "-A FORWARD -m appid --row 0 --app-set 7 -j ACCEPT"
restore_test refused "2049 is out of range 1..2048" "-A FORWARD -m appid --row 1 --app-set 2049 -j ACCEPT"
restore_test refused "set mode needs --app-set" "-A FORWARD -m appid --row 1 -j ACCEPT"
restore_test refused "64 is out of range 0..63" "-A FORWARD -j SITECATEGORY --block 64"

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
