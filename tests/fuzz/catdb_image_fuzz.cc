// Category database and user table images as the module's loader gets
// them from user space. The first byte chooses the form: even = the bytes
// as they are; odd = the bytes with a correct checksum written in, so the
// structural checks behind the checksum get fuzzed too. Whatever is
// accepted must answer every stored name with a category 0..32 within the
// probe bound, and a user table must find each of its addresses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "catdb.h"
#include "fuzz_support.h"

namespace {

void seal(std::vector<uint8_t> &image, size_t field) {
  if (image.size() < field + 4) return;
  std::memset(image.data() + field, 0, 4);
  uint32_t crc = catdb_crc32(0, image.data(), image.size());
  std::memcpy(image.data() + field, &crc, 4);
}

void check_db(const std::vector<uint8_t> &image) {
  catdb db{};
  if (catdb_check(&db, image.data(), image.size(), nullptr) != CATDB_OK) {
    FUZZ_CHECK(db.hdr == nullptr);
    return;
  }
  FUZZ_CHECK(db.hdr->max_probe <= CATDB_PROBE_LIMIT);
  uint32_t found = 0;
  for (uint32_t i = 0; i <= db.mask; ++i) {
    const catdb_slot &s = db.slots[i];
    if (s.len == 0) continue;
    ++found;
    int cat = catdb_lookup(&db, db.pool + s.name_off, s.len);
    FUZZ_CHECK(cat >= 0 && cat < CATDB_CATEGORIES);
  }
  FUZZ_CHECK(found == db.hdr->names);
  // names around the stored ones must not upset the lookup either
  const char *probes[] = {"www.example", "a.b.c.test", "192.0.2.1", "x:80", ""};
  for (const char *p : probes) {
    int cat = catdb_lookup(&db, p, std::strlen(p));
    FUZZ_CHECK(cat >= CATDB_MALFORMED && cat < CATDB_CATEGORIES);
  }
}

void check_users(const std::vector<uint8_t> &image) {
  catdb_users users{};
  if (catdb_users_check(&users, image.data(), image.size()) != CATDB_OK) {
    FUZZ_CHECK(users.users == nullptr);
    return;
  }
  for (uint32_t i = 0; i < users.count; ++i) {
    const char *name = catdb_user_find(&users, users.users[i].addr);
    FUZZ_CHECK(name == nullptr ? users.users[i].name[0] == '\0' : name == users.users[i].name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool sealed = data[0] & 1;
  // an exact-size copy: reading past the image trips the sanitizer
  std::vector<uint8_t> image(data + 1, data + size);
  if (sealed) {
    if (catdb_kind(image.data(), image.size()) == 'u')
      seal(image, offsetof(catdb_users_header, checksum));
    else
      seal(image, offsetof(catdb_header, checksum));
  }
  check_db(image);
  check_users(image);
  return 0;
}
