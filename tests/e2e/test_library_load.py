"""The real appclassd loading feature libraries into the stand-in engine."""
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from harness import LOAD_BEGIN, LOAD_END, PATTERN, REGISTER, Sandbox

SOURCE = os.environ.get("APPCLASS_SOURCE",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "library")
MSG_LEN = 4712


def libpack():
    build = os.environ.get("APPCLASS_BUILD")
    if not build:
        raise unittest.SkipTest("APPCLASS_BUILD not set (run through ctest)")
    return os.path.join(build, "tools", "libpack", "libpack")


def read_fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def blocks_of(text):
    """(mark, nouse) of every block; the samples keep one begin..end each."""
    blocks, mark, nouse = [], 0, False
    for line in text.decode().split("\n"):
        if line.startswith("begin"):
            mark, nouse = 0, False
        elif line.startswith("mark="):
            mark = int(line[5:])
        elif line.startswith("nouse="):
            nouse = int(line[6:]) != 0
        elif line == "end":
            blocks.append((mark, nouse))
    return blocks


def ranges_of(load_list):
    ranges = []
    for line in load_list.decode().split("\n"):
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", line.strip())
        if m:
            ranges.append((int(m.group(1)), int(m.group(2) or m.group(1))))
    return ranges


class Expected:
    """A pattern message built field by field at the documented offsets."""

    def __init__(self, kind):
        self.data = bytearray(MSG_LEN)
        self.i32(16, kind)
        # what every block gets unless it says otherwise
        self.i32(36, 65535)          # len_end
        self.u32(64, 0xFFFFFFFF)     # ip_end
        self.u32(72, 0xFFFFFFFF)     # sip_end
        self.i32(80, 65535)          # sport_end
        self.i32(88, 65535)          # dport_end
        self.i32(412, 10000)         # config_zeronum1
        self.i32(416, 10000)         # config_zeronum2

    def i32(self, off, *values):
        for i, v in enumerate(values):
            struct.pack_into("<i", self.data, off + 4 * i, v)

    def u32(self, off, *values):
        for i, v in enumerate(values):
            struct.pack_into("<I", self.data, off + 4 * i, v)

    def raw(self, off, data):
        self.data[off:off + len(data)] = data


# One block with every scalar keyword and each kind of pattern string.
RICH_BLOCK = """begin
name=Byte Exact
chn_name=\u5b57\u8282
tw_name=\u4f4d\u5143\u7d44
mark=%(mark)d
group_id=70
%(extra)s
proto=17
len=10-1400
ip=10.1.2.3/24
sip=192.168.1.0-192.168.1.9
sport=1000-2000
dport=53
low=3
dir=1
lwdir=2
checkpkt=4
record=5
justrecord=6
recent=7
zeronum=8-9
staterecord=11
statematch=12
contentlength=2-8
lenseq1=100,200,0
lenseq2=60:80,120:1500
zeroposition=3,7
method=post
inner_type=13
sn_flag=14
max_pkts=15
imdetail=16
interseqno=17
str_pattern=^\\x16\\x03
pos_pattern=$=abc
host=^video.
url=/x
end
"""


def rich_expected(kind, mark):
    e = Expected(kind)
    e.i32(24, 17)                    # protocol
    e.i32(32, 10, 1400)              # len
    e.i32(40, 70, 13, 14, 15)        # group_id (not limited), inner_type, sn_flag, max_pkts
    e.u32(60, 0x0A010203, 0x0A0102FF, 0xC0A80100, 0xC0A80109)
    e.i32(76, 1000, 2000, 0, 65535)  # sport; dport=53 has no dash, widened
    e.i32(92, mark, 5, 6, 2048, 8192, 7, 11, 12, 16)
    e.i32(128, 1, 1, 0, 0, 0, 2)     # one byte pattern, anchored, 2 bytes
    e.i32(164, 1, -1)                # one positioned pattern at "$"
    e.i32(184, 3)
    e.i32(200, 100, 200)             # lenseq1_start
    e.i32(240, 60, 120)              # lenseq2_start
    e.i32(280, 100, 200)             # lenseq1_end
    e.i32(320, 80, 1500)             # lenseq2_end
    e.i32(360, 3, 7)                 # zeroposition
    e.i32(400, 2, 2, 2, 8, 9)        # lennum1, lennum2, zeronum, zeronum pair
    e.i32(420, 1, 2, 3, 4, 2)        # dir, lwdir, low, checkpkt, method
    e.raw(440, b"Byte Exact")
    e.raw(472, b"\x16\x03")
    e.raw(984, b"abc")
    e.i32(1496, 1, 1)                # url and host counts
    e.i32(1540 + 4 * 4, 1)           # host slot 0 anchored
    e.i32(1716, 2)                   # url length
    e.i32(1716 + 4 * 4, 7)           # host length
    e.raw(1892, b"/x")
    e.raw(1892 + 4 * 64, b"^video.")
    e.i32(4708, 17)
    return bytes(e.data)


