#include "update/update_job.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "protect/signature_test_fixture.h"
#include "update/update_settings.h"

namespace {

using protect_test::read_file;
using protect_test::write_file;
using sign_test::KeyPair;
using sign_test::signature_file;

// Both names are built from kUpdateArchiveName. Every URL and local path in the tests is derived
// from them.
const std::string kSigName = "QUILLET-FEATURE-LIB0.tgz.sig";
const std::string kArchive = "QUILLET-FEATURE-LIB0.tgz";

// A download tool and tar that answer from a table of URLs.
class FakeStarter final : public ProcessStarter {
 public:
  // One canned wget outcome: status is returned as the child's wait status, and body is what the
  // child writes to stdout.
  struct Reply {
    int status;
    std::string body;
  };
  // Keyed by the full URL, which the job passes as wget's last argument.
  std::map<std::string, Reply> urls;
  // Every command run, tar included, in call order. Tests count and inspect these.
  std::vector<ChildCommand> runs;
  // Returned for every tar run, listing and extraction alike, so a nonzero value fails the first
  // tar step.
  int tar_status = 0;
  // Called before the reply is produced. Tests use it to note the clock or to rewrite files while
  // an attempt is running.
  std::function<void(const ChildCommand &)> on_run;

  // Answers wget only when its output goes to stdout_fd. A wget without a stdout pipe, or any
  // other program, gets -1. A URL missing from the table gets 8 << 8, an exit status of 8 in the
  // wait-status encoding.
  int run(const ChildCommand &cmd) override {
    runs.push_back(cmd);
    if (on_run) on_run(cmd);
    if (cmd.program == "tar") return tar_status;
    if (cmd.program != "wget" || cmd.stdout_fd < 0) return -1;
    const auto it = urls.find(cmd.args.back());
    if (it == urls.end()) return 8 << 8;  // wget's "server error" exit
    // Like the real starter: output past the bound is cut and the child
    // killed.
    const std::string &body = it->second.body;
    // A negative stdout_cap means unbounded. With cap 13 and a 14-byte body, 13 bytes are written
    // and SIGKILL is returned as a signal-terminated status instead of the reply's own status.
    const bool over = cmd.stdout_cap >= 0 && body.size() > static_cast<size_t>(cmd.stdout_cap);
    const size_t len = over ? static_cast<size_t>(cmd.stdout_cap) : body.size();
    EXPECT_EQ(write(cmd.stdout_fd, body.data(), len), static_cast<ssize_t>(len));
    return over ? SIGKILL : it->second.status;
  }
  // The URLs of the wget runs in order. A test that expects both downloads compares its size with
  // 2.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const ChildCommand &c : runs)
      if (c.program == "wget") out.push_back(c.args.back());
    return out;
  }
};

// A clock that moves only when the job sleeps; local time is UTC.  The
// random numbers are scripted.
class FakeSystem final : public Clock, public Randomness {
 public:
  // Seconds since the epoch. Only sleep_seconds advances it.
  time_t clock = 0;
  // When set, local_time fails, to exercise the job's fallback when no local time is available.
  bool local_fails = false;
  // When set, uptime fails after storing up, so the job has to fall back on a random number.
  bool uptime_fails = false;
  long up = 0;
  // Consumed front to back. Once they run out, next returns 0.
  std::vector<long> randoms;
  size_t next_index = 0;
  // Every seed the job passes, in order. The slot tests check that the seed is the clock plus the
  // uptime.
  std::vector<unsigned> seeds;
  long slept = 0;
  int loads = 0;  // full loads the job asked for
  // Runs after each advance of the clock. The weekly-loop test uses it as a guard against a job
  // that never stops.
  std::function<void()> on_sleep;

  time_t now() override { return clock; }
  bool local_time(time_t t, struct tm *out) override {
    // gmtime_r makes local time equal UTC, so tests can check slots with gmtime_r as well.
    return !local_fails && gmtime_r(&t, out) != nullptr;
  }
  bool uptime(long *seconds) override {
    *seconds = up;
    return !uptime_fails;
  }
  void seed(unsigned seed) override { seeds.push_back(seed); }
  // A failing next-call never aborts the test; past the script it just yields 0.
  long next() override { return next_index < randoms.size() ? randoms[next_index++] : 0; }
  void sleep_seconds(unsigned seconds) override {
    clock += seconds;
    slept += seconds;
    if (on_sleep) on_sleep();
  }
  // Any pause in microseconds fails the test.
  void sleep_micros(unsigned) override { ADD_FAILURE() << "the job pauses in seconds only"; }
};

