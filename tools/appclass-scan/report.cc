/*
 * Builds the scanner's report from a filled flow table and its loaded library, either as aligned
 * text columns or as one JSON document. Each printer first walks the flows for one row or object
 * per flow. It then calls summarise to total flows, packets and bytes per application id and per
 * service group. Those totals come back from by_bytes ordered by bytes, largest first. A flow
 * counts as identified only when its result is 1; all other flows are totalled under kUnknown and
 * group -1. Application and group names come from the library's app lookup.
 */
#include "report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <vector>

namespace scan {
namespace {

// UINT32_MAX also places this key after every real id in the map, so among equal byte totals the
// unknown row comes last.
constexpr uint32_t kUnknown = UINT32_MAX;  // summary key of flows without an application

struct Totals {
  uint64_t flows = 0, packets = 0, bytes = 0;
};

struct Summary {
  std::map<uint32_t, Totals> by_app;
  std::map<int32_t, Totals> by_group;  // -1: no application
};

// Each flow adds to exactly one application entry and one group entry, so the flow counts of both
// maps each sum to flows().size(). Packets and bytes are summed over both directions.
Summary summarise(const ReportInput &in) {
  Summary s;
  for (const Flow &f : in.table->flows()) {
    const uint64_t pk = f.packets[0] + f.packets[1];
    const uint64_t by = f.bytes[0] + f.bytes[1];
    const uint32_t app = f.result == 1 ? f.verdict.appid : kUnknown;
    // An identified flow takes the group_id stored in the library entry for its id.
    const int32_t group = app == kUnknown ? -1 : in.library->app(app).group_id;
    // operator[] creates a zeroed Totals the first time a key is seen, so no entry has to exist
    // beforehand.
    for (Totals *t : {&s.by_app[app], &s.by_group[group]}) {
      t->flows++;
      t->packets += pk;
      t->bytes += by;
    }
  }
  return s;
}

// Copies the map into a vector and sorts it by bytes, largest first. The stable sort keeps
// ascending key order for ties, so {3: 100 bytes, 7: 500 bytes, kUnknown: 100 bytes} comes out as
// 7, 3, kUnknown.
template <typename K>
std::vector<std::pair<K, Totals>> by_bytes(const std::map<K, Totals> &m) {
  std::vector<std::pair<K, Totals>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(),
                   [](const auto &a, const auto &b) { return a.second.bytes > b.second.bytes; });
  return v;
}

// Finds a group's name by scanning app ids 0 to 4095 and taking the first known entry with this
// group id and a non-empty name. When no entry matches, id 2 comes out as "group 2". A negative id
// gives "-".
std::string group_name(const Library &lib, int32_t id) {
  if (id < 0) return "-";
  for (uint32_t app = 0; app < 4096; app++) {
    const AppInfo &a = lib.app(app);
    if (a.known && a.group_id == id && !a.group_name.empty()) return a.group_name;
  }
  return "group " + std::to_string(id);
}

// Maps the matcher result: 1 is identified, -1 is gave up, and anything else, including 0, is
// undecided.
std::string status_text(const Flow &f) {
  if (f.result == 1) return "identified";
  if (f.result == -1) return "gave up";
  return "undecided";
}

// For an identified flow, combines the field name with the verdict kind, for example field 3 with
// kind 2 gives "host (kind 2)".
std::string decided_by(const Flow &f) {
  if (f.result != 1) return f.result == -1 ? "- (gave up)" : "-";
  return std::string(field_name(f.verdict.field)) + " (kind " + std::to_string(f.verdict.kind) + ")";
}

// Rows of cells printed with every column as wide as its widest cell.
void print_columns(const std::vector<std::vector<std::string>> &rows, FILE *out,
                   const std::vector<bool> &right) {
  // Rows may have different lengths; a column's width is the largest byte length among the cells
  // that reach it.
  std::vector<size_t> width;
  for (const auto &r : rows)
    for (size_t i = 0; i < r.size(); i++) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  for (const auto &r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); i++) {
      const bool last = i + 1 == r.size();
      const size_t pad = width[i] - r[i].size();
      // Right-aligned columns are padded before the cell and left-aligned ones after it. The last
      // cell gets no padding after it, and cells are joined by two spaces. Columns beyond the end
      // of right are left-aligned. With widths {3, 5}, right {true, false} and row {"7", "ab"},
      // the line is "  7  ab".
      if (i < right.size() && right[i]) line.append(pad, ' ');
      line += r[i];
      if (!last && !(i < right.size() && right[i])) line.append(pad, ' ');
      if (!last) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    fprintf(out, "%s\n", line.c_str());
  }
}

