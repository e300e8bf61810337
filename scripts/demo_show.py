#!/usr/bin/env python3
"""The show part of scripts/demo: runs the built appclassd in the end-to-end
sandbox (private /etc and /tmp, stand-in kernel engine) and explains what
happened.  Needs root and a build tree; scripts/demo builds one first.

    scripts/demo_show.py --source TREE --build BUILD [--capture FILE.pcap]
"""
import argparse
import collections
import os
import shutil
import struct
import subprocess
import sys
import time

TYPE_NAMES = {0: "DIP_MSG_PATTERN", 1: "DIP_MSG_LOAD_BEGIN", 2: "DIP_MSG_LOAD_END",
              3: "DIP_MSG_PACKET", 4: "DIP_MSG_CUSTOM_BEGIN", 5: "DIP_MSG_CUSTOM_END",
              7: "DIP_MSG_REGISTER", 8: "DIP_MSG_REPLAY_END"}
KIND_NAMES = {0: "no class", 1: "HTTP request", 3: "HTTP reply", 5: "DNS request",
              6: "custom, with priority", 7: "custom", 8: "TLS request",
              9: "TLS reply / flash request"}


def section(title):
    print("\n=== %s ===" % title, flush=True)


def show_text(data, indent="    "):
    text = data.decode("utf-8", errors="replace").replace("\r\n", "\n")
    for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
        print(indent + line)
    if data and not text.endswith("\n"):
        print(indent + "(no line end)")


def cstr(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def summarize(result):
    by_type = collections.Counter(m.type for m in result.messages)
    print("  messages by type (in the order first seen):")
    seen = []
    for m in result.messages:
        if m.type not in seen:
            seen.append(m.type)
    for t in seen:
        print("    %-22s type %d: %d" % (TYPE_NAMES.get(t, "?"), t, by_type[t]))
    if result.messages:
        numbered = [m.seq for m in result.messages if m.type != 7]
        if numbered:
            print("  sequence numbers: %d..%d (registration 0)" % (numbered[0], numbered[-1]))
    patterns = [m for m in result.messages if m.type == 0]
    if patterns:
        print("  patterns by kind:")
        for kind, n in sorted(collections.Counter(m.i32(16) for m in patterns).items()):
            print("    kind %-2d %-26s %d" % (kind, "(" + KIND_NAMES.get(kind, "?") + ")", n))
        print("  applications loaded (id, group, name):")
        for m in patterns:
            print("    %5d  %3d  %s" % (m.i32(92), m.i32(40), cstr(m.data[440:472])))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--capture")
    args = ap.parse_args()
    src, build = os.path.abspath(args.source), os.path.abspath(args.build)

    os.environ.update({
        "APPCLASS_BUILD": build,
        "APPCLASSD": os.path.join(build, "daemon", "appclassd"),
        "DIP_ENGINE": os.path.join(build, "tests", "standin", "engine", "dip_engine"),
        "DIP_NLREDIRECT": os.path.join(build, "tests", "standin", "engine", "libdip_nlredirect.so"),
        "E2E_WORKDIR": os.path.join(build, "e2e-work"),
    })
    sys.path.insert(0, os.path.join(src, "tests", "e2e"))
    from harness import Sandbox  # noqa: E402

    sample = os.path.join(src, "tests", "fixtures", "container", "sample_library.txt")
    custom = os.path.join(src, "tests", "fixtures", "demo", "pattern_custom.pat")
    load_list = os.path.join(src, "tests", "fixtures", "demo", "pattern.ld")
    capture = args.capture or os.path.join(src, "tests", "fixtures", "captures", "frame_cases.pcap")
    started = time.monotonic()

    with Sandbox() as sb:
        section("1. Pack the sample feature library into its encrypted container")
        container = sb.etc_path("pattern.pat")
        libpack = os.path.join(build, "tools", "libpack", "libpack")
        print("  $ libpack %s /etc/pattern.pat" % os.path.relpath(sample, src))
        subprocess.run([libpack, sample, container], check=True)
        print("  container: %d bytes (plain text %d bytes)" % (
            os.path.getsize(container), os.path.getsize(sample)))
        shutil.copy(custom, sb.etc_path("pattern_custom.pat"))
        shutil.copy(load_list, sb.etc_path("pattern.ld"))
        print("  also installed: /etc/pattern_custom.pat (%s), /etc/pattern.ld (%s)" % (
            os.path.relpath(custom, src), os.path.relpath(load_list, src)))
        print("  sandbox (the daemon's /etc and /tmp live here): %s" % sb.root)

        section("2. Normal run: appclassd (stand-in kernel engine on netlink 25)")
        r = sb.appclassd()
        print("  $ appclassd            -> exit status %d" % r.returncode)
        show_text(r.stdout)

        section("What the engine received")
        summarize(r)

        for name in (".grp_map_table", ".app_map_table"):
            section("/tmp/%s" % name)
            show_text(sb.read_tmp(name))

        section("3. Replay: appclassd -f %s (the replay's own pauses take about 17 s)"
                % os.path.basename(capture))
        shutil.copy(capture, sb.tmp_path("replay.pcap"))
        r = sb.appclassd("-f", "/tmp/replay.pcap", engine_args=["--report"], timeout=90)
        print("  $ appclassd -f /tmp/replay.pcap   -> exit status %d" % r.returncode)
        print("  (lines of the form a.b.c.d:port<->e.f.g.h:port are the engine's reports)")
        show_text(r.stdout)
        section("What the engine received during the replay")
        summarize(r)

    print("\nDone in %.0f s.  Nothing outside %s was written." % (
        time.monotonic() - started, os.environ["E2E_WORKDIR"]))


if __name__ == "__main__":
    main()
