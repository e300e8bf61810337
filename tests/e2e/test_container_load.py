"""The real appclassd loading /etc/pattern.pat from a container."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import LOAD_BEGIN, LOAD_END, PATTERN, Sandbox
from container_util import SAMPLE, build_phrases, make_independent, tool

LIB = b"/etc/pattern.pat"
CUSTOM = b"begin\nname=Custom App\nmark=201\nhost=custom.example.test\nend\n"
LOAD_LIST = b"0-4095\n"
USER, INFO = 1, 6
# mark of every pattern the sample library holds, with the kind it is sent as
SAMPLE_PATTERNS = [(101, 1), (102, 5), (103, 8)]
CUSTOM_PATTERNS = [(201, 7)]
MARK_OFFSET, KIND_OFFSET = 92, 16


class ContainerLoad(unittest.TestCase):
    def setUp(self):
        work = os.environ.get("E2E_WORKDIR") or os.path.join(os.getcwd(), "e2e-work")
        os.makedirs(work, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="container-e2e-", dir=work)
        self.addCleanup(shutil.rmtree, self.dir)
        with open(SAMPLE, "rb") as f:
            self.sample = f.read()

    def path(self, name):
        return os.path.join(self.dir, name)

    def pack(self, plain, *options):
        src = self.path("plain")
        with open(src, "wb") as f:
            f.write(plain)
        subprocess.run([tool("libpack"), *options, src, self.path("lib.pat")], check=True)
        with open(self.path("lib.pat"), "rb") as f:
            return f.read()

    def independent(self, plain, *options, library=None):
        src = self.path("plain")
        with open(src, "wb") as f:
            f.write(plain)
        make_independent(src, self.path("ind.pat"), *options, library=library)
        with open(self.path("ind.pat"), "rb") as f:
            return f.read()

    def load(self, container, env=None, etc=()):
        with Sandbox() as sb:
            for name, data in etc:
                sb.put_etc(name, data)
            sb.put_etc("pattern.pat", container)
            sb.put_etc("pattern_custom.pat", CUSTOM)
            sb.put_etc("pattern.ld", LOAD_LIST)
            r = sb.appclassd(env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertFalse(r.timed_out)
        types = [m.type for m in r.messages]
        # The load always runs to its end, whatever happened to the library.
        self.assertEqual(types.count(LOAD_BEGIN), 1)
        self.assertEqual(types.count(LOAD_END), 1)
        for phrase in build_phrases():
            self.assertNotIn(phrase, r.stdout + r.stderr + b"".join(l.raw for l in r.syslog))
        return r

    @staticmethod
    def patterns(r):
        return [(m.i32(MARK_OFFSET), m.i32(KIND_OFFSET)) for m in r.messages_of(PATTERN)]

    def container_lines(self, r):
        """Syslog lines that name the library, checked for facility and level."""
        lines = [l for l in r.syslog if "pattern.pat" in l.text or "inflateInit" in l.text]
        for l in lines:
            self.assertEqual((l.facility, l.level), (USER, INFO), l.raw)
        return [l.text for l in lines]

    def test_packer_and_independent_containers_load_alike(self):
        made = {"libpack": self.pack(self.sample),
                "independent, upper case with filler": self.independent(self.sample, "--case", "upper",
                                                                        "--filler-blocks", "5")}
        bodies = {}
        for name, container in made.items():
            with self.subTest(name):
                r = self.load(container)
                self.assertEqual(self.patterns(r), SAMPLE_PATTERNS + CUSTOM_PATTERNS)
                self.assertNotIn(b"failed to check integrity", r.stdout)
                self.assertEqual(self.container_lines(r), [])
                bodies[name] = [m.body() for m in r.messages_of(PATTERN)]
        self.assertEqual(bodies["libpack"], bodies["independent, upper case with filler"])

    def test_failures_leave_the_custom_library_loading(self):
        good = self.pack(self.sample)
        altered = bytearray(good)
        altered[100] = ord("0") if altered[100] != ord("0") else ord("1")
        phrase_file = self.path("phrase")
        with open(phrase_file, "wb") as f:
            f.write(b"Another*Phrase16")
        long_line = self.sample + b"name=" + b"x" * 300 + b"\n"
        cases = [
            # name, container, stdout line expected, syslog texts, main patterns sent
            ("altered digit", bytes(altered), True,
             ["in_file /etc/pattern.pat's content cannot be altered\r\n"], []),
            ("line feed appended", good + b"\n", True, ["in_file /etc/pattern.pat's size is wrong\r\n"], []),
            ("empty file", b"", True, ["in_file /etc/pattern.pat is short\r\n"], []),
            ("another pass phrase", self.pack(self.sample, "--pass-file", phrase_file), False,
             ["in_file /etc/pattern.pat failed to inflate\r\n"], []),
            ("stream cut short", self.independent(self.sample, "--truncate", "48"), False,
             ["read in_file /etc/pattern.pat finished\r\n"], []),
            # Lines before the long one were handed out and stay loaded.
            ("line over 255 bytes", self.independent(long_line), False,
             ["in_file /etc/pattern.pat's plain text line is too long(max 255 bytes one line)\r\n"],
             SAMPLE_PATTERNS),
        ]
        for name, container, check_fails, logged, sent in cases:
            with self.subTest(name):
                r = self.load(container)
                self.assertEqual(b"failed to check integrity of /etc/pattern.pat file\n" in r.stdout, check_fails,
                                 r.stdout)
                self.assertEqual(self.container_lines(r), logged)
                self.assertEqual(self.patterns(r), sent + CUSTOM_PATTERNS)

    def test_machine_openssl_configuration_is_not_read(self):
        # A configuration that activates no provider with MD5 and AES: read,
        # it would leave the container unreadable.
        conf = (b"openssl_conf = init\n[init]\nproviders = providers\n"
                b"[providers]\nnull = null\n[null]\nactivate = 1\n")
        r = self.load(self.pack(self.sample), env={"OPENSSL_CONF": "/etc/openssl-null.cnf"},
                      etc=[("openssl-null.cnf", conf)])
        self.assertNotIn(b"failed to check integrity", r.stdout)
        self.assertEqual(self.container_lines(r), [])
        self.assertEqual(self.patterns(r), SAMPLE_PATTERNS + CUSTOM_PATTERNS)

if __name__ == "__main__":
    unittest.main()