std::string json_string(const std::string &s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

// Family 4 formats the first 4 address bytes as IPv4; any other family formats all 16 as IPv6.
std::string json_endpoint(int family, const Endpoint &e) {
  char a[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, e.addr.data(), a, sizeof a);
  return "{\"address\": " + json_string(a) + ", \"port\": " + std::to_string(e.port) + "}";
}

}  // namespace

// Indexed by the verdict's field number; a number outside 0 to DPI_FIELD_COUNT-1 gives "?" rather
// than reading past the table.
const char *field_name(int field) {
  static const char *const names[DPI_FIELD_COUNT] = {
      "addresses/ports", "bytes", "url", "host", "referer", "user-agent", "range",
      "content-type", "server", "cookie", "dns", "sni", "lengths", "method"};
  return field >= 0 && field < DPI_FIELD_COUNT ? names[field] : "?";
}

std::string endpoint_text(int family, const Endpoint &e) {
  char a[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, e.addr.data(), a, sizeof a);
  if (family == 6) return "[" + std::string(a) + "]:" + std::to_string(e.port);
  return std::string(a) + ":" + std::to_string(e.port);
}

// Uses the IP protocol numbers 6, 17, 1 and 58. Any other number is shown with its IP version, for
// example 47 over IPv4 gives "IPv4/47".
std::string protocol_name(int l4proto, int family) {
  switch (l4proto) {
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    case 1:
      return "ICMP";
    case 58:
      return "ICMPv6";
    default:
      return (family == 6 ? "IPv6/" : "IPv4/") + std::to_string(l4proto);
  }
}

