"""The real appclassd start-up: groups, load list, both libraries, map files."""
import re
import unittest

from harness import LOAD_BEGIN, LOAD_END, PATTERN, REGISTER, Sandbox
from startup_util import GROUP_MAP, MARK_OFFSET, block, pack, require_clean_etc

# Main library out of id order, with one entry lacking a Chinese name and one
# outside the load list.
MAIN_BLOCKS = [
    block(300, "Zeta Video", "泽塔视频", "澤塔視頻", group=3, dport=(8080, 8080)),
    block(7, "Alpha Chat", "阿尔法", "阿爾法", group=7, proto=17),
    block(150, "No Chinese", "", "Only TW", group=2),
    block(2000, "Outside List", "列表外", "列表外", group=4),
]
CUSTOM = block(42, "Custom App", "自定义应用", "自訂應用", group=12)
LOAD_LIST = b"1-1999\n"
MAIN_MARKS = [300, 7, 150]  # sent in library order; 2000 is not in the list
CUSTOM_MARKS = [42]
APP_MAP = ('7 7 "阿尔法" "Alpha Chat" "阿爾法"\n'
           '42 12 "自定义应用" "Custom App" "自訂應用"\n'
           '300 3 "泽塔视频" "Zeta Video" "澤塔視頻"\n').encode()
OLD_APP_MAP = b'9 1 "old" "Old" "old"\n'


def load_output(stdout):
    """What a load prints when the engine takes everything, for the socket
    number the run got."""
    m = re.search(rb"socket (\d+) success\r\n", stdout)
    fd = m.group(1).decode() if m else "?"
    return ("service group init done\r\n"
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket %s success\r\n"
            "PF_NETLINK NETLINK_OSTREL_DIP 25 socket %s nlmsg_type 7 success\r\n"
            "PF_NETLINK sendto type 1 seq 1 success\r\n"
            "feature load complete\n"
            "service feature done\r\n" % (fd, fd)).encode()


class StartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.main = pack("".join(MAIN_BLOCKS))

    def setUp(self):
        require_clean_etc(self)

    def run_load(self, main=None, custom=CUSTOM, load_list=LOAD_LIST, old_map=OLD_APP_MAP):
        with Sandbox() as sb:
            if main is not None:
                sb.put_etc("pattern.pat", main)
            if custom is not None:
                sb.put_etc("pattern_custom.pat", custom)
            if load_list is not None:
                sb.put_etc("pattern.ld", load_list)
            if old_map is not None:
                sb.put_tmp(".app_map_table", old_map)
            r = sb.appclassd()
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertFalse(r.timed_out)
            self.assertEqual(r.stderr, b"")
            self.assertEqual(sb.read_tmp(".grp_map_table"), GROUP_MAP)
            return r, sb.read_tmp(".app_map_table")

    def assert_load_messages(self, r, marks):
        """Registration, begin, the patterns in order, end; numbered 1 on."""
        types = [m.type for m in r.messages]
        self.assertEqual(types, [REGISTER, LOAD_BEGIN] + [PATTERN] * len(marks) + [LOAD_END])
        reg = r.messages[0]
        self.assertEqual((len(reg.data), reg.seq, reg.data[16:]), (20, 0, bytes(4)))
        for i, m in enumerate(r.messages[1:], start=1):
            self.assertEqual((m.seq, m.length, len(m.data), m.flags), (i, 4712, 4712, 0))
            self.assertEqual((m.dest_pid, m.dest_groups), (0, 0))
        for m in (r.messages[1], r.messages[-1]):
            self.assertEqual(m.body(), bytes(4712 - 16))
        self.assertEqual([m.i32(MARK_OFFSET) for m in r.messages_of(PATTERN)], marks)

    def test_full_load(self):
        r, app_map = self.run_load(self.main)
        self.assertEqual(r.stdout, load_output(r.stdout))
        self.assert_load_messages(r, MAIN_MARKS + CUSTOM_MARKS)
        self.assertEqual(app_map, APP_MAP)

    def test_app_map_order_does_not_follow_library_order(self):
        reordered = pack("".join(reversed(MAIN_BLOCKS)))
        r, app_map = self.run_load(reordered)
        self.assert_load_messages(r, list(reversed(MAIN_MARKS)) + CUSTOM_MARKS)
        self.assertEqual(app_map, APP_MAP)

    def test_without_main_library_only_groups_are_published(self):
        r, app_map = self.run_load(None)
        self.assertEqual(r.stdout, b"service group init done\r\n")
        self.assertEqual(r.messages, [])
        self.assertEqual(app_map, OLD_APP_MAP)

    def test_without_custom_library_main_patterns_still_go(self):
        r, app_map = self.run_load(self.main, custom=None)
        self.assert_load_messages(r, MAIN_MARKS)
        self.assertIn(b"service feature done\r\n", r.stdout)
        self.assertEqual(app_map, APP_MAP.replace('42 12 "自定义应用" "Custom App" "自訂應用"\n'.encode(), b""))

    def test_load_list_without_ranges_accepts_nothing(self):
        r, app_map = self.run_load(self.main, load_list=b"\n")
        self.assert_load_messages(r, [])
        self.assertEqual(r.stdout, load_output(r.stdout))
        self.assertEqual(app_map, b"")


if __name__ == "__main__":
    unittest.main()
