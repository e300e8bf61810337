#!/bin/sh
# The iptables tool finds our extensions through XTABLES_LIBDIR and prints
# their help. Usage: iptables_help_test.sh IPTABLES EXTENSION_DIR
# Only --help is run: nothing reaches the machine's firewall.
set -u
iptables=$1
export XTABLES_LIBDIR="$2:/usr/lib/x86_64-linux-gnu/xtables:/usr/lib/xtables:/usr/libexec/xtables"
fail=0
pass=0

check() {
	# check WHAT EXPECTED-TEXT ARGS...
	what=$1 want=$2
	shift 2
	out=$("$iptables" "$@" 2>/dev/null)
	if printf '%s\n' "$out" | grep -qF -- "$want"; then
		pass=$((pass + 1))
	else
		echo "FAIL: $what: no \"$want\" in the output of iptables $*"
		fail=$((fail + 1))
	fi
}

check "appid help" "appid match options:" -m appid --help
check "appid help" "--app-set list" -m appid --help
check "appid help" "--mode set|policy" -m appid --help
check "SITECATEGORY help" "SITECATEGORY target options:" -j SITECATEGORY --help
check "SITECATEGORY help" "--block-non-managed" -j SITECATEGORY --help
check "SITECATEGORY help" "25 Government Blocking List" -j SITECATEGORY --help

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