void print_text(const ReportInput &in, FILE *out) {
  const Library &lib = *in.library;
  std::vector<std::vector<std::string>> rows = {{"#", "proto", "client", "server", "pkts>",
                                                 "bytes>", "pkts<", "bytes<", "app", "application",
                                                 "group", "decided by"}};
  // Flows are numbered from 1 in table order, which is the order of first appearance.
  size_t n = 0;
  for (const Flow &f : in.table->flows()) {
    const bool known = f.result == 1;
    // Unidentified flows look up kUnknown, but that entry is only read when known is true.
    const AppInfo &a = lib.app(known ? f.verdict.appid : kUnknown);
    // The ">" columns hold index 0, client to server, and the "<" columns hold index 1. An
    // identified id missing from the library is shown as "id N".
    rows.push_back({std::to_string(++n), protocol_name(f.l4proto, f.family),
                    endpoint_text(f.family, f.client), endpoint_text(f.family, f.server),
                    std::to_string(f.packets[0]), std::to_string(f.bytes[0]),
                    std::to_string(f.packets[1]), std::to_string(f.bytes[1]),
                    known ? std::to_string(f.verdict.appid) : "-",
                    known ? (a.known ? a.name : "id " + std::to_string(f.verdict.appid)) : "unknown",
                    known && !a.group_name.empty() ? a.group_name : "-", decided_by(f)});
  }
  fprintf(out, "Flows of %s\n\n", in.capture.c_str());
  // Nine flags for twelve columns: the number and counters are right-aligned, and application,
  // group and decided-by fall back to left.
  print_columns(rows, out, {true, false, false, false, true, true, true, true, true});

  const Summary s = summarise(in);
  std::vector<std::vector<std::string>> apps = {
      {"app", "application", "group", "flows", "packets", "bytes"}};
  for (const auto &[id, t] : by_bytes(s.by_app)) {
    const AppInfo &a = lib.app(id);
    apps.push_back({id == kUnknown ? "-" : std::to_string(id),
                    id == kUnknown ? "unknown" : (a.known ? a.name : "id " + std::to_string(id)),
                    id == kUnknown || a.group_name.empty() ? "-" : a.group_name,
                    std::to_string(t.flows), std::to_string(t.packets), std::to_string(t.bytes)});
  }
  fprintf(out, "\nBy application\n\n");
  print_columns(apps, out, {true, false, false, true, true, true});

  std::vector<std::vector<std::string>> groups = {{"group", "name", "flows", "packets", "bytes"}};
  for (const auto &[id, t] : by_bytes(s.by_group))
    groups.push_back({id < 0 ? "-" : std::to_string(id), id < 0 ? "unknown" : group_name(lib, id),
                      std::to_string(t.flows), std::to_string(t.packets), std::to_string(t.bytes)});
  fprintf(out, "\nBy service group\n\n");
  print_columns(groups, out, {true, false, true, true, true});

  const Counters &c = in.table->counters();
  uint64_t identified = 0;
  // The identified count is taken again from the flows, not from the summary.
  for (const Flow &f : in.table->flows()) identified += f.result == 1;
  fprintf(out,
          "\n%llu packets (%llu bytes), %zu flows, %llu identified; not IP %llu, later fragments "
          "%llu, cut short %llu\n",
          static_cast<unsigned long long>(c.packets), static_cast<unsigned long long>(c.bytes),
          in.table->flows().size(), static_cast<unsigned long long>(identified),
          static_cast<unsigned long long>(c.not_ip), static_cast<unsigned long long>(c.fragments),
          static_cast<unsigned long long>(c.truncated));
  uint32_t skipped = 0;
  // The skipped total is the sum over all skip reasons; the JSON report lists them one by one.
  for (uint32_t k : lib.skipped) skipped += k;
  fprintf(out, "library: %u applications, %u patterns entered, %u skipped\n", lib.applications,
          lib.entered, skipped);
}

