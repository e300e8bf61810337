// Cost of the target per packet on the captured requests, beside one memmem
// over the same payload (the least any inspection must do); prints the
// ratio of the two for each capture with its goal. Each figure is the
// median CPU time of several repetitions within this one run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <kstub/host.h>
#include <kstub/net.h>

#include "catlookup.h"
#include "test_support.h"
#include "xt_SITECATEGORY.h"

namespace {

struct Input {
  const char* file;
  bool udp;
  int https, dns;
};

const std::map<std::string, Input> kInputs = {
    {"http", {"http_get.pcap", false, 0, 0}},
    {"tls", {"tls12_sni.pcap", false, 1, 0}},
    {"dns", {"dns_a.pcap", true, 0, 1}},
};

wf::Bytes request_of(const Input& in) {
  auto pkts = wf::read_pcap(wf::fixture(in.file));
  auto c = in.udp ? wf::first_udp(pkts) : wf::first_tcp_with_payload(pkts);
  wf::fix_checksums(c.ip);
  return c.ip;
}

void BM_Target(benchmark::State& state, const std::string& which) {
  const Input& in = kInputs.at(which);
  wf::Bytes ip = request_of(in);
  sitecategory_info info;
  std::memset(&info, 0, sizeof info);
  info.https_mode = in.https;
  info.dns_mode = in.dns;
  catlookup_reset();
  catlookup_set_default(2);  // allowed, not logged: the common path
  sk_buff* skb = kstub_net_skb_build(ip.data(), ip.size(), SIZE_MAX, 0, 64, 0);
  unsigned long allocs = kstub_alloc_total(), packets = kstub_net_skb_made();
  for (auto _ : state) {
    long v = kstub_xt_target_call("SITECATEGORY", 2, skb, &info, 2);
    benchmark::DoNotOptimize(v);
  }
  if (kstub_alloc_total() != allocs || kstub_net_skb_made() != packets)
    state.SkipWithError("the decision path allocated");
  kstub_net_skb_free(skb);
}

void BM_Memmem(benchmark::State& state, const std::string& which) {
  wf::Bytes ip = request_of(kInputs.at(which));
  size_t off = kInputs.at(which).udp ? wf::ip_hl(ip) + 8 : wf::tcp_payload_off(ip);
  const char needle[] = "\r\nNo-Such-Header: ";
  for (auto _ : state) {
    const void* r = memmem(ip.data() + off, ip.size() - off, needle, sizeof needle - 1);
    benchmark::DoNotOptimize(r);
  }
}

constexpr int kRepetitions = 7;
constexpr double kGoal = 2.0;  // per packet, against one memmem

// Keeps each benchmark's median CPU time to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const auto& [name, in] : kInputs) {
      auto t = ns_.find("BM_Target/" + name), m = ns_.find("BM_Memmem/" + name);
      if (t == ns_.end() || m == ns_.end() || m->second <= 0) continue;
      std::printf("ratio %-4s sitecategory_tg / memmem = %.2f  (goal <= %.0f; median of %d)\n",
                  name.c_str(), t->second / m->second, kGoal, kRepetitions);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  kstub_reset();
  if (kstub_module_load("webfence") != 0) {
    std::fprintf(stderr, "webfence did not load\n");
    return 1;
  }
  for (const auto& [name, in] : kInputs) {
    (void)in;
    benchmark::RegisterBenchmark(("BM_Target/" + name).c_str(), BM_Target, name)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("BM_Memmem/" + name).c_str(), BM_Memmem, name)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  kstub_module_unload("webfence");
  return 0;
}