// SignatureFixture supplies dir_, log_, der_ and staging_, which are used here.
class UpdateJobTest : public sign_test::SignatureFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(local_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(install_.c_str(), 0755), 0);
    settings_.update_local_dir = local_;
    settings_.update_install_dir = install_;
    settings_.update_conf_path = conf_;
    settings_.feature_version_path = ver_;
    settings_.key_staging_path = staging_;
    settings_.verification_key = der_;
    publish("archive bytes", "1.0.0.1");
  }
  // The job as the daemon builds it, on the fakes of this fixture (or on
  // another process starter).
  UpdateJob job_with(ProcessStarter &starter) {
    // system_ is passed both as the clock and as the randomness. The settings are taken by
    // reference, so a test that changes settings_ after job_ is built still reaches the job. Each
    // full load only increments loads.
    return UpdateJob(settings_, system_, system_, starter, log_, [this] { ++system_.loads; });
  }
  // The defaults match the host and port that attempt() passes, so url(name) is the key the job
  // will request.
  std::string url(const std::string &name, const std::string &host = "upd",
                  const std::string &port = "80") {
    return "http://" + host + ":" + port + "/" + name;
  }
  // Replaces both table entries, with fresh statuses, and remembers the archive bytes. The
  // signature is produced by signature_file for this archive and version.
  void publish(const std::string &archive, const std::string &version) {
    archive_ = archive;
    starter_.urls[url(kSigName)] = {0, signature_file(archive, version)};
    starter_.urls[url(kArchive)] = {0, archive};
  }
  // A direct-mode attempt (proxy 0) with empty proxy fields, into local_.
  int attempt(const char *current = "1.0.0.0") {
    return job_.feature_update(local_.c_str(), 0, kArchive.c_str(), current, "upd", "80", "", "",
                               "", "");
  }
  // Uses lstat, so a planted symlink counts as present whether or not its target exists.
  bool local_exists(const std::string &name) const {
    struct stat st {};
    return lstat((local_ + "/" + name).c_str(), &st) == 0;
  }

  // These members are built from dir_ of the base class, which already exists when they are
  // initialized.
  std::string local_ = dir_.file("tmp");
  std::string install_ = dir_.file("etc");
  std::string conf_ = dir_.file("upgrade.conf");
  std::string ver_ = dir_.file("feature-lib-ver");
  std::string archive_;
  DaemonSettings settings_;
  FakeStarter starter_;
  FakeSystem system_;
  // Must be declared after settings_, starter_ and system_, because job_with binds references to
  // them during member initialization.
  UpdateJob job_ = job_with(starter_);
};

TEST_F(UpdateJobTest, FetchesAndVerifiesALaterVersion) {
  EXPECT_EQ(attempt(), 0);
  const std::string wget = "wget -T 10 -t 1 -O - ";
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{
                "upgrade file " + kArchive + "; mode normal; version 1.0.0.0; host upd; port 80;\n",
                "wget " + kSigName + "; cmd = " + wget + url(kSigName) + " result = 0\n",
                "remote version 1.0.0.1 ,current version 1.0.0.0\n",
                "wget " + kArchive + "; cmd = " + wget + url(kArchive) + " result = 0\n",
                "download " + kArchive + " file from server sucessfully\n",
            }));
  // A successful attempt removes the signature file and keeps only the verified archive.
  EXPECT_FALSE(local_exists(kSigName));
  EXPECT_EQ(read_file(local_ + "/" + kArchive), archive_);
  ASSERT_EQ(starter_.runs.size(), 2u);
  for (const ChildCommand &c : starter_.runs) {
    // In direct mode the child's environment holds PATH alone, with no http_proxy.
    EXPECT_EQ(c.env, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});  // no proxy
  }
}

