// Tests of the module webfence (target "SITECATEGORY") through its real
// entry points on the kernel stand-in, fed with requests captured from real
// clients (tests/fixtures/webfence) and with hand-made edge cases. Every packet the
// target forges is decoded by tshark as an independent oracle.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <kstub/host.h>
#include <kstub/net.h>

#include "catlookup.h"
#include "test_support.h"
#include "xt_SITECATEGORY.h"

extern "C" {
// Called directly by the tests below instead of through the target, so that header search,
// logging, redirect text and the forged replies can each be checked on their own.
char* sitecategory_find_header(const char* haystack, const char* needle, int len, int* offset);
int sitecategory_log(struct sk_buff* skb, const char* site, int index, int action);
int httpRedirectGen(const char* addr, char* buf, int size, int kind);
void sitecategory_send_redirect(struct sk_buff* oldskb, int hook, int kind);
void sitecategory_send_reset(struct sk_buff* oldskb, int hook);
int ip_local_https_out(struct sk_buff* skb);
}

namespace {

using wf::Bytes;

// Verdicts the target is expected to return: drop and accept as netfilter numbers them, and
// kContinue as the all-ones xtables continue value that the DNS-mode tests expect.
constexpr long kDrop = 0, kAccept = 1, kContinue = 0xFFFFFFFFL;
// Netfilter IPv4 hook numbers, passed to the target as the hook it runs in.
constexpr unsigned kPreRouting = 0, kLocalIn = 1, kForward = 2;
// Route address types: the reply routing is expected to ask for kRtnLocal when the request was
// seen in LOCAL_IN and kRtnUnspec when it was seen in FORWARD.
constexpr unsigned kRtnUnspec = 0, kRtnLocal = 2;
// Conntrack states; the forged replies must carry kCtRelated + kCtIsReply, that is 4.
constexpr int kCtEstablished = 0, kCtRelated = 1, kCtIsReply = 3;
// Verdicts the test's local-out hook can be told to return.
constexpr unsigned kNfDrop = 0, kNfAccept = 1, kNfStolen = 2;

// Ethernet header placed in front of each request so the log line has a MAC to print; its source
// bytes are what the logs show as 00:11:22:33:44:55, and the type 0x0800 is IPv4.
const Bytes kLink = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee,   // destination
                     0x00, 0x11, 0x22, 0x33, 0x44, 0x55,   // source
                     0x08, 0x00};

using wf::append;
using wf::be16;
using wf::bytes;
using wf::client_hello;
using wf::dns_message;
using wf::sni_ext;
using wf::str;

// Client request of a capture with its loopback checksums made whole.
wf::Captured captured_request(const std::string& file, bool udp = false) {
  // Takes the first TCP packet with payload (the client's request), or the first UDP datagram when
  // udp is set. Without the checksum rewrite the reply-forging tests would see a bad TCP checksum
  // and send nothing, as RequestsThatGetNoReply shows.
  auto pkts = wf::read_pcap(wf::fixture(file));
  auto c = udp ? wf::first_udp(pkts) : wf::first_tcp_with_payload(pkts);
  wf::fix_checksums(c.ip);
  return c;
}

// ---- fixture --------------------------------------------------------------

struct SkbFree {
  // Lets Skb free a built packet through the kernel harness at scope end, which keeps TearDown's
  // live-packet count at zero.
  void operator()(sk_buff* s) const { kstub_net_skb_free(s); }
};
using Skb = std::unique_ptr<sk_buff, SkbFree>;

// The packet path's context for a test that calls into it directly: the
// target's scratch buffers are only to be used with bottom halves disabled.
struct BhOff {
  // Disables on construction and enables on destruction. Copying is deleted so that one disable
  // cannot be matched by two enables.
  BhOff() { kstub_bh_disable(); }
  ~BhOff() { kstub_bh_enable(); }
  BhOff(const BhOff&) = delete;
  BhOff& operator=(const BhOff&) = delete;
};

struct ReqOpts {
  // SIZE_MAX keeps the whole packet linear; a smaller value puts the rest into fragments of frag
  // bytes each.
  size_t linear = SIZE_MAX;  // bytes in the linear area
  size_t frag = 0;           // fragment size for the rest
  // ct, dev and link decide whether request() attaches the shared tracking entry, the LAN input
  // device and the Ethernet header.
  bool ct = true;
  bool dev = true;
  bool link = true;
};

class Webfence : public ::testing::Test {
 protected:
  void SetUp() override {
    kstub_reset();
    kstub_net_reset();
    catlookup_reset();
    ASSERT_EQ(0, kstub_module_load("webfence"));
    ct_ = kstub_ct_new();
    lan_ = kstub_netdev_add("br0");
    kstub_netdev_add_addr(lan_, 0xC0000201, "br0");  // 192.0.2.1
    wan_ = kstub_netdev_add("eth1");
    kstub_netdev_add_addr(wan_, 0xCB007109, "eth1");  // 203.0.113.9
    kstub_net_route_set(1500, 64, wan_);
    std::memset(&info_, 0, sizeof info_);
  }

  // Clears sent packets and the hook first, so only packets the test still holds or has leaked
  // count as live. It then checks for leaked or doubly freed packets, sleeping allocations, a held
  // device lock and warnings. It also checks that the shared tracking entry is back to its single
  // reference and not destroyed. It unloads the module only if the test left it loaded, then
  // reports any allocation or registration left over.
  void TearDown() override {
    kstub_net_sent_clear();
    kstub_net_hook_remove();
    char buf[4096];
    EXPECT_EQ(0, kstub_net_skb_live()) << "packets leaked";
    EXPECT_EQ(0, kstub_net_skb_bad_frees()) << "packet freed twice";
    EXPECT_EQ(0u, kstub_net_skb_sleeping_allocs()) << "allocation that may sleep";
    EXPECT_EQ(0, kstub_net_lock_depth()) << "device list lock left held";
    EXPECT_EQ(0, kstub_warnings()) << kstub_last_warning();
    EXPECT_EQ(1, kstub_ct_use(ct_)) << "tracking reference leaked or dropped";
    EXPECT_EQ(0, kstub_ct_destroyed(ct_));
    kstub_ct_free(ct_);
    if (kstub_module_loaded("webfence")) {
      EXPECT_EQ(0, kstub_module_unload("webfence"));
    }
    EXPECT_EQ(0, kstub_leftovers(buf, sizeof buf)) << buf;
    kstub_net_reset();
  }

  // Builds the packet from ip with the chosen linear split, attaches link header, input device and
  // tracking entry as the options say, and always a route. If the harness builds nothing it
  // records a failure and returns an empty Skb.
  Skb request(const Bytes& ip, ReqOpts o = {}) {
    sk_buff* skb = kstub_net_skb_build(ip.data(), ip.size(), o.linear, o.frag, 64, 0);
    if (skb == nullptr) {
      ADD_FAILURE() << "no packet for the request";
      return Skb(nullptr);
    }
    if (o.link) kstub_net_skb_set_mac(skb, kLink.data());
    if (o.dev) kstub_net_skb_set_dev(skb, lan_);
    if (o.ct) kstub_net_skb_set_ct(skb, ct_, kCtEstablished);
    kstub_net_skb_set_route(skb);
    return Skb(skb);
  }

  // Calls the registered target by name for family 2 (IPv4) with the fixture's option record, in
  // FORWARD unless the test passes another hook.
  long run(sk_buff* skb, unsigned hook = kForward) {
    return kstub_xt_target_call("SITECATEGORY", 2, skb, &info_, hook);
  }

  long run_http(const std::string& payload, ReqOpts o = {}) {
    wf::TcpSpec s;
    s.payload = payload;
    auto skb = request(wf::make_tcp(s), o);
    return run(skb.get());
  }

  // Every printk line since the last clear, in order.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (size_t i = 0; i < kstub_printk_count(); i++) out.push_back(kstub_printk_line(i));
    return out;
  }

  // Copies each sent packet out of the harness, up to 64 KiB, and trims it to the length actually
  // returned.
  std::vector<Bytes> sent() {
    std::vector<Bytes> out;
    for (size_t i = 0; i < kstub_net_sent_count(); i++) {
      sk_buff* s = kstub_net_sent(i);
      Bytes b(65536);
      b.resize(kstub_net_skb_bytes(s, b.data(), b.size()));
      out.push_back(b);
    }
    return out;
  }

  // Writes what was sent to a capture and has tshark decode it.
  std::vector<wf::Decoded> oracle(int http_port = 0) {
    // The capture lives in a directory removed on return; http_port lets the decoder read a
    // non-standard port as HTTP, such as the captured GET's 18080.
    wf::TempDir dir;
    std::string path = dir.path + "/forged.pcap";
    wf::write_pcap_raw(path, sent());
    return wf::tshark_decode(path, http_port);
  }

  // Makes every lookup return category and marks that slot blocked in the option record.
  void block(int category) {
    catlookup_set_default(category);
    info_.blocked[category] = 1;
  }

  sitecategory_info info_;
  nf_conn* ct_ = nullptr;
  net_device* lan_ = nullptr;
  net_device* wan_ = nullptr;
};

