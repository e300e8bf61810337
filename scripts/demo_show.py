#!/usr/bin/env python3
"""The show part of scripts/demo: runs the built appclassd in the end-to-end
sandbox (private /etc and /tmp, stand-in kernel engine) and explains what
happened.  Needs root and a build tree; scripts/demo builds one first.

    scripts/demo_show.py --source TREE --build BUILD [--replay [--capture FILE.pcap]]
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


def show_head(data, lines=12, indent="    "):
    """The first lines of a text file and how many more it has."""
    text = data.decode("utf-8", errors="replace").splitlines()
    for line in text[:lines]:
        print(indent + line)
    if len(text) > lines:
        print("%s... %d more lines (%d in all)" % (indent, len(text) - lines, len(text)))


def summarize(result, apps_shown=12):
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
        apps = collections.OrderedDict()
        for m in patterns:
            apps.setdefault(m.i32(92), (m.i32(40), cstr(m.data[440:472])))
        print("  applications loaded: %d (id, group, name; first %d):" % (
            len(apps), min(apps_shown, len(apps))))
        for app_id, (group, name) in list(apps.items())[:apps_shown]:
            print("    %5d  %3d  %s" % (app_id, group, name))
        if len(apps) > apps_shown:
            print("    ... %d more" % (len(apps) - apps_shown))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--replay", action="store_true",
                    help="also replay a capture through appclassd -f (adds the replay's pauses)")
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

    starter = os.path.join(build, "tools", "starter-library")
    capture = args.capture or os.path.join(src, "tests", "fixtures", "captures", "frame_cases.pcap")
    keep = os.path.join(build, "demo-out")
    os.makedirs(keep, exist_ok=True)
    started = time.monotonic()

    with Sandbox() as sb:
        section("1. Install the starter feature library into the daemon's /etc")
        for name in ("pattern.pat", "pattern.ld"):
            shutil.copy(os.path.join(starter, name), sb.etc_path(name))
        # as the package installs it: no custom applications yet
        open(sb.etc_path("pattern_custom.pat"), "wb").close()
        print("  /etc/pattern.pat         the starter library, packed by the build with libpack"
              " (%d bytes, encrypted)" % os.path.getsize(sb.etc_path("pattern.pat")))
        print("  /etc/pattern.ld          its load list")
        print("  /etc/pattern_custom.pat  empty: no custom applications")
        print("  sandbox (the daemon's /etc and /tmp live here): %s" % sb.root)

        section("2. Normal run: appclassd (stand-in kernel engine on netlink 25)")
        r = sb.appclassd()
        print("  $ appclassd            -> exit status %d" % r.returncode)
        show_text(r.stdout)

        section("What the engine received")
        summarize(r)

        for name in (".grp_map_table", ".app_map_table"):
            data = sb.read_tmp(name)
            with open(os.path.join(keep, name.lstrip(".")), "wb") as f:
                f.write(data)
            section("/tmp/%s (whole file: %s)" % (
                name, os.path.relpath(os.path.join(keep, name.lstrip(".")), src)))
            show_head(data)

        if args.replay:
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
        time.monotonic() - started, build))
    if not args.replay:
        print("(scripts/demo --replay also replays a capture through appclassd -f)")


if __name__ == "__main__":
    main()
