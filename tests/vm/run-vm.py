#!/usr/bin/env python3
"""Boots the test virtual machine and judges its run from the serial console.

    tests/vm/run-vm.py [--image DIR] [--timeout S] [--log FILE] [--allow-notrun]

qemu-system-x86_64 with software emulation (no KVM), no network device, the
Debian kernel and the initramfs of build-image.sh.  The machine runs every
scenario and reports it on its console (protocol: tests/vm/init); this side
shows the console as it comes, then checks:

- every scenario reported PASS (FAIL fails the run; NOTRUN, a scenario whose
  pieces were not built, fails it too unless --allow-notrun);
- the kernel log dumped at the end shows no warning, oops, BUG, leak,
  RCU stall or lockup report, and the kernel taint shows nothing but unsigned,
  out-of-tree or proprietary modules;
- the machine got to the end before the timeout.

Exit status: 0 all passed, 1 a check failed, 2 only not-runnable scenarios
kept it from passing.
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Every scenario the machine must report, in order.
SCENARIOS = ["setup", "engine-load", "reload", "replay", "http", "tls", "dns", "catlookup", "appid",
             "engine", "quic", "board", "bench", "footprint", "engine-cycles", "unload", "package", "kernel-log"]

# Lines of the kernel log that mean something went wrong in the kernel.
# The kernel writes its own BUG and WARNING reports in capitals; matched
# without case they would also catch firmware notes such as the emulated
# board's "MP-BIOS bug: 8254 timer not connected to IO-APIC".
BAD_KERNEL_LOG = re.compile(
    r"WARNING:|BUG:|BUG |(?i:Oops|general protection|Call Trace|"
    r"unreferenced object|memory leak|leak|"
    r"refcount_t:|list_(add|del) corruption|soft lockup|hard LOCKUP|detected stall|"
    r"hung_task|blocked for more than|UBSAN|KASAN|"
    r"Unable to handle|double free|use-after-free|"
    r"sleeping function called from invalid context|scheduling while atomic|"
    r"Tainted:)")

# Taint bits a clean run may show: P (0, a proprietary module: webfence),
# O (12, out-of-tree modules), E (13, unsigned modules).
ALLOWED_TAINT = (1 << 0) | (1 << 12) | (1 << 13)


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--image", default=os.path.join(ROOT, "build-vm", "image"))
    ap.add_argument("--timeout", type=float, default=600.0,
                    help="seconds from start to power-off (default 600)")
    ap.add_argument("--log", help="also write the console here (default IMAGE/../console.log)")
    ap.add_argument("--allow-notrun", action="store_true",
                    help="scenarios that are not runnable do not fail the run")
    ap.add_argument("--memory", default="512M")
    return ap.parse_args()


def qemu_command(image):
    kernel = os.path.join(image, "bzImage")
    initrd = os.path.join(image, "initramfs.gz")
    for f in (kernel, initrd):
        if not os.path.isfile(f):
            sys.exit("run-vm: %s missing: run tests/vm/build-image.sh first" % f)
    return [
        "qemu-system-x86_64",
        "-accel", "tcg",           # software emulation: no KVM on CI machines
        "-cpu", "max",
        "-smp", "1",
        "-m", ARGS.memory,
        "-nodefaults", "-no-user-config",
        "-display", "none",
        "-nic", "none",            # no device of the machine reaches outside
        "-serial", "stdio",
        "-monitor", "none",
        "-no-reboot",
        "-kernel", kernel,
        "-initrd", initrd,
        "-append", "console=ttyS0 panic=-1 oops=panic quiet loglevel=1",
    ]


def run_machine(cmd, log_path, timeout):
    """Runs qemu, echoing and recording the console; returns (lines, timed_out)."""
    lines = []
    start = time.monotonic()
    with open(log_path, "w", encoding="utf-8", errors="replace") as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            in_dmesg = False
            for raw in proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                lines.append(line)
                log.write(line + "\n")
                log.flush()
                if line.startswith("@@VM DMESG BEGIN"):
                    in_dmesg = True
                elif line.startswith("@@VM DMESG END"):
                    in_dmesg = False
                elif not in_dmesg:  # the kernel log is long: keep it in the file
                    print("[%6.1fs] %s" % (time.monotonic() - start, line), flush=True)
            proc.wait()
        finally:
            timer.cancel()
    timed_out = time.monotonic() - start >= timeout
    return lines, timed_out, time.monotonic() - start


def judge(lines, timed_out):
    problems = []
    notrun = []
    results = {}
    for line in lines:
        m = re.match(r"@@VM (PASS|FAIL|NOTRUN) (\S+)(.*)", line)
        if m:
            results[m.group(2)] = (m.group(1), m.group(3).strip())
    for name in SCENARIOS:
        verdict, detail = results.get(name, ("MISSING", ""))
        print("  %-12s %s %s" % (name, verdict, detail))
        if verdict == "NOTRUN":
            notrun.append(name)
        elif verdict != "PASS":
            problems.append("scenario %s: %s %s" % (name, verdict, detail))
    for name in results:
        if name not in SCENARIOS:
            problems.append("scenario %s reported but not expected by the runner" % name)

    try:
        begin = lines.index("@@VM DMESG BEGIN")
        end = lines.index("@@VM DMESG END", begin)
        dmesg = lines[begin + 1:end]
        bad = [l for l in dmesg
               if BAD_KERNEL_LOG.search(l) and "command line:" not in l.lower()]
        if bad:
            problems.append("kernel log reports trouble:\n    " + "\n    ".join(bad[:40]))
        print("  kernel log: %d lines, %d bad" % (len(dmesg), len(bad)))
    except ValueError:
        problems.append("the machine did not dump its kernel log")
    taint = [l for l in lines if l.startswith("@@VM TAINT ")]
    if not taint:
        problems.append("the machine did not report its taint")
    else:
        value = int(taint[-1].split()[2])
        if value & ~ALLOWED_TAINT:
            problems.append("kernel tainted %d (bits beyond P, O, E)" % value)
    if "@@VM DONE" not in lines:
        problems.append("the machine did not finish%s" % (" (timeout)" if timed_out else ""))
    return problems, notrun


def main():
    global ARGS
    ARGS = parse_args()
    image = os.path.abspath(ARGS.image)
    log_path = ARGS.log or os.path.join(os.path.dirname(image), "console.log")
    cmd = qemu_command(image)
    print("run-vm: %s" % " ".join(cmd), flush=True)
    lines, timed_out, took = run_machine(cmd, log_path, ARGS.timeout)
    print("run-vm: machine ran %.0f s; console in %s" % (took, log_path))
    problems, notrun = judge(lines, timed_out)
    for p in problems:
        print("run-vm: FAIL %s" % p)
    if notrun:
        print("run-vm: NOT RUNNABLE (pieces missing): %s" % ", ".join(notrun))
    if problems:
        return 1
    if notrun and not ARGS.allow_notrun:
        return 2
    print("run-vm: all scenarios passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