// ---- registration and module information ------------------------------

TEST_F(Webfence, RegistersTheTargetAndUnregistersOnUnload) {
  // Expects revision 0, IPv4 family, a 272-byte option record, no table or hook restriction, a
  // target and a check function but no destroy, and module ownership.
  kstub_xt_info xi;
  ASSERT_EQ(0, kstub_xt_target_info("SITECATEGORY", &xi));
  EXPECT_EQ(0u, xi.revision);
  EXPECT_EQ(2u, xi.family);
  EXPECT_EQ(272u, xi.size);
  EXPECT_EQ(nullptr, xi.table);
  EXPECT_EQ(0u, xi.hooks);
  EXPECT_TRUE(xi.has_fn);
  EXPECT_TRUE(xi.has_checkentry);
  EXPECT_FALSE(xi.has_destroy);
  EXPECT_TRUE(xi.owned_by_module);
  EXPECT_STREQ("Proprietary", kstub_modinfo("webfence", "license", 0));
  EXPECT_STREQ("SITECATEGORY nf target extension module",
               kstub_modinfo("webfence", "description", 0));
  EXPECT_STREQ("iptables SITECATEGORY module", kstub_modinfo("webfence", "description", 1));
  // Unloading here makes TearDown skip its own unload, since it checks kstub_module_loaded first.
  ASSERT_EQ(0, kstub_module_unload("webfence"));
  EXPECT_EQ(0, kstub_xt_target_count("SITECATEGORY"));
}

// Each step of loading that can fail unwinds the ones before it (TearDown
// checks that nothing is left allocated or registered).
TEST_F(Webfence, LoadFailuresUnwind) {
  // Unloads first so that each case starts from an unloaded module.
  ASSERT_EQ(0, kstub_module_unload("webfence"));
  struct Case {
    const char* what;
    kstub_fault fault;
    int err;
  } cases[] = {
      {"scratch buffers", KSTUB_FAULT_KMALLOC, -12},
      {"target registration", KSTUB_FAULT_XT_REGISTER_TARGET, -12},
      {"target registration, other error", KSTUB_FAULT_XT_REGISTER_TARGET, -22},
  };
  // Each fault fires on its first occurrence with the given code (-12 is -ENOMEM, -22 is -EINVAL).
  // The load must return that code and leave no target, no loaded flag and no live allocation.
  for (const auto& c : cases) {
    kstub_fault_inject(c.fault, 1, c.err);
    EXPECT_EQ(c.err, kstub_module_load("webfence")) << c.what;
    EXPECT_EQ(0, kstub_xt_target_count("SITECATEGORY")) << c.what;
    EXPECT_FALSE(kstub_module_loaded("webfence")) << c.what;
    EXPECT_EQ(0, kstub_alloc_live()) << c.what;
  }
}

TEST_F(Webfence, MissingNetworkHeaderOrOptionRecordDrops) {
  // Both a null option record and, with the record in place, a packet whose network header was
  // cleared must be dropped before any lookup.
  auto skb = request(captured_request("http_get.pcap").ip);
  EXPECT_EQ(kDrop, kstub_xt_target_call("SITECATEGORY", 2, skb.get(), nullptr, kForward));
  kstub_net_skb_clear_network_header(skb.get());
  EXPECT_EQ(kDrop, run(skb.get()));
  EXPECT_EQ(0, catlookup_calls());
}

// ---- header search ---------------------------------------------------------

TEST(FindHeader, Cases) {
  struct Case {
    const char* hay;
    int len;  // -1: strlen
    const char* needle;
    int want;  // offset or -1
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n", -1, "Host: ", 16},
      {"Host: a", -1, "Host: ", 0},
      {"xHost: ", -1, "Host: ", 1},           // exact fit at the end
      {"xHost:", -1, "Host: ", -1},           // needle longer than what is left
      {"GET / HTTP/1.1\r\nHost: a", 20, "Host: ", -1},  // beyond the length
      {"host: a", -1, "Host: ", -1},          // case-sensitive
      {"\r\nA", -1, "\r\nA", -1},             // CR/LF positions are not compared
      {"a\nb", -1, "\nb", -1},
      {"X-Forwarded-Host: a\r\nHost: b", -1, "Host: ", 12},
      {"", -1, "Host: ", -1},
  };
  // off starts at -7 so a miss can be shown to leave it untouched. A match must fit wholly inside
  // len: "xHost:" at length 6 misses "Host: ". The first occurrence wins even inside another
  // header name, as X-Forwarded-Host gives offset 12.
  for (const auto& c : cases) {
    int len = c.len < 0 ? int(std::strlen(c.hay)) : c.len;
    int off = -7;
    char* r = sitecategory_find_header(c.hay, c.needle, len, &off);
    if (c.want < 0) {
      EXPECT_EQ(nullptr, r) << c.hay;
      EXPECT_EQ(-7, off) << c.hay;
    } else {
      EXPECT_EQ(c.hay + c.want, r) << c.hay;
      EXPECT_EQ(c.want, off) << c.hay;
    }
  }
  // A null haystack or needle returns null.
  int off = 0;
  EXPECT_EQ(nullptr, sitecategory_find_header(nullptr, "Host: ", 10, &off));
  EXPECT_EQ(nullptr, sitecategory_find_header("Host: ", nullptr, 6, &off));
}

// ---- redirect text -------------------------------------------------------

const char kBlockedText[] =
    "HTTP/1.1 307 Temporary redirect\r\n"
    "Location:https://192.0.2.1/scgi-bin/platform.cgi?page=blocked.html\r\n"
    "Content-Length:91\r\n"
    "Content-type: text/html\r\n"
    "\r\n"
    "<html><head>.<META HTTP-EQUIV=\"Refresh\" Content= \"0; URL=192.0.2.1/blocked.html\">.</head>\r\n";

TEST(HttpRedirectGen, BlockPageText) {
  // The text must be exactly 238 bytes, with a 91-byte body after the blank line matching the
  // Content-Length value; strlen on buf also requires a zero byte written after the text.
  char buf[1024];
  int n = httpRedirectGen("192.0.2.1", buf, sizeof buf, 0);
  ASSERT_EQ(238, n);
  EXPECT_EQ(std::string(kBlockedText), std::string(buf, n));
  EXPECT_EQ(91u, std::strlen(std::strstr(buf, "\r\n\r\n") + 4));
}

TEST(HttpRedirectGen, CaptivePortalText) {
  // Kind 1 names the captive portal page; Content-Length must equal the number of bytes after the
  // blank line, whatever that body's length.
  char buf[1024];
  int n = httpRedirectGen("192.0.2.1", buf, sizeof buf, 1);
  ASSERT_GT(n, 0);
  std::string t(buf, n);
  EXPECT_NE(std::string::npos,
            t.find("Location:https://192.0.2.1/scgi-bin/platform.cgi?page=captivePortal.html\r\n"));
  EXPECT_NE(std::string::npos, t.find("URL=192.0.2.1/captivePortal.html\">.</head>\r\n"));
  size_t body = t.find("\r\n\r\n") + 4;
  EXPECT_NE(std::string::npos, t.find("Content-Length:" + std::to_string(n - body) + "\r\n"));
}

TEST(HttpRedirectGen, OtherKindsWriteNothing) {
  // Kinds other than 0 and 1 return 0, and the 0xEE fill shows that no byte of buf was written.
  for (int kind : {2, -1, 7}) {
    char buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(0, httpRedirectGen("192.0.2.1", buf, sizeof buf, kind));
    for (char c : buf) ASSERT_EQ(char(0xEE), c);
  }
}

TEST(HttpRedirectGen, PieceThatDoesNotFitFails) {
  // Every size up to and including 238 fails with -1, so the generator needs one byte beyond the
  // 238 text bytes, and 239 succeeds. The widest dotted address makes the text longer than 238 but
  // shorter than 300.
  std::vector<char> buf(400);
  for (int size : {1, 20, 40, 100, 150, 200, 237, 238}) {
    EXPECT_EQ(-1, httpRedirectGen("192.0.2.1", buf.data(), size, 0)) << size;
  }
  EXPECT_EQ(238, httpRedirectGen("192.0.2.1", buf.data(), 239, 0));
  int longest = httpRedirectGen("255.255.255.255", buf.data(), int(buf.size()), 0);
  EXPECT_GT(longest, 238);
  EXPECT_LT(longest, 300);
}

// ---- HTTP mode ---------------------------------------------------------------

TEST_F(Webfence, CapturedGetIsLookedUpWithItsPort) {
  // The captured GET's Host header includes the port, and that whole string goes to the lookup
  // with kind 2, as in the TLS tests (DNS uses 1). With allowed logging off, nothing is logged or
  // sent.
  auto c = captured_request("http_get.pcap");
  catlookup_set("news.example.com:18080", 2);
  auto skb = request(c.ip);
  EXPECT_EQ(kAccept, run(skb.get()));
  ASSERT_EQ(1, catlookup_calls());
  EXPECT_STREQ("news.example.com:18080", catlookup_call_name(0));
  EXPECT_EQ(2, catlookup_call_kind(0));
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(0u, kstub_net_sent_count());
}