// Each length limit is tried at its boundary: 31/32 for most fields, 127/128 for the host, 59/60
// for the file. Empty and null values count as too long or null, and each case's message is the
// last line logged.
TEST_F(UpdateJobTest, ParameterChecks) {
  const std::string s31(31, 's');
  const std::string s32(32, 's');
  const std::string h127(127, 'h');
  const std::string h128(128, 'h');
  const std::string f59(59, 'f');
  const std::string f60(60, 'f');
  struct Case {
    const char *local;
    int proxy;
    const char *file, *cur, *host, *port, *pip, *pport, *usr, *pwd;
    int result;
    const char *message;  // last log line
  };
  // The same dir for every case except the one checking a missing local dir, which yields code 2.
  const char *l = local_.c_str();
  const Case cases[] = {
      {l, 0, "", "1.0.0.0", "upd", "80", "", "", "", "", 1, "remote_file must not more than 32"},
      {l, 0, nullptr, "1.0.0.0", "upd", "80", "", "", "", "", 1,
       "remote_file must not more than 32"},
      {l, 0, f60.c_str(), "1.0.0.0", "upd", "80", "", "", "", "", 1,
       "remote_file must not more than 32"},
      {"/no/such/dir", 0, "f", "1.0.0.0", "upd", "80", "", "", "", "", 2,
       "local_dir /no/such/dir does not exist"},
      {l, 0, "f", "", "upd", "80", "", "", "", "", 1, "current_version must not more than 32"},
      {l, 0, "f", s32.c_str(), "upd", "80", "", "", "", "", 1,
       "current_version must not more than 32"},
      {l, 0, "f", "1.0.0.0", "", "80", "", "", "", "", 1, "remote_host must not more than 128"},
      {l, 0, "f", "1.0.0.0", h128.c_str(), "80", "", "", "", "", 1,
       "remote_host must not more than 128"},
      {l, 0, "f", "1.0.0.0", "upd", "", "", "", "", "", 1, "remote_port must not more than 32"},
      {l, 0, "f", "1.0.0.0", "upd", s32.c_str(), "", "", "", "", 1,
       "remote_port must not more than 32"},
      {l, 1, "f", "1.0.0.0", "upd", "80", "", "3128", "", "", 1, "proxy_ip must not more than 32"},
      {l, 1, "f", "1.0.0.0", "upd", "80", s32.c_str(), "3128", "", "", 1,
       "proxy_ip must not more than 32"},
      {l, 1, "f", "1.0.0.0", "upd", "80", "p", "", "", "", 1, "proxy_port must not more than 32"},
      {l, 1, "f", "1.0.0.0", "upd", "80", "p", "3128", s32.c_str(), "x", 1,
       "proxy_user must not more than 32"},
      {l, 1, "f", "1.0.0.0", "upd", "80", "p", "3128", "u", s32.c_str(), 1,
       "proxy_pwd must not more than 32"},
      {l, 1, "f", "1.0.0.0", "upd", "80", "p", "3128", "u", "", 1, "proxy_pwd is null"},
      {l, 1, "f", "1.0.0.0", "upd", "80", "p", "3128", "u", nullptr, 1, "proxy_pwd is null"},
      // Accepted lengths go on to the version check.
      {l, 0, f59.c_str(), "1.0.0", h127.c_str(), s31.c_str(), "", "", "", "", 3,
       "local current version (1.0.0) format error\n"},
      {l, 1, "f", "x", "upd", "80", s31.c_str(), s31.c_str(), s31.c_str(), s31.c_str(), 3,
       "local current version (x) format error\n"},
      // Proxy values are not looked at in direct mode.
      {l, 0, "f", "x", "upd", "80", "", "", "u", "", 3, "local current version (x) format error\n"},
  };
  // The log is cleared per case so that the last line belongs to this call.
  for (const Case &c : cases) {
    log_.lines.clear();
    EXPECT_EQ(job_.feature_update(c.local, c.proxy, c.file, c.cur, c.host, c.port, c.pip, c.pport,
                                  c.usr, c.pwd),
              c.result)
        << c.message;
    ASSERT_FALSE(log_.lines.empty());
    EXPECT_EQ(log_.lines.back(), c.message);
  }
  // Every case is rejected before any download starts, including those stopped at the version
  // format check.
  EXPECT_TRUE(starter_.runs.empty());
}

// Each refusal gets its own code: 4 for a failed download, 5 for a wrong size, 6 for non-hex
// content, 7 for a signature that will not decrypt, 8 for a bad remote version, 9 for no later
// version, and 10 for a digest mismatch. None of them runs tar.
TEST_F(UpdateJobTest, RefusalsInstallNothing) {
  // A key pair other than the one in settings; static so it is generated once.
  static const KeyPair other;
  const std::string sig = signature_file(archive_, "1.0.0.1");
  std::string tampered = sig;
  // Swaps one character inside the signed block for another hex letter. Size and hex checks still
  // pass, and only decryption fails, giving 7.
  tampered[100] = tampered[100] == 'a' ? 'b' : 'a';
  const std::string sig_path = local_ + "/" + kSigName;
  const struct Case {
    const char *what;
    std::function<void(FakeStarter &)> serve;
    const char *current;
    int result;
    std::string message;
    bool archive_fetched;
  } cases[] = {
      {"no signature file", [&](FakeStarter &s) { s.urls.erase(url(kSigName)); }, "1.0.0.0", 4,
       "download file " + kSigName + " failed --- check the server or network or ip setting\n",
       false},
      {"289 bytes", [&](FakeStarter &s) { s.urls[url(kSigName)].body += "\n"; }, "1.0.0.0", 5,
       "signature file " + sig_path + " not exist or wrong size\n", false},
      {"empty", [&](FakeStarter &s) { s.urls[url(kSigName)].body = ""; }, "1.0.0.0", 5,
       "signature file " + sig_path + " not exist or wrong size\n", false},
      {"300 bytes", [&](FakeStarter &s) { s.urls[url(kSigName)].body = std::string(300, 'a'); },
       "1.0.0.0", 5, "signature file " + sig_path + " not exist or wrong size\n", false},
      {"not hex", [&](FakeStarter &s) { s.urls[url(kSigName)].body[287] = 'g'; }, "1.0.0.0", 6,
       "signature file " + sig_path + " not exist or wrong size\n", false},
      {"tampered block", [&](FakeStarter &s) { s.urls[url(kSigName)].body = tampered; }, "1.0.0.0",
       7, "signature file " + sig_path + "'s content cannot be decrypted\n", false},
      {"another key",
       [&](FakeStarter &s) {
         // A signature made with the other key fails decryption, just as the tampered block does.
         s.urls[url(kSigName)].body = signature_file(archive_, "1.0.0.1", other);
       },
       "1.0.0.0", 7, "signature file " + sig_path + "'s content cannot be decrypted\n", false},
      {"malformed version",
       [&](FakeStarter &s) { s.urls[url(kSigName)].body = signature_file(archive_, "1.0.0.100"); },
       "1.0.0.0", 8, "remote version 1.0.0.100 format is wrong\n", false},
      {"no version",
       [&](FakeStarter &s) { s.urls[url(kSigName)].body = signature_file(archive_, ""); },
       "1.0.0.0", 8, "remote version  format is wrong\n", false},
      {"equal version", [](FakeStarter &) {}, "1.0.0.1", 9, "There is no later version\n", false},
      {"older version", [](FakeStarter &) {}, "1.0.0.10", 9, "There is no later version\n", false},
      {"archive missing", [&](FakeStarter &s) { s.urls.erase(url(kArchive)); }, "1.0.0.0", 4,
       "download file " + kArchive + " failed --- check the server or network or ip setting\n",
       true},
      {"signature download broken off",
       [&](FakeStarter &s) { s.urls[url(kSigName)].status = 4 << 8; }, "1.0.0.0", 4,
       "download file " + kSigName + " failed --- check the server or network or ip setting\n",
       false},
      {"endless signature file",
       [&](FakeStarter &s) { s.urls[url(kSigName)].body = std::string(1 << 20, 'a'); }, "1.0.0.0",
       4, "download file " + kSigName + " failed --- check the server or network or ip setting\n",
       false},
      {"archive broken off", [&](FakeStarter &s) { s.urls[url(kArchive)].status = 4 << 8; },
       "1.0.0.0", 4,
       "download file " + kArchive + " failed --- check the server or network or ip setting\n",
       true},
      {"tampered archive", [&](FakeStarter &s) { s.urls[url(kArchive)].body += "x"; }, "1.0.0.0",
       10, "file " + kArchive + " download from update server is not correct\n", true},
  };
  // publish runs before each case because serve edits the shared URL table.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    publish("archive bytes", "1.0.0.1");
    c.serve(starter_);
    starter_.runs.clear();
    log_.lines.clear();
    EXPECT_EQ(attempt(c.current), c.result);
    ASSERT_FALSE(log_.lines.empty());
    EXPECT_EQ(log_.lines.back(), c.message);
    // Only the digest-mismatch and archive-download cases reach the second wget. Every other
    // refusal stops after the signature file.
    EXPECT_EQ(starter_.fetched().size(), c.archive_fetched ? 2u : 1u);
    for (const ChildCommand &r : starter_.runs) EXPECT_NE(r.program, "tar");
    // What was fetched stays for the next attempt to replace; a failed
    // download leaves nothing.
    EXPECT_EQ(local_exists(kSigName), c.result != 4 || c.archive_fetched);
    if (c.result == 4) {
      EXPECT_FALSE(local_exists(kArchive));
    }
    if (c.result == 10) {
      EXPECT_TRUE(local_exists(kArchive));
    }
  }
  // The next attempt replaces leftovers.
  publish("new archive", "1.0.0.2");
  EXPECT_EQ(attempt(), 0);
  EXPECT_EQ(read_file(local_ + "/" + kArchive), "new archive");
}

