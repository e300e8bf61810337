/*
 * C++ conveniences for tests over the kernel stand-in: the kernel log as
 * lines and the leftovers report as text.
 */
#pragma once

#include <string>
#include <vector>

#include "kstub/host.h"

namespace kstub {

// Every printk so far, one entry per call, as formatted.
inline std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kstub_printk_count(); ++i) out.emplace_back(kstub_printk_line(i));
  return out;
}

// What is still allocated or registered; empty when nothing is.
inline std::string leftovers() {
  char buf[1024];
  return kstub_leftovers(buf, sizeof buf) == 0 ? std::string() : std::string(buf);
}

}  // namespace kstub