TEST_F(Webfence, AllowedRequestIsLoggedWhenAllowedLoggingIsOn) {
  // As the tests here use qv_sc_logs, 1 logs allowed requests, 2 blocked ones and 3 both. Category
  // 2 prints as 'News', and the loopback capture's source is 127.0.0.1.
  qv_sc_logs = 1;
  catlookup_set("news.example.com:18080", 2);
  auto skb = request(captured_request("http_get.pcap").ip);
  EXPECT_EQ(kAccept, run(skb.get()));
  ASSERT_EQ(1u, log().size());
  EXPECT_EQ("Request from [IP:127.0.0.1 & mac:00:11:22:33:44:55] to access "
            "news.example.com:18080 is allowed under 'News' category\n",
            log()[0]);
}

TEST_F(Webfence, LogLineFormsAndUser) {
  // catlookup_set_user maps the source address, in network order, to a user name printed before
  // the bracket. Action 1 prints 'allowed', 2 prints 'blocked', and 7 prints the same line as 2;
  // category 31 is 'Spam'.
  wf::TcpSpec s;
  s.payload = "GET / HTTP/1.1\r\nHost: H\r\n\r\n";
  auto skb = request(wf::make_tcp(s));
  catlookup_set_user(htonl(0xC0000207), "alice");
  BhOff bh;
  EXPECT_EQ(0, sitecategory_log(skb.get(), "H", 2, 1));
  EXPECT_EQ(0, sitecategory_log(skb.get(), "H", 31, 2));
  EXPECT_EQ(0, sitecategory_log(skb.get(), "H", 31, 7));
  EXPECT_EQ(htonl(0xC0000207), catlookup_user_last_saddr());
  ASSERT_EQ(3u, log().size());
  EXPECT_EQ("Request from alice[IP:192.0.2.7 & mac:00:11:22:33:44:55] to access H is allowed "
            "under 'News' category\n",
            log()[0]);
  EXPECT_EQ("Request from alice[IP:192.0.2.7 & mac:00:11:22:33:44:55] to access H is blocked "
            "under 'Spam' category\n",
            log()[1]);
  EXPECT_EQ(log()[1], log()[2]);
}

TEST_F(Webfence, LogMacOnlyFromALinkHeaderInFrontOfTheNetworkHeader) {
  // The MAC is printed only when a 14-byte link header sits right before the IP header. An unset
  // mac offset, one overlapping the IP header, or one before the buffer start prints all zeros.
  wf::TcpSpec s;
  s.payload = "GET / HTTP/1.1\r\nHost: H\r\n\r\n";
  const std::string tail = " to access H is allowed under 'News' category\n";
  struct Case {
    const char* what;
    long mac_offset;  // relative to the data; 1 = leave unset
    const char* mac;
  } cases[] = {
      {"ethernet header", -14, "00:11:22:33:44:55"},
      {"no link header", 1, "00:00:00:00:00:00"},
      {"overlapping the IP header", -10, "00:00:00:00:00:00"},
      {"before the buffer", -100, "00:00:00:00:00:00"},
  };
  for (const auto& c : cases) {
    kstub_printk_clear();
    ReqOpts o;
    o.link = c.mac_offset == -14;
    auto skb = request(wf::make_tcp(s), o);
    // Only the overlapping and out-of-buffer cases move the mac offset by hand; the Ethernet case
    // gets it from request().
    if (c.mac_offset != 1 && c.mac_offset != -14) kstub_net_skb_set_mac_offset(skb.get(), c.mac_offset);
    {
      BhOff bh;
      sitecategory_log(skb.get(), "H", 2, 1);
    }
    ASSERT_EQ(1u, log().size());
    EXPECT_EQ(std::string("Request from [IP:192.0.2.7 & mac:") + c.mac + "]" + tail, log()[0]) << c.what;
  }
}

TEST_F(Webfence, LogLineIsCutTo1023Characters) {
  // A 2000-character site makes the line far longer than the limit; it must come out as 1023
  // characters followed by the newline, 1024 in all.
  wf::TcpSpec s;
  s.payload = "GET / HTTP/1.1\r\n\r\n";
  auto skb = request(wf::make_tcp(s));
  std::string site(2000, 'a');
  {
    BhOff bh;
    sitecategory_log(skb.get(), site.c_str(), 2, 1);
  }
  ASSERT_EQ(1u, log().size());
  EXPECT_EQ(1024u, log()[0].size());
  EXPECT_EQ('\n', log()[0].back());
}

TEST_F(Webfence, MethodsOtherThanGetAndPostPassWithoutLookup) {
  // Only requests that begin with exactly "GET " or "POST " reach the lookup. A method without the
  // space, other methods, lower case, a header block without Host and an empty payload all pass
  // unlooked-up.
  catlookup_set_default(2);
  for (const char* p : {"GET/ HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
                        "PUT / HTTP/1.1\r\nHost: a\r\n\r\n", "get / HTTP/1.1\r\nHost: a\r\n\r\n",
                        "POST/ HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\n", ""}) {
    EXPECT_EQ(kAccept, run_http(p)) << p;
  }
  EXPECT_EQ(0, catlookup_calls());
  EXPECT_EQ(kAccept, run_http("POST / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(1, catlookup_calls());
}

TEST_F(Webfence, HostHeaderSearch) {
  // The first "Host: " occurrence wins, so the lookup gets first.example. The value runs to CR, LF
  // or the end of the payload and keeps its port, and an empty value is still looked up as an
  // empty string.
  catlookup_set_default(2);
  struct Case {
    const char* payload;
    const char* host;  // nullptr: no lookup
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Forwarded-Host: first.example\r\nHost: second.example\r\n\r\n",
       "first.example"},
      {"GET / HTTP/1.1\r\nhost: lower.example\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\n", nullptr},  // Host in a later segment
      {"GET / HTTP/1.1\r\nHost: port.example:8080\r\n\r\n", "port.example:8080"},
      {"GET / HTTP/1.1\r\nHost: lf.example\nAccept: */*\n\n", "lf.example"},
      {"GET / HTTP/1.1\r\nHost: end.example", "end.example"},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", ""},
  };
  int calls = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(kAccept, run_http(c.payload)) << c.payload;
    if (c.host) {
      ASSERT_EQ(++calls, catlookup_calls()) << c.payload;
      EXPECT_STREQ(c.host, catlookup_call_name(calls - 1));
    } else {
      EXPECT_EQ(calls, catlookup_calls()) << c.payload;
    }
  }
}

TEST_F(Webfence, HostValueIsCutAt1024AndAtAZeroByte) {
  // A 1500-character host is cut to 1024 characters before the lookup, and a zero byte inside the
  // value ends it, giving "ab".
  catlookup_set_default(2);
  std::string longhost(1500, 'h');
  run_http("GET / HTTP/1.1\r\nHost: " + longhost + "\r\n\r\n");
  std::string zero = std::string("GET / HTTP/1.1\r\nHost: ab") + '\0' + "cd\r\n\r\n";
  run_http(zero);
  ASSERT_EQ(2, catlookup_calls());
  EXPECT_EQ(std::string(1024, 'h'), catlookup_call_name(0));
  EXPECT_STREQ("ab", catlookup_call_name(1));
}

TEST_F(Webfence, RefererRules) {
  qv_sc_logs = 1;
  catlookup_set_default(2);
  struct Case {
    const char* referer_line;
    bool logged;
  } cases[] = {
      {"Referer: http://same.example/page/1\r\n", false},
      {"Referer: http://same.example\r\n", false},
      {"Referer: https://same.example/page\r\n", true},  // referrer text "https:"
      {"Referer: http://other.example/\r\n", true},
      {"", true},
      {"Referer: http://same.example.evil/\r\n", true},
  };
  for (const auto& c : cases) {
    kstub_printk_clear();
    std::string p = std::string("GET / HTTP/1.1\r\nHost: same.example\r\n") + c.referer_line + "\r\n";
    EXPECT_EQ(kAccept, run_http(p));
    EXPECT_EQ(c.logged ? 1u : 0u, log().size()) << c.referer_line;
  }
}

TEST_F(Webfence, CapturedPostWithRefererOfAnotherHostIsLogged) {
  qv_sc_logs = 1;
  // The captured POST's Referer names another host, so the allowed request is logged; category 6
  // prints as 'Shopping'.
  catlookup_set("shop.example.net:18080", 6);
  auto skb = request(captured_request("http_post.pcap").ip);
  EXPECT_EQ(kAccept, run(skb.get()));
  ASSERT_EQ(1u, log().size());
  EXPECT_NE(std::string::npos, log()[0].find("to access shop.example.net:18080 is allowed under 'Shopping'"));
}

