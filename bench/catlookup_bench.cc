// Category database: compile time, image (= kernel) memory per name, and
// the cost of one lookup against the floor of hashing the name once, at
// 1 000 to 1 000 000 names. Both costs are measured in the same run over
// the same query names (best of five rounds).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "catdb.h"
#include "sitedb.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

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

struct Row {
  size_t names;
  double compile_s;
  size_t image_bytes;
  double lookup_ns;
  double hash_ns;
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

  double best_lookup = 1e30, best_hash = 1e30;
  for (int round = 0; round < 5; ++round) {
    uint32_t acc = 0;
    auto t = Clock::now();
    for (const std::string &s : queries) acc += static_cast<uint32_t>(catdb_lookup(&db, s.data(), s.size()));
    best_lookup = std::min(best_lookup, seconds_since(t));
    sink = acc;
    acc = 0;
    t = Clock::now();
    for (const std::string &s : queries) acc += catdb_hash(s.data(), s.size());
    best_hash = std::min(best_hash, seconds_since(t));
    sink = acc;
  }
  return Row{n, compile_s, image.size(), best_lookup * 1e9 / q, best_hash * 1e9 / q};
}

}  // namespace

int main(int argc, char **argv) {
  size_t top = 1000000;
  if (argc > 1) top = std::strtoul(argv[1], nullptr, 10);
  std::mt19937_64 rng(20261215);
  std::printf("%10s %10s %12s %10s %10s %10s %7s\n", "names", "compile s", "image bytes",
              "bytes/name", "lookup ns", "hash ns", "ratio");
  for (size_t n = 1000; n <= top; n *= 10) {
    Row r = measure(n, rng);
    std::printf("%10zu %10.3f %12zu %10.1f %10.1f %10.1f %7.2f\n", r.names, r.compile_s, r.image_bytes,
                static_cast<double>(r.image_bytes) / r.names, r.lookup_ns, r.hash_ns,
                r.lookup_ns / r.hash_ns);
  }
  return 0;
}
