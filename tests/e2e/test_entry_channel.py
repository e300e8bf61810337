"""The real appclassd: its command-line forms, signals and engine channel."""
import os
import re
import struct
import unittest

import harness
from harness import LOAD_BEGIN, LOAD_END, REGISTER, Sandbox

VERSION = b"version: 1.0.0.0\r\n"


def long_usage(prog):
    return b"usage : %s | %s -v | %s -f pcap_file\r\n" % (prog, prog, prog)


def short_usage(prog):
    return b"usage : %s | %s -f pcap_file\r\n" % (prog, prog)


class CommandLineForms(unittest.TestCase):
    """The forms that print a line and end: nothing loaded, nothing written."""

    def test_forms(self):
        prog = harness.binary("APPCLASSD").encode()
        with Sandbox() as sb:
            existing = sb.put_tmp("capture.pcap", b"")
            cases = [
                (["-v"], VERSION),
                (["-verbose"], VERSION),
                (["xv"], VERSION),
                (["-f"], long_usage(prog)),
                ([""], long_usage(prog)),
                (["v"], long_usage(prog)),
                (["-f", "/tmp/no-such-capture.pcap"], short_usage(prog)),
                (["-x", "/tmp/capture.pcap"], short_usage(prog)),
                (["-v", "/tmp/capture.pcap"], short_usage(prog)),
                (["-f", "/tmp/no-such-capture.pcap", "third"], short_usage(prog)),
            ]
            self.assertTrue(os.path.exists(existing))
            sb.put_etc("pattern.pat", b"")  # would be loaded by a run that loads
            for args, line in cases:
                with self.subTest(args=args):
                    r = sb.appclassd(*args)
                    self.assertEqual(r.stdout, line)
                    self.assertEqual(r.stderr, b"")
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(r.messages, [], "the engine must receive nothing")
                    self.assertFalse([f for f in os.listdir(sb.root) if f.startswith("client-")],
                                     "no netlink socket may be opened")
                    self.assertEqual(sorted(os.listdir(sb.tmp)), ["capture.pcap"],
                                     "no map file may be written")

    def test_capture_path_too_long_for_its_buffer_is_refused(self):
        prog = harness.binary("APPCLASSD").encode()
        with Sandbox() as sb:
            # An existing file whose path needs 256 bytes or more: refused
            # whole rather than cut to a path that may name another file.
            deep = os.path.join("d" * 100, "e" * 100, "f" * 60)
            sb.put_tmp(deep, b"")
            path = "/tmp/" + deep
            self.assertGreaterEqual(len(path), 256)
            r = sb.appclassd("-f", path)
            self.assertEqual(r.stdout, short_usage(prog))
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.messages, [])


def load_sandbox():
    """A sandbox whose /etc holds an (empty) main library, so a run loads."""
    sb = Sandbox()
    sb.put_etc("pattern.pat", b"")
    return sb


class EngineChannel(unittest.TestCase):
    def test_registration_then_numbered_messages_reach_the_kernel_address(self):
        with load_sandbox() as sb:
            r = sb.appclassd(timeout=30)
            self.assertEqual(r.returncode, 0)
            msgs = r.messages
            self.assertGreaterEqual(len(msgs), 3, msgs)
            reg, begin, end = msgs[0], msgs[1], msgs[-1]
            pid = reg.pid
            self.assertEqual(reg.data, struct.pack("<IHHII", 20, REGISTER, 0, 0, pid) + bytes(4))
            for m in msgs:
                self.assertEqual((m.dest_family, m.dest_pid, m.dest_groups, m.dest_len),
                                 (16, 0, 0, 12), "every message goes to the kernel")
                self.assertEqual(m.bound_pid, pid, "socket bound to the daemon's pid")
                self.assertEqual(m.pid, pid)
                self.assertEqual(m.flags, 0)
                self.assertEqual(m.send_flags, 0)
            self.assertEqual((begin.type, begin.length, begin.seq), (LOAD_BEGIN, 4712, 1))
            self.assertEqual(begin.body(), bytes(4712 - 16))
            self.assertEqual((end.type, end.length), (LOAD_END, 4712))
            self.assertEqual([m.seq for m in msgs[1:]], list(range(1, len(msgs))))
            out = r.stdout
            fd = re.search(rb"PF_NETLINK NETLINK_OSTREL_DIP 25 socket (\d+) success\r\n", out)
            self.assertIsNotNone(fd, out)
            self.assertIn(b"PF_NETLINK NETLINK_OSTREL_DIP 25 socket %s nlmsg_type 7 success\r\n"
                          % fd.group(1), out)
            self.assertIn(b"PF_NETLINK sendto type 1 seq 1 success\r\n", out)
            self.assertIn(b"feature load complete\n", out)

    def test_engine_absent_every_send_reports_both_failures(self):
        with load_sandbox() as sb:
            r = sb.appclassd(engine=False, timeout=30)
            self.assertEqual(r.returncode, 0)
            socket_fail = (b"PF_NETLINK NETLINK_OSTREL_DIP 25 socket failed --- errno 93"
                           b"(Protocol not supported)\r\n")
            init_fail = re.compile(rb"vexo_appclassd_netlink_update \d+ "
                                   rb"vexo_appclassd_netlink_init fail\n")
            # Begin and end of the (empty) load: two attempts, two pairs.
            self.assertEqual(r.stdout.count(socket_fail), 2, r.stdout)
            self.assertEqual(len(init_fail.findall(r.stdout)), 2, r.stdout)
            self.assertNotIn(b"feature load complete", r.stdout)


class Signals(unittest.TestCase):
    def run_signalled(self, signo):
        with load_sandbox() as sb:
            return sb.appclassd(actions=[("wait_output", "PF_NETLINK sendto type 1 seq 1 success", 20),
                                         ("signal", signo)], timeout=30)

    def test_sigterm_and_sigint_end_with_the_signal_number(self):
        for signo in (15, 2):
            with self.subTest(signo=signo):
                r = self.run_signalled(signo)
                self.assertIsNone(r.failed_action, r.stdout)
                self.assertEqual(r.returncode, signo)
                self.assertRegex(r.stdout, rb"appclassd receive signal %d [0-9a-f]+\r\n$" % signo)
                self.assertNotIn(b"feature load complete", r.stdout)
                self.assertEqual([m.type for m in r.messages], [REGISTER, LOAD_BEGIN],
                                 "the rest of the load is never sent")


if __name__ == "__main__":
    unittest.main()