TEST_F(Webfence, NonManagedCategory) {
  // With the lookup returning 0, block_non_managed 1 drops, while 0, 2 and -1 accept; a set
  // blocked[0] drops whatever block_non_managed says. Sent packets are cleared between cases so
  // that each starts with none.
  catlookup_set_default(0);
  struct Case {
    int block_non_managed;
    int blocked0;
    long verdict;
  } cases[] = {{0, 0, kAccept}, {1, 0, kDrop}, {2, 0, kAccept}, {-1, 0, kAccept}, {0, 1, kDrop}};
  for (const auto& c : cases) {
    info_.block_non_managed = c.block_non_managed;
    info_.blocked[0] = c.blocked0;
    EXPECT_EQ(c.verdict, run_http("GET / HTTP/1.1\r\nHost: nm.example\r\n\r\n")) << c.block_non_managed;
    kstub_net_sent_clear();
  }
}

TEST_F(Webfence, PassAndFlagLetsABlockedRequestThrough) {
  // With pass_and_flag set, a blocked category 4 ('Gambling') request is accepted, logged as
  // allowed and forges no reply, and qv_wcf_update becomes 1. A later allowed request leaves the
  // flag at 1.
  qv_sc_logs = 3;
  block(4);
  info_.pass_and_flag = 1;
  EXPECT_EQ(kAccept, run_http("GET / HTTP/1.1\r\nHost: bet.example\r\n\r\n"));
  EXPECT_EQ(1, qv_wcf_update);
  ASSERT_EQ(1u, log().size());
  EXPECT_NE(std::string::npos, log()[0].find("bet.example is allowed under 'Gambling' category"));
  EXPECT_EQ(0u, kstub_net_sent_count());
  // never cleared by the target
  catlookup_set_default(2);
  run_http("GET / HTTP/1.1\r\nHost: news.example\r\n\r\n");
  EXPECT_EQ(1, qv_wcf_update);
}

TEST_F(Webfence, LookupFailureDropsSilently) {
  // A lookup result of -1 drops the request with no log line, even with full logging, and forges
  // no reply.
  qv_sc_logs = 3;
  catlookup_set_default(-1);
  EXPECT_EQ(kDrop, run_http("GET / HTTP/1.1\r\nHost: unknown.example\r\n\r\n"));
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(0u, kstub_net_sent_count());
}

TEST_F(Webfence, CategoryIndexesBeyondTheTables) {
  // Category 32 prints as 'Reserved', 33 to 63 print an empty name but still honour their blocked
  // slot, and 40 with no slot set is accepted. Indexes of 64 and above print an empty name and are
  // accepted.
  qv_sc_logs = 3;
  struct Case {
    int index;
    bool block_slot;
    long verdict;
    const char* name;
  } cases[] = {
      {32, true, kDrop, "Reserved"}, {33, true, kDrop, ""},   {63, true, kDrop, ""},
      {40, false, kAccept, ""},      {64, false, kAccept, ""}, {100000, false, kAccept, ""},
  };
  for (const auto& c : cases) {
    kstub_printk_clear();
    // Lookup state, log level and option record are reset for each case so that a block from an
    // earlier case does not carry over.
    catlookup_reset();
    qv_sc_logs = 3;
    catlookup_set_default(c.index);
    std::memset(&info_, 0, sizeof info_);
    if (c.block_slot) info_.blocked[c.index] = 1;
    // every slot that exists is set: an index past them must still pass
    if (c.index >= 64) std::fill(std::begin(info_.blocked), std::end(info_.blocked), 1);
    EXPECT_EQ(c.verdict, run_http("GET / HTTP/1.1\r\nHost: x.example\r\n\r\n")) << c.index;
    ASSERT_FALSE(log().empty()) << c.index;
    EXPECT_NE(std::string::npos, log()[0].find(std::string(" under '") + c.name + "' category"))
        << c.index << log()[0];
    kstub_net_sent_clear();
  }
}

TEST_F(Webfence, NonlinearRequestIsReadThroughAContiguousCopy) {
  // Only the 20-byte IP header is linear and the rest lies in 17-byte fragments, so the Host
  // header can only be found through a contiguous copy of the request.
  catlookup_set_default(2);
  auto c = captured_request("http_get.pcap");
  ReqOpts o;
  o.linear = 20;  // only the IP header is linear
  o.frag = 17;
  auto skb = request(c.ip, o);
  EXPECT_EQ(kAccept, run(skb.get()));
  ASSERT_EQ(1, catlookup_calls());
  EXPECT_STREQ("news.example.com:18080", catlookup_call_name(0));
}

TEST_F(Webfence, NonlinearRequestThatCannotBeMadeContiguousPasses) {
  // When the packet cannot be made contiguous, the request is accepted without a lookup rather
  // than dropped.
  catlookup_set_default(2);
  ReqOpts o;
  o.linear = 40;
  o.frag = 30;
  auto skb = request(captured_request("http_get.pcap").ip, o);
  kstub_fault_inject(KSTUB_FAULT_SKB_LINEARIZE, 1, 0);
  EXPECT_EQ(kAccept, run(skb.get()));
  EXPECT_EQ(0, catlookup_calls());
}

TEST_F(Webfence, LengthsAreHeldAgainstWhatThePacketCarries) {
  // The total length field claims 1500 bytes while the packet holds far fewer, yet the host is
  // still found, so parsing stops at the bytes actually present.
  catlookup_set_default(2);
  wf::TcpSpec s;
  s.payload = "GET / HTTP/1.1\r\nHost: short.example";
  Bytes ip = wf::make_tcp(s);
  wf::put16(ip, 2, 1500);  // total length claims more than is there
  auto skb = request(ip);
  EXPECT_EQ(kAccept, run(skb.get()));
  ASSERT_EQ(1, catlookup_calls());
  EXPECT_STREQ("short.example", catlookup_call_name(0));

  // data offset pointing past the packet, and a total length below the headers
  Bytes bad = wf::make_tcp(s);
  // Byte 32 is the TCP data offset byte (20 + 12); 0xF0 claims a 60-byte TCP header ending past
  // the packet's 75 bytes.
  bad[32] = 0xF0;
  auto b1 = request(bad);
  EXPECT_EQ(kAccept, run(b1.get()));
  Bytes small = wf::make_tcp(s);
  // 30 is less than the 40 bytes of IP and TCP headers.
  wf::put16(small, 2, 30);
  auto b2 = request(small);
  EXPECT_EQ(kAccept, run(b2.get()));
  EXPECT_EQ(1, catlookup_calls());

  // fewer bytes than an IP header, in every mode
  Bytes stub(bad.begin(), bad.begin() + 12);
  // A 12-byte packet is accepted in HTTP and TLS mode and continues in DNS mode, and neither reply
  // function sends anything for it.
  auto b3 = request(stub);
  EXPECT_EQ(kAccept, run(b3.get()));
  info_.https_mode = 1;
  EXPECT_EQ(kAccept, run(b3.get()));
  info_.dns_mode = 1;
  EXPECT_EQ(kContinue, run(b3.get()));
  sitecategory_send_redirect(b3.get(), kForward, 0);
  sitecategory_send_reset(b3.get(), kForward);
  EXPECT_EQ(0u, kstub_net_sent_count());
  EXPECT_EQ(1, catlookup_calls());
}

// ---- TLS mode ----------------------------------------------------------------

TEST_F(Webfence, CapturedClientHellosNameTheirServer) {
  // The server name is taken from both a TLS 1.2 and a TLS 1.3 ClientHello capture and is looked
  // up with kind 2, as in HTTP mode.
  info_.https_mode = 1;
  catlookup_set_default(12);
  for (auto [file, name] : {std::pair{"tls12_sni.pcap", "mail.example.org"},
                            std::pair{"tls13_sni.pcap", "www.bank.example"}}) {
    auto skb = request(captured_request(file).ip);
    EXPECT_EQ(kAccept, run(skb.get())) << file;
  }
  ASSERT_EQ(2, catlookup_calls());
  EXPECT_STREQ("mail.example.org", catlookup_call_name(0));
  EXPECT_STREQ("www.bank.example", catlookup_call_name(1));
  EXPECT_EQ(2, catlookup_call_kind(0));
}

TEST_F(Webfence, ClientHelloSpreadOverTwoSegmentsPasses) {
  // Each truncated copy holds fewer bytes than its record length announces. Every cut from the
  // first payload byte to one short of the whole packet must be accepted without a lookup.
  info_.https_mode = 1;
  catlookup_set_default(12);
  auto c = captured_request("tls12_sni.pcap");
  size_t poff = wf::tcp_payload_off(c.ip);
  // every cut short of the whole record: accepted, nothing looked up
  for (size_t cut = poff; cut < c.ip.size(); cut++) {
    Bytes ip(c.ip.begin(), c.ip.begin() + cut);
    // The total length and checksums are rewritten for the shorter copy, so only the missing
    // record bytes differ from a whole request.
    wf::put16(ip, 2, uint16_t(cut));
    wf::fix_checksums(ip);
    auto skb = request(ip);
    ASSERT_EQ(kAccept, run(skb.get())) << cut;
  }
  EXPECT_EQ(0, catlookup_calls());
}