// Each download is bounded in time and size: the signature file by a small
// fixed bound, the archive by the settings.
TEST_F(UpdateJobTest, DownloadsAreBoundedByTheSettings) {
  // These are set after job_ exists and are still seen by it, because it holds the settings by
  // reference.
  settings_.sig_download_seconds = 7;
  settings_.archive_download_seconds = 11;
  settings_.archive_max_bytes = 13;
  // A body of exactly archive_max_bytes is accepted; the cap is inclusive.
  publish(std::string(13, 'z'), "1.0.0.1");  // exactly the bound
  EXPECT_EQ(attempt(), 0);
  ASSERT_EQ(starter_.runs.size(), 2u);
  EXPECT_EQ(starter_.runs[0].deadline_seconds, 7u);
  // The signature download's cap is fixed at 4096 and does not come from the settings.
  EXPECT_EQ(starter_.runs[0].stdout_cap, 4096);
  EXPECT_EQ(starter_.runs[1].deadline_seconds, 11u);
  EXPECT_EQ(starter_.runs[1].stdout_cap, 13);

  // 14 bytes against a cap of 13 are cut and the run reports SIGKILL. The job then treats it as a
  // failed download and leaves no partial archive.
  publish(std::string(14, 'z'), "1.0.0.1");  // one byte over
  EXPECT_EQ(attempt(), 4);
  EXPECT_EQ(log_.lines.back(), "download file " + kArchive +
                                   " failed --- check the server or network or ip setting\n");
  EXPECT_FALSE(local_exists(kArchive));
}

// Hex digits in the signature file are accepted in either case.
TEST_F(UpdateJobTest, UpperCaseSignatureFilesPass) {
  std::string sig = signature_file(archive_, "1.0.0.1");
  for (char &ch : sig) ch = static_cast<char>(toupper(ch));
  starter_.urls[url(kSigName)].body = sig;
  EXPECT_EQ(attempt(), 0);
}

