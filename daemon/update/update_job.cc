#include "update/update_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "protect/signature.h"
#include "update/update_settings.h"

namespace {

constexpr const char *kPasswordMask = "******";
// Children get a fixed search path, never the caller's.
constexpr const char *kChildPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int kSigFileSize = 288;
constexpr int kSigBuffer = 300;
constexpr int kPayloadBuffer = 129;
constexpr int kPayloadMax = 128;
constexpr int kVersionOffset = 32;
constexpr int kVersionMax = 15;
constexpr unsigned kCheckSeconds = 30;
// A signature file has a fixed, small size; anything much longer is not one
// and is not worth keeping.
constexpr long long kSigDownloadMax = 4096;
// The archive is unpacked here first: inside the installation dir, so that
// every file can be moved into place with a rename.
constexpr const char *kStagingName = ".feature-lib-staging";
// Bound of the archive's member list.
constexpr long long kListingMax = 1LL << 20;

bool empty(const char *s) {
  return s == nullptr || s[0] == '\0';
}
bool too_long(const char *s, size_t limit) {
  return std::strlen(s) >= limit;
}

// Keeps a secret-bearing text from lingering in freed memory.
struct SecretString {
  std::string text;
  ~SecretString() { OPENSSL_cleanse(text.data(), text.size()); }
};

// User and password go into the proxy URL, so every byte that could end or
// change the URL's user-info part is escaped.
std::string url_escape(const char *s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
        *p == '-' || *p == '.' || *p == '_' || *p == '~') {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
    }
  }
  return out;
}

struct ProxyParams {
  const char *ip;
  const char *port;
  const char *usr;
  const char *pwd;
};

struct DownloadBounds {
  unsigned seconds;  // the whole download, not just idle time
  long long max_bytes;
};

// Fetches url into local_path and logs the command; returns the wait status
// (-1 when nothing could be started).  The file is made anew and exclusively
// and handed to the tool as its output, so a link planted under the name in
// the shared dir is never followed.  The proxy and its credentials travel in
// the tool's environment, which other users cannot read; the logged command
// shows the password masked.  A download past its deadline or its size
// bound fails, and a failed download leaves no file behind.
int download(ProcessStarter &starter, LogSink &log, const char *name, const std::string &local_path,
             const std::string &url, const ProxyParams *proxy, DownloadBounds bounds) {
  ChildCommand cmd;
  cmd.program = "wget";
  cmd.args = {"-T", "10", "-t", "1", "-O", "-", url};
  cmd.env = {kChildPath};
  cmd.deadline_seconds = bounds.seconds;
  cmd.stdout_cap = bounds.max_bytes;
  std::string shown;
  SecretString proxy_env;
  if (proxy != nullptr) {
    const bool credentials = !empty(proxy->usr) && !empty(proxy->pwd);
    std::string host_part = std::string(proxy->ip) + ":" + proxy->port + "/";
    proxy_env.text = "http_proxy=http://";
    shown = "http_proxy=http://";
    if (credentials) {
      SecretString pwd{url_escape(proxy->pwd)};
      proxy_env.text += url_escape(proxy->usr) + ":" + pwd.text + "@";
      shown += std::string(proxy->usr) + ":" + kPasswordMask + "@";
    }
    proxy_env.text += host_part;
    shown += host_part + " ";
    cmd.env.push_back(proxy_env.text);
  }
  shown += cmd.program;
  for (const std::string &a : cmd.args) shown += " " + a;

  int status = -1;
  const int fd =
      ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    cmd.stdout_fd = fd;
    status = starter.run(cmd);
    ::close(fd);
    if (status != 0) ::unlink(local_path.c_str());
  }
  if (proxy != nullptr) OPENSSL_cleanse(cmd.env.back().data(), cmd.env.back().size());
  info_log(log, "wget %s; cmd = %s result = %d\n", name, shown.c_str(), status);
  return status;
}

