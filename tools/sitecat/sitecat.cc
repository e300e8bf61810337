// sitecat: category database compiler and control tool of catlookup.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "catlookup_dev.h"
#include "sitedb.h"

namespace {

// Printed to stderr on a usage error and to stdout for --help.
constexpr const char *kUsage =
    "usage: sitecat build OUT.db (--table FILE | --lists DIR --map FILE)...\n"
    "       sitecat load FILE.db\n"
    "       sitecat users FILE\n"
    "       sitecat lookup [--db FILE.db] NAME...\n"
    "       sitecat stats\n"
    "       sitecat info FILE.db\n"
    "\n"
    "  build   compile name lists into a database image: --table reads\n"
    "          \"name<TAB>index\" lines; --lists reads DIR/<category>/domains\n"
    "          for each \"category index\" line of the --map file. Inputs are\n"
    "          read in order; a name keeps the first category it is given.\n"
    "  load    replace the module's database with FILE.db\n"
    "  users   replace the module's user table with the \"a.b.c.d name\" lines\n"
    "          of FILE\n"
    "  lookup  print \"NAME INDEX\" for each name, from the loaded module or\n"
    "          from FILE.db\n"
    "  stats   print the module's counters and most asked unknown names\n"
    "  info    print the header of a database image\n"
    "\n"
    "The device is " CATLOOKUP_DEVICE " (SITECAT_DEVICE overrides it).\n"
    "Exit status 0 on success, 1 on failure, 2 on a usage error.\n";

// Returns 2 so that a command can end with return usage().
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Returns 1 so that a command can end with return fail(...).
int fail(const std::string &message) {
  std::fprintf(stderr, "sitecat: %s\n", message.c_str());
  return 1;
}

std::string device() {
  const char *d = std::getenv("SITECAT_DEVICE");
  // An empty SITECAT_DEVICE is treated as unset.
  return d != nullptr && *d != '\0' ? d : CATLOOKUP_DEVICE;
}

// One write of the whole image: the module takes each write as one image.
int send_image(const std::vector<uint8_t> &image, const char *what) {
  const std::string dev = device();
  int fd = ::open(dev.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + dev + ": " + std::strerror(errno));
  // errno is saved before close, which could overwrite it.
  ssize_t n = ::write(fd, image.data(), image.size());
  int err = errno;
  ::close(fd);
  if (n < 0) {
    std::string why = std::strerror(err);
    // EINVAL comes from the module rejecting the image; the reason is only written to its log.
    if (err == EINVAL) why += " (the module's log line says why)";
    return fail(std::string(what) + " refused: " + why);
  }
  // A short write is a failure, because the module takes each write as a whole image.
  if (static_cast<size_t>(n) != image.size()) return fail(std::string(what) + " cut short");
  return 0;
}

// The data goes to PATH.part and is renamed over PATH, so PATH never holds a half-written image;
// if the write fails, the .part file is left behind.
bool write_file(const std::string &path, const std::vector<uint8_t> &data, std::string &error) {
  const std::string tmp = path + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) {
      error = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot rename " + tmp + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Inputs are fed to one Builder in command-line order, and the first category given to a name
// wins, so the order of the options matters.
int cmd_build(int argc, char **argv) {
  if (argc < 3) return usage();
  const std::string out = argv[2];
  sitedb::Builder b;
  sitedb::InputStats st;
  std::string error;
  bool any = false;
  for (int i = 3; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--table" && i + 1 < argc) {
      if (!sitedb::read_table(argv[++i], b, st, error)) return fail(error);
    } else if (opt == "--lists" && i + 3 < argc && std::string(argv[i + 2]) == "--map") {
      if (!sitedb::read_lists(argv[i + 1], argv[i + 3], b, st, error)) return fail(error);
      i += 3;
    } else {
      return usage();
    }
    any = true;
  }
  // A build needs at least one input.
  if (!any) return usage();
  std::vector<uint8_t> image = b.build();
  // build() returns an empty image when no slot count up to the maximum keeps probes within the
  // limit, or when the image would pass 32-bit offsets.
  if (image.empty()) return fail("too many names for one image");
  if (!write_file(out, image, error)) return fail(error);
  // Skipped-line notes are printed only after the image has been written.
  for (const std::string &note : st.notes) std::fprintf(stderr, "sitecat: skipped: %s\n", note.c_str());
  std::printf("%s: %zu names, %zu bytes (%zu lines; %zu repeated, %zu in two categories, %zu skipped)\n",
              out.c_str(), b.size(), image.size(), st.lines, st.repeated, st.conflicts, st.skipped);
  return 0;
}

// catdb_check fills db from the bytes in image; callers then read the header through db.hdr.
bool open_image(const std::string &path, std::vector<uint8_t> &image, catdb &db, std::string &error) {
  if (!sitedb::read_file(path, image, error)) return false;
  int err = catdb_check(&db, image.data(), image.size(), nullptr);
  if (err != CATDB_OK) {
    error = path + ": " + catdb_strerror(err);
    return false;
  }
  return true;
}

int cmd_load(int argc, char **argv) {
  if (argc != 3) return usage();
  std::vector<uint8_t> image;
  catdb db{};
  std::string error;
  // checked here too, so a bad file is named before the module sees it
  if (!open_image(argv[2], image, db, error)) return fail(error);
  if (int rc = send_image(image, "database"); rc != 0) return rc;
  std::printf("loaded %s: %u names\n", argv[2], db.hdr->names);
  return 0;
}

int cmd_users(int argc, char **argv) {
  if (argc != 3) return usage();
  std::vector<uint8_t> image;
  size_t count = 0;
  std::string error;
  if (!sitedb::read_users(argv[2], image, count, error)) return fail(error);
  if (int rc = send_image(image, "user table"); rc != 0) return rc;
  std::printf("loaded %zu users\n", count);
  return 0;
}

// With --db FILE the names start at argv[4] and are answered from the file; otherwise they start
// at argv[2] and each one is asked of the device by ioctl.
int cmd_lookup(int argc, char **argv) {
  int first = 2;
  std::vector<uint8_t> image;
  catdb db{};
  std::string error;
  bool from_file = argc > 3 && std::string(argv[2]) == "--db";
  if (from_file) {
    if (!open_image(argv[3], image, db, error)) return fail(error);
    first = 4;
  }
  // At least one name is required.
  if (first >= argc) return usage();
  int fd = -1;
  if (!from_file) {
    fd = ::open(device().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + device() + ": " + std::strerror(errno));
  }
  for (int i = first; i < argc; ++i) {
    int cat;
    if (from_file) {
      cat = catdb_lookup(&db, argv[i], std::strlen(argv[i]));
      if (cat < 0) cat = 0;  // as the module answers with a database loaded
    } else {
      catlookup_query q{};
      // A name longer than q.name is cut to fit, keeping the terminator.
      std::snprintf(q.name, sizeof q.name, "%s", argv[i]);
      // On failure the names already answered stay printed; the rest are not tried.
      if (::ioctl(fd, CATLOOKUP_IOC_LOOKUP, &q) != 0) {
        int err = errno;
        ::close(fd);
        return fail(std::string("lookup failed: ") + std::strerror(err));
      }
      cat = q.category;
    }
    std::printf("%s %d\n", argv[i], cat);
  }
  if (fd >= 0) ::close(fd);
  return 0;
}

// The device's read side returns the stats text, which is copied to stdout unchanged.
int cmd_stats(int argc, char **) {
  if (argc != 2) return usage();
  std::vector<uint8_t> text;
  std::string error;
  if (!sitedb::read_file(device(), text, error)) return fail(error);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int cmd_info(int argc, char **argv) {
  if (argc != 3) return usage();
  std::vector<uint8_t> image;
  catdb db{};
  std::string error;
  if (!open_image(argv[2], image, db, error)) return fail(error);
  const catdb_header &h = *db.hdr;
  std::printf("version %u, %u names, %u bytes, %u slots (max probe %u), labels %u..%u, crc32 %08x\n",
              h.version, h.names, h.total_size, 1u << h.slot_bits, h.max_probe, h.min_labels,
              h.max_labels, h.checksum);
  return 0;
}

}  // namespace

// Each command receives the full argv, with its own name at argv[1].
int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "build") return cmd_build(argc, argv);
  if (cmd == "load") return cmd_load(argc, argv);
  if (cmd == "users") return cmd_users(argc, argv);
  if (cmd == "lookup") return cmd_lookup(argc, argv);
  if (cmd == "stats") return cmd_stats(argc, argv);
  if (cmd == "info") return cmd_info(argc, argv);
  // Help on request goes to stdout and exits 0; an unknown command exits 2.
  if (cmd == "--help" || cmd == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage();
}
