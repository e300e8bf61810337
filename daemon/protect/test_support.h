// Shared helpers of the protected-file tests: a maker of containers that
// uses none of our code, beside the general helpers of base/test_support.h.
#pragma once

#include <cstdlib>
#include <string>

#include "base/test_support.h"
#include "protect/settings.h"

namespace protect_test {

using base_test::LogCapture;
using base_test::read_file;
using base_test::ScratchDir;
using base_test::write_file;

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
