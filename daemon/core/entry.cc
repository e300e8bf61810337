#include "core/entry.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/daemon_settings.h"
#include "core/replay.h"
#include "core/system_load.h"

namespace {

// Async-signal-safe decimal/hex formatting: the handler may interrupt stdio.
char *put_unsigned(char *out, unsigned value, unsigned base) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char *put_text(char *out, const char *text) {
  while (*text) *out++ = *text++;
  return out;
}

void on_signal(int signo) {
  // Capture errno before anything here can change it.
  unsigned err = static_cast<unsigned>(errno);
  char line[64];
  char *p = put_text(line, "appclassd receive signal ");
  p = put_unsigned(p, static_cast<unsigned>(signo), 10);
  *p++ = ' ';
  p = put_unsigned(p, err, 16);
  p = put_text(p, "\r\n");
  ssize_t ignored = write(STDOUT_FILENO, line, static_cast<size_t>(p - line));
  (void)ignored;
  _exit(signo);
}

}  // namespace

void install_signal_handlers() {
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
}

int appclassd_main(int argc, char **argv) {
  install_signal_handlers();
  const char *prog = argv[0] ? argv[0] : "";

  const DaemonSettings settings;
  SystemLoad load(settings);
  if (argc <= 1) {
    load.sequence().service_feature_init();
    return 0;
  }
  if (argc == 2) {
    // The second character decides; an empty argument has none.
    if (argv[1][0] != '\0' && argv[1][1] == 'v')
      printf("version: %s\r\n", kAppclassdVersion);
    else
      printf("usage : %s | %s -v | %s -f pcap_file\r\n", prog, prog, prog);
    return 0;
  }
  // A path that does not fit capture_path whole is refused rather than cut,
  // so a shortened path can never open a different file.
  if (strcmp(argv[1], "-f") != 0 || access(argv[2], F_OK) != 0 ||
      strlen(argv[2]) >= kCapturePathSize) {
    printf("usage : %s | %s -f pcap_file\r\n", prog, prog);
    return 0;
  }
  load.sequence().service_feature_init();
  verdict_print_enabled = 1;
  replay_enabled = 1;
  memcpy(capture_path, argv[2], strlen(argv[2]) + 1);
  pthread_t receiver;
  pthread_create(&receiver, nullptr, verdict_receiver, nullptr);
  capture_replay_run(load.channel(), load.clock(), exit);
}
