"""Shared data and helpers of the start-up and replay end-to-end tests."""
import os
import struct
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("APPCLASS_SOURCE",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
CAPTURES = os.path.join(SOURCE, "tests", "fixtures", "captures")

# /tmp/.grp_map_table as other programs of the firmware read it.
GROUP_MAP = """\
1 0 "常用服务" "Common" "內建服務"
2 0 "HTTP应用" "HTTP" "HTTP應用"
22 0 "FTP应用" "FTP" "FTP應用"
21 0 "视频网站浏览" "Video Site Browse" "視訊網址瀏覽"
3 0 "WEB视频" "Web Video" "WEB視訊"
4 0 "P2P下载" "P2P" "P2P下載"
5 0 "流媒体" "Streaming" "串流媒體"
6 0 "网络游戏" "Gaming" "網路遊戲"
7 0 "即时通讯" "Instant Messenger" "即時通訊"
8 0 "股票行情" "Stock Quotes" "股票行情"
23 0 "股票交易" "Stock Trading" "股票交易"
9 0 "网上银行" "E-Banking" "網路銀行"
10 0 "网络电话" "VoIP" "網路電話"
11 0 "其他服务" "Others" "其他服務"
18 0 "网络存储" "File Upload" "網絡存儲"
15 0 "移动应用" "Popular APP" "行動應用"
16 0 "网页邮箱" "WebMail" "網頁信箱"
17 0 "软件更新" "Update" "軟體更新"
19 0 "远程控制" "Remote Control" "遠端控制"
20 0 "数据库" "Database" "資料庫"
12 0 "自定义普通服务" "Port Base" "自訂普通服務"
13 0 "自定义特征识别" "Signature Base" "自訂特徵識別"
14 15 "新闻资讯" "NewsMessage" "新聞資訊"
24 15 "社交通讯" "SocialChat" "社交通訊"
25 15 "购物支付" "ShopCheck" "購物支付"
26 15 "地图导航" "MapNavi" "地圖導航"
27 15 "音频视频" "AudioVideo" "音頻視頻"
28 15 "移动游戏" "MobileGame" "移動遊戲"
29 15 "旅游" "MobileTravel" "旅遊"
30 15 "综合服务" "MobileAppOther" "綜合服務"
""".encode("utf-8")

# Offsets in the pattern message (header included).
PROTOCOL_OFFSET, GROUP_OFFSET, DPORT_START_OFFSET, DPORT_END_OFFSET, MARK_OFFSET = 24, 40, 84, 88, 92


def block(mark, name, chn="", tw="", group=1, proto=6, dport=None, extra=""):
    """One library block; a name left empty is left out of the block."""
    lines = ["begin", "name=" + name]
    if chn:
        lines.append("chn_name=" + chn)
    if tw:
        lines.append("tw_name=" + tw)
    lines += ["mark=%d" % mark, "group_id=%d" % group, "proto=%d" % proto]
    if dport:
        lines.append("dport=%d-%d" % dport)
    lines.append("host=%s.example.test" % name.lower().replace(" ", ""))
    if extra:
        lines.append(extra)
    lines.append("end")
    return "\n".join(lines) + "\n\n"


def pack(plain):
    """The encrypted container of a plain library, made with the builders' packer."""
    build = os.environ.get("APPCLASS_BUILD")
    if not build:
        raise unittest.SkipTest("APPCLASS_BUILD not set (run through ctest)")
    libpack = os.path.join(build, "tools", "libpack", "libpack")
    with tempfile.TemporaryDirectory(prefix="startup-pack-") as d:
        src, out = os.path.join(d, "plain"), os.path.join(d, "pattern.pat")
        with open(src, "wb") as f:
            f.write(plain.encode() if isinstance(plain, str) else plain)
        subprocess.run([libpack, src, out], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def read_pcap(path):
    """(captured bytes, wire length) of every record of a classic pcap file."""
    with open(path, "rb") as f:
        raw = f.read()
    magic = struct.unpack_from("<I", raw, 0)[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    pos, frames = 24, []
    while pos + 16 <= len(raw):
        _, _, caplen, wire = struct.unpack_from(endian + "IIII", raw, pos)
        frames.append((raw[pos + 16:pos + 16 + caplen], wire))
        pos += 16 + caplen
    return frames


def require_clean_etc(test):
    """The sandbox's /etc lies over the machine's: a library installed there
    would show through."""
    for name in ("pattern.pat", "pattern_custom.pat", "pattern.ld"):
        if os.path.exists(os.path.join("/etc", name)):
            test.skipTest("/etc/%s exists on this machine" % name)
