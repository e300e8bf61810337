// The sitecat program end to end on the sample lists: compile, inspect,
// look up from a file, and what it writes to the device.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Both paths come from build-time macros.
const std::string kWork = SITECAT_WORKDIR;
const std::string kSample = SITECAT_SAMPLE;

struct Result {
  int status;
  std::string out;
};

// Runs sitecat with a shell-quoted argument string; stderr joins stdout.
Result sitecat(const std::string &args, const std::string &env = "") {
  std::string cmd = env + " " SITECAT_RUNNER " " SITECAT_PROGRAM " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses EXPECT rather than ASSERT, so the path is returned even when the build fails and the
// caller's checks report the failure.
std::string sample_db() {
  const std::string db = kWork + "/sample.db";
  Result r = sitecat("build " + db + " --lists " + kSample + "/lists --map " + kSample +
                  "/categories.map --table " + kSample + "/extra.tsv");
  EXPECT_EQ(r.status, 0) << r.out;
  return db;
}

TEST(Sitecat, BuildsTheSampleAndAnswersFromTheFile) {
  const std::string db = kWork + "/sample.db";
  Result r = sitecat("build " + db + " --lists " + kSample + "/lists --map " + kSample +
                  "/categories.map --table " + kSample + "/extra.tsv");
  ASSERT_EQ(r.status, 0) << r.out;
  // xxx.test is listed under malware and adult: mapped first, malware wins
  EXPECT_NE(r.out.find(": 14 names, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 in two categories, 0 skipped"), std::string::npos) << r.out;

  r = sitecat("lookup --db " + db +
              " blocked.example www.xxx.test 192.0.2.66 NEWS.example.:80 unlisted.test 'bad name'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "blocked.example 1\nwww.xxx.test 19\n192.0.2.66 19\nNEWS.example.:80 2\n"
            "unlisted.test 0\nbad name 0\n");
  r = sitecat("info " + db);
  EXPECT_EQ(r.status, 0);
  // rfind at position 0 returning 0 means the output starts with this text.
  EXPECT_EQ(r.out.rfind("version 2, 14 names, ", 0), 0u) << r.out;
}

TEST(Sitecat, LoadWritesTheWholeImageInOneGo) {
  const std::string db = sample_db();
  const std::string dev = kWork + "/device";
  // A plain empty file stands in for the device, so the bytes written by load can be compared with
  // the database file.
  std::ofstream(dev, std::ios::trunc).close();
  Result r = sitecat("load " + db, "SITECAT_DEVICE=" + dev);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(slurp(dev), slurp(db));

  // a damaged file is named before anything reaches the device
  std::string bad = slurp(db);
  // Flipping one bit of the last pool byte keeps the layout valid but breaks the CRC, which covers
  // the whole image.
  bad[bad.size() - 1] ^= 1;
  std::ofstream(kWork + "/bad.db", std::ios::binary) << bad;
  // The device is emptied first, so an empty result shows that nothing was written.
  std::ofstream(dev, std::ios::trunc).close();
  r = sitecat("load " + kWork + "/bad.db", "SITECAT_DEVICE=" + dev);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("checksum mismatch"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(dev), "");

  std::ofstream(kWork + "/users.txt") << "192.0.2.7 alice\n";
  r = sitecat("users " + kWork + "/users.txt", "SITECAT_DEVICE=" + dev);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(slurp(dev).substr(0, 4), "SCUS");
  // One user gives a 32-byte header plus one 36-byte entry.
  EXPECT_EQ(slurp(dev).size(), 32u + 36u);
}

TEST(Sitecat, RefusesBadInputAndUsage) {
  std::ofstream(kWork + "/bad.tsv") << "good.example\t2\nno-index.example\n";
  Result r = sitecat("build " + kWork + "/x.db --table " + kWork + "/bad.tsv");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad.tsv:2: want NAME<TAB>INDEX (0..32)"), std::string::npos) << r.out;

  // 33 is outside the index range of the map.
  std::ofstream(kWork + "/bad.map") << "news 33\n";
  r = sitecat("build " + kWork + "/x.db --lists " + kSample + "/lists --map " + kWork + "/bad.map");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("bad.map:1:"), std::string::npos) << r.out;

  // A mapped category with no list directory fails when its domains file is opened.
  std::ofstream(kWork + "/missing.map") << "nosuch 2\n";
  r = sitecat("build " + kWork + "/x.db --lists " + kSample + "/lists --map " + kWork + "/missing.map");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("nosuch/domains"), std::string::npos) << r.out;

  // Missing arguments and unknown commands give the usage status 2.
  EXPECT_EQ(sitecat("").status, 2);
  EXPECT_EQ(sitecat("build " + kWork + "/x.db").status, 2);
  EXPECT_EQ(sitecat("lookup").status, 2);
  EXPECT_EQ(sitecat("frobnicate").status, 2);
  // A load that cannot complete exits 1, not with the usage status.
  r = sitecat("load " + kWork + "/x.db", "SITECAT_DEVICE=" + kWork + "/no/such/device");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