// Builds the whole document in one string and writes it with a single fputs at the end. Custom and
// load-list paths appear as null when empty.
void print_json(const ReportInput &in, FILE *out) {
  const Library &lib = *in.library;
  std::string o = "{\n  \"capture\": " + json_string(in.capture) +
                  ",\n  \"link_type\": " + std::to_string(in.read->link_type) + ",\n";
  o += "  \"library\": {\"main\": " + json_string(in.files->library) +
       ", \"custom\": " + (in.files->custom.empty() ? "null" : json_string(in.files->custom)) +
       ", \"load_list\": " +
       (in.files->load_list.empty() ? "null" : json_string(in.files->load_list)) +
       ", \"applications\": " + std::to_string(lib.applications) +
       ", \"patterns\": " + std::to_string(lib.messages) +
       ", \"entered\": " + std::to_string(lib.entered) + ", \"skipped\": {";
  // One key per skip reason, named by skip_reason_name, with a comma before every entry except the
  // first.
  for (int i = 0; i < DPI_SKIP_COUNT; i++)
    o += (i ? ", " : "") + json_string(skip_reason_name(i)) + ": " + std::to_string(lib.skipped[i]);
  o += "}, \"table_bytes\": " + std::to_string(lib.table_bytes) + "},\n";
  const Counters &c = in.table->counters();
  o += "  \"packets\": {\"total\": " + std::to_string(c.packets) +
       ", \"bytes\": " + std::to_string(c.bytes) + ", \"not_ip\": " + std::to_string(c.not_ip) +
       ", \"fragments\": " + std::to_string(c.fragments) +
       ", \"cut_short\": " + std::to_string(c.truncated) + "},\n";
  // The error key appears only when the read did not end in kOk, so a damaged capture still yields
  // its flows together with the message.
  if (in.read->status != ReadStatus::kOk) o += "  \"error\": " + json_string(in.read->error) + ",\n";
  o += "  \"flows\": [";
  bool first = true;
  for (const Flow &f : in.table->flows()) {
    const bool known = f.result == 1;
    const AppInfo &a = lib.app(known ? f.verdict.appid : kUnknown);
    // Times are written with six decimals, which is microsecond resolution.
    char times[96];
    snprintf(times, sizeof times, "\"first_seen\": %.6f, \"last_seen\": %.6f", f.first_seen,
             f.last_seen);
    // The first flag puts a comma before every element except the first, so an empty table
    // produces "[\n  ]".
    o += first ? "\n" : ",\n";
    first = false;
    o += "    {\"protocol\": " + json_string(protocol_name(f.l4proto, f.family)) +
         ", \"ip_version\": " + std::to_string(f.family) +
         ", \"client\": " + json_endpoint(f.family, f.client) +
         ", \"server\": " + json_endpoint(f.family, f.server) + ", \"packets\": [" +
         std::to_string(f.packets[0]) + ", " + std::to_string(f.packets[1]) + "], \"bytes\": [" +
         std::to_string(f.bytes[0]) + ", " + std::to_string(f.bytes[1]) + "], " + times +
         ", \"status\": " + json_string(status_text(f));
    // Library names and the group are null when the id is not in the library. Unidentified flows
    // carry null for app_id, application, group_id, group and decided_by, and have no chn_name or
    // tw_name keys.
    if (known) {
      o += ", \"app_id\": " + std::to_string(f.verdict.appid) +
           ", \"application\": " + (a.known ? json_string(a.name) : "null") +
           ", \"chn_name\": " + (a.known ? json_string(a.chn_name) : "null") +
           ", \"tw_name\": " + (a.known ? json_string(a.tw_name) : "null") +
           ", \"group_id\": " + (a.known ? std::to_string(a.group_id) : "null") +
           ", \"group\": " + (a.known && !a.group_name.empty() ? json_string(a.group_name) : "null") +
           ", \"decided_by\": {\"kind\": " + std::to_string(f.verdict.kind) +
           ", \"field\": " + json_string(field_name(f.verdict.field)) +
           ", \"pattern\": " + std::to_string(f.verdict.pattern) + "}";
    } else {
      o += ", \"app_id\": null, \"application\": null, \"group_id\": null, \"group\": null, "
           "\"decided_by\": null";
    }
    o += "}";
  }
  o += "\n  ],\n";
  const Summary s = summarise(in);
  o += "  \"applications\": [";
  first = true;
  for (const auto &[id, t] : by_bytes(s.by_app)) {
    const AppInfo &a = lib.app(id);
    o += first ? "\n" : ",\n";
    first = false;
    // The unknown bucket is written with null id, name and group.
    o += "    {\"app_id\": " + (id == kUnknown ? std::string("null") : std::to_string(id)) +
         ", \"application\": " + (id != kUnknown && a.known ? json_string(a.name) : "null") +
         ", \"group_id\": " + (id != kUnknown && a.known ? std::to_string(a.group_id) : "null") +
         ", \"flows\": " + std::to_string(t.flows) + ", \"packets\": " + std::to_string(t.packets) +
         ", \"bytes\": " + std::to_string(t.bytes) + "}";
  }
  o += "\n  ],\n  \"groups\": [";
  first = true;
  for (const auto &[id, t] : by_bytes(s.by_group)) {
    o += first ? "\n" : ",\n";
    first = false;
    // Group -1 becomes null, and every other group is named through group_name.
    o += "    {\"group_id\": " + (id < 0 ? std::string("null") : std::to_string(id)) +
         ", \"group\": " + (id < 0 ? std::string("null") : json_string(group_name(lib, id))) +
         ", \"flows\": " + std::to_string(t.flows) + ", \"packets\": " + std::to_string(t.packets) +
         ", \"bytes\": " + std::to_string(t.bytes) + "}";
  }
  o += "\n  ]\n}\n";
  fputs(o.c_str(), out);
}

}  // namespace scan