TEST_F(Webfence, ServerNameWalk) {
  // Extensions are walked in order until type 0 is found, and inside it entries with a name type
  // other than 0 are skipped. An empty host name, only other name types, no server-name extension
  // or no extensions at all means no lookup.
  info_.https_mode = 1;
  catlookup_set_default(12);
  struct Case {
    const char* what;
    Bytes hello;
    const char* name;  // nullptr: no lookup
  } cases[] = {
      {"first extension", client_hello({{0, sni_ext({{0, "a.example"}})}}), "a.example"},
      {"later extension",
       client_hello({{11, {1, 0}}, {10, {0, 2, 0, 29}}, {0, sni_ext({{0, "later.example"}})}}),
       "later.example"},
      {"type 1 then host name", client_hello({{0, sni_ext({{1, "other"}, {0, "second.example"}})}}),
       "second.example"},
      {"no server name", client_hello({{11, {1, 0}}}), nullptr},
      {"empty name", client_hello({{0, sni_ext({{0, ""}})}}), nullptr},
      {"only other types", client_hello({{0, sni_ext({{1, "x"}, {2, "y"}})}}), nullptr},
      {"no extensions", client_hello({}), nullptr},
  };
  int calls = 0;
  for (auto& c : cases) {
    wf::TcpSpec s;
    // The next test leaves the port at 80 and still gets a lookup for the good hello, so the port
    // does not select TLS parsing.
    s.dport = 443;
    s.payload = str(c.hello);
    auto skb = request(wf::make_tcp(s));
    EXPECT_EQ(kAccept, run(skb.get())) << c.what;
    if (c.name) {
      ASSERT_EQ(++calls, catlookup_calls()) << c.what;
      EXPECT_STREQ(c.name, catlookup_call_name(calls - 1)) << c.what;
    } else {
      EXPECT_EQ(calls, catlookup_calls()) << c.what;
    }
  }
}

TEST_F(Webfence, MalformedClientHellosPassWithoutLookup) {
  info_.https_mode = 1;
  catlookup_set_default(12);
  Bytes good = client_hello({{11, {1, 0}}, {0, sni_ext({{0, "a.example"}})}});
  size_t ext0 = good.size() - 4 - 15 - 4 - 2;  // first extension header
  std::vector<std::pair<const char*, Bytes>> cases;
  // Each case is a copy of the good hello with bytes changed at client_hello's fixed offsets.
  // These are 0 for content type, 1 for the major version, 4 for the low byte of the record
  // length, 5 for the handshake type, 43 for the session id length and 76 for the high byte of the
  // cipher suites length. size - 10 is the low byte of the host name length, set to 64 against a
  // 9-byte name.
  auto mut = [&](const char* what, auto f) {
    Bytes b = good;
    f(b);
    cases.push_back({what, b});
  };
  mut("not a handshake", [](Bytes& b) { b[0] = 23; });
  mut("major version 2", [](Bytes& b) { b[1] = 2; });
  mut("server hello", [](Bytes& b) { b[5] = 2; });
  mut("record longer than the segment", [](Bytes& b) { b[4]++; });
  mut("identifier past the record", [](Bytes& b) { b[43] = 0xff; });
  mut("cipher suites past the record", [](Bytes& b) { b[76] = 0xff; });
  // an extension length that would wrap a 16-bit offset back to the start
  mut("wrapping extension length", [&](Bytes& b) { b[ext0 + 2] = 0xff; b[ext0 + 3] = 0xfc; });
  mut("server-name entry longer than the extension", [](Bytes& b) { b[b.size() - 10] = 0x40; });
  // Every mutation goes out on port 80 and must be accepted without a lookup.
  for (auto& [what, hello] : cases) {
    wf::TcpSpec s;
    s.payload = str(hello);
    auto skb = request(wf::make_tcp(s));
    EXPECT_EQ(kAccept, run(skb.get())) << what;
  }
  EXPECT_EQ(0, catlookup_calls());
  // the unmodified hello is found, so the mutations above were what stopped it
  wf::TcpSpec s;
  s.payload = str(good);
  auto skb = request(wf::make_tcp(s));
  run(skb.get());
  EXPECT_EQ(1, catlookup_calls());
}

TEST_F(Webfence, ServerNameIsCutTo1023Characters) {
  // A 1400-character server name reaches the lookup cut to 1023 characters.
  info_.https_mode = 1;
  catlookup_set_default(12);
  wf::TcpSpec s;
  s.payload = str(client_hello({{0, sni_ext({{0, std::string(1400, 'n')}})}}));
  auto skb = request(wf::make_tcp(s));
  run(skb.get());
  ASSERT_EQ(1, catlookup_calls());
  EXPECT_EQ(std::string(1023, 'n'), catlookup_call_name(0));
}

TEST_F(Webfence, TlsAllowedLoggingAndFailure) {
  // Category 17 prints as 'www-Email Sites'. After catlookup_reset, the same packet is dropped
  // with no log or reply even at full logging, as a failed lookup is.
  info_.https_mode = 1;
  qv_sc_logs = 1;
  catlookup_set("mail.example.org", 17);
  auto skb = request(captured_request("tls12_sni.pcap").ip);
  EXPECT_EQ(kAccept, run(skb.get()));
  ASSERT_EQ(1u, log().size());
  EXPECT_EQ("Request from [IP:127.0.0.1 & mac:00:11:22:33:44:55] to access mail.example.org is "
            "allowed under 'www-Email Sites' category\n",
            log()[0]);
  kstub_printk_clear();
  catlookup_reset();
  qv_sc_logs = 3;
  EXPECT_EQ(kDrop, run(skb.get()));
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(0u, kstub_net_sent_count());
}

// ---- DNS mode ----------------------------------------------------------------

TEST_F(Webfence, CapturedDnsQueries) {
  // Category 3 is blocked, yet the verdict is kContinue: in this test DNS mode neither logs nor
  // forges replies. The name is looked up with kind 1, and of the three packets only the plain
  // query gets a lookup.
  info_.dns_mode = 1;
  info_.https_mode = 1;  // DNS mode wins
  catlookup_set_default(3);
  info_.blocked[3] = 1;
  auto plain = request(captured_request("dns_a.pcap", true).ip);
  EXPECT_EQ(kContinue, run(plain.get()));
  ASSERT_EQ(1, catlookup_calls());
  EXPECT_STREQ("www.video.example.com", catlookup_call_name(0));
  EXPECT_EQ(1, catlookup_call_kind(0));

  // dig's default query carries an OPT record after the question
  auto edns = request(captured_request("dns_a_edns.pcap", true).ip);
  EXPECT_EQ(kContinue, run(edns.get()));
  // the responder's answer is no query
  auto pkts = wf::read_pcap(wf::fixture("dns_a.pcap"));
  // Packet 1 of that capture is the response.
  auto answer = request(pkts.at(1).ip);
  EXPECT_EQ(kContinue, run(answer.get()));
  EXPECT_EQ(1, catlookup_calls());
  EXPECT_EQ(0u, kstub_net_sent_count());
  EXPECT_TRUE(log().empty());
}

TEST_F(Webfence, DnsQuestionCases) {
  // Only a standard query is looked up: QR clear, opcode 0, exactly one question of type 1 and
  // class 1, and no additional record. The root name gives an empty lookup string, and an 11-byte
  // message, shorter than the 12-byte header, is skipped.
  info_.dns_mode = 1;
  struct Case {
    const char* what;
    Bytes msg;
    const char* name;  // nullptr: no lookup
  } cases[] = {
      {"three labels", dns_message({"www", "example", "com"}), "www.example.com"},
      {"root", dns_message({}), ""},
      {"response", dns_message({"a", "b"}, 0x8180), nullptr},
      {"opcode 2", dns_message({"a", "b"}, 0x1000), nullptr},
      {"two questions", dns_message({"a", "b"}, 0x0100, 2), nullptr},
      {"AAAA", dns_message({"a", "b"}, 0x0100, 1, 28), nullptr},
      {"class CH", dns_message({"a", "b"}, 0x0100, 1, 1, 3), nullptr},
      {"additional record", dns_message({"a", "b"}, 0x0100, 1, 1, 1, {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}),
       nullptr},
      {"too short", Bytes{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0}, nullptr},
  };
  int calls = 0;
  for (auto& c : cases) {
    auto skb = request(wf::make_udp(0xC0000207, 0xC0000201, 5353, 53, c.msg));
    EXPECT_EQ(kContinue, run(skb.get())) << c.what;
    if (c.name) {
      ASSERT_EQ(++calls, catlookup_calls()) << c.what;
      EXPECT_STREQ(c.name, catlookup_call_name(calls - 1)) << c.what;
      EXPECT_EQ(1, catlookup_call_kind(calls - 1));
    } else {
      EXPECT_EQ(calls, catlookup_calls()) << c.what;
    }
  }
}

