// What the scanner prints: the flow table, the summary by application and
// by service group, as text for people or as JSON for programs.
#pragma once

#include <cstdio>
#include <string>

#include "library.h"
#include "scan.h"

namespace scan {

struct ReportInput {
  std::string capture;
  const LibraryFiles *files;
  const Library *library;
  const FlowTable *table;
  const ReadResult *read;
};

void print_text(const ReportInput &in, FILE *out);
void print_json(const ReportInput &in, FILE *out);

// "sni", "host", "dns", ... for a dpi_field value.
const char *field_name(int field);
std::string endpoint_text(int family, const Endpoint &e);
std::string protocol_name(int l4proto, int family);

}  // namespace scan
