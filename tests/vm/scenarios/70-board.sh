# Pushkey and lampwink with the stand-in board support: a simulated press
# reaches the stand-in orbIoctl; a button held far longer than the kernel's
# stall limits leaves traffic flowing and the kernel log clean; the LED
# commands switch and blink the stand-in LED.
. /vmtest/lib.sh
need Pushkey.ko lampwink.ko qvboard.ko orbmgmt.ko vmirq.ko
extra=/lib/modules/$(uname -r)/extra

check "software interrupt line loads" insmod $extra/vmirq.ko
irq=$(param vmirq irq)
check "board support stand-in loads with the line's interrupt $irq" insmod $extra/qvboard.ko irq=$irq
check "orbIoctl stand-in loads" insmod $extra/orbmgmt.ko
kmark board
check "Pushkey loads" insmod $extra/Pushkey.ko
check "load messages" klog_has board "Initialzing Wps module"
check "pin line" klog_has board "Pin is 0"
check "interrupt line" klog_has board " IRQ number is $irq"
check "interrupt registered as PUSHKEY" grep -q "^ *$irq:.*PUSHKEY" /proc/interrupts

press_and_wait() {
	before=$(param orbmgmt calls)
	setparam vmirq press 1
	called() { [ "$(param orbmgmt calls)" -gt "$before" ]; }
	wait_for 50 called
}
kmark press
check "a press reaches orbIoctl" press_and_wait
check "exactly one call per press" equals "$(param orbmgmt calls)" $((before + 1))
check "the button level was read" klog_has press "First here value is 0"
check "orbIoctl got the enrolment command" klog_has press "orbmgmt: orbIoctl(0, 3, 144, 0, 0, 0, 0, 0, 0, 0)"
check "no failure line on success" sh -c '! dmesg | sed -n "/vmtest: mark press\$/,\$p" | grep -q "Failed to initiate"'
setparam orbmgmt result -1
kmark press-fail
check "a press while the framework fails" press_and_wait
check "the failure is logged" klog_has press-fail "Failed to initiate PBC based enrolle association"
setparam orbmgmt result 0

# The button held for 12 s, with the RCU stall limit lowered to 3 s and the
# soft lockup limit to 4 s (twice watchdog_thresh) for the time of the test:
# the kernel would report a processor kept busy waiting, and traffic across
# the router would stop on this one-processor machine. The stand-in board
# ends the hold by its own clock, so the release does not depend on user
# space getting to run.
stall_param=/sys/module/rcupdate/parameters/rcu_cpu_stall_timeout
stall_was=$(cat $stall_param)
thresh_was=$(cat /proc/sys/kernel/watchdog_thresh)
echo 3 >$stall_param
echo 2 >/proc/sys/kernel/watchdog_thresh
kmark held
before=$(param orbmgmt calls)
uptime_s() { cut -d. -f1 /proc/uptime; }
t0=$(uptime_s)
setparam qvboard hold_ms 12000
setparam vmirq press 1
in_lan ping -c 16 -i 0.5 -W 2 10.2.0.2 >/tmp/held-ping.txt 2>&1
took=$(($(uptime_s) - t0))
replies=$(grep -c "bytes from" /tmp/held-ping.txt)
# a stuck processor would run the pings only after the hold
during_hold() { [ "$replies" -ge 15 ] && [ "$took" -lt 11 ]; }
check "traffic crosses the router while the button is held ($replies/16 replies, done ${took} s into the 12 s hold)" during_hold
check "no enrolment call while the button is held" equals "$(param orbmgmt calls)" "$before"
called() { [ "$(param orbmgmt calls)" -gt "$before" ]; }
check "the release starts the enrolment" wait_for 100 called
sleep 1
check "exactly one call for the long press" equals "$(param orbmgmt calls)" $((before + 1))
check "the press was seen held" klog_has held "First here value is 1"
check "no stall or lockup reported" sh -c \
	'! dmesg | sed -n "/vmtest: mark held\$/,\$p" | grep -E -i "detected stall|lockup|BUG:|Call Trace"'
echo "$stall_was" >$stall_param
echo "$thresh_was" >/proc/sys/kernel/watchdog_thresh

mknod /dev/wps_pb_dev c 244 0
kmark wps-ioctl
vmtool ioctl /dev/wps_pb_dev 0 >/tmp/wps.out
cat /tmp/wps.out | sed 's/^/    /'
check "every button device command fails" grep -q "= -1 errno" /tmp/wps.out
check "and is logged" klog_has wps-ioctl "Bad ioctl command"
exec 3</dev/wps_pb_dev
check "Pushkey cannot unload while its device is open" sh -c '! rmmod Pushkey 2>/dev/null'
exec 3<&-

check "lampwink loads" insmod $extra/lampwink.ko
major=$(awk '$2 == "lampwink" { print $1 }' /proc/devices)
check "lampwink has its device region" [ -n "$major" ]
mknod /dev/lampwink c "$major" 0
led() { param qvboard led_value; }
cmd() { vmtool ioctl /dev/lampwink "$1" | sed 's/^/    /'; }
cmd 0x4C00
check "on: LED 1" equals "$(led)" 1
cmd 0x4C02
check "off: LED 0" equals "$(led)" 0
cmd 0x4C01
vmtool sample /sys/module/qvboard/parameters/led_value 120 10000 >/tmp/blink.txt
changes=$(uniq /tmp/blink.txt | wc -l)
echo "    blinking: $(tr '\n' ' ' </tmp/blink.txt | cut -c1-120)..."
check "blink: the LED toggles ($changes runs in 1.2 s)" [ "$changes" -ge 5 ]
check "blink: it shows both states" sh -c 'grep -qx 0 /tmp/blink.txt && grep -qx 1 /tmp/blink.txt'
cmd 0x4C00
vmtool sample /sys/module/qvboard/parameters/led_value 30 10000 >/tmp/on.txt
check "on after blink: the LED stays on" equals "$(sort -u /tmp/on.txt | tr '\n' ' ')" "1 "
cmd 0x4C02
check "off: LED 0" equals "$(led)" 0
kmark led-bad
vmtool ioctl /dev/lampwink 0x4C03 >/tmp/led-bad.out
check "another command fails" grep -q "= -1 errno" /tmp/led-bad.out
check "and is logged" klog_has led-bad "Invalid ioctl"
check "a read returns no data" equals "$(vmtool read /dev/lampwink)" "read = 0"
finish
