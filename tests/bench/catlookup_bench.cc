// Category database: compile time, image (= kernel) memory per name, and
// the cost of one lookup against two floors, at 1 000 to 1 000 000 names:
// hashing the name once, and hashing it once plus one read at the slot the
// hash picks in a table of the image's size (the memory access no lookup
// can avoid once the table outgrows the caches). Job and floors are timed
// back to back in each round over the same query names (processor time);
// every figure is the median over the rounds, a ratio the median of the
// per-round ratios.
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
  double access_ns;  // hash + one read at a slot of a table of the image's size
  double ratio_hash;
  double ratio_access;
  double known_ns;
  double unknown_ns;
  uint32_t max_probe;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  // The floor's table: as large as the image, every page touched, read
  // at the 8-byte slot the name's hash picks.
  std::vector<uint64_t> table(std::max<size_t>(image.size() / 8, 1));
  for (size_t i = 0; i < table.size(); ++i) table[i] = i * 0x9e3779b97f4a7c15u;
  auto time_access = [&](const Names &set) {
    uint64_t acc = 0;
    auto t = Clock::now();
    for (size_t i = 0; i < set.count(); ++i) {
      uint32_t h = catdb_hash(set.name(i), set.len(i));
      acc += table[(uint64_t{h} * table.size()) >> 32];
    }
    sink = static_cast<uint32_t>(acc);
    return seconds_since(t) * 1e9 / static_cast<double>(set.count());
  };
  const int rounds = 7;
  std::vector<double> lookup, hash, access, known, unknown, ratio_hash, ratio_access;
  for (int round = 0; round < rounds; ++round) {
    lookup.push_back(time_lookups(sets[0]));
    hash.push_back(time_hashes(sets[0]));
    access.push_back(time_access(sets[0]));
    ratio_hash.push_back(lookup.back() / hash.back());
    ratio_access.push_back(lookup.back() / access.back());
    known.push_back(time_lookups(sets[1]));
    unknown.push_back(time_lookups(sets[2]));
  }
  Row r{n,
        compile_s,
        image.size(),
        median(lookup),
        median(hash),
        median(access),
        median(ratio_hash),
        median(ratio_access),
        median(known),
        median(unknown),
        db.hdr->max_probe};
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  size_t top = 1000000;
  if (argc > 1) top = std::strtoul(argv[1], nullptr, 10);
  std::mt19937_64 rng(20261215);
  std::printf("%9s %9s %11s %10s %5s %9s %8s %6s %9s %6s %9s %9s\n", "names", "compile s",
              "image bytes", "bytes/name", "probe", "lookup ns", "hash ns", "ratio", "+read ns",
              "ratio", "found ns", "other ns");
  std::vector<Row> rows;
  for (size_t n = 1000; n <= top; n *= 10) {
    Row r = measure(n, rng);
    std::printf("%9zu %9.3f %11zu %10.1f %5u %9.1f %8.1f %6.2f %9.1f %6.2f %9.1f %9.1f\n", r.names,
                r.compile_s, r.image_bytes, static_cast<double>(r.image_bytes) / r.names, r.max_probe,
                r.lookup_ns, r.hash_ns, r.ratio_hash, r.access_ns, r.ratio_access, r.known_ns,
                r.unknown_ns);
    std::fflush(stdout);
    rows.push_back(r);
  }
  std::printf("probe: farthest entry from its home slot; lookup: one catdb_lookup of a query name;\n"
              "hash: catdb_hash of the same name once; +read: the hash and one read at the slot\n"
              "it picks in a table of the image's size; ratio: lookup over the floor beside it;\n"
              "half the queries are a www. host under a listed name (found), half unknown (other)\n");
  // While the table fits in the caches (10 000 names and fewer) the row is
  // held to the bare hash; past that, to the hash and the one memory read
  // every lookup makes.
  for (const Row &r : rows)
    std::printf("TABLE catlookup_%zu %.2f\n", r.names, r.names <= 10000 ? r.ratio_hash : r.ratio_access);
  return 0;
}
