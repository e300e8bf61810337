// Cost of the main jobs against the cost of the work itself, each measured
// in the same run and printed as a ratio:
//   - container check + read of a 1 MiB plain library, against the bare
//     primitives (one MD5 over the ciphertext, AES-128-ECB over it, one
//     inflate, one pass of line slicing);
//   - parse of the sample library (patterns per second, sends to a null
//     channel), against reading its lines and building one message each;
//   - the load list: parse of an 8191-byte file against one pass of number
//     reading over it, and searches against std::upper_bound;
//   - the "appid" match per packet: its decision against the bare set test,
//     and apart from it the cost of the log line every evaluation of a
//     known application writes.
// `appclass_bench --write-library DIR` only writes the 1 MiB library
// (DIR/pattern.pat) for the footprint run of scripts/bench;
// `appclass_bench ROW...` (container, parse, load_list, appid) runs only
// those rows, e.g. under perf.
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "conn_app.h"
#include "dip_msg.h"
#include "fuzz_support.h"
#include "groups/load_list.h"
#include "kstub/host.h"
#include "library/pattern_message.h"
#include "library/pattern_parser.h"
#include "protect/container.h"
#include "protect/settings.h"
#include "xt_appid.h"

#include "appid_rule.h"

namespace {

constexpr int kTextBuffer = 1048576;

// The report; the code under test prints to standard output, which the
// benchmark points at /dev/null.
FILE *g_out = stdout;

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sample library's blocks repeated up to 1 MiB of plain text (whole
// lines, leaving the reader's buffer a little room).
std::string one_mib_library(const std::string &sample) {
  std::string out;
  while (out.size() + sample.size() < static_cast<size_t>(kTextBuffer) - 4096) out += sample;
  size_t room = static_cast<size_t>(kTextBuffer) - 4096 - out.size();
  size_t cut = sample.rfind('\n', room);
  if (cut != std::string::npos) out.append(sample, 0, cut + 1);
  return out;
}

int hex_value(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

std::string unhex(const std::string &hex, size_t from) {
  std::string out((hex.size() - from) / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] =
        static_cast<char>(hex_value(hex[from + 2 * i]) << 4 | hex_value(hex[from + 2 * i + 1]));
  return out;
}

// "TABLE <key> <value>": the line scripts/bench gathers into its one table.
void table_line(const char *key, double value) {
  std::fprintf(g_out, "TABLE %s %.2f\n", key, value);
}

struct Paired;
void report(const char *what, const char *key, const Paired &p, const char *job_name,
            const char *floor_name);

// Job and floor timed back to back in each of several rounds, in CPU time
// of this thread (other programs on a shared machine do not count); the
// medians of the times and of the per-round ratios are reported.
struct Paired {
  double job, floor, ratio;
};

Paired paired_median(const std::function<void()> &job, const std::function<void()> &floor,
                     int rounds = 9) {
  std::vector<double> jobs, floors, ratios;
  job();
  floor();
  auto once = [](const std::function<void()> &fn) { return bench::cpu_time_per_call(fn, 0.02); };
  for (int r = 0; r < rounds; ++r) {
    jobs.push_back(once(job));
    floors.push_back(once(floor));
    ratios.push_back(jobs.back() / floors.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(jobs), median(floors), median(ratios)};
}

// ---- container ---------------------------------------------------------

void bench_container(const std::string &sample) {
  const std::string plain = one_mib_library(sample);
  const std::string container = fuzz::seal_container(fuzz::deflate_text(plain));
  const std::string path = fuzz::scratch_path("pattern.pat");
  fuzz::write_file(path, container);
  std::unique_ptr<char[]> text(new char[kTextBuffer]);
  const std::string_view pass = container_library_phrase();
  char line[512];

  // What the parser does with the main library: one pass that checks,
  // decrypts and inflates, then every line sliced out.
  auto job = [&] {
    int len = kTextBuffer, pos = 0;
    if (container_load(fuzz::quiet_log(), path.c_str(), pass.data(), static_cast<int>(pass.size()),
                       text.get(), &len) != ContainerLoad::kLoaded)
      std::abort();
    // The positions tell each line's length, as the floor's slicing knows it.
    size_t total = 0;
    for (int before = 0;
         container_slice_line(fuzz::quiet_log(), path.c_str(), text.get(), len, &pos, line) == 1;
         before = pos)
      total += static_cast<size_t>(pos - before);
    if (total != plain.size()) std::abort();
  };

  // The floor: the same work on bytes already in memory.
  const std::string cipher = unhex(container, 32);
  std::string key_material(container_fixed_phrase());
  key_material += pass;
  unsigned char key[EVP_MAX_MD_SIZE];
  unsigned int key_len = 0;
  EVP_Digest(key_material.data(), key_material.size(), key, &key_len, EVP_md5(), nullptr);
  std::vector<unsigned char> clear(cipher.size() + 16);
  auto floor = [&] {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(cipher.data(), cipher.size(), md, &md_len, EVP_md5(), nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int out_len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, clear.data(), &out_len,
                      reinterpret_cast<const unsigned char *>(cipher.data()),
                      static_cast<int>(cipher.size()));
    EVP_CIPHER_CTX_free(ctx);
    uLongf text_len = kTextBuffer;
    // The stream is followed by block filler, as in the file.
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = clear.data();
    zs.avail_in = static_cast<uInt>(out_len);
    zs.next_out = reinterpret_cast<Bytef *>(text.get());
    zs.avail_out = static_cast<uInt>(text_len);
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    text_len = zs.total_out;
    inflateEnd(&zs);
    size_t total = 0;
    for (size_t pos = 0; pos < text_len;) {
      const void *lf = std::memchr(text.get() + pos, '\n', text_len - pos);
      const size_t n = lf ? static_cast<const char *>(lf) - (text.get() + pos) + 1 : text_len - pos;
      std::memcpy(line, text.get() + pos, n);
      line[n] = '\0';
      total += n;
      pos += n;
    }
    if (total != plain.size()) std::abort();
  };
  std::fprintf(g_out, "container: %zu bytes of plain text, %zu of container\n", plain.size(),
               container.size());
  report("container check + read", "container", paired_median(job, floor),
         "container_load + every line", "MD5 + AES-128-ECB + inflate + line slicing");
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(key_material.data(), key_material.size());
}

// ---- parse ---------------------------------------------------------------

void bench_parse(const std::string &sample_path, const std::string &sample) {
  fuzz::reset_channel();
  g_id_pairs[0] = {0, UINT32_MAX};
  g_pair_number = 1;
  unsigned long patterns = 0;
  auto job = [&] {
    const unsigned long before = fuzz::null_engine().sends;
    app_table_clear();
    parse_pattern_file(sample_path.c_str(), 1, fuzz::null_channel(), fuzz::quiet_log());
    patterns = fuzz::null_engine().sends - before;
  };
  job();
  const unsigned long blocks = patterns;
  // One zeroed message sent per pattern, the part of both floors beyond
  // reading the lines (n, from the reading, keeps it from being skipped).
  auto send_messages = [&](size_t n) {
    for (unsigned long i = 0; i < blocks; ++i) {
      dip_pattern_msg msg;
      std::memset(&msg, 0, sizeof msg);
      msg.kind = static_cast<int>(n & 7);
      fuzz::null_channel().vexo_appclassd_netlink_update(
          DIP_MSG_PATTERN, reinterpret_cast<unsigned char *>(&msg), sizeof msg);
    }
  };
  // Floor: every line read, and one message built and sent per pattern.
  auto floor = [&] {
    std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(sample_path.c_str(), "rb"), std::fclose);
    char line[512];
    size_t n = 0;
    while (std::fgets(line, sizeof line, fp.get()) != nullptr) n += std::strlen(line);
    send_messages(n);
  };
  const Paired p = paired_median(job, floor);
  const double t = p.job;
  std::fprintf(g_out, "parse: %zu bytes, %lu patterns, %.0f patterns/s\n", sample.size(), blocks,
               static_cast<double>(blocks) / t);
  report("parse of the sample library", "parse", p, "parse_pattern_file, mode 1",
         "fgets of every line + one message per pattern");

  // The parser reads its lines in 16 KiB pieces and cuts them in place,
  // cheaper than fgets: against the same reading the floor is lower, and
  // the ratio against it goes into the table as a figure beside the row.
  std::unique_ptr<char[]> piece(new char[16384]);
  auto sliced_floor = [&] {
    std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(sample_path.c_str(), "rb"), std::fclose);
    size_t n = 0, kept = 0, got = 0;
    while ((got = std::fread(piece.get() + kept, 1, 16384 - kept, fp.get())) > 0) {
      const char *at = piece.get();
      const char *end = at + kept + got;
      while (const void *lf = std::memchr(at, '\n', static_cast<size_t>(end - at))) {
        n += static_cast<size_t>(static_cast<const char *>(lf) - at) + 1;
        at = static_cast<const char *>(lf) + 1;
      }
      kept = static_cast<size_t>(end - at);
      std::memmove(piece.get(), at, kept);
    }
    n += kept;
    send_messages(n);
  };
  const Paired sliced = paired_median(job, sliced_floor);
  std::fprintf(g_out, "%-34s %12.3f us  (read in 16 KiB pieces + memchr per line + one message per pattern)\n",
               "", sliced.floor * 1e6);
  std::fprintf(g_out, "%-34s %12.2f x that floor\n\n", "", sliced.ratio);
  table_line("parse_sliced", sliced.ratio);

  // The same library as the main container (mode 0).
  const std::string path = fuzz::scratch_path("sample.pat");
  fuzz::write_file(path, fuzz::seal_container(fuzz::deflate_text(sample)));
  const Paired c = paired_median(
      [&] { parse_pattern_file(path.c_str(), 0, fuzz::null_channel(), fuzz::quiet_log()); },
      [&] { parse_pattern_file(sample_path.c_str(), 1, fuzz::null_channel(), fuzz::quiet_log()); });
  std::fprintf(g_out,
               "parse of the sample as container: %.0f patterns/s (%.2f x the plain file)\n\n",
               static_cast<double>(blocks) / c.job, c.ratio);
}

// ---- load list -----------------------------------------------------------

void bench_load_list() {
  // 8191 bytes of single ids and ranges, as a large list would hold them.
  std::string text;
  for (uint32_t id = 1; text.size() < 8191; id += 7) {
    char row[40];
    std::snprintf(row, sizeof row, (id % 3) ? "%u\n" : "%u-%u\n", id, id + 2);
    text += row;
  }
  text.resize(8191);
  const std::string path = fuzz::scratch_path("pattern.ld");
  fuzz::write_file(path, text);
  auto job = [&] {
    g_pair_number = 0;
    id_pair_load(path.c_str());
  };
  job();
  const int ranges = g_pair_number;
  auto floor = [&] {
    std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(path.c_str(), "rb"), std::fclose);
    char buf[8192] = {};
    size_t got = std::fread(buf, 1, 8191, fp.get());
    buf[got] = '\0';
    unsigned long sum = 0;
    for (char *p = buf; *p != '\0';) {
      char *end = nullptr;
      sum += std::strtoul(p, &end, 10);
      p = end == p ? p + 1 : end;
    }
    if (sum == 0) std::abort();
  };
  std::fprintf(g_out, "load list: 8191 bytes, %d ranges\n", ranges);
  report("load list parse", "load_list", paired_median(job, floor), "id_pair_load",
         "fread + strtoul over every number");