// The password contains URL and shell specials. It must reach wget only percent-encoded inside
// http_proxy, and never in argv or the log.
TEST_F(UpdateJobTest, ProxyCredentialsTravelInTheEnvironmentOnly) {
  const char *pwd = "p@ss:w/rd \"$(x)`y`;%";
  EXPECT_EQ(job_.feature_update(local_.c_str(), 1, kArchive.c_str(), "1.0.0.0", "upd", "80",
                                "10.1.1.1", "3128", "us er", pwd),
            0);
  ASSERT_EQ(starter_.runs.size(), 2u);
  for (const ChildCommand &c : starter_.runs) {
    EXPECT_EQ(c.env, (std::vector<std::string>{
                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                         "http_proxy=http://"
                         "us%20er:p%40ss%3Aw%2Frd%20%22%24%28x%29%60y%60%3B%25@10.1.1.1:3128/"}));
    // "ss" occurs only in the password, so no argument may contain any part of it.
    for (const std::string &a : c.args) EXPECT_EQ(a.find("ss"), std::string::npos) << a;
  }
  // The user name is logged as given, while the password is masked.
  EXPECT_EQ(log_.lines[1],
            "proxy_ip 10.1.1.1; proxy_port 3128; proxy_usr us er; proxy_pwd ******;\n");
  EXPECT_EQ(log_.lines[2], "wget " + kSigName +
                               "; cmd = http_proxy=http://us er:******@10.1.1.1:3128/ wget -T 10 "
                               "-t 1 -O - " +
                               url(kSigName) + " result = 0\n");
  // Neither the raw nor the percent-encoded form of the password may appear in any log line.
  for (const std::string &line : log_.lines) {
    EXPECT_EQ(line.find("p@ss"), std::string::npos) << line;
    EXPECT_EQ(line.find("p%40ss"), std::string::npos) << line;
  }
}

// With an empty user, the proxy URL carries no credentials whatever the password. The log still
// masks a non-empty password.
TEST_F(UpdateJobTest, ProxyWithoutCredentials) {
  // A password alone is not used either: credentials need both.
  for (const char *pwd : {"", "lonely"}) {
    starter_.runs.clear();
    log_.lines.clear();
    EXPECT_EQ(job_.feature_update(local_.c_str(), 1, kArchive.c_str(), "1.0.0.0", "upd", "80",
                                  "10.1.1.1", "3128", "", pwd),
              0);
    ASSERT_EQ(starter_.runs.size(), 2u);
    EXPECT_EQ(starter_.runs[0].env.back(), "http_proxy=http://10.1.1.1:3128/");
    EXPECT_EQ(log_.lines[1],
              std::string("proxy_ip 10.1.1.1; proxy_port 3128; proxy_usr ; proxy_pwd ") +
                  (pwd[0] != '\0' ? "******" : "") + ";\n");
  }
}

// Shell metacharacters in the host and port must stay inside the single URL argument. With the
// table empty, the signature download fails (4) after exactly one run.
TEST_F(UpdateJobTest, HostileSettingsStayInsideTheirArgument) {
  const std::string host = "h $(touch x);`id` \"q' | y";
  const std::string port = "8;rm";
  starter_.urls.clear();
  EXPECT_EQ(job_.feature_update(local_.c_str(), 0, kArchive.c_str(), "1.0.0.0", host.c_str(),
                                port.c_str(), "", "", "", ""),
            4);
  ASSERT_EQ(starter_.runs.size(), 1u);
  EXPECT_EQ(starter_.runs[0].args,
            (std::vector<std::string>{"-T", "10", "-t", "1", "-O", "-",
                                      "http://" + host + ":" + port + "/" + kSigName}));
}

// A symlink at the signature file's download name points at another file. After the attempt, that
// file still holds its old contents, so the job did not write through the link.
TEST_F(UpdateJobTest, LinkPlantedAtTheDownloadNameIsNotFollowed) {
  const std::string victim = dir_.file("victim");
  write_file(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (local_ + "/" + kSigName).c_str()), 0);
  EXPECT_EQ(attempt(), 0);
  EXPECT_EQ(read_file(victim), "precious");
}

// Installation runs two tars: a listing with escaped names, then an extraction into the staging
// dir inside the installation dir. Both are bounded by install_seconds.
TEST_F(UpdateJobTest, InstallationListsExtractsThenRemovesTheArchive) {
  const std::string staging = install_ + "/.feature-lib-staging";
  const std::string failed = "failed to tar -xzf " + local_ + "/" + kArchive + " -C " + staging +
                             " --no-same-owner --no-same-permissions\n";
  write_file(local_ + "/" + kArchive, "x");
  settings_.install_seconds = 17;
  EXPECT_EQ(job_.update_install_archive(), 0);
  ASSERT_EQ(starter_.runs.size(), 2u);
  EXPECT_EQ(starter_.runs[0].args,
            (std::vector<std::string>{"-tzf", local_ + "/" + kArchive, "--quoting-style=escape"}));
  EXPECT_EQ(starter_.runs[1].args,
            (std::vector<std::string>{"-xzf", local_ + "/" + kArchive, "-C", staging,
                                      "--no-same-owner", "--no-same-permissions"}));
  for (const ChildCommand &c : starter_.runs) EXPECT_EQ(c.deadline_seconds, 17u);
  EXPECT_FALSE(local_exists(kArchive));

  write_file(local_ + "/" + kArchive, "x");
  // A failing tar yields -1. The logged line is the extraction command, and the archive is removed
  // even on failure.
  starter_.tar_status = 2 << 8;
  EXPECT_EQ(job_.update_install_archive(), -1);
  EXPECT_EQ(log_.lines.back(), failed);
  EXPECT_FALSE(local_exists(kArchive));
}

