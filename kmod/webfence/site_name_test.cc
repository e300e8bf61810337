// The request parsers on their own: every packet of the captures made by
// real clients (tests/fixtures/webfence), checked against tshark's reading
// of the same capture, and the parsers' own bounds. Inputs sit in buffers of
// exactly their length, so a read past the end shows under AddressSanitizer;
// result buffers start filled with garbage, so a name left unterminated
// shows. The rules as the target applies them (methods, header search,
// extension walk, malformed messages) are tested through the target in
// webfence_test.cc.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

extern "C" {
#include "site_name.h"
}

namespace {

using wf::Bytes;
using wf::bytes;
using wf::client_hello;
using wf::dns_message;
using wf::sni_ext;

// What a parser read from one payload; nullopt when it found nothing.
using Name = std::optional<std::string>;

Name http_host(const Bytes& b) {
  char host[SITE_HOST_MAX + 1];
  std::memset(host, 'Z', sizeof host);
  if (site_http_host(b.data(), int(b.size()), host) != 1) return std::nullopt;
  return std::string(host);
}

Name server_name(const Bytes& b) {
  char name[SITE_SNI_SIZE];
  std::memset(name, 'Z', sizeof name);
  if (site_tls_server_name(b.data(), int(b.size()), name) != 1) return std::nullopt;
  return std::string(name);
}

Name dns_name(const Bytes& b) {
  char name[SITE_DNS_SIZE];
  std::memset(name, 'Z', sizeof name);
  if (site_dns_query_name(b.data(), int(b.size()), name) != 1) return std::nullopt;
  return std::string(name);
}

// Transport payload of a captured IPv4 packet (TCP or UDP).
Bytes payload_of(const Bytes& ip) {
  size_t total = wf::get16(ip, 2);
  size_t off = ip[9] == 17 ? wf::ip_hl(ip) + 8 : wf::tcp_payload_off(ip);
  return Bytes(ip.begin() + off, ip.begin() + total);
}

std::string field(const wf::Decoded& d, const std::string& name) {
  auto it = d.find(name);
  return it == d.end() ? std::string() : it->second;
}

// ---- captures against tshark -------------------------------------------------

TEST(SiteNameCaptures, EveryPacketReadsAsTsharkReadsIt) {
  struct Capture {
    const char* file;
    Name (*parse)(const Bytes&);
    const char* field;  // tshark's name for what the parser reads
  } captures[] = {
      {"http_get.pcap", http_host, "http.host"},
      {"http_post.pcap", http_host, "http.host"},
      {"tls12_sni.pcap", server_name, "tls.handshake.extensions_server_name"},
      {"tls13_sni.pcap", server_name, "tls.handshake.extensions_server_name"},
      {"dns_a.pcap", dns_name, "dns.qry.name"},
      {"dns_a_edns.pcap", dns_name, "dns.qry.name"},
  };
  for (const auto& c : captures) {
    auto pkts = wf::read_pcap(wf::fixture(c.file));
    auto decoded = wf::tshark_decode(wf::fixture(c.file));
    ASSERT_EQ(pkts.size(), decoded.size()) << c.file;
    int named = 0;
    for (size_t i = 0; i < pkts.size(); i++) {
      Name want = field(decoded[i], c.field);
      if (want->empty()) want.reset();
      // Only queries whose question ends the message are read; dig's
      // default query carries an OPT record after it.
      if (std::string(c.field) == "dns.qry.name" &&
          (field(decoded[i], "dns.flags.response") != "0" ||
           field(decoded[i], "dns.count.add_rr") != "0"))
        want.reset();
      Name got = c.parse(payload_of(pkts[i].ip));
      EXPECT_EQ(want, got) << c.file << " packet " << i + 1;
      named += got.has_value();
    }
    bool edns = std::string(c.file) == "dns_a_edns.pcap";
    EXPECT_EQ(edns ? 0 : 1, named) << c.file;
  }
}

TEST(SiteNameCaptures, RefererOfTheCapturedPostNamesAnotherHost) {
  auto pkts = wf::read_pcap(wf::fixture("http_post.pcap"));
  Bytes req = payload_of(wf::first_tcp_with_payload(pkts).ip);
  std::string host = http_host(req).value_or("");
  ASSERT_EQ("shop.example.net:18080", host);
  // "http://shop.example.net/cart/view": the referrer host lacks the port
  EXPECT_FALSE(site_http_referrer_is_host(req.data(), int(req.size()), host.c_str()));
  EXPECT_TRUE(site_http_referrer_is_host(req.data(), int(req.size()), "shop.example.net"));
}

TEST(SiteNameCaptures, CutRequestsReadOnlyWhatIsThere) {
  auto get = wf::read_pcap(wf::fixture("http_get.pcap"));
  Bytes req = payload_of(wf::first_tcp_with_payload(get).ip);
  const std::string text(req.begin(), req.end());
  const size_t value = text.find("Host: ") + 6;
  const std::string host = "news.example.com:18080";
  for (size_t cut = 0; cut < req.size(); cut++) {
    Name want;
    if (cut >= value) want = host.substr(0, cut - value);
    EXPECT_EQ(want, http_host(Bytes(req.begin(), req.begin() + cut))) << cut;
  }
  // a ClientHello is read only when its whole record is in the segment
  auto tls = wf::read_pcap(wf::fixture("tls12_sni.pcap"));
  Bytes hello = payload_of(wf::first_tcp_with_payload(tls).ip);
  for (size_t cut = 0; cut < hello.size(); cut++)
    EXPECT_EQ(std::nullopt, server_name(Bytes(hello.begin(), hello.begin() + cut))) << cut;
  EXPECT_EQ("mail.example.org", server_name(hello));
}

// ---- bounds of each parser ------------------------------------------------------

TEST(SiteFind, FalseStartsAndLengths) {
  struct Case {
    std::string hay;
    int len;
    int want;
  } cases[] = {
      {"HoHost: ", 8, 2},  // a false start does not hide the match
      {"HHost: ", 7, 1},
      {"xHost: ", 7, 1},  // exact fit at the end
      {"xHost: ", 6, -1},  // one byte short
      {"Host: ", 0, -1},
      {"Host: ", -5, -1},
  };
  for (const auto& c : cases) {
    Bytes b = bytes(c.hay);
    EXPECT_EQ(c.want, site_find(b.data(), c.len, "Host: ", 6)) << c.hay << " " << c.len;
  }
}

TEST(SiteHttpHost, LengthAndTermination) {
  struct Case {
    std::string payload;
    Name host;
  } cases[] = {
      {"GET Host: abcdef", "abcdef"},  // 16 bytes: long enough
      {"GET Host: abcde", std::nullopt},  // 15 bytes: too short
      {"POST / HTTP/1.1\r\nHost: p.example\r\n\r\n", "p.example"},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: ", ""},  // the header ends the segment
      {std::string("GET / HTTP/1.1\r\nHost: ab") + '\0' + "cd\r\n", "ab"},
      {"GET / HTTP/1.1\r\nHost: " + std::string(1500, 'h'), std::string(1024, 'h')},
  };
  for (const auto& c : cases) EXPECT_EQ(c.host, http_host(bytes(c.payload))) << c.payload;
}

TEST(SiteHttpReferrer, ComparedInPlaceUpToTheCut) {
  const std::string h1024(1024, 'r'), h1017(1017, 'r');
  struct Case {
    std::string referer;  // the header and its value, without the line end
    std::string host;
    bool same;
  } cases[] = {
      {"Referer: http://same.example/page/1", "same.example", true},
      {"Referer: same.example/x", "same.example", true},  // no scheme to drop
      {"Referer: http://same", "same.example", false},    // a prefix of the host
      {"Referer: http://same.example", "same", false},    // the host a prefix of it
      {"Referer: http:///path", "", false},               // empty referrer host
      {"Referer: http://end.example", "end.example", true},  // runs to the end
      // the value is taken to 1024 characters, 1017 after "http://"
      {"Referer: " + h1024 + "rrr", h1024, true},
      {"Referer: http://" + h1017 + "rrr", h1017, true},
      {"Referer: http://" + h1017 + "rrr", h1017 + "r", false},
  };
  for (const auto& c : cases) {
    Bytes p = bytes("GET / HTTP/1.1\r\nHost: x\r\n" + c.referer);
    EXPECT_EQ(c.same, site_http_referrer_is_host(p.data(), int(p.size()), c.host.c_str()) == 1)
        << c.referer.substr(0, 60);
  }
}

TEST(SiteTlsServerName, RecordBoundsAndTermination) {
  Bytes good = client_hello({{0, sni_ext({{0, "a.example"}})}});
  Bytes trailing = good;  // bytes after the record do not matter
  trailing.insert(trailing.end(), {23, 3, 3, 0, 1, 0});
  struct Case {
    const char* what;
    Bytes hello;
    Name name;
  } cases[] = {
      {"whole record", good, "a.example"},
      {"bytes after the record", trailing, "a.example"},
      {"zero byte in the name", client_hello({{0, sni_ext({{0, std::string("ab\0cd", 5)}})}}),
       "ab"},
      {"name cut to 1023", client_hello({{0, sni_ext({{0, std::string(1400, 'n')}})}}),
       std::string(1023, 'n')},
      {"record of 5 bytes", Bytes{22, 3, 1, 0, 0}, std::nullopt},
      {"four bytes", Bytes{22, 3, 1, 0}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(c.name, server_name(c.hello)) << c.what;
}

TEST(SiteDnsQueryName, FlagsAndNameBounds) {
  Bytes no_end = dns_message({"ab", "cd"});
  no_end.erase(no_end.begin() + 18);  // no root label: the labels run up to the type
  const std::string l63(63, 'x');
  std::string full = l63;
  for (int i = 1; i < 16; i++) full += "." + l63;
  struct Case {
    const char* what;
    Bytes msg;
    Name name;
  } cases[] = {
      {"labels up to the type", no_end, "ab.cd"},
      {"recursion not desired", dns_message({"a", "b"}, 0x0000), "a.b"},
      {"opcode 1", dns_message({"a", "b"}, 0x0800), std::nullopt},
      // 16 labels of 63 fill the buffer exactly: 1023 characters and the zero
      {"buffer exactly full", dns_message(std::vector<std::string>(16, l63)), full},
      // a bare header whose last two counts read as type A, class IN: the
      // name is empty and nothing past the twelve bytes is read
      {"header only", Bytes{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1}, ""},
      {"eleven bytes", Bytes{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 1, 0}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(c.name, dns_name(c.msg)) << c.what;
}

}  // namespace
