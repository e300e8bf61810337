# The kernel log shows no warning, oops, leak, stall or lockup report, and
# the kernel was tainted by nothing but unsigned, out-of-tree or proprietary
# modules.
. /vmtest/lib.sh

dmesg >/tmp/dmesg.txt
grep -E -i 'WARNING:|BUG:|Oops|general protection|Call Trace|unreferenced object|leak|refcount_t:|corruption|lockup|detected stall|blocked for more than|UBSAN|KASAN|Tainted:|sleeping function|scheduling while atomic' \
	/tmp/dmesg.txt | grep -v -i 'command line:' >/tmp/bad.txt
sed 's/^/    /' /tmp/bad.txt | head -n 40
check "no warning, oops or leak report" [ ! -s /tmp/bad.txt ]
taint=$(cat /proc/sys/kernel/tainted)
echo "    taint $taint"
# P (1), O (4096), E (8192) are expected: webfence's licence, our modules
check "taint shows only P, O, E" equals $((taint & ~12289)) 0
finish