// Owner, mode, type and content of everything below a dir (and of the dir).
std::map<std::string, std::string> tree_state(const std::string &root,
                                              const std::string &rel = "") {
  std::map<std::string, std::string> out;
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return out;
  std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                      std::to_string(st.st_gid) + " ";
  if (S_ISREG(st.st_mode)) state += read_file(path);
  if (S_ISLNK(st.st_mode)) {
    // readlink writes no terminating NUL, so the returned length sets the string's size.
    char target[256] = {};
    state += std::string(target, static_cast<size_t>(readlink(path.c_str(), target, 255)));
  }
  out["/" + rel] = state;
  if (S_ISDIR(st.st_mode)) {
    DIR *d = opendir(path.c_str());
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // Child entries are merged into this dir's map under their longer relative paths.
      for (auto &[k, v] : tree_state(root, rel.empty() ? n : rel + "/" + n)) out[k] = v;
    }
    closedir(d);
  }
  return out;
}

// Installations with the real tar, of archives made by GNU tar with hostile
// owners, modes and member names.
class RealInstallTest : public UpdateJobTest {
 protected:
  // stage_ holds what gets packed. The installation dir gets an old library and version, a 0700
  // dir, and mode 0751 on itself, so any change to these shows up in a snapshot.
  void SetUp() override {
    UpdateJobTest::SetUp();
    ASSERT_EQ(mkdir(stage_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    write_file(stage_ + "/pattern.pat", "new library");
    write_file(stage_ + "/feature-lib-ver", "lib-1.0.0.1,\n");
    // The installed state: a library, its version, a dir of the firmware's
    // own with a mode of its own.
    write_file(install_ + "/pattern.pat", "old library");
    write_file(ver_in_install_, "lib-1.0.0.0,\n");
    ASSERT_EQ(mkdir((install_ + "/keep").c_str(), 0700), 0);
    ASSERT_EQ(chmod(install_.c_str(), 0751), 0);
  }
  // tar -czf <archive> <args...>, run directly.
  void pack(std::vector<std::string> args) {
    ChildCommand cmd;
    cmd.program = "tar";
    cmd.args = {"-czf", local_ + "/" + kArchive};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = {"PATH=/usr/bin:/bin"};
    ASSERT_EQ(system_process_starter().run(cmd), 0);
  }
  // Same settings and fakes as job_, but with real processes.
  UpdateJob real_ = job_with(system_process_starter());
  std::string stage_ = dir_.file("stage");
  std::string outside_ = dir_.file("outside");
  std::string ver_in_install_ = install_ + "/feature-lib-ver";
};

TEST_F(RealInstallTest, FilesArriveOwnedByTheDaemonWithPlainModes) {
  // Puts the version file inside the installation dir, so its final rename goes into the installed
  // tree.
  settings_.feature_version_path = ver_in_install_;
  ASSERT_EQ(mkdir((stage_ + "/keep").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((stage_ + "/sub").c_str(), 0777), 0);
  write_file(stage_ + "/keep/extra", "extra");
  write_file(stage_ + "/sub/deep", "deep");
  // "." makes a "./" member, whose owner and mode would otherwise land on
  // the installation dir itself.
  pack({"-C", stage_, "--owner=4321", "--group=4321", "--mode=u+s,g+s,o+w,+t", "."});
  const struct stat before = [&] {
    struct stat st {};
    stat(install_.c_str(), &st);
    return st;
  }();

  EXPECT_EQ(real_.update_install_archive(), 0);
  EXPECT_EQ(read_file(install_ + "/pattern.pat"), "new library");
  EXPECT_EQ(read_file(ver_in_install_), "lib-1.0.0.1,\n");
  EXPECT_EQ(read_file(install_ + "/keep/extra"), "extra");
  EXPECT_EQ(read_file(install_ + "/sub/deep"), "deep");
  for (const char *name : {"pattern.pat", "feature-lib-ver", "keep/extra", "sub/deep"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(lstat((install_ + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    // 07022 covers set-uid, set-gid, sticky, group write and other write; none may survive.
    EXPECT_EQ(st.st_mode & 07022, 0u) << std::oct << st.st_mode;  // no set-id, sticky, g/o write
  }
  struct stat st {};
  ASSERT_EQ(stat(install_.c_str(), &st), 0);
  // The "./" member must not change the installation dir's mode or owner.
  EXPECT_EQ(st.st_mode, before.st_mode);
  EXPECT_EQ(st.st_uid, before.st_uid);
  ASSERT_EQ(stat((install_ + "/keep").c_str(), &st), 0);
  // A dir already installed keeps its 0700 even though the archive's keep dir has other bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // dirs that exist are left alone
  ASSERT_EQ(stat((install_ + "/sub").c_str(), &st), 0);
  // A dir created by the installation gets 0755 and the daemon's owner.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_FALSE(local_exists(kArchive));
  // An empty map means the staging dir no longer exists.
  EXPECT_EQ(tree_state(install_ + "/.feature-lib-staging"), (std::map<std::string, std::string>{}));
}

// Each archive is refused, whether by its member names, member types, clashes with the installed
// tree, or being no tar at all. The installation dir must match its snapshot exactly, and nothing
// may appear in outside_.
TEST_F(RealInstallTest, RefusedArchivesLeaveTheInstallationDirAsItWas) {
  const std::string staging = install_ + "/.feature-lib-staging";
  const std::string failed = "failed to tar -xzf " + local_ + "/" + kArchive + " -C " + staging +
                             " --no-same-owner --no-same-permissions\n";
  const struct Case {
    const char *what;
    std::function<void()> make;
  } cases[] = {
      {"absolute member",
       [&] {
         // -P keeps the absolute path of the second member.
         pack({"-P", "-C", stage_, "pattern.pat", stage_ + "/feature-lib-ver"});
       }},
      {"parent member",
       [&] {
         // -P keeps the "../" prefix in the member name.
         pack({"-P", "-C", stage_, "pattern.pat", "../stage/feature-lib-ver"});
       }},
      {"symlink member",
       [&] {
         // keep becomes a symlink to outside_, which tar stores as a link member.
         ASSERT_EQ(symlink(outside_.c_str(), (stage_ + "/keep").c_str()), 0);
         pack({"-C", stage_, "pattern.pat", "keep"});
       }},
      {"hard link member",
       [&] {
         // The second name of the same inode is stored as a hard-link member.
         ASSERT_EQ(link((stage_ + "/pattern.pat").c_str(), (stage_ + "/again").c_str()), 0);
         pack({"-C", stage_, "pattern.pat", "again"});
       }},
      {"fifo member",
       [&] {
         ASSERT_EQ(mkfifo((stage_ + "/pipe").c_str(), 0644), 0);
         pack({"-C", stage_, "pattern.pat", "pipe"});
       }},
      {"member over an installed dir",
       [&] {
         // A regular file named keep, over the installed keep dir.
         ASSERT_EQ(mkdir((stage_ + "/x").c_str(), 0755), 0);
         write_file(stage_ + "/x/keep", "not a dir");
         pack({"-C", stage_ + "/x", "keep", "-C", stage_, "pattern.pat"});
       }},
      {"member through an installed link",
       [&] {
         // The installed tree gets a link to outside_, and the archive puts a file below that
         // link's name.
         ASSERT_EQ(symlink(outside_.c_str(), (install_ + "/linked").c_str()), 0);
         ASSERT_EQ(mkdir((stage_ + "/linked").c_str(), 0755), 0);
         write_file(stage_ + "/linked/file", "escaped");
         pack({"-C", stage_, "pattern.pat", "linked/file"});
       }},
      {"member under the staging dir's name",
       [&] {
         // A member inside a dir of the same name as the staging dir.
         ASSERT_EQ(mkdir((stage_ + "/.feature-lib-staging").c_str(), 0755), 0);
         write_file(stage_ + "/.feature-lib-staging/pattern.pat", "lost");
         pack({"-C", stage_, "feature-lib-ver", ".feature-lib-staging/pattern.pat"});
       }},
      {"not a tar archive", [&] { write_file(local_ + "/" + kArchive, "not a tar archive"); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears stage_, including dot entries beginning with .f, and the link from an earlier case,
    // so cases do not leak into one another.
    ASSERT_EQ(
        system(
            ("rm -rf '" + stage_ + "'/* '" + stage_ + "'/.f* '" + install_ + "/linked'").c_str()),
        0);
    write_file(stage_ + "/pattern.pat", "new library");
    write_file(stage_ + "/feature-lib-ver", "lib-1.0.0.1,\n");
    c.make();
    const auto before = tree_state(install_);
    log_.lines.clear();
    EXPECT_EQ(real_.update_install_archive(), -1);
    ASSERT_FALSE(log_.lines.empty());
    EXPECT_EQ(log_.lines.back(), failed);
    EXPECT_EQ(tree_state(install_), before);     // staging dir gone, nothing else changed
    // A single entry means outside_ holds only itself.
    EXPECT_EQ(tree_state(outside_).size(), 1u);  // nothing written through a link
    EXPECT_FALSE(local_exists(kArchive));
  }
}

// update_attempt reads upgrade.conf and the version file. Only a successful extraction leads to a
// full load; a failing tar gives 11, and no later version gives 9.
TEST_F(UpdateJobTest, AttemptInstallsAndLoadsOnlyAfterASoundExtraction) {
  write_file(conf_, R"({"remote_host":"upd"})"
                    "\n");
  write_file(ver_, "lib-1.0.0.0,\n");
  EXPECT_EQ(job_.update_attempt(), 0);
  EXPECT_EQ(system_.loads, 1);
  EXPECT_EQ(starter_.runs.back().program, "tar");

  starter_.tar_status = 2 << 8;
  EXPECT_EQ(job_.update_attempt(), 11);
  EXPECT_EQ(system_.loads, 1);

  publish("archive bytes", "1.0.0.0");  // nothing later
  starter_.tar_status = 0;
  EXPECT_EQ(job_.update_attempt(), 9);
  EXPECT_EQ(system_.loads, 1);
}

// 2024-01-02 was a Tuesday.
constexpr time_t kTuesday1000 = 1704189600;

// From these cases, the slot's weekday is (today + whole days up + 1) mod 7. For example, Tuesday
// (2) with 5 days up gives (2 + 5 + 1) mod 7 = 1, Monday. The seed is now + uptime, the hour is
// the first random mod 8, and the minute is the second mod 60.
TEST_F(UpdateJobTest, SlotWeekdayFollowsTheUptime) {
  const struct {
    long uptime;
    int weekday;
  } cases[] = {
      {0, 3},                                 // Tuesday, under a day up: Wednesday
      {86399, 3},     {86400 + 3 * 3600, 4},  // 1 day 3 hours: Thursday
      {5 * 86400, 1},                         // wraps past Saturday
      {6 * 86400, 2}, {7 * 86400, 3},
  };
  for (const auto &c : cases) {
    // Resets the fake so each draw starts with a fresh script and an empty seed list.
    system_ = FakeSystem{};
    system_.clock = kTuesday1000;
    system_.up = c.uptime;
    system_.randoms = {13, 125};
    const update_slot slot = job_.update_slot_draw();
    EXPECT_EQ(slot.weekday, c.weekday) << c.uptime;
    EXPECT_EQ(slot.hour, 13 % 8);  // hour drawn first
    EXPECT_EQ(slot.minute, 125 % 60);
    EXPECT_EQ(system_.seeds, std::vector<unsigned>{static_cast<unsigned>(kTuesday1000 + c.uptime)});
  }
}

// Without uptime, the first random number is used in its place. Without local time, the weekday
// comes from UTC: Tuesday 2 + 1 day + 1 = 4. Only the local time failure is logged.
TEST_F(UpdateJobTest, SlotWithoutLocalTimeOrUptime) {
  system_.clock = kTuesday1000;
  system_.local_fails = true;
  system_.uptime_fails = true;
  system_.randoms = {86400 + 5, 7, 59};  // the first stands in for the uptime
  const update_slot slot = job_.update_slot_draw();
  EXPECT_EQ(log_.lines, std::vector<std::string>{"failed to localtime_r\n"});
  EXPECT_EQ(slot.weekday, 4);  // UTC Tuesday + 1 day + 1
  EXPECT_EQ(slot.hour, 7);
  EXPECT_EQ(slot.minute, 59);
  EXPECT_EQ(system_.seeds, std::vector<unsigned>{static_cast<unsigned>(kTuesday1000 + 86400 + 5)});
}

// The settings are loaded when the slot is drawn, and the job sees the switch-off before its first
// sleep.
TEST_F(UpdateJobTest, JobReturnsAtOnceWhenAutomaticUpdateIsOff) {
  write_file(conf_, R"({"remote_host":"upd","auto_upgrade":"disable"})"
                    "\n");
  system_.clock = kTuesday1000;
  job_.update_job();
  EXPECT_EQ(system_.slept, 0);
  EXPECT_TRUE(starter_.runs.empty());
  EXPECT_EQ(system_.seeds.size(), 1u);  // the slot was still drawn
}

// Randoms 3 and 17 with 100 seconds up give Wednesday 03:17, since (2 + 0 + 1) mod 7 = 3. The job
// must attempt in that slot and again a week later, then stop.
TEST_F(UpdateJobTest, JobAttemptsWeeklyInItsSlotUntilSwitchedOff) {
  write_file(conf_, R"({"remote_host":"upd"})"
                    "\n");
  write_file(ver_, "lib-1.0.0.0,\n");
  system_.clock = kTuesday1000;
  system_.up = 100;
  system_.randoms = {3, 17};  // slot: Wednesday 03:17
  std::vector<time_t> attempts;
  starter_.on_run = [&](const ChildCommand &c) {
    // Records the fake clock at each attempt's signature download, one entry per attempt.
    if (c.program == "wget" && c.args.back() == url(kSigName)) attempts.push_back(system_.clock);
    // Switched off during the first attempt: noticed only after the next one.
    write_file(conf_, R"({"remote_host":"upd","auto_upgrade":"disable"})"
                      "\n");
  };
  system_.on_sleep = [&] {
    // Clearing auto_upgrade in g_update_settings ends the loop after 30 days of sleep, should the
    // job miss the switch-off.
    if (system_.slept > 30L * 86400) {
      g_update_settings.auto_upgrade = 0;  // runaway guard
      ADD_FAILURE() << "job did not stop";
    }
  };
  job_.update_job();
  ASSERT_EQ(attempts.size(), 2u);
  struct tm first {};
  gmtime_r(&attempts[0], &first);
  EXPECT_EQ(first.tm_wday, 3);
  EXPECT_EQ(first.tm_hour, 3);
  EXPECT_EQ(first.tm_min, 17);
  // The second attempt falls exactly one week, 604800 seconds, after the first.
  EXPECT_EQ(attempts[1] - attempts[0], 7 * 86400);
  EXPECT_EQ(system_.loads, 2);  // each attempt installed (fake tar) and reloaded
  // One attempt per slot: the extra sleep moves past the slot's minute.
  EXPECT_EQ(std::count_if(
                starter_.runs.begin(), starter_.runs.end(),
                [](const ChildCommand &c) { return c.program == "tar" && c.args[0] == "-xzf"; }),
            2);
}

}  // namespace
