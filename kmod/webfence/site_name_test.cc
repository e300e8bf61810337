// The request parsers on their own: every packet of the captures made by
// real clients (tests/fixtures/webfence), checked against tshark's reading of the
// same capture, and the edge cases of each parser. Inputs sit in buffers of
// exactly their length, so a read past the end shows under AddressSanitizer.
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

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes be16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }
void append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// What a parser read from one payload; nullopt when it found nothing.
using Name = std::optional<std::string>;

// Each buffer starts filled with garbage: the parser must terminate it.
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

bool referrer_is_host(const std::string& payload, const std::string& host) {
  Bytes b = bytes(payload);
  return site_http_referrer_is_host(b.data(), int(b.size()), host.c_str()) == 1;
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
    Bytes part(req.begin(), req.begin() + cut);
    Name want;
    if (cut >= value) want = host.substr(0, cut - value);
    EXPECT_EQ(want, http_host(part)) << cut;
  }
  // a ClientHello is read only when its whole record is in the segment
  auto tls = wf::read_pcap(wf::fixture("tls12_sni.pcap"));
  Bytes hello = payload_of(wf::first_tcp_with_payload(tls).ip);
  for (size_t cut = 0; cut < hello.size(); cut++)
    EXPECT_EQ(std::nullopt, server_name(Bytes(hello.begin(), hello.begin() + cut))) << cut;
  EXPECT_EQ("mail.example.org", server_name(hello));
}

// ---- HTTP ---------------------------------------------------------------------

TEST(SiteFind, Cases) {
  struct Case {
    std::string hay;
    const char* needle;
    int want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n", "Host: ", 16},
      {"Host: a", "Host: ", 0},
      {"xHost: ", "Host: ", 1},  // exact fit at the end
      {"xHost:", "Host: ", -1},
      {"HoHost: ", "Host: ", 2},  // a false start does not hide the match
      {"host: a", "Host: ", -1},
      {"\r\nA", "\r\nA", -1},  // no match starts on CR or LF
      {"a\nb", "\nb", -1},
      {"X-Forwarded-Host: a\r\nHost: b", "Host: ", 12},
      {"", "Host: ", -1},
  };
  for (const auto& c : cases) {
    Bytes b = bytes(c.hay);
    EXPECT_EQ(c.want, site_find(b.data(), int(b.size()), c.needle, int(std::strlen(c.needle))))
        << c.hay;
  }
  Bytes b = bytes("GET / HTTP/1.1\r\nHost: a");
  EXPECT_EQ(-1, site_find(b.data(), 20, "Host: ", 6));  // beyond the length
  EXPECT_EQ(-1, site_find(b.data(), -5, "Host: ", 6));
}

