// Names as the firewall target hands them to the lookup (HTTP Host values,
// TLS server names, DNS query names), against a small fixed database. The
// answer must be a category or one of the two refusals, must not depend on
// letter case, and must equal the answer for the name's normalized form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catdb.h"
#include "fuzz_support.h"
#include "sitedb.h"

namespace {

const catdb &sample() {
  static std::vector<uint8_t> image = [] {
    sitedb::Builder b;
    b.add("example", 7);
    b.add("news.example", 2);
    b.add("a.b.c.d.e.f.test", 3);
    b.add("192.0.2.10", 19);
    b.add("xn--bcher-kva.example", 26);
    return b.build();
  }();
  static catdb db = [] {
    catdb d{};
    FUZZ_CHECK(catdb_check(&d, image.data(), image.size(), nullptr) == CATDB_OK);
    return d;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const catdb &db = sample();
  // exact-size copy: reading past the name trips the sanitizer
  std::vector<char> name(data, data + size);
  const int cat = catdb_lookup(&db, name.data(), name.size());
  FUZZ_CHECK(cat >= CATDB_MALFORMED && cat < CATDB_CATEGORIES);

  std::vector<char> upper(name);
  for (char &c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  FUZZ_CHECK(catdb_lookup(&db, upper.data(), upper.size()) == cat);

  std::vector<char> norm(CATDB_NAME_MAX);
  unsigned int labels = 0;
  int n = catdb_normalize(name.data(), name.size(), norm.data(), &labels);
  if (n > 0) {
    norm.resize(static_cast<size_t>(n));
    FUZZ_CHECK(catdb_lookup(&db, norm.data(), norm.size()) == cat);
    FUZZ_CHECK(labels >= 1 && labels <= CATDB_LABELS_MAX);
  } else if (cat >= 0) {
    FUZZ_CHECK(!"a name the normalizer refuses was found");
  }
  return 0;
}
