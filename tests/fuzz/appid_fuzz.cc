// The "appid" match (module idsieve on the kernel stand-in) on arbitrary
// rule option records and connection fields.  The match may write the two
// resolved fields only when it matches in set mode, and then exactly the
// connection's id and the rule's row; it never hot-drops and never logs
// more than one line per packet.
//
// Input: 264 bytes of option record (zero-filled when shorter), 12 bytes of
// connection fields (conn_appid, resolved_appid, resolved_policy), one flag
// byte (bit 0: packet without a tracked connection, bit 1: IPv6 family,
// bits 2-4: connection state).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "conn_app.h"
#include "fuzz_support.h"
#include "kstub/host.h"
#include "xt_appid.h"

namespace {

constexpr unsigned kIPv4 = 2;
constexpr unsigned kIPv6 = 10;

void load_once() {
  static bool loaded = false;
  if (loaded) return;
  kstub_reset();
  FUZZ_CHECK(kstub_module_load("idsieve") == 0);
  loaded = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  load_once();
  unsigned char bytes[sizeof(appid_info) + sizeof(conn_app_fields) + 1] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  appid_info rule;
  std::memcpy(&rule, bytes, sizeof rule);
  conn_app_fields fields;
  std::memcpy(&fields, bytes + sizeof rule, sizeof fields);
  const unsigned char flags = bytes[sizeof rule + sizeof fields];

  nf_conn *ct = kstub_ct_new();
  *kstub_ct_app(ct) = fields;
  sk_buff *skb = kstub_skb_new();
  const bool tracked = (flags & 1) == 0;
  if (tracked) kstub_skb_set_ct(skb, ct, (flags >> 2) & 7);
  kstub_printk_clear();

  int hotdrop = -1;
  const int matched =
      kstub_xt_match_call("appid", (flags & 2) ? kIPv6 : kIPv4, skb, &rule, &hotdrop);
  const conn_app_fields after = *kstub_ct_app(ct);

  FUZZ_CHECK(hotdrop == 0);
  FUZZ_CHECK(matched == 0 || matched == 1);
  FUZZ_CHECK(kstub_printk_count() <= 1);
  FUZZ_CHECK(after.conn_appid == fields.conn_appid);
  if (!tracked || rule.row_id == 0) FUZZ_CHECK(matched == 0);
  const bool wrote = after.resolved_appid != fields.resolved_appid ||
                     after.resolved_policy != fields.resolved_policy;
  if (rule.mode == APPID_MODE_POLICY) {
    FUZZ_CHECK(!wrote);
  } else if (matched) {
    const uint32_t id = fields.conn_appid;
    FUZZ_CHECK(id >= 1 && id <= APPID_MAX);
    FUZZ_CHECK((rule.app_set[(id - 1) / 32] >> ((id - 1) % 32)) & 1);
    FUZZ_CHECK(after.resolved_appid == id);
    FUZZ_CHECK(after.resolved_policy == static_cast<uint32_t>(rule.row_id));
  } else {
    FUZZ_CHECK(!wrote);
  }

  kstub_skb_free(skb);
  kstub_ct_free(ct);
  FUZZ_CHECK(kstub_warnings() == 0);
  return 0;
}
