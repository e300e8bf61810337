// Category database: compile time, image (= kernel) memory per name, and
// the cost of one lookup against the floor of hashing the name once, at
// 1 000 to 1 000 000 names. Both costs are measured in the same run over
// the same query names (best of five rounds, processor time).
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "catdb.h"
#include "bench_clock.h"
#include "sitedb.h"

namespace {

struct Clock {
  using time_point = double;
  static double now() { return bench::thread_cpu_seconds(); }
};

double seconds_since(Clock::time_point t) { return Clock::now() - t; }

// Names shaped like list entries: one to three labels of 3..14 letters
// and digits under one of a few hundred zones of the reserved test domains.
std::string random_name(std::mt19937_64 &rng) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static const char *tops[] = {"test", "example", "invalid", "example.com", "example.net"};
  std::string name;
  int labels = 1 + static_cast<int>(rng() % 3);
  for (int l = 0; l < labels; ++l) {
    int len = 3 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) name += chars[rng() % 36];
    name += '.';
  }
  name += "z" + std::to_string(rng() % 300) + ".";
  name += tops[rng() % 5];
  return name;
}

volatile uint32_t sink;

// Query names packed in one buffer.
class Names {
 public:
  void add(const std::string &s) {
    start_.push_back(text_.size());
    text_ += s;
  }
  size_t count() const { return start_.size(); }
  const char *name(size_t i) const { return text_.data() + start_[i]; }
  size_t len(size_t i) const {
    return (i + 1 < start_.size() ? start_[i + 1] : text_.size()) - start_[i];
  }

 private:
  std::string text_;
  std::vector<size_t> start_;
};

struct Row {
  size_t names;
  double compile_s;
  size_t image_bytes;
  double lookup_ns;
  double hash_ns;
  double known_ns;
  double unknown_ns;
  uint32_t max_probe;
};

Row measure(size_t n, std::mt19937_64 &rng) {
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) names.push_back(random_name(rng));

  auto t0 = Clock::now();
  sitedb::Builder b;
  for (size_t i = 0; i < n; ++i) b.add(names[i], static_cast<int>(1 + i % 32));
  std::vector<uint8_t> image = b.build();
  const double compile_s = seconds_since(t0);
  catdb db{};
  if (catdb_check(&db, image.data(), image.size(), nullptr) != CATDB_OK) {
    std::fprintf(stderr, "catlookup_bench: built image does not check\n");
    std::exit(1);
  }

  // Queries as the target hands them over: half are hosts under a listed
  // name (a "www." label in front, so the most specific probe misses
  // first), half are names the database does not know; in random order.
  const size_t q = 200000;
  std::vector<std::string> queries;
  queries.reserve(q);
  for (size_t i = 0; i < q; ++i) {
    if (i % 2 == 0)
      queries.push_back("www." + names[rng() % n]);
    else
      queries.push_back(random_name(rng));
  }
  std::shuffle(queries.begin(), queries.end(), rng);

  // The names lie one after the other, as a target's name buffer is hot
  // when it asks: the table is what may be far away, not the name.
  std::vector<Names> sets(3);  // all, found, other
  for (const std::string &s : queries) {
    sets[0].add(s);
    sets[catdb_lookup(&db, s.data(), s.size()) >= 0 ? 1 : 2].add(s);
  }

  auto time_lookups = [&](const Names &set) {
    uint32_t acc = 0;
    auto t = Clock::now();
    for (size_t i = 0; i < set.count(); ++i)
      acc += static_cast<uint32_t>(catdb_lookup(&db, set.name(i), set.len(i)));
    sink = acc;
    return seconds_since(t) * 1e9 / static_cast<double>(set.count());
  };
  auto time_hashes = [&](const Names &set) {
    uint32_t acc = 0;
    auto t = Clock::now();
    for (size_t i = 0; i < set.count(); ++i) acc += catdb_hash(set.name(i), set.len(i));
    sink = acc;
    return seconds_since(t) * 1e9 / static_cast<double>(set.count());
  };
  Row r{n, compile_s, image.size(), 1e30, 1e30, 1e30, 1e30, db.hdr->max_probe};
  for (int round = 0; round < 5; ++round) {
    r.lookup_ns = std::min(r.lookup_ns, time_lookups(sets[0]));
    r.hash_ns = std::min(r.hash_ns, time_hashes(sets[0]));
    r.known_ns = std::min(r.known_ns, time_lookups(sets[1]));
    r.unknown_ns = std::min(r.unknown_ns, time_lookups(sets[2]));
  }
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  size_t top = 1000000;
  if (argc > 1) top = std::strtoul(argv[1], nullptr, 10);
  std::mt19937_64 rng(20261215);
  std::printf("%9s %9s %11s %10s %5s %9s %8s %6s %9s %9s\n", "names", "compile s", "image bytes",
              "bytes/name", "probe", "lookup ns", "hash ns", "ratio", "found ns", "other ns");
  for (size_t n = 1000; n <= top; n *= 10) {
    Row r = measure(n, rng);
    std::printf("%9zu %9.3f %11zu %10.1f %5u %9.1f %8.1f %6.2f %9.1f %9.1f\n", r.names, r.compile_s,
                r.image_bytes, static_cast<double>(r.image_bytes) / r.names, r.max_probe, r.lookup_ns,
                r.hash_ns, r.lookup_ns / r.hash_ns, r.known_ns, r.unknown_ns);
  }
  std::printf("probe: farthest entry from its home slot; lookup: one catdb_lookup of a query name;\n"
              "hash: catdb_hash of the same name once;\n"
              "half the queries are a www. host under a listed name (found), half unknown (other)\n");
  return 0;
}
