# HTTP mode: a real client (curl) asks a blocked site through a rule with the
# target and gets the 307 to the block page; the server sees the reset; an
# allowed site loads; both decisions are logged as the product logs them.
. /vmtest/lib.sh
need webfence.ko catlookup.ko libxt_SITECATEGORY.so sitecat sample.db

check "catlookup loads" modprobe catlookup
check "webfence loads" modprobe webfence
setparam catlookup qv_sc_logs 3 # log allowed and blocked requests
# the sample lists: blocked.example is Adult Content (1), news.example News (2)
check "the sample database loads" sitecat load $VMT/fixtures/sample.db
check "the module answers from it" sh -c \
	"sitecat lookup blocked.example www.news.example | tr '\n' ' ' | grep -qx 'blocked.example 1 www.news.example 2 '"
check "rule with the target is accepted" iptables -A FORWARD -i rlan -p tcp --dport 80 \
	-m comment --comment http -j SITECATEGORY --block 1,4
iptables -S FORWARD | sed 's/^/    /'

mac=$(lan_mac)
cp /tmp/srv/tcp80.log /tmp/srv/tcp80.before

# blocked: category 1 (Adult Content)
kmark http-blocked
in_lan curl -s -i -m 10 --resolve blocked.example:80:10.2.0.2 \
	http://blocked.example/page.html >/tmp/http-blocked.out 2>&1
rc=$?
tr -d '\r' </tmp/http-blocked.out >/tmp/http-blocked.txt
sed 's/^/    curl: /' /tmp/http-blocked.txt
check "curl got a whole reply (exit $rc)" equals "$rc" 0
check "reply is the 307" has_line /tmp/http-blocked.txt "HTTP/1.1 307 Temporary redirect"
check "Location names the block page on the router's LAN address" \
	has_line /tmp/http-blocked.txt "Location:https://10.1.0.1/scgi-bin/platform.cgi?page=blocked.html"
# Content-Length counts the body: 82 characters and the address text
check "Content-Length is the body's" has_line /tmp/http-blocked.txt "Content-Length:90"
body_len=$(awk 'body { n += length($0) + 1 } !body && ($0 == "\r" || $0 == "") { body = 1 }
	END { print n + 0 }' /tmp/http-blocked.out)
check "the body is as long as announced" equals "$body_len" 90
check "body refreshes to the block page" has_line /tmp/http-blocked.txt \
	'<html><head>.<META HTTP-EQUIV="Refresh" Content= "0; URL=10.1.0.1/blocked.html">.</head>'
server_reset() { diff /tmp/srv/tcp80.before /tmp/srv/tcp80.log | grep -q '^+conn [0-9]*: reset$'; }
check "the server saw its connection reset" wait_for 30 server_reset
check "the server never got the request" sh -c "! diff /tmp/srv/tcp80.before /tmp/srv/tcp80.log | grep -q 'Host=blocked.example'"
check "blocked request logged" klog_has http-blocked \
	"Request from [IP:10.1.0.2 & mac:$mac] to access blocked.example is blocked under 'Adult Content' category"

# allowed: category 2 (News) is not blocked by the rule; the client's
# address now has a user logged in
check "the user table loads" sitecat users $VMT/fixtures/users.txt
kmark http-allowed
in_lan curl -s -i -m 10 --resolve news.example:80:10.2.0.2 \
	http://news.example/ >/tmp/http-allowed.out 2>&1
rc=$?
tr -d '\r' </tmp/http-allowed.out >/tmp/http-allowed.txt
sed 's/^/    curl: /' /tmp/http-allowed.txt
check "curl loaded the allowed site (exit $rc)" equals "$rc" 0
check "reply is the server's 200" has_line /tmp/http-allowed.txt "HTTP/1.0 200 OK"
check "page comes from the server" has_line /tmp/http-allowed.txt "welcome to news.example"
check "allowed request logged" klog_has http-allowed \
	"Request from alice[IP:10.1.0.2 & mac:$mac] to access news.example is allowed under 'News' category"
check "no redirect for the allowed site" sh -c "! grep -q 307 /tmp/http-allowed.txt"

iptables -D FORWARD -i rlan -p tcp --dport 80 -m comment --comment http -j SITECATEGORY --block 1,4
finish
