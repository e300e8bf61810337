// The request parsers of webfence (site_name.c) on arbitrary bytes of any
// length, each input in a heap buffer of exactly its size so that a read
// one byte past the end is reported; the packet-level target
// fuzz_sitecategory hands them payloads inside a larger packet buffer,
// where such a read goes unseen.
//
// Input: byte 0 selects the parser (0 HTTP Host and Referer, 1 TLS server
// name, 2 DNS question; other values wrap); the rest is the payload.
// Besides "no crash, no sanitizer report": the HTTP results agree with a
// plain reading of the same rules, and every name found is terminated,
// within its buffer and made of the input's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"

extern "C" {
#include "site_name.h"
}

namespace {

constexpr std::string_view kHost = "Host: ";
constexpr std::string_view kReferer = "Referer: ";
constexpr std::string_view kHttp = "http://";

// First occurrence, as std::search finds it (none of our needles starts
// with CR or LF, so the parser's CR/LF rule never applies).
long find(std::string_view text, std::string_view needle) {
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end());
  return it == text.end() ? -1 : it - text.begin();
}

// Characters of a header value: up to CR, LF, a zero byte or max.
std::string value_at(std::string_view text, size_t start, size_t max) {
  std::string out;
  for (size_t i = start; i < text.size() && out.size() < max; i++) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\0') break;
    out.push_back(c);
  }
  return out;
}

void check_http(const unsigned char *p, size_t n) {
  const std::string_view text(reinterpret_cast<const char *>(p), n);
  const long host_at = find(text, kHost);
  FUZZ_CHECK(site_find(p, static_cast<int>(n), kHost.data(), int(kHost.size())) == host_at);

  const bool request = n >= 16 && (text.starts_with("GET ") || text.starts_with("POST "));
  auto host = std::make_unique<char[]>(SITE_HOST_MAX + 1);
  std::memset(host.get(), 'Z', SITE_HOST_MAX + 1);
  const int found = site_http_host(p, static_cast<int>(n), host.get());
  FUZZ_CHECK(found == (request && host_at >= 0 ? 1 : 0));
  if (!found) return;
  const std::string want = value_at(text, size_t(host_at) + kHost.size(), SITE_HOST_MAX);
  FUZZ_CHECK(std::memchr(host.get(), '\0', SITE_HOST_MAX + 1) != nullptr);
  FUZZ_CHECK(want == host.get());

  // The referrer host: the value without "http://", at most 1024
  // characters (1017 after it), cut at its first "/".
  bool same = false;
  const long ref_at = find(text, kReferer);
  if (ref_at >= 0) {
    size_t start = size_t(ref_at) + kReferer.size();
    size_t max = SITE_HOST_MAX;
    if (text.substr(start).starts_with(kHttp)) {
      start += kHttp.size();
      max -= kHttp.size();
    }
    std::string referrer = value_at(text, start, max);
    referrer = referrer.substr(0, referrer.find('/'));
    same = !referrer.empty() && referrer == host.get();
  }
  FUZZ_CHECK(site_http_referrer_is_host(p, static_cast<int>(n), host.get()) == (same ? 1 : 0));
}

// A name found is terminated inside its buffer and no longer than the input.
void check_name(const char *name, size_t size, size_t n) {
  const void *end = std::memchr(name, '\0', size);
  FUZZ_CHECK(end != nullptr);
  FUZZ_CHECK(size_t(static_cast<const char *>(end) - name) <= n);
}

void check_tls(const unsigned char *p, size_t n) {
  auto name = std::make_unique<char[]>(SITE_SNI_SIZE);
  std::memset(name.get(), 'Z', SITE_SNI_SIZE);
  if (!site_tls_server_name(p, static_cast<int>(n), name.get())) return;
  // a whole ClientHello record was in the payload
  FUZZ_CHECK(n >= 6 && p[0] == 22 && p[1] >= 3 && p[5] == 1);
  FUZZ_CHECK(((size_t(p[3]) << 8) | p[4]) + 5 <= n);
  check_name(name.get(), SITE_SNI_SIZE, n);
  const std::string_view text(reinterpret_cast<const char *>(p), n);
  FUZZ_CHECK(find(text, name.get()) >= 0);
}

void check_dns(const unsigned char *p, size_t n) {
  auto name = std::make_unique<char[]>(SITE_DNS_SIZE);
  std::memset(name.get(), 'Z', SITE_DNS_SIZE);
  if (!site_dns_query_name(p, static_cast<int>(n), name.get())) return;
  // a standard query with one question of type A, class IN at its end
  FUZZ_CHECK(n > 11 && (p[2] & 0xF8) == 0 && p[4] == 0 && p[5] == 1);
  FUZZ_CHECK(std::memcmp(p + n - 4, "\0\1\0\1", 4) == 0);
  check_name(name.get(), SITE_DNS_SIZE, n);
  // each label is the input's bytes
  const std::string_view text(reinterpret_cast<const char *>(p), n);
  const std::string_view joined(name.get());
  for (size_t from = 0; from <= joined.size();) {
    size_t dot = joined.find('.', from);
    if (dot == std::string_view::npos) dot = joined.size();
    FUZZ_CHECK(find(text, joined.substr(from, dot - from)) >= 0);
    from = dot + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t n = size - 1;
  // exactly n bytes: any read past them is out of bounds
  std::unique_ptr<unsigned char[]> p(new unsigned char[n]);
  if (n) std::memcpy(p.get(), data + 1, n);
  switch (data[0] % 3) {
    case 0:
      check_http(p.get(), n);
      break;
    case 1:
      check_tls(p.get(), n);
      break;
    default:
      check_dns(p.get(), n);
      break;
  }
  return 0;
}
