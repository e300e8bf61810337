/*
 * Tests drive update_settings_load through real files in a scratch directory. Each case writes the
 * conf and version files, loads them into a record first filled with junk, and checks every field.
 * The cases cover field parsing, defaults when the files are absent, capacity limits, the
 * first-line and 511-character cut-offs, version extraction, and the process-wide instance reached
 * through auto_upgrade_enabled.
 */
#include "update/update_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "protect/test_support.h"

namespace {

using protect_test::ScratchDir;
using protect_test::write_file;

class UpdateSettingsTest : public ::testing::Test {
 protected:
  update_settings load(const std::string &conf, const std::string &ver = "lib-1.2.3.4,x\n") {
    write_file(conf_, conf);
    write_file(ver_, ver);
    update_settings s;
    std::memset(&s, 0x5a, sizeof s);  // every call must start from zero
    EXPECT_EQ(update_settings_load(&s, files()), 0);
    return s;
  }

  // The pointers stay valid only while conf_ and ver_ live, which is for the whole test.
  update_settings_files files() const { return {conf_.c_str(), ver_.c_str()}; }

  ScratchDir dir_;
  // Depends on dir_ being declared above, so that it is built before these initialisers run.
  std::string conf_ = dir_.file("upgrade.conf");
  std::string ver_ = dir_.file("feature-lib-ver");
};

TEST_F(UpdateSettingsTest, ReadsEveryField) {
  const update_settings s = load(
      R"({"remote_host":"upd.example","remote_port":"8080","proxy_ip":"10.0.0.1","proxy_port":"3128",)"
      R"("proxy_usr":"bob","proxy_pwd":"s e;c$(x)`r`","http_mode":"proxy","other":"1"})"
      "\n");
  EXPECT_STREQ(s.current_version, "1.2.3.4");
  EXPECT_EQ(s.http_mode, 1);
  EXPECT_EQ(s.auto_upgrade, 1);
  EXPECT_STREQ(s.remote_host, "upd.example");
  EXPECT_STREQ(s.remote_port, "8080");
  EXPECT_STREQ(s.proxy_ip, "10.0.0.1");
  EXPECT_STREQ(s.proxy_port, "3128");
  EXPECT_STREQ(s.proxy_usr, "bob");
  EXPECT_STREQ(s.proxy_pwd, "s e;c$(x)`r`");
}

// Neither file exists, so both reads fail. remote_port still defaults to "80", but proxy_port
// stays empty because http_mode is 0.
TEST_F(UpdateSettingsTest, DefaultsWithoutFiles) {
  update_settings s;
  std::memset(&s, 0x5a, sizeof s);
  update_settings_load(&s, files());
  EXPECT_STREQ(s.current_version, "0.0.0.0");
  EXPECT_EQ(s.http_mode, 0);
  EXPECT_EQ(s.auto_upgrade, 0);
  EXPECT_STREQ(s.remote_host, "");
  EXPECT_STREQ(s.remote_port, "80");
  EXPECT_STREQ(s.proxy_ip, "");
  EXPECT_STREQ(s.proxy_port, "");
  EXPECT_STREQ(s.proxy_usr, "");
  EXPECT_STREQ(s.proxy_pwd, "");
}

// A 127-character host fits with its zero byte in the 128-byte field; 128 characters give len 128
// >= cap, so the value is refused and auto_upgrade stays 0. The "disable" match is an exact,
// case-sensitive substring, so "Disable" or a space after the colon leaves the flag at 1.
TEST_F(UpdateSettingsTest, HostAndAutomaticUpdate) {
  const std::string h127(127, 'h');
  const struct {
    std::string conf;
    const char *host;
    int autoup;
  } cases[] = {
      {R"({"remote_host":""})", "", 1},
      {R"({"remote_host": "h"})", "", 1},  // a space after the colon empties the value
      {R"({"remote_host":")" + h127 + R"("})", h127.c_str(), 1},
      {R"({"remote_host":")" + h127 + R"(h"})", "", 0},
      {R"({"remote_host":"h","auto_upgrade":"disable"})", "h", 0},
      {R"({"auto_upgrade":"disable","remote_host":"h"})", "h", 0},
      {R"({"remote_host":"h","auto_upgrade":"Disable"})", "h", 1},
      {R"({"remote_host":"h","auto_upgrade": "disable"})", "h", 1},
      {R"({"remote_host":"h","auto_upgrade":"enable"})", "h", 1},
      {R"({"remote_host":"h)", "", 0},  // no closing quote
      {R"({"remote_host")", "", 0},     // key at the very end
      {R"({"remote_host":)", "", 0},
      {"\n"
       R"({"remote_host":"h"})",
       "", 0},  // only the first line counts
      {R"({"REMOTE_HOST":"h"})", "", 0},
  };
  for (const auto &c : cases) {
    const update_settings s = load(c.conf + "\n");
    EXPECT_STREQ(s.remote_host, c.host) << c.conf;
    EXPECT_EQ(s.auto_upgrade, c.autoup) << c.conf;
  }
}

// A "proxy " mode fails the strcmp, so the empty proxy_port gets no default. A nine-digit
// proxy_port is refused, and the proxy mode then supplies "80".
TEST_F(UpdateSettingsTest, FieldCapacitiesAndModes) {
  const struct {
    std::string conf;
    const char *port;
    const char *proxy_ip;
    const char *proxy_port;
    int mode;
  } cases[] = {
      {R"({"remote_port":"1234567"})", "1234567", "", "", 0},
      {R"({"remote_port":"12345678"})", "80", "", "", 0},
      {R"({"proxy_ip":"1234567890123456789"})", "80", "1234567890123456789", "", 0},
      {R"({"proxy_ip":"12345678901234567890"})", "80", "", "", 0},
      {R"({"http_mode":"proxy"})", "80", "", "80", 1},
      {R"({"http_mode":"PROXY","proxy_port":"81"})", "80", "", "81", 0},
      {R"({"http_mode":"proxy","proxy_port":"81"})", "80", "", "81", 1},
      {R"({"http_mode":"proxy ","proxy_port":""})", "80", "", "", 0},
      {R"({"http_mode":"proxy","proxy_port":"123456789"})", "80", "", "80", 1},
  };
  for (const auto &c : cases) {
    const update_settings s = load(c.conf + "\n");
    EXPECT_STREQ(s.remote_port, c.port) << c.conf;
    EXPECT_STREQ(s.proxy_ip, c.proxy_ip) << c.conf;
    EXPECT_STREQ(s.proxy_port, c.proxy_port) << c.conf;
    EXPECT_EQ(s.http_mode, c.mode) << c.conf;
  }
  // User and password: 31 characters fit, 32 do not.
  const std::string u31(31, 'u');
  const update_settings s =
      load(R"({"proxy_usr":")" + u31 + R"(","proxy_pwd":")" + std::string(32, 'p') +
           R"("})"
           "\n");
  EXPECT_STREQ(s.proxy_usr, u31.c_str());
  EXPECT_STREQ(s.proxy_pwd, "");
}

