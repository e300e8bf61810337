// Shared helpers of the daemon tests: a scratch directory, a log sink that
// keeps every line, and a maker of containers that uses none of our code.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protect/info_log.h"
#include "protect/settings.h"

namespace protect_test {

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

 private:
  std::filesystem::path path_;
};

class LogCapture final : public LogSink {
 public:
  LogCapture() { set_log_sink(this); }
  ~LogCapture() override { set_log_sink(nullptr); }
  void line(const char *text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

inline void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the independent container maker on plain; extra are its options.
// Returns the container path, or "" when the maker failed.
inline std::string make_container(
    const ScratchDir &dir, const std::string &name, const std::string &plain,
    const std::string &extra = "",
    const std::string &library = std::string(container_library_phrase())) {
  const std::string in = dir.file(name + ".plain");
  const std::string out = dir.file(name);
  write_file(in, plain);
  setenv("CONTAINER_FIXED_PHRASE", std::string(container_fixed_phrase()).c_str(), 1);
  setenv("CONTAINER_LIBRARY_PHRASE", library.c_str(), 1);
  const std::string cmd = std::string("python3 '") + CONTAINER_FIXTURE_TOOL + "' " + extra + " '" +
                          in + "' '" + out + "'";
  const int rc = std::system(cmd.c_str());
  unsetenv("CONTAINER_FIXED_PHRASE");
  unsetenv("CONTAINER_LIBRARY_PHRASE");
  return rc == 0 ? out : std::string();
}

}  // namespace protect_test