TEST_F(Webfence, DnsNamesThatRunPastTheMessageOrTheBufferAreSkipped) {
  info_.dns_mode = 1;
  // a label length that runs into the type and class and beyond
  Bytes past = dns_message({"www", "example"});
  // Byte 12 is the first label length byte, right after the 12-byte header.
  past[12] = 60;
  // a compression pointer where a label belongs
  Bytes pointer = dns_message({"www"});
  pointer[12] = 0xC0;
  // 17 labels of 63 characters: more than the 1023-character buffer
  std::vector<std::string> many(17, std::string(63, 'x'));
  Bytes huge = dns_message(many);
  // All three are passed on with kContinue and no lookup.
  for (const Bytes& m : {past, pointer, huge}) {
    auto skb = request(wf::make_udp(0xC0000207, 0xC0000201, 5353, 53, m));
    EXPECT_EQ(kContinue, run(skb.get()));
  }
  EXPECT_EQ(0, catlookup_calls());
  // 15 such labels fit (959 characters) and are looked up whole
  std::vector<std::string> fits(15, std::string(63, 'y'));
  auto skb = request(wf::make_udp(0xC0000207, 0xC0000201, 5353, 53, dns_message(fits)));
  run(skb.get());
  ASSERT_EQ(1, catlookup_calls());
  // Each label adds 63 characters plus a dot, and the last dot is dropped: 15 * 64 - 1. Seventeen
  // labels would need 17 * 64 - 1 = 1087 characters.
  EXPECT_EQ(15u * 64 - 1, std::strlen(catlookup_call_name(0)));
}

// ---- redirect and server reset -------------------------------------------

TEST_F(Webfence, BlockedGetGetsARedirectAndTheServerAReset) {
  // A blocked GET seen in LOCAL_IN is dropped and two packets go out, first the redirect to the
  // client and then the reset to the server.
  qv_sc_logs = 2;
  block(1);
  auto c = captured_request("http_get.pcap");
  const Bytes& req = c.ip;
  auto skb = request(req);
  ASSERT_EQ(kDrop, run(skb.get(), kLocalIn));
  ASSERT_EQ(1u, log().size());
  EXPECT_NE(std::string::npos,
            log()[0].find("to access news.example.com:18080 is blocked under 'Adult Content' category"));
  ASSERT_EQ(2u, kstub_net_sent_count());

  // Sequence, acknowledgment and payload length of the request, from which the replies' numbers
  // are predicted.
  unsigned rhl = wf::ip_hl(req);
  uint32_t rseq = wf::get32(req, rhl + 4), rack = wf::get32(req, rhl + 8);
  uint32_t rlen = wf::get16(req, 2) - rhl - wf::tcp_hl(req);
  uint16_t sport = wf::get16(req, rhl), dport = wf::get16(req, rhl + 2);

  // Passing the request's destination port lets the decoder read the redirect as HTTP.
  auto d = oracle(dport);
  ASSERT_EQ(2u, d.size());
  // Common to both replies: valid checksums, ID 0, DF set, offset 0, TTL 255, a bare 20-byte TCP
  // header, and zero window and urgent pointer.
  for (const auto& p : d) {
    EXPECT_EQ("1", p.at("ip.checksum.status"));
    EXPECT_EQ("1", p.at("tcp.checksum.status"));
    EXPECT_EQ("0x0000", p.at("ip.id"));
    EXPECT_EQ("1", p.at("ip.flags.df"));
    EXPECT_EQ("0", p.at("ip.frag_offset"));
    EXPECT_EQ("255", p.at("ip.ttl"));
    EXPECT_EQ("6", p.at("ip.proto"));
    EXPECT_EQ("20", p.at("tcp.hdr_len"));
    EXPECT_EQ("0", p.at("tcp.window_size_value"));
    EXPECT_EQ("0", p.at("tcp.urgent_pointer"));
  }
  // The redirect swaps the ports, takes its sequence from the request's acknowledgment and
  // acknowledges all the request's payload (ack = rseq + rlen). Flags 0x19 are FIN, PSH and ACK,
  // and it carries the 238-byte text.
  const auto& r = d[0];
  EXPECT_EQ(std::to_string(dport), r.at("tcp.srcport"));
  EXPECT_EQ(std::to_string(sport), r.at("tcp.dstport"));
  EXPECT_EQ(std::to_string(rack), r.at("tcp.seq_raw"));
  EXPECT_EQ(std::to_string(rseq + rlen), r.at("tcp.ack_raw"));
  EXPECT_EQ("0x0019", r.at("tcp.flags"));
  EXPECT_EQ("238", r.at("tcp.len"));
  EXPECT_EQ("307", r.at("http.response.code"));
  EXPECT_EQ("https://192.0.2.1/scgi-bin/platform.cgi?page=blocked.html", r.at("http.location"));
  EXPECT_EQ("91", r.at("http.content_length_header"));

  // The reset travels to the server from the client's address and port with the request's own
  // sequence and acknowledgment; 0x14 is RST plus ACK, and it carries no data.
  const auto& z = d[1];
  EXPECT_EQ(std::to_string(sport), z.at("tcp.srcport"));
  EXPECT_EQ(std::to_string(dport), z.at("tcp.dstport"));
  EXPECT_EQ(std::to_string(rseq), z.at("tcp.seq_raw"));
  EXPECT_EQ(std::to_string(rack), z.at("tcp.ack_raw"));
  EXPECT_EQ("0x0014", z.at("tcp.flags"));
  EXPECT_EQ("0", z.at("tcp.len"));

  // 40 is the 20-byte IP header plus the 20-byte TCP header in front of the text.
  auto out = sent();
  EXPECT_EQ(std::string(kBlockedText), str(Bytes(out[0].begin() + 40, out[0].end())));
  EXPECT_EQ(40u, out[1].size());
  // Both replies belong to the request's tracking entry as a related reply. Their mark, checksum
  // state and segmentation fields are cleared, and their route has the 1500-byte MTU.
  for (size_t i = 0; i < 2; i++) {
    kstub_skb_info si;
    kstub_net_skb_info(kstub_net_sent(i), &si);
    EXPECT_EQ(reinterpret_cast<nf_conn*>(ct_), si.ct) << "related to the request's connection";
    EXPECT_EQ(kCtRelated + kCtIsReply, si.ctinfo);
    EXPECT_EQ(0u, si.mark);
    EXPECT_EQ(0, si.ip_summed);
    EXPECT_EQ(0u, si.gso_size);
    EXPECT_EQ(0u, si.gso_segs);
    EXPECT_EQ(0u, si.gso_type);
    EXPECT_EQ(1500u, si.dst_mtu);
  }
  // Two route lookups, both local because the request was seen in LOCAL_IN; the checksum helper
  // last ran for that hook.
  ASSERT_EQ(2, kstub_net_route_calls());
  EXPECT_EQ(kRtnLocal, kstub_net_route_addr_type(0));
  EXPECT_EQ(kRtnLocal, kstub_net_route_addr_type(1));
  EXPECT_EQ(kLocalIn, kstub_net_checksum_last_hook());
}

TEST_F(Webfence, RedirectFieldsWithAddressesOptionsAndFlags) {
  // A sequence near the top of the space must wrap once payload and FIN are counted, and the
  // request's IP options must appear in the replies. Mark and segmentation settings must not carry
  // over.
  block(1);
  wf::TcpSpec s;
  s.seq = 0xFFFFFFF0;  // the acknowledgment wraps
  s.ack = 0x01020304;
  s.flags = 0x19;      // FIN PSH ACK: FIN counts one
  s.options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  s.ip_options = {0x94, 0x04, 0x00, 0x00};  // router alert
  s.payload = "GET /x HTTP/1.1\r\nHost: adult.example\r\n\r\n";
  Bytes req = wf::make_tcp(s);
  // Byte 24 + 12 is the data-offset byte, as 4 bytes of IP options put the TCP header at offset
  // 24.
  req[24 + 12] |= 0x0F;  // reserved bits beside the data offset are kept
  wf::fix_checksums(req);
  auto skb = request(req);
  kstub_net_skb_set_mark(skb.get(), 0x77);
  kstub_net_skb_set_gso(skb.get(), 1448, 3, 1);
  ASSERT_EQ(kDrop, run(skb.get(), kForward));
  ASSERT_EQ(2u, kstub_net_sent_count());
  auto d = oracle(80);
  ASSERT_EQ(2u, d.size());
  EXPECT_EQ("198.51.100.5", d[0].at("ip.src"));
  EXPECT_EQ("192.0.2.7", d[0].at("ip.dst"));
  EXPECT_EQ("24", d[0].at("ip.hdr_len"));  // options kept
  EXPECT_EQ("80", d[0].at("tcp.srcport"));
  EXPECT_EQ("40000", d[0].at("tcp.dstport"));
  EXPECT_EQ(std::to_string(0x01020304), d[0].at("tcp.seq_raw"));
  // 0xFFFFFFF0 + 1 for FIN + 40 payload bytes wraps to 25.
  uint32_t want_ack = 0xFFFFFFF0u + 1 + uint32_t(s.payload.size());
  EXPECT_EQ(std::to_string(want_ack), d[0].at("tcp.ack_raw"));
  EXPECT_EQ("1", d[0].at("ip.checksum.status"));
  EXPECT_EQ("1", d[0].at("tcp.checksum.status"));
  EXPECT_EQ("192.0.2.7", d[1].at("ip.src"));
  EXPECT_EQ("198.51.100.5", d[1].at("ip.dst"));
  EXPECT_EQ("1", d[1].at("tcp.checksum.status"));
  auto out = sent();
  EXPECT_EQ(0x5F, out[0][24 + 12]);  // data offset 5, low bits kept
  EXPECT_EQ(0x5F, out[1][24 + 12]);
  kstub_skb_info si;
  kstub_net_skb_info(kstub_net_sent(0), &si);
  EXPECT_EQ(0u, si.mark);
  EXPECT_EQ(0u, si.gso_size);
  EXPECT_EQ(kRtnUnspec, kstub_net_route_addr_type(0)) << "seen in FORWARD";
  EXPECT_EQ(kRtnUnspec, kstub_net_route_addr_type(1));
}

