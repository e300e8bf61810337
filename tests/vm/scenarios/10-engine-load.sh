# appclassd's normal run loads the sample library into the engine over
# real netlink.
. /vmtest/lib.sh
need appclassd pattern.pat dipengine.ko

cp $VMT/fixtures/pattern.pat $VMT/fixtures/pattern_custom.pat \
	$VMT/fixtures/pattern.ld /etc/
kmark load
appclassd >/tmp/load.out 2>&1
rc=$?
sed 's/^/    appclassd: /' /tmp/load.out | tr -d '\r' | head -n 20

check "appclassd ends with status 0" equals "$rc" 0
check "the registration reached the engine" [ "$(engine_stat report_port)" -gt 0 ]
check "the load began" klog_has load "dipengine: full load begins (seq 1)"
check "the daemon saw the load complete" has_line /tmp/load.out "feature load complete"
check "the daemon finished its start-up" has_line /tmp/load.out "service feature done"

end=$(klog_since load | sed -n 's/.*dipengine: full load (end seq \([0-9]*\)) active: \([0-9]*\) main and \([0-9]*\) custom patterns, \([0-9]*\) skipped, \([0-9]*\) bytes.*/\1 \2 \3 \4 \5/p')
set -- $end
echo "    engine: end seq ${1:-?}, ${2:-?} main and ${3:-?} custom patterns, ${4:-?} skipped, ${5:-?} bytes of tables"
check "the load ended and became active" [ -n "$end" ]
# numbered messages: begin = 1, patterns 2..N+1, end = N+2: each one was
# entered or skipped with a counted reason, none lost
all_counted() { [ "$#" = 5 ] && [ "$2" -gt 0 ] && [ "$3" -gt 0 ] && [ $(($2 + $3 + $4)) -eq $(($1 - 2)) ]; }
check "every pattern sent was entered or counted as skipped" all_counted $end
check "the counters show the main library" equals "$(engine_patterns main)" "${2:-x}"
check "the counters show the custom library" equals "$(engine_patterns custom)" "${3:-x}"
check "one load done, none dropped, nothing failed" equals \
	"$(engine_stat loads) $(engine_stat loads_dropped) $(engine_stat compile_failures) $(engine_stat patterns_refused)" "1 0 0 0"
check "the tables' memory is counted" [ "$(engine_stat mem_tables)" -ge "${5:-1}" ]
apps=$(wc -l </tmp/.app_map_table 2>/dev/null || echo 0)
check "the application map lists the loaded applications" [ "$apps" -gt 0 ]
check "the custom library's application is listed" grep -q '^3001 ' /tmp/.app_map_table
finish