  std::vector<uint32_t> ids(4096);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>((i * 2654435761u) % 12000);
  std::vector<uint32_t> starts;
  for (int i = 0; i < ranges; ++i) starts.push_back(g_id_pairs[i].start);
  volatile int sink = 0;
  auto search = [&] {
    int hits = 0;
    for (uint32_t id : ids) hits += id_pair_search(id) >= 0;
    sink = hits;
  };
  auto bound = [&] {
    int hits = 0;
    for (uint32_t id : ids) {
      auto it = std::upper_bound(starts.begin(), starts.end(), id);
      if (it != starts.begin() && id <= g_id_pairs[it - starts.begin() - 1].end) ++hits;
    }
    sink = hits;
  };
  const double ts = bench::best_time_per_call(search, 0.05) / static_cast<double>(ids.size());
  const double tb = bench::best_time_per_call(bound, 0.05) / static_cast<double>(ids.size());
  std::fprintf(g_out, "%-34s %12.1f ns  (id_pair_search)\n", "load list search", ts * 1e9);
  std::fprintf(g_out, "%-34s %12.1f ns  (std::upper_bound over the starts)\n", "", tb * 1e9);
  std::fprintf(g_out, "%-34s %12.2f x floor\n\n", "", ts / tb);
  (void)sink;
}