TEST_F(Webfence, RedirectAddressComesFromTheInputDevice) {
  net_device* alias = kstub_netdev_add("lan2");
  kstub_netdev_add_addr(alias, 0x0A000001, "lan2:0");
  kstub_netdev_add_addr(alias, 0x0A000002, "lan2");
  net_device* bare = kstub_netdev_add("eth9");
  struct Case {
    const char* what;
    net_device* dev;
    const char* location;
  } cases[] = {
      {"br0", lan_, "https://192.0.2.1/"},
      {"label matches the second address", alias, "https://10.0.0.2/"},
      {"device without address", bare, "https://0.0.0.0/"},
      {"no input device", nullptr, "https://0.0.0.0/"},
  };
  for (const auto& c : cases) {
    ReqOpts o;
    o.dev = false;
    auto skb = request(captured_request("http_get.pcap").ip, o);
    kstub_net_skb_set_dev(skb.get(), c.dev);
    sitecategory_send_redirect(skb.get(), kPreRouting, 0);
    auto out = sent();
    ASSERT_EQ(2u, out.size()) << c.what;
    std::string text = str(Bytes(out[0].begin() + 40, out[0].end()));
    EXPECT_NE(std::string::npos, text.find(std::string("Location:") + c.location)) << c.what;
    kstub_net_sent_clear();
  }
}

TEST_F(Webfence, RequestsThatGetNoReply) {
  // A fragment (more-fragments set, or a non-zero offset), a request carrying RST, or one whose
  // TCP checksum is wrong gets neither redirect nor reset, and no route is even looked up.
  auto base = captured_request("http_get.pcap").ip;
  unsigned hl = wf::ip_hl(base);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"fragment", [](Bytes& b) { wf::put16(b, 6, 0x2000 | 0x10); wf::fix_checksums(b); }},
      {"later fragment", [](Bytes& b) { wf::put16(b, 6, 0x0001); wf::fix_checksums(b); }},
      {"RST", [hl](Bytes& b) { b[hl + 13] |= 0x04; wf::fix_checksums(b); }},
      {"bad checksum", [hl](Bytes& b) { b[hl + 16] ^= 0x01; }},
  };
  for (const auto& c : cases) {
    Bytes ip = base;
    c.change(ip);
    auto skb = request(ip);
    sitecategory_send_redirect(skb.get(), kForward, 0);
    sitecategory_send_reset(skb.get(), kForward);
    EXPECT_EQ(0u, kstub_net_sent_count()) << c.what;
  }
  EXPECT_EQ(0, kstub_net_route_calls());
}

TEST_F(Webfence, RequestWithoutTrackingEntryGetsOnlyTheDebugLine) {
  // Without a tracking entry nothing is forged, and the only log line is a priority 7 debug
  // message; the regex leaves its pointer values open.
  block(1);
  ReqOpts o;
  o.ct = false;
  auto skb = request(captured_request("http_get.pcap").ip, o);
  EXPECT_EQ(kDrop, run(skb.get()));
  EXPECT_EQ(0u, kstub_net_sent_count());
  ASSERT_EQ(1u, log().size());
  EXPECT_TRUE(std::regex_match(log()[0], std::regex("<7>conntrack entry for nskb \\S+ is null\\[\\S+\\] \n")))
      << log()[0];
}

TEST_F(Webfence, CopiesDropInheritedReassemblyReferences) {
  // A reassembly packet hangs on the request, and the replies must not carry a reference to it.
  // Once the sent list and the request are freed, nothing may be live.
  block(1);
  auto c = captured_request("http_get.pcap");
  Bytes frag = wf::make_tcp(wf::TcpSpec{});
  sk_buff* reasm = kstub_net_skb_build(frag.data(), frag.size(), SIZE_MAX, 0, 0, 0);
  auto skb = request(c.ip);
  kstub_net_skb_set_reasm(skb.get(), reasm);  // the request holds it
  EXPECT_EQ(kDrop, run(skb.get()));
  ASSERT_EQ(2u, kstub_net_sent_count());
  for (size_t i = 0; i < 2; i++) {
    kstub_skb_info si;
    kstub_net_skb_info(kstub_net_sent(i), &si);
    EXPECT_FALSE(si.has_reasm);
  }
  // only the request's own reference is left
  kstub_net_sent_clear();
  skb.reset();
  EXPECT_EQ(0, kstub_net_skb_live());
}

TEST_F(Webfence, LocalOutHookVerdicts) {
  // The local-out hook sees both replies with no input device and the WAN device as output. Accept
  // sends both, drop and stolen send nothing, stolen with reinjection sends both, and the target's
  // verdict is drop in every case.
  block(1);
  auto c = captured_request("http_get.pcap");
  struct Case {
    unsigned verdict;
    bool reinject;  // the hook hands the packet on to the continuation
    size_t sent;
  } cases[] = {{kNfAccept, false, 2}, {kNfDrop, false, 0}, {kNfStolen, false, 0}, {kNfStolen, true, 2}};
  for (const auto& v : cases) {
    kstub_net_hook_remove();
    kstub_net_hook_install(v.verdict);
    kstub_net_hook_reinject(v.reinject);
    int before = kstub_net_hook_calls();
    auto skb = request(c.ip);
    EXPECT_EQ(kDrop, run(skb.get()));
    EXPECT_EQ(before + 2, kstub_net_hook_calls()) << "the reset goes out whatever the hook did";
    EXPECT_EQ(v.sent, kstub_net_sent_count());
    EXPECT_TRUE(kstub_net_hook_last_in_null());
    EXPECT_EQ(wan_, kstub_net_hook_last_out());
    kstub_net_sent_clear();
  }
}

TEST_F(Webfence, FailuresOnTheWayFreeWhatWasBuilt) {
  // Faults hit the nth packet allocation or route lookup: failing the first stops both replies,
  // while failing the second still lets the redirect out. With MTU 277 the redirect (40 header
  // bytes plus 238 text bytes = 278) does not fit and nothing goes out, while 278 fits. nth 0 arms
  // no fault.
  block(1);
  auto c = captured_request("http_get.pcap");
  struct Case {
    const char* what;
    kstub_fault fault;
    unsigned nth;
    unsigned mtu;
    size_t sent;
  } cases[] = {
      {"no memory for the redirect", KSTUB_FAULT_ALLOC_SKB, 1, 1500, 0},
      {"no memory for the reset", KSTUB_FAULT_ALLOC_SKB, 2, 1500, 1},
      {"no route for the redirect", KSTUB_FAULT_ROUTE_ME_HARDER, 1, 1500, 0},
      {"no route for the reset", KSTUB_FAULT_ROUTE_ME_HARDER, 2, 1500, 1},
      {"redirect longer than the MTU", KSTUB_FAULT_KMALLOC, 0, 277, 0},
      {"redirect just fits", KSTUB_FAULT_KMALLOC, 0, 278, 2},
  };
  for (const auto& f : cases) {
    kstub_net_route_set(f.mtu, 64, wan_);
    auto skb = request(c.ip);
    if (f.nth) kstub_fault_inject(f.fault, f.nth, -12);
    EXPECT_EQ(kDrop, run(skb.get())) << f.what;
    EXPECT_EQ(f.sent, kstub_net_sent_count()) << f.what;
    kstub_net_sent_clear();
    // Injecting with count 0 disarms the fault so that the next case starts clean.
    kstub_fault_inject(f.fault, 0, 0);
  }
}

TEST_F(Webfence, NonlinearRequestGetsTheSameReplies) {
  // Only the 20-byte IP header is linear, so even the TCP header lies in 9-byte fragments.
  // Redirect then reset yield three packets: the redirect, the RST+ACK to the server and a bare
  // RST. Offsets 22, 24 and 28 are the request's destination port, sequence and acknowledgment.
  auto c = captured_request("http_get.pcap");
  ReqOpts o;
  o.linear = 20;  // the TCP header itself lies in the fragments
  o.frag = 9;
  auto skb = request(c.ip, o);
  sitecategory_send_redirect(skb.get(), kForward, 0);
  sitecategory_send_reset(skb.get(), kForward);
  ASSERT_EQ(3u, kstub_net_sent_count());
  auto d = oracle(wf::get16(c.ip, 22));
  ASSERT_EQ(3u, d.size());
  for (const auto& p : d) EXPECT_EQ("1", p.at("tcp.checksum.status"));
  EXPECT_EQ("91", d[0].at("http.content_length_header"));
  EXPECT_EQ(std::to_string(wf::get32(c.ip, 28)), d[0].at("tcp.seq_raw"));
  EXPECT_EQ("0x0014", d[1].at("tcp.flags"));
  EXPECT_EQ(std::to_string(wf::get32(c.ip, 24)), d[1].at("tcp.seq_raw"));
  EXPECT_EQ("0x0004", d[2].at("tcp.flags"));
  EXPECT_EQ(std::to_string(wf::get32(c.ip, 28)), d[2].at("tcp.seq_raw"));
}

