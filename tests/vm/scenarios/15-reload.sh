# The custom and the full reload through the real netlink channel:
# appupdated (the daemon's long-lived companion) reloads the custom library
# on SIGUSR1 and the whole library on SIGUSR2. A custom reload replaces the
# custom patterns and keeps the main ones; a full load replaces both.
. /vmtest/lib.sh
need appupdated pattern.pat dipengine.ko

main=$(engine_patterns main)
custom=$(engine_patterns custom)
loads=$(engine_stat loads)
check "the engine holds the library of the normal run" [ "$main" -gt 0 -a "$custom" -gt 0 ]
appupdated >/tmp/appupdated.out 2>&1 &
pid=$!
# the reload signals end the process until it waits for them: in
# rt_sigtimedwait (system call 128 on x86-64)
waiting() { read -r nr rest </proc/$pid/syscall && [ "$nr" = 128 ]; }
check "appupdated waits for reload requests" wait_for 50 waiting

kmark custom
kill -USR1 $pid
custom_end() { klog_has custom "dipengine: custom load (end seq"; }
check "custom reload reached the engine" wait_for 100 custom_end
check "it began with a numbered custom begin" klog_has custom "dipengine: custom load begins (seq 1)"
end=$(klog_since custom | sed -n 's/.*dipengine: custom load (end seq \([0-9]*\)) active: \([0-9]*\) main and \([0-9]*\) custom patterns, \([0-9]*\) skipped.*/\1 \2 \3 \4/p')
set -- $end
echo "    engine: custom end seq ${1:-?}, ${2:-?} main and ${3:-?} custom patterns, ${4:-?} skipped"
check "the main library stayed as it was" equals "${2:-x}" "$main"
# begin = seq 1, custom patterns 2..C+1, end = C+2
replaced() { [ "$#" = 4 ] && [ $(($3 + $4)) -eq $(($1 - 2)) ]; }
check "the custom library was replaced by the patterns sent" replaced $end
check "the same custom file gives the same custom library" equals "$(engine_patterns custom)" "$custom"
check "a custom reload counted" equals "$(engine_stat custom_loads)" 1

kmark full
kill -USR2 $pid
load_end() { klog_has full "dipengine: full load (end seq"; }
check "full reload reached the engine" wait_for 100 load_end
check "it began with a load begin" klog_has full "dipengine: full load begins (seq"
check "the full load replaced both libraries" equals \
	"$(engine_patterns main) $(engine_patterns custom)" "$main $custom"
check "one more full load counted" equals "$(engine_stat loads)" $((loads + 1))

kill $pid
wait $pid
sed 's/^/    appupdated: /' /tmp/appupdated.out | tr -d '\r' | head -n 12
check "appupdated printed the load's end" has_line /tmp/appupdated.out "feature load complete"
check "no load dropped or failed" equals "$(engine_stat loads_dropped) $(engine_stat compile_failures)" "0 0"
finish
