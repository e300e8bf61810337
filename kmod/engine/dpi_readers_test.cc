// The HTTP, TLS and DNS readers on captured bytes and on every cut of
// them, and the comparison of names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dpi_test_support.h"

extern "C" {
#include "dpi_internal.h"
}

namespace {

using namespace dpi_test;

std::string span(const dpi_view &v, int field) {
  const dpi_span &s = v.f[field];
  return s.p ? std::string(reinterpret_cast<const char *>(s.p), s.len) : "<none>";
}
std::string name(const dpi_view &v) {
  return std::string(reinterpret_cast<const char *>(v.name), v.name_len);
}

// payload number n (0-based) of a capture
Bytes payload(const char *cap, size_t n) {
  auto pkts = read_capture(fixture(cap));
  // A capture with too few packets fails the expectation but still returns an empty buffer, so the
  // caller never indexes past the vector.
  EXPECT_GT(pkts.size(), n) << cap;
  return pkts.size() > n ? pkts[n].data : Bytes{};
}

TEST(HttpReader, RequestFields) {
  dpi_view v{};
  Bytes req = payload("engine/http_agent.pcap", 0);
  dpi_read_http(&v, req.data(), static_cast<uint32_t>(req.size()));
  EXPECT_EQ(v.http, DPI_HTTP_REQUEST);
  EXPECT_EQ(v.method, 1);
  EXPECT_EQ(span(v, DPI_FIELD_URL), "/videos/watch/42");
  EXPECT_EQ(name(v), "media.example.net");  // port left out
  EXPECT_EQ(v.name_field, DPI_FIELD_HOST);
  EXPECT_EQ(span(v, DPI_FIELD_USERAGENT), "ExamplePlayer/2.1 (X11)");
  EXPECT_EQ(span(v, DPI_FIELD_REFERER), "http://portal.example.net/start");
  EXPECT_EQ(span(v, DPI_FIELD_COOKIE), "sid=abc; lang=en");
  EXPECT_EQ(span(v, DPI_FIELD_SERVER), "<none>");
}

// The second payload is the server's reply. Its Content-Length is both flagged and kept, and a
// reply has no URL.
TEST(HttpReader, ReplyFields) {
  dpi_view v{};
  Bytes rep = payload("engine/http_agent.pcap", 1);
  dpi_read_http(&v, rep.data(), static_cast<uint32_t>(rep.size()));
  EXPECT_EQ(v.http, DPI_HTTP_REPLY);
  EXPECT_EQ(span(v, DPI_FIELD_SERVER), "SimpleHTTP/0.6 Python/3.11.7");
  EXPECT_EQ(span(v, DPI_FIELD_CONTENTTYPE), "application/octet-stream");
  EXPECT_EQ(v.has_clen, 1);
  EXPECT_EQ(v.clen, 5u);
  EXPECT_EQ(span(v, DPI_FIELD_URL), "<none>");
}

TEST(HttpReader, OddForms) {
  struct Case {
    const char *text;
    int http;
    const char *host;
    const char *url;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", DPI_HTTP_REQUEST, "2001:db8::1", "/"},
      {"GET / HTTP/1.1\nhOsT:   Example.COM.  \n\n", DPI_HTTP_REQUEST, "example.com", "/"},
      {"PUT /up HTTP/1.1\r\nHost: a.b\r\n", DPI_HTTP_REQUEST, "a.b", "/up"},
      // the Host line is cut by the segment's end: not taken
      {"GET /x HTTP/1.1\r\nHost: exam", DPI_HTTP_REQUEST, "", "/x"},
      {"get / HTTP/1.1\r\nHost: a.b\r\n\r\n", DPI_HTTP_NONE, "", "<none>"},
      {"HTTP/1.1 abc\r\n", DPI_HTTP_NONE, "", "<none>"},
      {"HTTP/2 204\r\nserver: x\r\n\r\n", DPI_HTTP_REPLY, "", "<none>"},
      {"GET  HTTP/1.1\r\n", DPI_HTTP_NONE, "", "<none>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    dpi_view v{};
    Bytes b = bytes_of(c.text);
    dpi_read_http(&v, b.data(), static_cast<uint32_t>(b.size()));
    EXPECT_EQ(v.http, c.http);
    EXPECT_EQ(name(v), c.host);
    EXPECT_EQ(span(v, DPI_FIELD_URL), c.url);
  }
}

// 99999999999999 is far above 2^32 - 1, so the stored length clamps at 0xFFFFFFFF instead of
// keeping only its low 32 bits.
TEST(HttpReader, ContentLengthSaturates) {
  dpi_view v{};
  Bytes b = bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n");
  dpi_read_http(&v, b.data(), static_cast<uint32_t>(b.size()));
  EXPECT_EQ(v.clen, 0xFFFFFFFFu);
}

struct NameCapture {
  const char *capture;
  const char *name;
};

TEST(TlsReader, ServerNameOfCapturedHellos) {
  for (NameCapture c : {NameCapture{"webfence/tls12_sni.pcap", "mail.example.org"},
                        NameCapture{"webfence/tls13_sni.pcap", "www.bank.example"}}) {
    SCOPED_TRACE(c.capture);
    Bytes rec = payload(c.capture, 0);
    dpi_view v{};
    EXPECT_EQ(dpi_read_tls_record(&v, rec.data(), static_cast<uint32_t>(rec.size())), 1);
    EXPECT_EQ(name(v), c.name);
    EXPECT_EQ(v.name_field, DPI_FIELD_SNI);
  }
}

// Every cut of a hello gives the whole name or none; cut bytes are never
// read (the copy has exactly the cut's length, ASan watches).
TEST(TlsReader, EveryCutGivesTheNameOrNothing) {
  Bytes rec = payload("webfence/tls13_sni.pcap", 0);
  int found = 0;
  for (size_t n = 0; n <= rec.size(); n++) {
    Bytes cut(rec.begin(), rec.begin() + static_cast<long>(n));
    const uint8_t *nm = nullptr;
    uint32_t len = 0;
    // The first 5 bytes are the TLS record header, so the hello starts at offset 5, and cuts
    // shorter than that pass length 0. For n = 40 the reader sees 35 bytes of hello.
    int r = dpi_tls_hello_server_name(cut.data() + (n >= 5 ? 5 : 0), n >= 5 ? n - 5 : 0, &nm, &len);
    if (r == 1) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(nm), len), "www.bank.example");
      found++;
    } else {
      EXPECT_EQ(r, -1) << "cut at " << n;  // never "complete without a name"
    }
  }
  // Without this check the test would also pass if every cut, the whole record included, returned
  // -1.
  EXPECT_GT(found, 0);
}

