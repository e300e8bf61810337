# Every module unloads cleanly once its rules are gone.
. /vmtest/lib.sh

iptables -F FORWARD
for m in webfence catlookup idsieve Pushkey lampwink orbmgmt qvboard vmirq dipengine; do
	if loaded $m; then
		check "$m unloads" rmmod $m
		check "$m is gone" sh -c "! grep -q '^$m ' /proc/modules"
	else
		echo "     $m was not loaded"
	fi
done
check "the engine freed everything" sh -c 'dmesg | tail -n 50 | grep -q "dipengine: unloaded, 0 bytes left in use"'
finish