// Removes a tree without following links out of it.
void remove_tree(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR *d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (const dirent *e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(d);
      for (const std::string &n : names) remove_tree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// A member of the archive may only name a place below the dir it is
// unpacked into: relative, and never through "..".
bool member_name_ok(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    if (name.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..")
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Relative paths of the regular files below root/rel; false when anything
// but regular files and dirs is there (links of either kind, devices, pipes,
// sockets).
bool collect_files(const std::string &root, const std::string &rel,
                   std::vector<std::string> *files) {
  DIR *d = ::opendir((rel.empty() ? root : root + "/" + rel).c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent *e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const std::string &n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::lstat((root + "/" + r).c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!collect_files(root, r, files)) return false;
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      files->push_back(r);
    } else {
      return false;
    }
  }
  return true;
}

// Gives a staged file the daemon's owner and a mode without set-id or
// sticky bits that nobody else may write, and puts it on the disk.
bool settle_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  ::fchown(fd, ::geteuid(), ::getegid()) == 0 &&
                  ::fchmod(fd, (st.st_mode & 0755) | 0600) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The dirs on the way to install/rel must be real dirs where they exist
// (never links), and the place itself must not be a dir.
bool destination_ok(const std::string &install, const std::string &rel) {
  std::string path = install;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    path += "/" + rel.substr(start, slash == std::string::npos ? slash : slash - start);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (slash == std::string::npos) return !S_ISDIR(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return false;
    start = slash + 1;
  }
}

// Makes the missing dirs on the way to install/rel, with mode 0755 whatever
// the umask.  Dirs that exist keep their owner and mode.
bool make_parents(const std::string &install, const std::string &rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string dir = install + "/" + rel.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) == 0) {
      if (::chmod(dir.c_str(), 0755) != 0) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

void sync_dir(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool dir_exists(const char *path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Weekday of t in UTC, for when local time cannot be had (1970-01-01 was a
// Thursday).
int utc_weekday(time_t t) {
  long long days = static_cast<long long>(t) / 86400;
  if (static_cast<long long>(t) < 0 && static_cast<long long>(t) % 86400 != 0) --days;
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

}  // namespace

update_settings_files UpdateJob::settings_files() const {
  return {settings_.update_conf_path.c_str(), settings_.feature_version_path.c_str()};
}

int UpdateJob::feature_update(const char *local_dir, int proxy_mode, const char *remote_file,
                              const char *current_version, const char *remote_host,
                              const char *remote_port, const char *proxy_ip, const char *proxy_port,
                              const char *proxy_usr, const char *proxy_pwd) {
  if (empty(remote_file) || too_long(remote_file, kRemoteFileMax + 1)) {
    info_log(log_, "remote_file must not more than 32");
    return 1;
  }
  if (local_dir == nullptr || !dir_exists(local_dir)) {
    info_log(log_, "local_dir %s does not exist", local_dir != nullptr ? local_dir : "(null)");
    return 2;
  }
  if (empty(current_version) || too_long(current_version, 32)) {
    info_log(log_, "current_version must not more than 32");
    return 1;
  }
  if (empty(remote_host) || too_long(remote_host, 128)) {
    info_log(log_, "remote_host must not more than 128");
    return 1;
  }
  if (empty(remote_port) || too_long(remote_port, 32)) {
    info_log(log_, "remote_port must not more than 32");
    return 1;
  }
  if (proxy_mode != 0) {
    if (empty(proxy_ip) || too_long(proxy_ip, 32)) {
      info_log(log_, "proxy_ip must not more than 32");
      return 1;
    }
    if (empty(proxy_port) || too_long(proxy_port, 32)) {
      info_log(log_, "proxy_port must not more than 32");
      return 1;
    }
    if (proxy_usr != nullptr && too_long(proxy_usr, 32)) {
      info_log(log_, "proxy_user must not more than 32");
      return 1;
    }
    if (proxy_pwd != nullptr && too_long(proxy_pwd, 32)) {
      info_log(log_, "proxy_pwd must not more than 32");
      return 1;
    }
    if (!empty(proxy_usr) && empty(proxy_pwd)) {
      info_log(log_, "proxy_pwd is null");
      return 1;
    }
  }
  info_log(log_, "upgrade file %s; mode %s; version %s; host %s; port %s;\n", remote_file,
           proxy_mode != 0 ? "proxy" : "normal", current_version, remote_host, remote_port);
  const ProxyParams proxy{
      proxy_ip != nullptr ? proxy_ip : "", proxy_port != nullptr ? proxy_port : "",
      proxy_usr != nullptr ? proxy_usr : "", proxy_pwd != nullptr ? proxy_pwd : ""};
  if (proxy_mode != 0) {
    info_log(log_, "proxy_ip %s; proxy_port %s; proxy_usr %s; proxy_pwd %s;\n", proxy.ip,
             proxy.port, proxy.usr, empty(proxy.pwd) ? "" : kPasswordMask);
  }
  if (version_is_valid(current_version) != 0) {
    info_log(log_, "local current version (%s) format error\n", current_version);
    return 3;
  }

  const std::string base = std::string("http://") + remote_host + ":" + remote_port + "/";
  const std::string sig_name = std::string(remote_file) + ".sig";
  const std::string sig_path = std::string(local_dir) + "/" + sig_name;
  ::unlink(sig_path.c_str());
  if (download(starter_, log_, sig_name.c_str(), sig_path, base + sig_name,
               proxy_mode != 0 ? &proxy : nullptr,
               {settings_.sig_download_seconds, kSigDownloadMax}) != 0) {
    info_log(log_, "download file %s failed --- check the server or network or ip setting\n",
             sig_name.c_str());
    return 4;
  }

  char sig[kSigBuffer] = {};
  if (sig_file_read(log_, sig_path.c_str(), sig, kSigBuffer) != kSigFileSize) {
    info_log(log_, "signature file %s not exist or wrong size\n", sig_path.c_str());
    return 5;
  }
  if (hex_is_valid(sig, kSigFileSize) == 0) {
    info_log(log_, "signature file %s not exist or wrong size\n", sig_path.c_str());
    return 6;
  }
  // Characters 0-31 (the archive's MD5 as the signing tool writes it) are not
  // signed, so they prove nothing; only the signed digest below counts.

  unsigned char payload[kPayloadBuffer + 1] = {};
  int payload_len = kPayloadBuffer;
  if (ostrel_sign_decrypt(log_, {settings_.verification_key, settings_.key_staging_path.c_str()},
                          sig + 32, kSigFileSize - 32, payload, &payload_len) != 0) {
    info_log(log_, "signature file %s's content cannot be decrypted\n", sig_path.c_str());
    return 7;
  }
  if (payload_len > kPayloadMax) {
    info_log(log_, "signature file %s's decrypt length %d is wrong\n", sig_path.c_str(),
             payload_len);
    return 7;
  }
  payload[payload_len] = '\0';
  char remote_version[kVersionMax + 1] = {};
  // At most 15 characters of the signed version text, up to its first NUL.
  static_assert(kVersionOffset + kVersionMax <= kPayloadBuffer, "version lies inside the payload");
  const char *signed_version = reinterpret_cast<const char *>(payload) + kVersionOffset;
  std::memcpy(remote_version, signed_version, strnlen(signed_version, kVersionMax));
  if (version_is_valid(remote_version) != 0) {
    info_log(log_, "remote version %s format is wrong\n", remote_version);
    return 8;
  }
  info_log(log_, "remote version %s ,current version %s\n", remote_version, current_version);
  if (version_is_later(current_version, remote_version) != 0) {
    info_log(log_, "There is no later version\n");
    return 9;
  }

  const std::string archive_path = std::string(local_dir) + "/" + remote_file;
  ::unlink(archive_path.c_str());
  if (download(starter_, log_, remote_file, archive_path, base + remote_file,
               proxy_mode != 0 ? &proxy : nullptr,
               {settings_.archive_download_seconds, settings_.archive_max_bytes}) != 0) {
    info_log(log_, "download file %s failed --- check the server or network or ip setting\n",
             remote_file);
    return 4;
  }
  if (archive_digest_check(log_, archive_path.c_str(), reinterpret_cast<const char *>(payload)) !=
      0) {
    info_log(log_, "file %s download from update server is not correct\n", remote_file);
    return 10;
  }
  info_log(log_, "download %s file from server sucessfully\n", remote_file);
  ::unlink(sig_path.c_str());
  return 0;
}

int UpdateJob::update_install_archive() {
  const std::string archive = settings_.update_local_dir + "/" + kUpdateArchiveName;
  const std::string staging = settings_.update_install_dir + "/" + kStagingName;
  ChildCommand extract;
  extract.program = "tar";
  // Owners and permission bits of the archive are not taken over: files
  // belong to the daemon's user and get modes from the umask, which
  // install_staged then fixes.
  extract.args = {"-xzf", archive, "-C", staging, "--no-same-owner", "--no-same-permissions"};
  extract.env = {kChildPath};
  extract.deadline_seconds = settings_.install_seconds;
  const bool installed = install_staged(archive, staging, extract);
  remove_tree(staging);
  // The archive goes whatever the installation gave; a later attempt
  // fetches it again.
  ::unlink(archive.c_str());
  if (!installed) {
    std::string shown = extract.program;
    for (const std::string &a : extract.args) shown += " " + a;
    info_log(log_, "failed to %s\n", shown.c_str());
    return -1;
  }
  return 0;
}

bool UpdateJob::install_staged(const std::string &archive, const std::string &staging,
                               const ChildCommand &extract) {
  // A private dir of the daemon's: whatever a crashed attempt left goes.
  remove_tree(staging);
  if (::mkdir(staging.c_str(), 0700) != 0) return false;

  // The member names first: tar drops a leading "/" and carries on, so an
  // archive naming places outside its dir would not show otherwise.
  std::string listing;
  ChildCommand list;
  list.program = "tar";
  list.args = {"-tzf", archive, "--quoting-style=escape"};
  list.env = {kChildPath};
  list.stdout_text = &listing;
  list.stdout_cap = kListingMax;
  list.deadline_seconds = settings_.install_seconds;
  if (starter_.run(list) != 0) return false;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    if (!member_name_ok(std::string_view(listing).substr(start, end - start))) return false;
    start = end + 1;
  }

  if (starter_.run(extract) != 0) return false;
  std::vector<std::string> files;
  if (!collect_files(staging, "", &files)) return false;
  const std::string staging_prefix = std::string(kStagingName) + "/";
  for (const std::string &f : files) {
    if (!settle_file(staging + "/" + f)) return false;
    // The staging dir's own name would lead back into it.
    if (f.compare(0, staging_prefix.size(), staging_prefix) == 0) return false;
    if (!destination_ok(settings_.update_install_dir, f)) return false;
  }

  // Everything checked: move the files into place, the version file last,
  // so that the installed version is not recorded before the library it
  // names is in place.
  const std::string install_prefix = settings_.update_install_dir + "/";
  std::string version_rel;
  if (settings_.feature_version_path.compare(0, install_prefix.size(), install_prefix) == 0)
    version_rel = settings_.feature_version_path.substr(install_prefix.size());
  std::stable_partition(files.begin(), files.end(),
                        [&](const std::string &f) { return f != version_rel; });
  for (const std::string &f : files) {
    if (!make_parents(settings_.update_install_dir, f)) return false;
    if (::rename((staging + "/" + f).c_str(), (install_prefix + f).c_str()) != 0) return false;
  }
  sync_dir(settings_.update_install_dir);
  return true;
}

int UpdateJob::update_attempt() {
  update_settings_reload(settings_files());
  const update_settings &s = g_update_settings;
  const int result = feature_update(
      settings_.update_local_dir.c_str(), s.http_mode, kUpdateArchiveName, s.current_version,
      s.remote_host, s.remote_port, s.proxy_ip, s.proxy_port, s.proxy_usr, s.proxy_pwd);
  if (result != 0) return result;
  if (update_install_archive() != 0) return 11;
  run_full_load_();
  return 0;
}

update_slot UpdateJob::update_slot_draw() {
  const time_t start = clock_.now();
  struct tm local {};
  int start_weekday = 0;
  if (clock_.local_time(start, &local)) {
    start_weekday = local.tm_wday;
  } else {
    info_log(log_, "failed to localtime_r\n");
    start_weekday = utc_weekday(start);
  }
  update_settings_reload(settings_files());
  long uptime = 0;
  if (!clock_.uptime(&uptime)) uptime = random_.next();
  random_.seed(static_cast<unsigned>(static_cast<unsigned long long>(start) +
                                     static_cast<unsigned long>(uptime)));
  const long days = uptime / 86400;
  update_slot slot{};
  slot.hour = static_cast<int>(random_.next() % 8);
  slot.minute = static_cast<int>(random_.next() % 60);
  slot.weekday = static_cast<int>((start_weekday + days % 7 + 1) % 7);
  return slot;
}

void UpdateJob::update_job() {
  const update_slot slot = update_slot_draw();
  while (g_update_settings.auto_upgrade != 0) {
    struct tm local {};
    if (clock_.local_time(clock_.now(), &local) && local.tm_wday == slot.weekday &&
        local.tm_hour == slot.hour && local.tm_min == slot.minute) {
      update_attempt();
      // Keeps the same minute from matching twice.
      clock_.sleep_seconds(kCheckSeconds);
    }
    clock_.sleep_seconds(kCheckSeconds);
  }
}

void SystemRandomness::seed(unsigned seed) {
  srandom(seed);
}

long SystemRandomness::next() {
  return random();
}
