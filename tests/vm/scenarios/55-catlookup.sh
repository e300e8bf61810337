# catlookup: databases replaced under traffic, damaged or oversized images
# refused while the loaded one stays.
. /vmtest/lib.sh
need webfence.ko catlookup.ko libxt_SITECATEGORY.so sitecat sample.db

loaded catlookup || modprobe catlookup
loaded webfence || modprobe webfence
check "webfence is loaded" loaded webfence
setparam catlookup qv_sc_logs 0
check "rule with the target is accepted" iptables -A FORWARD -i rlan -p tcp --dport 80 \
	-m comment --comment reload -j SITECATEGORY --block 1

code_of() { # http status curl gets for blocked.example
	in_lan curl -s -o /dev/null -w '%{http_code}' -m 5 --resolve blocked.example:80:10.2.0.2 \
		http://blocked.example/
}

# moved.db puts blocked.example in News: allowed; sample.db: Adult Content
check "the moved database loads" sitecat load $VMT/fixtures/moved.db
check "allowed under the moved database" equals "$(code_of)" 200
check "the sample database loads" sitecat load $VMT/fixtures/sample.db
check "blocked under the sample database" equals "$(code_of)" 307

kmark reload
(
	i=0
	while [ $i -lt 20 ]; do
		code_of
		echo
		i=$((i + 1))
	done
) >/tmp/reload-codes.txt 2>&1 &
traffic=$!
n=0
while [ $n -lt 15 ]; do
	sitecat load $VMT/fixtures/moved.db >/dev/null || echo "load $n failed"
	sitecat load $VMT/fixtures/sample.db >/dev/null || echo "load $n failed"
	n=$((n + 1))
done
wait $traffic
sed 's/^/    code: /' /tmp/reload-codes.txt | sort | uniq -c
check "every request under reloads got an answer" equals "$(grep -cxE '200|307' /tmp/reload-codes.txt)" 20
check "every reload was logged" equals "$(klog_count reload 'catlookup: database loaded')" 30

kmark refused
cp $VMT/fixtures/sample.db /tmp/bad.db
printf 'X' | dd of=/tmp/bad.db bs=1 seek=100 conv=notrunc 2>/dev/null
check "a damaged database is refused" sh -c '! cat /tmp/bad.db >/dev/catlookup'
check "the refusal is logged" klog_has refused "refused: checksum mismatch; the loaded one stays"
check "the loaded database still answers" sh -c "sitecat lookup blocked.example | grep -qx 'blocked.example 1'"
setparam catlookup max_image_size 100
check "an oversized image is refused" sh -c "! cat $VMT/fixtures/sample.db >/dev/catlookup"
check "the size refusal is logged" klog_has refused "larger than max_image_size 100; the loaded one stays"
setparam catlookup max_image_size 67108864
check "still blocked after the refusals" equals "$(code_of)" 307

iptables -D FORWARD -i rlan -p tcp --dport 80 -m comment --comment reload -j SITECATEGORY --block 1
finish
