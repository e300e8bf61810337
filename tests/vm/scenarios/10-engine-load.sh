# appclassd's normal run loads the sample library into the stand-in engine
# over real netlink.
. /vmtest/lib.sh
need appclassd pattern.pat dip_standin.ko

cp $VMT/fixtures/pattern.pat $VMT/fixtures/pattern_custom.pat \
	$VMT/fixtures/pattern.ld /etc/
kmark load
appclassd >/tmp/load.out 2>&1
rc=$?
sed 's/^/    appclassd: /' /tmp/load.out | tr -d '\r' | head -n 20

check "appclassd ends with status 0" equals "$rc" 0
check "the registration reached the engine" klog_has load "dip_standin: registration, reports go to port"
check "the load began" klog_has load "dip_standin: load begin (seq 1)"
check "the daemon saw the load complete" has_line /tmp/load.out "feature load complete"
check "the daemon finished its start-up" has_line /tmp/load.out "service feature done"

end=$(klog_since load | sed -n 's/.*dip_standin: load end (seq \([0-9]*\)), \([0-9]*\) patterns kept, \([0-9]*\) not kept.*/\1 \2 \3/p')
set -- $end
echo "    engine: load end seq ${1:-?}, ${2:-?} patterns kept, ${3:-?} not kept"
check "the load ended" [ -n "$end" ]
# numbered messages: begin = 1, patterns 2..N+1, end = N+2: none was lost
all_kept() { [ "$#" = 3 ] && [ "$2" -gt 0 ] && [ "$2" -eq $(($1 - 2)) ] && [ "$3" -eq 0 ]; }
check "every pattern sent was kept" all_kept $end
check "the engine's count matches its parameter" equals "$(param dip_standin patterns)" "${2:-x}"
apps=$(wc -l </tmp/.app_map_table 2>/dev/null || echo 0)
some_apps() { [ "$apps" -gt 0 ] && [ "$apps" -le "${1:-0}" ]; }
check "the application map lists the loaded applications" some_apps "$2"
check "the custom library's application is listed" grep -q '^3001 ' /tmp/.app_map_table
finish