TEST(SiteHttpHost, Cases) {
  const std::string big(1500, 'h');
  struct Case {
    std::string payload;
    Name host;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
      {"POST / HTTP/1.1\r\nHost: p.example\r\n\r\n", "p.example"},
      {"GET / HTTP/1.1\r\nX-Forwarded-Host: first\r\nHost: second\r\n\r\n", "first"},
      {"GET / HTTP/1.1\r\nHost: port.example:8080\r\n\r\n", "port.example:8080"},
      {"GET / HTTP/1.1\r\nHost: lf.example\nAccept: */*\n\n", "lf.example"},
      {"GET / HTTP/1.1\r\nHost: end.example", "end.example"},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", ""},
      {std::string("GET / HTTP/1.1\r\nHost: ab") + '\0' + "cd\r\n", "ab"},
      {"GET / HTTP/1.1\r\nHost: " + big + "\r\n", std::string(1024, 'h')},
      {"GET / HTTP/1.1\r\nhost: lower\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\n", std::nullopt},
      {"GET/ HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"POST/ HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
      {"GET Host: abcdef", "abcdef"},  // 16 bytes: long enough
      {"GET Host: abcde", std::nullopt},        // 15 bytes: too short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.host, http_host(bytes(c.payload))) << c.payload;
  }
}

TEST(SiteHttpReferrer, Cases) {
  const std::string h1024(1024, 'r'), h1017(1017, 'r');
  struct Case {
    std::string referer;  // the header line, or empty for none
    std::string host;
    bool same;
  } cases[] = {
      {"Referer: http://same.example/page/1\r\n", "same.example", true},
      {"Referer: http://same.example\r\n", "same.example", true},
      {"Referer: same.example/x\r\n", "same.example", true},
      {"Referer: https://same.example/page\r\n", "same.example", false},  // "https:"
      {"Referer: https://same.example/page\r\n", "https:", true},
      {"Referer: http://other.example/\r\n", "same.example", false},
      {"Referer: http://same.example.evil/\r\n", "same.example", false},
      {"Referer: http://same\r\n", "same.example", false},  // a prefix of the host
      {"Referer: http:///path\r\n", "", false},             // empty referrer host
      {"", "same.example", false},
      // the value is taken to 1024 characters, 1017 after "http://"
      {"Referer: " + h1024 + "rrr\r\n", h1024, true},
      {"Referer: http://" + h1017 + "rrr\r\n", h1017, true},
      {"Referer: http://" + h1017 + "rrr\r\n", h1017 + "r", false},
  };
  for (const auto& c : cases) {
    std::string p = "GET / HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.referer + "\r\n";
    EXPECT_EQ(c.same, referrer_is_host(p, c.host)) << c.referer.substr(0, 60);
  }
  // a value that runs to the end of the segment
  EXPECT_TRUE(referrer_is_host("GET / HTTP/1.1\r\nReferer: http://end.example", "end.example"));
}

// ---- TLS --------------------------------------------------------------------------

Bytes sni_ext(const std::vector<std::pair<uint8_t, std::string>>& names) {
  Bytes list;
  for (const auto& [type, name] : names) {
    list.push_back(type);
    append(list, be16(unsigned(name.size())));
    append(list, bytes(name));
  }
  Bytes data = be16(unsigned(list.size()));
  append(data, list);
  return data;
}

Bytes client_hello(const std::vector<std::pair<unsigned, Bytes>>& exts) {
  Bytes body = {0x03, 0x03};
  body.resize(body.size() + 32, 0x42);  // random
  body.push_back(32);                   // session id
  body.resize(body.size() + 32, 0x17);
  append(body, be16(4));
  append(body, {0x13, 0x01, 0x13, 0x02});
  body.push_back(1);
  body.push_back(0);
  Bytes ext;
  for (const auto& [type, data] : exts) {
    append(ext, be16(type));
    append(ext, be16(unsigned(data.size())));
    append(ext, data);
  }
  append(body, be16(unsigned(ext.size())));
  append(body, ext);
  Bytes hs = {0x01, 0x00};
  append(hs, be16(unsigned(body.size())));
  append(hs, body);
  Bytes rec = {22, 0x03, 0x01};
  append(rec, be16(unsigned(hs.size())));
  append(rec, hs);
  return rec;
}

TEST(SiteTlsServerName, Cases) {
  Bytes good = client_hello({{11, {1, 0}}, {0, sni_ext({{0, "a.example"}})}});
  const size_t ext0 = good.size() - 4 - 15 - 4 - 2;  // first extension header
  auto mut = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  Bytes trailing = good;  // bytes after the record do not matter
  append(trailing, {23, 3, 3, 0, 1, 0});
  struct Case {
    const char* what;
    Bytes hello;
    Name name;
  } cases[] = {
      {"later extension", good, "a.example"},
      {"bytes after the record", trailing, "a.example"},
      {"type 1 then host name", client_hello({{0, sni_ext({{1, "other"}, {0, "second"}})}}),
       "second"},
      {"zero byte in the name", client_hello({{0, sni_ext({{0, std::string("ab\0cd", 5)}})}}),
       "ab"},
      {"name cut to 1023", client_hello({{0, sni_ext({{0, std::string(1400, 'n')}})}}),
       std::string(1023, 'n')},
      {"no server name", client_hello({{11, {1, 0}}}), std::nullopt},
      {"empty name", client_hello({{0, sni_ext({{0, ""}})}}), std::nullopt},
      {"only other types", client_hello({{0, sni_ext({{1, "x"}, {2, "y"}})}}), std::nullopt},
      {"no extensions", client_hello({}), std::nullopt},
      {"not a handshake", mut([](Bytes& b) { b[0] = 23; }), std::nullopt},
      {"major version 2", mut([](Bytes& b) { b[1] = 2; }), std::nullopt},
      {"server hello", mut([](Bytes& b) { b[5] = 2; }), std::nullopt},
      {"record longer than the segment", mut([](Bytes& b) { b[4]++; }), std::nullopt},
      {"identifier past the record", mut([](Bytes& b) { b[43] = 0xff; }), std::nullopt},
      {"cipher suites past the record", mut([](Bytes& b) { b[76] = 0xff; }), std::nullopt},
      {"wrapping extension length", mut([&](Bytes& b) {
         b[ext0 + 2] = 0xff;
         b[ext0 + 3] = 0xfc;
       }),
       std::nullopt},
      {"entry longer than the extension", mut([](Bytes& b) { b[b.size() - 10] = 0x40; }),
       std::nullopt},
      {"record of 5 bytes", Bytes{22, 3, 1, 0, 0}, std::nullopt},
      {"four bytes", Bytes{22, 3, 1, 0}, std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.name, server_name(c.hello)) << c.what;
  }
}

// ---- DNS ----------------------------------------------------------------------------

Bytes dns_message(const std::vector<std::string>& labels, unsigned flags = 0x0100,
                  unsigned qdcount = 1, unsigned type = 1, unsigned cls = 1,
                  const Bytes& tail = {}) {
  Bytes m = {0x12, 0x34};
  append(m, be16(flags));
  append(m, be16(qdcount));
  append(m, be16(0));
  append(m, be16(0));
  append(m, be16(tail.empty() ? 0 : 1));
  for (const auto& l : labels) {
    m.push_back(uint8_t(l.size()));
    append(m, bytes(l));
  }
  m.push_back(0);
  append(m, be16(type));
  append(m, be16(cls));
  append(m, tail);
  return m;
}

TEST(SiteDnsQueryName, Cases) {
  Bytes past = dns_message({"www", "example"});
  past[12] = 60;  // a label running into the type and class and beyond
  Bytes pointer = dns_message({"www"});
  pointer[12] = 0xC0;  // a compression pointer where a label belongs
  Bytes no_end = dns_message({"ab", "cd"});
  no_end.erase(no_end.begin() + 18);  // labels run up to the type
  const std::string l63(63, 'x');
  struct Case {
    const char* what;
    Bytes msg;
    Name name;
  } cases[] = {
      {"three labels", dns_message({"www", "example", "com"}), "www.example.com"},
      {"root", dns_message({}), ""},
      {"labels up to the type", no_end, "ab.cd"},
      {"recursion not desired", dns_message({"a", "b"}, 0x0000), "a.b"},
      {"response", dns_message({"a", "b"}, 0x8180), std::nullopt},
      {"opcode 1", dns_message({"a", "b"}, 0x0800), std::nullopt},
      {"opcode 2", dns_message({"a", "b"}, 0x1000), std::nullopt},
      {"two questions", dns_message({"a", "b"}, 0x0100, 2), std::nullopt},
      {"AAAA", dns_message({"a", "b"}, 0x0100, 1, 28), std::nullopt},
      {"class CH", dns_message({"a", "b"}, 0x0100, 1, 1, 3), std::nullopt},
      {"additional record",
       dns_message({"a", "b"}, 0x0100, 1, 1, 1, {0, 0, 41, 4, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"eleven bytes", Bytes{0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0}, std::nullopt},
      {"label past the question", past, std::nullopt},
      {"compression pointer", pointer, std::nullopt},
      {"more than the buffer", dns_message(std::vector<std::string>(17, l63)), std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.name, dns_name(c.msg)) << c.what;
  }
  // 16 labels of 63 fill the buffer exactly: 1023 characters and the zero
  Name fits = dns_name(dns_message(std::vector<std::string>(16, l63)));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(16u * 64 - 1, fits->size());
}

}  // namespace
