# Pushkey and lampwink with the stand-in board support: a simulated press
# reaches the stand-in orbIoctl; the LED commands switch and blink the
# stand-in LED.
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
