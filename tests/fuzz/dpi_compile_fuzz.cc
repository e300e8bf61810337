// The matcher's compile step: arbitrary pattern messages.  The input is a
// limit byte and then messages of 4712 bytes each (a shorter last one is a
// cut message).  Every message is entered or counted under exactly one
// skip reason; a compiled table reports what the set entered, decides
// only with marks of entered patterns, and every byte is given back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "dpi_msg_builder.h"
#include "fuzz_support.h"

namespace {

struct Counting {
  long live = 0;
  dpi_alloc a{};
  Counting() {
    a.ctx = this;
    a.alloc = [](void *ctx, unsigned long size) -> void * {
      void *p = std::malloc(size);
      if (p) static_cast<Counting *>(ctx)->live++;
      return p;
    };
    a.free = [](void *ctx, void *p) {
      static_cast<Counting *>(ctx)->live--;
      std::free(p);
    };
  }
};

uint32_t sum(const uint32_t *v, int n) {
  uint32_t s = 0;
  for (int i = 0; i < n; i++) s += v[i];
  return s;
}

const char *const kProbes[] = {
    "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: x\r\n\r\n",
    "HTTP/1.1 200 OK\r\nServer: nginx\r\nContent-Type: video/mp4\r\nContent-Length: 9999\r\n\r\n",
    "\x16\x03\x01\x00\x30\x01\x00\x00\x2c\x03\x03",
    "SSH-2.0-OpenSSH_9.2\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Counting al;
  dpi_limits lim{data[0] & 7u, 0};  // 0: default, else a few patterns only
  data++;
  size--;
  dpi_set *s = dpi_set_new(&al.a, &lim);
  FUZZ_CHECK(s != nullptr);
  std::set<uint32_t> marks;
  dpi_stats before{}, after{};
  for (size_t off = 0; off < size; off += DIP_PATTERN_MSG_LEN) {
    size_t n = size - off < DIP_PATTERN_MSG_LEN ? size - off : DIP_PATTERN_MSG_LEN;
    std::vector<uint8_t> msg(data + off, data + off + n);  // exact length for ASan
    dpi_set_stats(s, &before);
    int r = dpi_set_add(s, msg.data(), msg.size());
    dpi_set_stats(s, &after);
    uint32_t entered = sum(after.patterns, DPI_KIND_COUNT) - sum(before.patterns, DPI_KIND_COUNT);
    uint32_t skipped = sum(after.skipped, DPI_SKIP_COUNT) - sum(before.skipped, DPI_SKIP_COUNT);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK(r == 0 ? entered == 1 && skipped == 0 : entered == 0 && skipped == 1);
    if (r == 0) {
      int32_t mark;
      std::memcpy(&mark, msg.data() + offsetof(dip_pattern_msg, mark), sizeof mark);
      FUZZ_CHECK(mark > 0);
      marks.insert(static_cast<uint32_t>(mark));
    }
  }
  dpi_table *t = dpi_compile(s);
  if (t) {
    dpi_stats ts{};
    dpi_table_stats(t, &ts);
    FUZZ_CHECK(std::memcmp(ts.patterns, after.patterns, sizeof ts.patterns) == 0);
    FUZZ_CHECK(ts.table_bytes > 0);
    for (const char *probe : kProbes) {
      for (uint8_t proto : {6, 17}) {
        dpi_flow f{};
        dpi_verdict v{};
        dpi_pkt p{};
        p.data = reinterpret_cast<const uint8_t *>(probe);
        p.len = static_cast<uint32_t>(std::strlen(probe));
        p.l4proto = proto;
        p.family = 4;
        p.sport = 40000;
        p.dport = 80;
        int r = dpi_match(t, t, &f, &p, &v, &al.a);
        FUZZ_CHECK(r >= -1 && r <= 1);
        if (r == 1) FUZZ_CHECK(marks.count(v.appid) == 1 && v.kind < DPI_KIND_COUNT);
        dpi_flow_release(&f, &al.a);
      }
    }
    dpi_table_free(t);
  }
  dpi_set_free(s);
  FUZZ_CHECK(al.live == 0);
  return 0;
}
