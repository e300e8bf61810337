"""libpack and libinspect, run as programs."""
import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
import zlib

from container_util import SAMPLE, build_phrases, make_independent, tool


def run(*argv):
    return subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.libpack = tool("libpack")
        self.libinspect = tool("libinspect")
        work = os.environ.get("E2E_WORKDIR") or os.path.join(os.getcwd(), "e2e-work")
        os.makedirs(work, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="libpack-test-", dir=work)
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assertNoPhrase(self, *outputs):
        for phrase in build_phrases():
            for out in outputs:
                self.assertNotIn(phrase, out)


class RoundTrip(ToolCase):
    def texts(self):
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        many = b"".join(b"begin\nname=app %d\nmark=%d\nend\n" % (i, i % 4096) for i in range(20000))
        return {
            "sample": sample,
            "empty": b"",
            "no final line feed": b"begin\nname=x\nend",
            "255-byte lines": (b"n" * 254 + b"\n") * 3,
            "zero bytes and CR LF": b"a\x00b\r\n\x00\n",
            "multi-chunk": many[:1048576 - (1048576 % 30)],
        }

    def test_pack_then_inspect_gives_the_same_bytes(self):
        for name, plain in self.texts().items():
            with self.subTest(name):
                src = self.write("plain", plain)
                r = run(self.libpack, src, self.path("lib.pat"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout + r.stderr, b"")
                r = run(self.libinspect, self.path("lib.pat"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, plain)
                self.assertEqual(run(self.libinspect, "--check", self.path("lib.pat")).returncode, 0)

    def test_packer_output_opens_with_independent_tools(self):
        # Digest by hashlib, decryption by openssl, inflation by python zlib.
        fixed, lib = build_phrases()
        plain = self.texts()["sample"]
        self.assertEqual(run(self.libpack, self.write("plain", plain), self.path("lib.pat")).returncode, 0)
        text = self.read("lib.pat").decode("ascii")
        self.assertEqual(len(text) % 32, 0)
        self.assertRegex(text, r"\A[0-9a-f]+\Z")
        cipher = bytes.fromhex(text[32:])
        self.assertEqual(bytes.fromhex(text[:32]), hashlib.md5(cipher).digest())
        key = hashlib.md5(fixed + lib).hexdigest()
        payload = subprocess.run(["openssl", "enc", "-d", "-aes-128-ecb", "-nopad", "-K", key],
                                 input=cipher, stdout=subprocess.PIPE, check=True).stdout
        d = zlib.decompressobj()
        self.assertEqual(d.decompress(payload), plain)
        self.assertTrue(d.eof)
        self.assertLess(len(d.unused_data), 16)  # filler only up to a whole block

    def test_inspector_reads_independent_containers(self):
        plain = self.texts()["sample"]
        for case in ("lower", "upper", "mixed"):
            with self.subTest(case):
                make_independent(self.write("plain", plain), self.path("ind.pat"), "--case", case, "--filler-blocks", "3")
                r = run(self.libinspect, self.path("ind.pat"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, plain)

    def test_pass_file_selects_another_library_phrase(self):
        plain = b"begin\nname=custom\nend\n"
        phrase = self.write("phrase", b"Another*Phrase16\n")
        src = self.write("plain", plain)
        self.assertEqual(run(self.libpack, "--pass-file", phrase, src, self.path("other.pat")).returncode, 0)
        r = run(self.libinspect, "--pass-file", phrase, self.path("other.pat"))
        self.assertEqual((r.returncode, r.stdout), (0, plain), r.stderr)
        # The built-in phrase cannot open it; the digest still holds.
        r = run(self.libinspect, self.path("other.pat"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"failed to inflate", r.stderr)
        self.assertEqual(run(self.libinspect, "--check", self.path("other.pat")).returncode, 0)
        # The same phrase given to the independent maker opens alike.
        make_independent(src, self.path("ind.pat"), library=b"Another*Phrase16")
        r = run(self.libinspect, "--pass-file", phrase, self.path("ind.pat"))
        self.assertEqual((r.returncode, r.stdout), (0, plain), r.stderr)


class Failures(ToolCase):
    def test_help_and_usage_errors(self):
        for prog in (self.libpack, self.libinspect):
            with self.subTest(os.path.basename(prog)):
                r = run(prog, "--help")
                self.assertEqual(r.returncode, 0)
                self.assertIn(b"usage: " + os.path.basename(prog).encode(), r.stdout)
                self.assertNoPhrase(r.stdout)
                for argv in ([], ["--bogus", "a", "b"], ["a", "b", "c"], ["--pass-file"]):
                    r = run(prog, *argv)
                    self.assertEqual(r.returncode, 2, argv)
                    self.assertIn(b"usage:", r.stderr)

    def test_packer_refuses_what_the_daemon_could_not_read(self):
        cases = {
            "missing input": (None, b"cannot open"),
            "line of 256 bytes": (b"ok\n" + b"x" * 255 + b"\n", b"line 2 has 256 bytes"),
            "last line of 256 bytes": (b"x" * 256, b"line 1 has 256 bytes"),
            "too large": (b"\n" * 1048577, b"exceeds the daemon's 1048576-byte buffer"),
        }
        for name, (plain, message) in cases.items():
            with self.subTest(name):
                src = self.path("absent") if plain is None else self.write("plain", plain)
                r = run(self.libpack, src, self.path("out.pat"))
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.path("out.pat")))
        r = run(self.libpack, self.write("plain", b"a\n"), os.path.join(self.dir, "no", "such", "dir.pat"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"cannot", r.stderr)
        r = run(self.libpack, "--pass-file", self.path("absent"), self.path("plain"), self.path("out.pat"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"cannot open pass phrase file", r.stderr)

    def test_inspector_reports_the_daemon_reasons(self):
        src = self.write("plain", b"begin\nname=a\nend\n" * 40)
        self.assertEqual(run(self.libpack, src, self.path("good.pat")).returncode, 0)
        good = self.read("good.pat")
        flipped = bytearray(good)
        flipped[40] = ord("0") if flipped[40] != ord("0") else ord("1")
        cases = {
            "missing": (None, b"does not exist"),
            "altered": (bytes(flipped), b"content cannot be altered"),
            "line feed appended": (good + b"\n", b"size is wrong"),
            "empty": (b"", b"is short"),
        }
        for name, (data, reason) in cases.items():
            with self.subTest(name):
                path = self.path("absent") if data is None else self.write("bad.pat", data)
                r = run(self.libinspect, path)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertIn(b"libinspect: in_file " + path.encode(), r.stderr)
                self.assertIn(reason, r.stderr)

    def test_inspector_rejects_text_over_the_daemon_buffer(self):
        big = b"z" * 100 + b"\n"
        big = big * (1048576 // len(big) + 1)
        make_independent(self.write("big", big), self.path("big.pat"))
        r = run(self.libinspect, self.path("big.pat"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
