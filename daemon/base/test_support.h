// Shared helpers of the daemon tests: a scratch directory, whole-file reads
// and writes, and a log sink that keeps every line.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/syslog_sink.h"

namespace base_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "appclass-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  // Writes content to a file of the directory and returns its path.
  std::string write(const std::string &name, const std::string &content) const {
    std::string p = file(name);
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }
  std::string write(const std::string &name, const std::vector<uint8_t> &content) const {
    return write(name, std::string(content.begin(), content.end()));
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

class LogCapture final : public LogSink {
 public:
  void line(const char *text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// A clock that never waits: each pause goes into a timeline of events
// ("sleep 1", "usleep 100") shared with whatever else the test records.
// Time stands still at `time`; local time and uptime are not available.
class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(std::vector<std::string> *events) : events_(events) {}
  time_t now() override { return time; }
  bool local_time(time_t, struct tm *) override { return false; }
  bool uptime(long *) override { return false; }
  void sleep_seconds(unsigned s) override { events_->push_back("sleep " + std::to_string(s)); }
  void sleep_micros(unsigned us) override { events_->push_back("usleep " + std::to_string(us)); }
  time_t time = 0;

 private:
  std::vector<std::string> *events_;
};

inline void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace base_test
