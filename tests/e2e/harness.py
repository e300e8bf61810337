"""End-to-end harness: runs the real programs in a private sandbox.

Every run gets its own /etc (an overlay over the real one), its own /tmp,
its own /dev/log and, unless told otherwise, a stand-in kernel engine that
records every netlink message the program sends.  See README.md.

Binaries come from the environment that CTest sets (see CMakeLists.txt):
APPCLASSD, DIP_ENGINE, DIP_NLREDIRECT, and E2E_WORKDIR for scratch space
(must not lie under /tmp).  APPCLASS_BUILD=<build dir> is a fallback for
running a test file by hand.
"""
import base64
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(HERE, "sandbox.sh")
RUNNER = os.path.join(HERE, "sandbox_run.py")

_FALLBACK = {
    "APPCLASSD": "daemon/appclassd",
    "DIP_ENGINE": "tests/standin/engine/dip_engine",
    "DIP_NLREDIRECT": "tests/standin/engine/libdip_nlredirect.so",
}


def binary(name):
    """Path of a built program, from the environment or the build dir."""
    if os.environ.get(name):
        return os.environ[name]
    build = os.environ.get("APPCLASS_BUILD")
    if build and name in _FALLBACK:
        return os.path.join(build, _FALLBACK[name])
    raise unittest.SkipTest("%s not set (run through ctest)" % name)


# Message types, as on the wire.
PATTERN, LOAD_BEGIN, LOAD_END, PACKET, CUSTOM_BEGIN, CUSTOM_END, REGISTER, REPLAY_END = (
    0, 1, 2, 3, 4, 5, 7, 8)

ENVELOPE = struct.Struct("<4sHHIIIIi")  # magic, family, pad, pid, groups, addrlen, bound, flags


