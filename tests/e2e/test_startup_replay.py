"""The real appclassd replaying captures through the stand-in engine.

Each run takes about 17 seconds (the replay's own pauses); the frame by
frame cases are covered in-process, these runs check the whole program."""
import os
import shutil
import struct
import time
import unittest

from harness import LOAD_END, PACKET, PATTERN, REGISTER, REPLAY_END, Sandbox
from startup_util import (CAPTURES, DPORT_END_OFFSET, DPORT_START_OFFSET, MARK_OFFSET,
                          PROTOCOL_OFFSET, block, pack, read_pcap, require_clean_etc)

LIBRARY = (block(101, "Web", "网页", "網頁", proto=6, dport=(80, 80)) +
           block(102, "Name Lookup", "域名", "域名", proto=17, dport=(53, 53)) +
           block(103, "Loop Server", "回环", "迴環", proto=6, dport=(18780, 18780)))

# frame_cases.pcap: index -> (IPv4 offset, bytes sent); the rest are skipped.
FRAME_CASES_SENT = {0: (14, 40), 1: (14, 102), 2: (14, 62), 3: (18, 40), 9: (14, 82), 11: (14, 32)}
REPLAY_PAUSES = 17  # seconds: 5 before, 1 after opening, 10 after the last packet, 1 at the end


def ipv4_sent(frame):
    """What the replay sends of a loopback frame: from the IPv4 header, the
    smaller of what was captured and the IPv4 total length."""
    data, _ = frame
    total = struct.unpack_from("!H", data, 16)[0]
    return 14, min(len(data) - 14, total)


def report_line(ip, num, patterns):
    """The line printed for the stand-in engine's report on one packet."""
    src, dst = ip[12:16], ip[16:20]
    pro = ip[9]
    ihl = (ip[0] & 15) * 4
    sport, dport = struct.unpack_from("!HH", ip, ihl) if len(ip) >= ihl + 4 else (0, 0)
    mark = next((m for (p, lo, hi, m) in patterns if p in (0, pro) and lo <= dport <= hi), 0)
    return ("%d.%d.%d.%d:%d<->%d.%d.%d.%d:%d, pro=%d, len=%d, num=%d, mark=%d  ct->mark=%d\n" % (
        *src, sport, *dst, dport, pro, len(ip), num, mark, mark)).encode()


class Replay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = pack(LIBRARY)

    def setUp(self):
        require_clean_etc(self)

    def replay(self, capture, library=True, engine_args=("--report",), extra_args=()):
        with Sandbox() as sb:
            if library:
                sb.put_etc("pattern.pat", self.library)
                sb.put_etc("pattern.ld", b"0-4095\n")
            # The capture goes into the run's own /tmp, which the program sees.
            shutil.copy(os.path.join(CAPTURES, capture), sb.tmp_path(capture))
            started = time.monotonic()
            r = sb.appclassd("-f", "/tmp/" + capture, *extra_args, engine_args=list(engine_args),
                             timeout=90)
            elapsed = time.monotonic() - started
        self.assertFalse(r.timed_out)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stderr, b"")
        self.assertGreaterEqual(elapsed, REPLAY_PAUSES)
        return r

    def check_packets(self, r, frames, sent):
        """Packet messages carry exactly the expected bytes, numbered on from
        the load, and the bare end message comes last."""
        packets = r.messages_of(PACKET)
        self.assertEqual(len(packets), len(sent))
        for m, (index, (offset, n)) in zip(packets, sorted(sent.items())):
            with self.subTest(frame=index):
                self.assertEqual((m.length, len(m.data), m.flags), (2068, 2068, 0))
                self.assertEqual(m.u32(16), n)
                self.assertEqual(m.data[20:20 + n], frames[index][0][offset:offset + n])
                self.assertEqual(m.data[20 + n:], bytes(2048 - n))
        end = r.messages[-1]
        self.assertEqual((end.type, len(end.data), end.length), (REPLAY_END, 16, 16))
        numbered = [m.seq for m in r.messages if m.type != REGISTER]
        self.assertEqual(numbered, list(range(1, len(numbered) + 1)))
        return packets

    def expected_reports(self, r, packets):
        patterns = [(m.i32(PROTOCOL_OFFSET), m.i32(DPORT_START_OFFSET), m.i32(DPORT_END_OFFSET),
                     m.i32(MARK_OFFSET)) for m in r.messages_of(PATTERN)]
        return b"".join(report_line(m.data[20:20 + m.u32(16)], num, patterns)
                        for num, m in enumerate(packets, start=1))

    def after_load(self, r):
        """What the replay printed once the load was done."""
        head, sep, tail = r.stdout.partition(b"service feature done\r\n")
        self.assertEqual(sep, b"service feature done\r\n", r.stdout)
        self.assertIn(b"feature load complete\n", head)
        return tail

    def test_generated_frame_cases(self):
        frames = read_pcap(os.path.join(CAPTURES, "frame_cases.pcap"))
        self.assertEqual(len(frames), 12)
        # --noise: a type-5 message before every report, never printed.
        r = self.replay("frame_cases.pcap", engine_args=("--report", "--noise"))
        packets = self.check_packets(r, frames, FRAME_CASES_SENT)
        self.assertEqual(r.messages_of(LOAD_END)[0].seq + 1, packets[0].seq)
        # The too-long line has no end of its own: wherever it fell among the
        # reports, taking it out leaves the reports and the total.
        out = self.after_load(r)
        self.assertEqual(out.count(b"packet to long: 1601"), 1)
        self.assertEqual(out.replace(b"packet to long: 1601", b""),
                         self.expected_reports(r, packets) + b"Total Packet = 12\r\n")
        # The engine's pattern table routed some reports: marks were printed.
        self.assertIn(b"mark=101  ct->mark=101\n", out)
        self.assertIn(b"mark=102  ct->mark=102\n", out)

    def test_recorded_loopback_http(self):
        frames = read_pcap(os.path.join(CAPTURES, "loopback_http.pcap"))
        self.assertGreater(len(frames), 5)
        # A third argument is ignored: the replay runs as with two.
        r = self.replay("loopback_http.pcap", extra_args=("third-argument",))
        packets = self.check_packets(r, frames, {i: ipv4_sent(f) for i, f in enumerate(frames)})
        out = self.after_load(r)
        self.assertEqual(out, self.expected_reports(r, packets) +
                         b"Total Packet = %d\r\n" % len(frames))
        self.assertIn(b"127.0.0.1:18780, pro=6", out)
        self.assertIn(b"mark=103  ct->mark=103\n", out)

    def test_without_library_packets_go_but_reports_are_not_read(self):
        # Nothing opened the channel before the receiver started, so it ends
        # at once; the first packet opens the channel.  The engine still
        # reports on every packet (fewer reports than its client queue holds),
        # and none is printed.
        frames = read_pcap(os.path.join(CAPTURES, "frame_cases.pcap"))
        r = self.replay("frame_cases.pcap", library=False)
        self.check_packets(r, frames, FRAME_CASES_SENT)
        self.assertEqual(r.messages[0].type, REGISTER)
        self.assertEqual(r.messages_of(PATTERN), [])
        fd = r.stdout.split(b"socket ")[1].split(b" ")[0].decode()
        self.assertEqual(r.stdout, (
            "service group init done\r\n"
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket %s success\r\n"
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket %s nlmsg_type 7 success\r\n"
            "PF_NETLINK sendto type 3 seq 1 success\r\n"
            "packet to long: 1601"
            "Total Packet = 12\r\n" % (fd, fd)).encode())

if __name__ == "__main__":
    unittest.main()