class LibraryLoad(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="library-e2e-")
        self.addCleanup(shutil.rmtree, self.dir)

    def pack(self, plain):
        src = os.path.join(self.dir, "plain")
        out = os.path.join(self.dir, "pattern.pat")
        with open(src, "wb") as f:
            f.write(plain)
        subprocess.run([libpack(), src, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    def run_daemon(self, main_plain, custom=None, load_list=None):
        with Sandbox() as sb:
            sb.put_etc("pattern.pat", self.pack(main_plain))
            if custom is not None:
                sb.put_etc("pattern_custom.pat", custom)
            if load_list is not None:
                sb.put_etc("pattern.ld", load_list)
            r = sb.appclassd()
            app_map = sb.read_tmp(".app_map_table")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertFalse(r.timed_out)
        types = [m.type for m in r.messages]
        self.assertEqual(types[0], REGISTER)
        self.assertEqual(types[1], LOAD_BEGIN)
        self.assertEqual(types[-1], LOAD_END)
        self.assertEqual(set(types[2:-1]) - {PATTERN}, set())
        return r, app_map

    def test_samples_load_cleanly(self):
        main = read_fixture("pattern.txt")
        custom = read_fixture("pattern_custom.pat")
        load_list = read_fixture("pattern.ld")
        r, app_map = self.run_daemon(main, custom, load_list)
        self.assertNotIn(b"unknown keyword", r.stdout)
        self.assertNotIn(b"pos pattern error", r.stdout)
        self.assertNotIn(b"failed", r.stdout)
        self.assertNotIn(b"Line", r.stdout)

        ranges = ranges_of(load_list)

        def loadable(blocks):
            return [m for m, nouse in blocks
                    if not nouse and any(a <= (m if m <= 4095 else 0) <= b for a, b in ranges)]

        main_marks = loadable(blocks_of(main))
        custom_marks = loadable(blocks_of(custom))
        pats = r.messages_of(PATTERN)
        self.assertGreaterEqual(len(blocks_of(main)), 300)
        self.assertEqual([m.i32(92) for m in pats], main_marks + custom_marks)
        for m in pats:
            self.assertEqual(len(m.data), MSG_LEN)
            self.assertEqual(m.length, MSG_LEN)
            self.assertEqual(m.flags, 0)
        # running sequence numbers after the begin message
        self.assertEqual([m.seq for m in r.messages[1:]], list(range(1, len(r.messages))))
        kinds_main = {m.i32(16) for m in pats[:len(main_marks)]}
        kinds_custom = {m.i32(16) for m in pats[len(main_marks):]}
        self.assertEqual(kinds_main, {0, 1, 3, 5, 8, 9})
        self.assertEqual(kinds_custom, {6, 7})

        lines = app_map.decode().splitlines()
        self.assertIn('300 14 "\u7ef4\u57fa\u767e\u79d1" "Wikipedia" "\u7dad\u57fa\u767e\u79d1"', lines)
        self.assertIn('187 11 "\u5c40\u57df\u7f51" "Local Network" "\u5340\u57df\u7db2\u8def"', lines)  # nouse
        self.assertIn('3001 18 "\u5bb6\u5ead\u5b58\u50a8\u7f51\u9875" "Home NAS Web" '
                      '"\u5bb6\u5ead\u5132\u5b58\u7db2\u9801"', lines)
        ids = [int(l.split()[0]) for l in lines]
        self.assertNotIn(1500, ids)  # outside the load list
        self.assertEqual(ids, sorted(ids))
        self.assertEqual(len(ids), len({m for m, _ in blocks_of(main) + blocks_of(custom)
                                        if any(a <= m <= b for a, b in ranges)}))

    def test_messages_are_byte_exact(self):
        main = (RICH_BLOCK % {"mark": 43, "extra": "class=http_reply"}).encode()
        custom = (RICH_BLOCK % {"mark": 42, "extra": "pri=1"}).encode()
        r, app_map = self.run_daemon(main, custom, b"0-4095\n")
        pats = r.messages_of(PATTERN)
        self.assertEqual(len(pats), 2)
        for msg, kind, mark in ((pats[0], 3, 43), (pats[1], 6, 42)):
            self.assertEqual(msg.length, MSG_LEN)
            self.assertEqual(msg.type, PATTERN)
            self.assertEqual(msg.flags, 0)
            self.assertEqual(msg.pid, msg.bound_pid)
            want = rich_expected(kind, mark)
            got = msg.data
            diffs = [off for off in range(16, MSG_LEN, 4) if got[off:off + 4] != want[off:off + 4]]
            self.assertEqual(diffs, [], "differing offsets for mark %d" % mark)
        # The table keeps the group limited to 63 (70 becomes 0).
        self.assertEqual(app_map.decode().splitlines(), [
            '42 0 "\u5b57\u8282" "Byte Exact" "\u4f4d\u5143\u7d44"',
            '43 0 "\u5b57\u8282" "Byte Exact" "\u4f4d\u5143\u7d44"',
        ])

    def test_load_list_decides_what_loads(self):
        main = b"".join(b"begin\nmark=%d\nchn_name=a%d\nend\n" % (m, m) for m in (5, 6, 7))
        cases = [
            (b"5\n300-200\n7\n", [5, 7], b"File /etc/pattern.ld Line2 is wrong\r\n"),
            (b"5\n7 # web\n", [5, 6, 7], b"File /etc/pattern.ld Line2 is wrong\r\n"),  # refused: all
            (b"5\r\n7\r\n6\r\n", [5, 6, 7], None),
            (b"no ids here\n", [], None),
            (None, [5, 6, 7], None),  # no list at all
        ]
        for load_list, marks, message in cases:
            with self.subTest(load_list=load_list):
                r, app_map = self.run_daemon(main, b"", load_list)
                self.assertEqual([m.i32(92) for m in r.messages_of(PATTERN)], marks)
                self.assertEqual([int(l.split()[0]) for l in app_map.decode().splitlines()], marks)
                if message:
                    self.assertIn(message, r.stdout)

    def test_missing_custom_library_is_reported_and_the_load_goes_on(self):
        r, _ = self.run_daemon(b"begin\nmark=9\nend\n")
        self.assertIn(b"failed to open /etc/pattern_custom.pat file\n", r.stdout)
        self.assertEqual([m.i32(92) for m in r.messages_of(PATTERN)], [9])


if __name__ == "__main__":
    unittest.main()