class EngineMessage:
    """One message as the daemon handed it to the kernel."""

    def __init__(self, envelope, data):
        (_, self.dest_family, _, self.dest_pid, self.dest_groups, self.dest_len,
         self.bound_pid, self.send_flags) = envelope
        self.data = data
        if len(data) >= 16:
            (self.length, self.type, self.flags, self.seq,
             self.pid) = struct.unpack_from("<IHHII", data, 0)
        else:
            self.length = self.type = self.flags = self.seq = self.pid = None

    def body(self):
        return self.data[16:]

    def i32(self, offset):
        """Signed 32-bit field at a message offset (header included)."""
        return struct.unpack_from("<i", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def __repr__(self):
        return "EngineMessage(type=%r, len=%r, seq=%r)" % (self.type, len(self.data), self.seq)


def read_engine_log(path):
    msgs = []
    if not os.path.exists(path):
        return msgs
    with open(path, "rb") as f:
        raw = f.read()
    pos = 0
    while pos + 4 <= len(raw):
        (n,) = struct.unpack_from("<I", raw, pos)
        rec = raw[pos + 4:pos + 4 + n]
        pos += 4 + n
        msgs.append(EngineMessage(ENVELOPE.unpack_from(rec, 0), rec[ENVELOPE.size:]))
    return msgs


_SYSLOG = re.compile(rb"^<(\d+)>(\w{3} [ \d]\d \d\d:\d\d:\d\d) (?:([^:\[]*)(?:\[\d+\])?: )?(.*)$", re.S)


class SyslogLine:
    def __init__(self, raw):
        self.raw = raw
        m = _SYSLOG.match(raw)
        if m:
            self.priority = int(m.group(1))
            self.ident = (m.group(3) or b"").decode(errors="replace")
            self.text = m.group(4).decode(errors="replace")
        else:
            self.priority, self.ident, self.text = None, "", raw.decode(errors="replace")

    @property
    def facility(self):
        return None if self.priority is None else self.priority >> 3

    @property
    def level(self):
        return None if self.priority is None else self.priority & 7

    def __repr__(self):
        return "SyslogLine(%r)" % self.raw


class Result:
    def __init__(self, root, raw):
        self.root = root
        self.returncode = raw["returncode"]
        self.stdout = base64.b64decode(raw["stdout"])
        self.stderr = base64.b64decode(raw["stderr"])
        self.syslog = [SyslogLine(base64.b64decode(d)) for d in raw["syslog"]]
        self.timed_out = raw["timed_out"]
        self.failed_action = raw["failed_action"]
        self.tmp_after = raw["tmp_after"]  # names in /tmp when the program had ended
        self.messages = read_engine_log(os.path.join(root, "engine.log"))

    def syslog_texts(self):
        return [s.text for s in self.syslog]

    def messages_of(self, msg_type):
        return [m for m in self.messages if m.type == msg_type]


class Sandbox:
    """A private /etc, /tmp and /dev/log for one or more runs.

    Files written with put_etc/put_tmp before a run are what the program sees
    under /etc and /tmp; files it writes there can be read back with
    etc_path/tmp_path after the run.
    """

    def __init__(self, keep=False):
        work = os.environ.get("E2E_WORKDIR") or os.path.join(os.getcwd(), "e2e-work")
        os.makedirs(work, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="sb-", dir=work)
        self.keep = keep
        self.etc = os.path.join(self.root, "etc")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.etc)
        os.makedirs(self.tmp)
        os.chmod(self.tmp, 0o1777)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self):
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def _put(self, base, name, data, mode):
        path = os.path.join(base, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def put_etc(self, name, data, mode=None):
        return self._put(self.etc, name, data, mode)

    def put_tmp(self, name, data, mode=None):
        return self._put(self.tmp, name, data, mode)

    def etc_path(self, name):
        return os.path.join(self.etc, name)

    def tmp_path(self, name):
        return os.path.join(self.tmp, name)

    def read_tmp(self, name):
        with open(self.tmp_path(name), "rb") as f:
            return f.read()

    def read_etc(self, name):
        with open(self.etc_path(name), "rb") as f:
            return f.read()

    def run(self, argv, engine=True, engine_args=(), preload=True, env=None, timeout=60,
            actions=(), syslog=True, cwd=None, tmpfs=None):
        """Runs argv (argv[0] a path) in the sandbox and returns a Result.

        engine:  start the stand-in engine (False: the kernel offers no
                 protocol 25, as on a machine without the engine).
        actions: ("wait_output", text, seconds), ("signal", signo),
                 ("sleep", seconds), performed in order while it runs.
        tmpfs:   size of a tmpfs mounted as /tmp for this run (e.g. "256k")
                 instead of the sandbox's tmp dir; gone after the run.
        """
        for stale in ("engine.log", "result.json"):
            if os.path.exists(os.path.join(self.root, stale)):
                os.unlink(os.path.join(self.root, stale))
        plan = {
            "root": self.root,
            "argv": list(argv),
            "env": dict(env or {}),
            "preload": binary("DIP_NLREDIRECT") if preload else None,
            "engine": {"path": binary("DIP_ENGINE"), "args": list(engine_args)} if engine else None,
            "timeout": timeout,
            "actions": [list(a) for a in actions],
            "syslog": syslog,
            "tmpfs": tmpfs,
        }
        if cwd:
            plan["cwd"] = cwd
        plan_path = os.path.join(self.root, "plan.json")
        with open(plan_path, "w") as f:
            json.dump(plan, f)
        proc = subprocess.run(["bash", SANDBOX, self.root, sys.executable, RUNNER, plan_path],
                              capture_output=True, timeout=timeout + 60)
        if proc.returncode != 0:
            raise RuntimeError("sandbox failed: %s" % proc.stderr.decode(errors="replace"))
        with open(os.path.join(self.root, "result.json")) as f:
            return Result(self.root, json.load(f))

    def appclassd(self, *args, **kw):
        """Runs the real appclassd with the given arguments."""
        return self.run([binary("APPCLASSD")] + list(args), **kw)