// ---- TLS client reset ------------------------------------------------------

TEST_F(Webfence, BlockedClientHelloGetsAResetFromTheServer) {
  // A blocked ClientHello in TLS mode gets a single bare RST (flags 0x04, ack 0) sent from the
  // server's side to the client, with its sequence taken from the request's acknowledgment. It is
  // a fresh 40-byte packet: 20-byte IP header, TOS 0, ID 0, DF, and TTL from the route (77 here).
  // It keeps the request's tracking entry.
  info_.https_mode = 1;
  qv_sc_logs = 2;
  block(12);
  kstub_net_route_set(1500, 77, wan_);
  auto req = captured_request("tls13_sni.pcap").ip;
  auto skb = request(req);
  ASSERT_EQ(kDrop, run(skb.get(), kLocalIn));
  ASSERT_EQ(1u, log().size());
  EXPECT_NE(std::string::npos, log()[0].find("www.bank.example is blocked under 'E-Banking'"));
  ASSERT_EQ(1u, kstub_net_sent_count());
  unsigned hl = wf::ip_hl(req);
  auto d = oracle();
  ASSERT_EQ(1u, d.size());
  const auto& r = d[0];
  EXPECT_EQ("1", r.at("ip.checksum.status"));
  EXPECT_EQ("1", r.at("tcp.checksum.status"));
  EXPECT_EQ("20", r.at("ip.hdr_len"));
  EXPECT_EQ("0x00", r.at("ip.dsfield"));
  EXPECT_EQ("40", r.at("ip.len"));
  EXPECT_EQ("0x0000", r.at("ip.id"));
  EXPECT_EQ("1", r.at("ip.flags.df"));
  EXPECT_EQ("77", r.at("ip.ttl"));
  EXPECT_EQ(std::to_string(wf::get16(req, hl + 2)), r.at("tcp.srcport"));
  EXPECT_EQ(std::to_string(wf::get16(req, hl)), r.at("tcp.dstport"));
  EXPECT_EQ(std::to_string(wf::get32(req, hl + 8)), r.at("tcp.seq_raw"));
  EXPECT_EQ("0", r.at("tcp.ack_raw"));
  EXPECT_EQ("0x0004", r.at("tcp.flags"));
  EXPECT_EQ("0", r.at("tcp.window_size_value"));
  EXPECT_EQ(kRtnLocal, kstub_net_route_addr_type(0));
  kstub_skb_info si;
  kstub_net_skb_info(kstub_net_sent(0), &si);
  EXPECT_EQ(reinterpret_cast<nf_conn*>(ct_), si.ct);
  EXPECT_EQ(96u, si.headroom);
}

TEST_F(Webfence, ResetToAClientHelloWithoutAck) {
  // When the ClientHello has no ACK, the reset has sequence 0, sets RST and ACK, and acknowledges
  // the request's sequence plus its payload plus one for each of SYN and FIN. Flags 0x08 (PSH),
  // 0x02 (SYN) and 0x03 (SYN, FIN) cover those cases.
  struct Case {
    uint8_t flags;
    uint32_t extra;  // SYN and FIN count one each
  } cases[] = {{0x08, 0}, {0x02, 1}, {0x03, 2}};
  for (const auto& c : cases) {
    wf::TcpSpec s;
    s.flags = c.flags;
    s.seq = 0xFFFFFF00;
    s.payload = str(client_hello({{0, sni_ext({{0, "a.example"}})}}));
    auto skb = request(wf::make_tcp(s));
    sitecategory_send_reset(skb.get(), kForward);
    ASSERT_EQ(1u, kstub_net_sent_count());
    auto d = oracle();
    ASSERT_EQ(1u, d.size());
    EXPECT_EQ("0", d[0].at("tcp.seq_raw"));
    EXPECT_EQ(std::to_string(uint32_t(0xFFFFFF00u + c.extra + s.payload.size())), d[0].at("tcp.ack_raw"));
    EXPECT_EQ("0x0014", d[0].at("tcp.flags"));
    EXPECT_EQ("1", d[0].at("tcp.checksum.status"));
    EXPECT_EQ("198.51.100.5", d[0].at("ip.src"));
    EXPECT_EQ("192.0.2.7", d[0].at("ip.dst"));
    EXPECT_EQ(kRtnUnspec, kstub_net_route_addr_type(kstub_net_route_calls() - 1));
    kstub_net_sent_clear();
  }
}

TEST_F(Webfence, ClientResetFailures) {
  // A packet or route failure sends nothing, and the reset needs a route MTU of at least its own
  // 40 bytes. A missing tracking entry does not stop it, and none of the cases logs.
  auto req = captured_request("tls12_sni.pcap").ip;
  struct Case {
    const char* what;
    kstub_fault fault;
    unsigned mtu;
    bool ct;
    size_t sent;
  } cases[] = {
      {"no memory", KSTUB_FAULT_ALLOC_SKB, 1500, true, 0},
      {"no route", KSTUB_FAULT_ROUTE_ME_HARDER, 1500, true, 0},
      {"MTU below 40", KSTUB_FAULT_COUNT, 39, true, 0},
      {"MTU of 40", KSTUB_FAULT_COUNT, 40, true, 1},
      {"no tracking entry still resets", KSTUB_FAULT_COUNT, 1500, false, 1},
  };
  for (const auto& c : cases) {
    kstub_net_route_set(c.mtu, 64, wan_);
    ReqOpts o;
    o.ct = c.ct;
    auto skb = request(req, o);
    if (c.fault != KSTUB_FAULT_COUNT) kstub_fault_inject(c.fault, 1, -12);
    sitecategory_send_reset(skb.get(), kForward);
    EXPECT_EQ(c.sent, kstub_net_sent_count()) << c.what;
    kstub_net_sent_clear();
    if (c.fault != KSTUB_FAULT_COUNT) kstub_fault_inject(c.fault, 0, 0);
  }
  EXPECT_TRUE(log().empty());
}

// ---- resources -------------------------------------------------------------

TEST_F(Webfence, DecisionPathAllocatesNothing) {
  // Deciding on a linear request, with full logging and a blocked slot the lookup never returns,
  // must leave both the allocation and the packet counters unchanged.
  qv_sc_logs = 3;
  catlookup_set_default(2);
  info_.blocked[5] = 1;
  std::vector<std::pair<std::string, int>> inputs = {
      {"http_get.pcap", 0}, {"http_post.pcap", 0}, {"tls12_sni.pcap", 1}, {"tls13_sni.pcap", 1}};
  for (const auto& [file, https] : inputs) {
    auto skb = request(captured_request(file).ip);
    info_.https_mode = https;
    unsigned long allocs = kstub_alloc_total(), packets = kstub_net_skb_made();
    EXPECT_EQ(kAccept, run(skb.get())) << file;
    EXPECT_EQ(allocs, kstub_alloc_total()) << file;
    EXPECT_EQ(packets, kstub_net_skb_made()) << file;
  }
  EXPECT_EQ(4, catlookup_calls());
}

// ---- local output --------------------------------------------------------

TEST_F(Webfence, LocalOutputFixesLengthAndChecksumAndConsumesThePacket) {
  // The packet carries a wrong total length and header checksum. ip_local_https_out must rewrite
  // both, hand the packet to output and return output's result (5 here). With a dropping hook it
  // returns a negative value, and no packet is left live.
  Bytes ip = wf::make_tcp(wf::TcpSpec{});
  wf::put16(ip, 2, 9999);
  wf::put16(ip, 10, 0xdead);
  sk_buff* skb = kstub_net_skb_build(ip.data(), ip.size(), SIZE_MAX, 0, 16, 0);
  kstub_net_skb_set_route(skb);
  kstub_net_output_result(5);
  EXPECT_EQ(5, ip_local_https_out(skb));
  auto out = sent();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(ip.size(), wf::get16(out[0], 2));
  // A correct header summed with its stored checksum gives 0.
  EXPECT_EQ(0, wf::inet_checksum(out[0].data(), 20));
  kstub_net_sent_clear();

  kstub_net_hook_install(kNfDrop);
  skb = kstub_net_skb_build(ip.data(), ip.size(), SIZE_MAX, 0, 16, 0);
  kstub_net_skb_set_route(skb);
  EXPECT_LT(ip_local_https_out(skb), 0);
  EXPECT_EQ(0u, kstub_net_sent_count());
  EXPECT_EQ(0, kstub_net_skb_live());
}

}  // namespace