// ---- appid match ---------------------------------------------------------

void report(const char *what, const char *key, const Paired &p, const char *job_name,
            const char *floor_name) {
  std::fprintf(g_out, "%-34s %12.3f us  (%s)\n", what, p.job * 1e6, job_name);
  std::fprintf(g_out, "%-34s %12.3f us  (%s)\n", "", p.floor * 1e6, floor_name);
  std::fprintf(g_out, "%-34s %12.2f x floor (median of the per-round ratios)\n\n", "", p.ratio);
  table_line(key, p.ratio);
}

void bench_appid() {
  kstub_reset();
  if (kstub_module_load("idsieve") != 0) std::abort();
  appid_info rule;
  std::memset(&rule, 0, sizeof rule);
  rule.row_id = 3;
  for (unsigned id = 1; id <= APPID_MAX; id += 3) appid_set_add(&rule, id);
  nf_conn *ct = kstub_ct_new();
  sk_buff *skb = kstub_skb_new();
  kstub_skb_set_ct(skb, ct, 0);
  conn_app_fields *app = kstub_ct_app(ct);
  // Every id in turn, one packet each; a third of them are in the set.
  std::vector<uint32_t> ids(APPID_MAX);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i + 1);
  const double packets = static_cast<double>(ids.size());
  volatile long sink = 0;

  // The bare field test: read the connection's id, test its bit.
  auto floor = [&] {
    long hits = 0;
    for (uint32_t id : ids) {
      app->conn_appid = id;
      const uint32_t n = app->conn_appid - 1;
      hits += (rule.app_set[n / 32] >> (n % 32)) & 1;
    }
    sink = hits;
  };
  // What appid_mt decides between reading the fields and writing its line.
  auto decision = [&] {
    long hits = 0;
    for (uint32_t id : ids) {
      app->conn_appid = id;
      uint32_t tested = 0;
      hits += appid_rule_eval(&rule, app, &tested) == APPID_SET_MATCH;
    }
    sink = hits;
  };
  // appid_mt itself through the stand-in, its log line included.
  auto whole = [&] {
    long hits = 0;
    for (uint32_t id : ids) {
      app->conn_appid = id;
      int hotdrop = 0;
      hits += kstub_xt_match_call("appid", 2, skb, &rule, &hotdrop);
    }
    kstub_printk_clear();
    sink = hits;
  };
  // The same call for a rule of row 0, which ends before any log line:
  // what the stand-in's registry lookup and the call itself cost.
  appid_info row0 = rule;
  row0.row_id = 0;
  auto unlogged = [&] {
    long hits = 0;
    for (uint32_t id : ids) {
      app->conn_appid = id;
      int hotdrop = 0;
      hits += kstub_xt_match_call("appid", 2, skb, &row0, &hotdrop);
    }
    sink = hits;
  };
  // The decision and the match agree on every packet.
  decision();
  const long want = sink;
  whole();
  if (sink != want || want != (APPID_MAX + 2) / 3) std::abort();

  const Paired d = paired_median(decision, floor);
  const Paired w = paired_median(whole, unlogged, 5);
  std::fprintf(g_out, "%-34s %12.2f ns  (appid_rule_eval, the decision of appid_mt)\n",
               "appid match per packet", d.job / packets * 1e9);
  std::fprintf(g_out, "%-34s %12.2f ns  (the bare set test)\n", "", d.floor / packets * 1e9);
  std::fprintf(g_out, "%-34s %12.2f x floor   (goal <= 2)\n", "", d.ratio);
  table_line("appid", d.ratio);
  std::fprintf(g_out, "%-34s %12.2f ns  (appid_mt through the stand-in, log line included)\n",
               "", w.job / packets * 1e9);
  std::fprintf(g_out, "%-34s %12.2f ns  (the same call ending before any line)\n", "",
               w.floor / packets * 1e9);
  std::fprintf(g_out, "%-34s %12.2f ns  (the log line: the stand-in's printk formats and keeps it)\n\n",
               "", (w.job - w.floor) / packets * 1e9);
  kstub_skb_free(skb);
  kstub_ct_free(ct);
  kstub_printk_clear();
  kstub_module_unload("idsieve");
  (void)sink;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string source = APPCLASS_SOURCE_DIR;
  const std::string sample_path = source + "/tests/fixtures/library/pattern.txt";
  const std::string sample = read_text(sample_path);
  if (argc == 3 && std::strcmp(argv[1], "--write-library") == 0) {
    const std::string plain = one_mib_library(sample);
    fuzz::write_file(std::string(argv[2]) + "/pattern.pat",
                     fuzz::seal_container(fuzz::deflate_text(plain)));
    std::printf("%zu\n", plain.size());
    return 0;
  }
  std::fflush(stdout);
  g_out = fdopen(dup(STDOUT_FILENO), "w");
  if (g_out == nullptr) return 1;
  unsetenv("FUZZ_VERBOSE");  // the report goes to g_out, the rest away
  fuzz::quiet_stdout();
  auto wanted = [&](const char *row) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], row) == 0) return true;
    return false;
  };
  if (wanted("container")) bench_container(sample);
  if (wanted("parse")) bench_parse(sample_path, sample);
  if (wanted("load_list")) bench_load_list();
  if (wanted("appid")) bench_appid();
  std::fclose(g_out);
  return 0;
}
