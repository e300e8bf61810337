# Every module unloads cleanly once its rules are gone.
. /vmtest/lib.sh

iptables -F FORWARD
for m in webfence catlookup idsieve Pushkey lampwink orbmgmt qvboard vmirq dip_standin; do
	if loaded $m; then
		check "$m unloads" rmmod $m
		check "$m is gone" sh -c "! grep -q '^$m ' /proc/modules"
	else
		echo "     $m was not loaded"
	fi
done
check "dip_standin said goodbye" sh -c 'dmesg | grep -q "dip_standin: unloaded"'
finish