// fgets keeps 511 characters. With 490 spaces the line is 510 long and fits; with 500 spaces the
// key ends at character 514 and is cut off, so the default "80" applies.
TEST_F(UpdateSettingsTest, OnlyTheFirst511CharactersCount) {
  std::string conf = "{" + std::string(490, ' ') + R"("remote_port":"81"})";
  EXPECT_STREQ(load(conf + "\n").remote_port, "81");
  conf = "{" + std::string(500, ' ') + R"("remote_port":"81"})";
  EXPECT_STREQ(load(conf + "\n").remote_port, "80");
}

// strncpy copies 16 characters after the first hyphen. A comma in the 16th place leaves a
// 15-character version that fits the 16-byte field; one place later, the comma is never copied and
// the default is used.
TEST_F(UpdateSettingsTest, InstalledVersion) {
  const struct {
    const char *line;
    const char *version;
  } cases[] = {
      {"name-1.2.3.4,rest\n", "1.2.3.4"},
      {"name-12.34.56.78,\n", "12.34.56.78"},
      {"name-123456789012345,x\n", "123456789012345"},  // comma as 16th character
      {"name-1234567890123456,x\n", "0.0.0.0"},         // comma too far
      {"name1.2.3.4,rest\n", "0.0.0.0"},                // no hyphen
      {"name-1.2.3.4\n", "0.0.0.0"},                    // no comma
      {"a-1.2-3.4,b\n", "1.2-3.4"},                     // two hyphens
      {"\nname-1.2.3.4,x\n", "0.0.0.0"},                // only the first line
      {"", "0.0.0.0"},
      {"-,\n", "0.0.0.0"},  // empty version
  };
  for (const auto &c : cases)
    EXPECT_STREQ(load("{}\n", c.line).current_version, c.version) << c.line;
}

// Each auto_upgrade_enabled call rereads both files, so rewriting the conf between calls changes
// the answer. The last reload sets the flag back to 1 because every load starts from zero and a
// host is present.
TEST_F(UpdateSettingsTest, ProcessWideInstanceAndFlag) {
  write_file(ver_, "x-2.0.0.0,\n");
  write_file(conf_, R"({"remote_host":"h"})"
                    "\n");
  EXPECT_EQ(auto_upgrade_enabled(files()), 1);
  EXPECT_STREQ(g_update_settings.remote_host, "h");
  EXPECT_STREQ(g_update_settings.current_version, "2.0.0.0");
  write_file(conf_, R"({"remote_host":"h","auto_upgrade":"disable"})"
                    "\n");
  EXPECT_EQ(auto_upgrade_enabled(files()), 0);
  write_file(conf_, R"({"remote_host":"k"})"
                    "\n");
  update_settings_reload(files());
  EXPECT_STREQ(g_update_settings.remote_host, "k");
  EXPECT_EQ(g_update_settings.auto_upgrade, 1);
}

}  // namespace