TEST(TlsReader, HelloWithoutServerName) {
  // a whole ClientHello with one extension that is not server_name
  Bytes hs = {1, 0, 0, 0, 3, 3};
  hs.insert(hs.end(), 32, 0xAA);                        // random
  hs.insert(hs.end(), {0, 0, 2, 0x13, 0x01, 1, 0});     // session, suites, compression
  hs.insert(hs.end(), {0, 6, 0x00, 0x2b, 0, 2, 3, 4});  // extensions: supported_versions
  // Byte 3 is the low byte of the 3-byte handshake length, which counts the body after the 4-byte
  // header. The message is 6 + 32 + 7 + 8 = 53 bytes, so this byte is set to 49.
  hs[3] = static_cast<uint8_t>(hs.size() - 4);
  const uint8_t *nm;
  uint32_t len;
  EXPECT_EQ(dpi_tls_hello_server_name(hs.data(), static_cast<uint32_t>(hs.size()), &nm, &len), 0);
  hs[0] = 2;  // ServerHello
  // With the handshake type changed to 2, the same bytes give -1, where the complete ClientHello
  // without server_name gave 0.
  EXPECT_EQ(dpi_tls_hello_server_name(hs.data(), static_cast<uint32_t>(hs.size()), &nm, &len), -1);
}

TEST(DnsReader, QueryNameOfCapturedQueries) {
  for (const char *cap : {"webfence/dns_a.pcap", "webfence/dns_a_edns.pcap"}) {
    SCOPED_TRACE(cap);
    Bytes q = payload(cap, 0);
    dpi_view v{};
    EXPECT_EQ(dpi_read_dns(&v, q.data(), static_cast<uint32_t>(q.size()), 0), 1);
    EXPECT_EQ(name(v), "www.video.example.com");
    // the answer is not a query
    Bytes a = payload(cap, 1);
    dpi_view w{};
    EXPECT_EQ(dpi_read_dns(&w, a.data(), static_cast<uint32_t>(a.size()), 0), 0);
  }
}

TEST(DnsReader, TcpFormCutsAndPointers) {
  Bytes q = payload("webfence/dns_a.pcap", 0);
  // TCP carries DNS behind a two-byte big-endian length. Here the high byte is 0 and the low byte
  // is the query's size, which holds while the captured query is under 256 bytes.
  Bytes tcp = {0, static_cast<uint8_t>(q.size())};
  tcp.insert(tcp.end(), q.begin(), q.end());
  dpi_view v{};
  EXPECT_EQ(dpi_read_dns(&v, tcp.data(), static_cast<uint32_t>(tcp.size()), 1), 1);
  EXPECT_EQ(name(v), "www.video.example.com");
  // Every proper prefix of the query, from empty to one byte short, must read as 0.
  for (size_t n = 0; n < q.size(); n++) {
    Bytes cut(q.begin(), q.begin() + static_cast<long>(n));
    dpi_view c{};
    EXPECT_EQ(dpi_read_dns(&c, cut.data(), static_cast<uint32_t>(n), 0), 0) << n;
  }
  Bytes ptr = q;
  // Byte 12 is the first byte after the 12-byte DNS header, the length of the question name's
  // first label. 0xC0 sets both high bits, the mark of a pointer.
  ptr[12] = 0xC0;  // a compression pointer has no place in a query's question
  dpi_view p{};
  EXPECT_EQ(dpi_read_dns(&p, ptr.data(), static_cast<uint32_t>(ptr.size()), 0), 0);
}

// Suffix matches must fall on whole labels. "badexample.com" ends in "example.com" byte for byte,
// but the byte before the match is not a dot, so it fails.
TEST(Names, WholeLabels) {
  struct Case {
    const char *name, *key;
    uint8_t how;
    bool match;
  } cases[] = {
      {"www.example.com", "example.com", DPI_HOW_SUFFIX, true},
      {"example.com", "example.com", DPI_HOW_SUFFIX, true},
      {"badexample.com", "example.com", DPI_HOW_SUFFIX, false},
      {"example.com", "www.example.com", DPI_HOW_SUFFIX, false},
      {"www.example.com", "example.com", DPI_HOW_EXACT, false},
      {"example.com", "example.com", DPI_HOW_EXACT, true},
      {"www.example.com", "www.", DPI_HOW_PREFIX, true},
      {"wwww.example.com", "www.", DPI_HOW_PREFIX, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(dpi_name_matches(reinterpret_cast<const uint8_t *>(c.name),
                               static_cast<uint32_t>(strlen(c.name)),
                               reinterpret_cast<const uint8_t *>(c.key),
                               static_cast<uint32_t>(strlen(c.key)), c.how),
              c.match)
        << c.name << " / " << c.key;
  }
}

}  // namespace
