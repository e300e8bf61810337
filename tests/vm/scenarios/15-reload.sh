# The custom and the full reload through the real netlink channel:
# appupdated (the daemon's long-lived companion) reloads the custom library
# on SIGUSR1 and the whole library on SIGUSR2. The engine adds the custom
# patterns to what it holds; a full load replaces everything.
. /vmtest/lib.sh
need appupdated pattern.pat dip_standin.ko

held=$(param dip_standin patterns)
check "the engine holds the library of the normal run" [ "$held" -gt 0 ]
appupdated >/tmp/appupdated.out 2>&1 &
pid=$!
# the reload signals end the process until it waits for them: in
# rt_sigtimedwait (system call 128 on x86-64)
waiting() { read -r nr rest </proc/$pid/syscall && [ "$nr" = 128 ]; }
check "appupdated waits for reload requests" wait_for 50 waiting

kmark custom
kill -USR1 $pid
custom_end() { klog_has custom "dip_standin: custom end"; }
check "custom reload reached the engine" wait_for 100 custom_end
check "it began with a numbered custom begin" klog_has custom "dip_standin: custom begin (seq 1)"
end=$(klog_since custom | sed -n 's/.*dip_standin: custom end (seq \([0-9]*\)), \([0-9]*\) patterns kept.*/\1 \2/p')
set -- $end
echo "    engine: custom end seq ${1:-?}, ${2:-?} patterns kept (held $held)"
# begin = seq 1, custom patterns 2..C+1, end = C+2: all C were added
added() { [ "$#" = 2 ] && [ "$1" -gt 2 ] && [ "$2" -eq $((held + $1 - 2)) ]; }
check "every custom pattern was added to the held ones" added $end

kmark full
kill -USR2 $pid
load_end() { klog_has full "dip_standin: load end"; }
check "full reload reached the engine" wait_for 100 load_end
check "it began with a load begin" klog_has full "dip_standin: load begin (seq"
check "the full load replaced everything" equals "$(param dip_standin patterns)" "$held"

kill $pid
wait $pid
sed 's/^/    appupdated: /' /tmp/appupdated.out | tr -d '\r' | head -n 12
check "appupdated printed the load's end" has_line /tmp/appupdated.out "feature load complete"
finish
