"""appupdated end to end: a signed library published on a loopback server is
fetched with the real wget, verified, unpacked with the real tar into the
sandbox's /etc and loaded into the stand-in engine; every refusal ends with
its result code, its log line and nothing installed."""
import io
import os
import shutil
import signal
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import CUSTOM_BEGIN, CUSTOM_END, LOAD_BEGIN, LOAD_END, PATTERN, Sandbox, binary
from update_servers import AuthProxy, TinyProxy, UpdateServer

SOURCE = os.environ.get("APPCLASS_SOURCE",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
SAMPLE = os.path.join(SOURCE, "tests", "fixtures", "container", "sample_library.txt")
ARCHIVE = "QUILLET-FEATURE-LIB0.tgz"
SIG = ARCHIVE + ".sig"
USER, INFO = 1, 6
MARK_OFFSET = 92
SAMPLE_MARKS = [101, 102, 103]
OLD_VERSION = "lib-1.0.0.1,build\n"
NEW_VERSION = "1.0.0.5"
FAILED_INSTALL = ("failed to tar -xzf /tmp/%s -C /etc/.feature-lib-staging --no-same-owner "
                  "--no-same-permissions\n" % ARCHIVE)
DOWNLOAD_FAILED = "download file %s failed --- check the server or network or ip setting\n"
# What appupdated_short_bounds is built with.
SHORT_SIG_SECONDS, SHORT_ARCHIVE_SECONDS, SHORT_ARCHIVE_MAX = 2, 6, 262144


def program(name):
    path = os.environ.get(name)
    if not path:
        raise unittest.SkipTest("%s not set (run through ctest)" % name)
    return path


def types_of(result):
    return [m.type for m in result.messages]


def conf(**values):
    """An /etc/upgrade.conf line as the firmware writes it."""
    return "{" + ",".join('"%s":"%s"' % kv for kv in values.items()) + "}\n"


class Publisher:
    """Builds archives and signature files for the update server's dir."""

    def __init__(self, workdir, key):
        self.dir = workdir
        self.key = key
        self.library = os.path.join(workdir, "pattern.pat")
        subprocess.run([program("LIBPACK"), SAMPLE, self.library], check=True)
        with open(self.library, "rb") as f:
            self.library_bytes = f.read()

    def archive(self, version, members=None):
        """A gzip tar archive of the files the update installs into /etc."""
        stage = tempfile.mkdtemp(dir=self.dir)
        members = members or {"pattern.pat": self.library_bytes,
                              "feature-lib-ver": ("lib-%s,build\n" % version).encode()}
        for name, data in members.items():
            with open(os.path.join(stage, name), "wb") as f:
                f.write(data)
        path = os.path.join(self.dir, "archive-%s.tgz" % len(os.listdir(self.dir)))
        with tarfile.open(path, "w:gz") as tar:
            for name in members:
                tar.add(os.path.join(stage, name), arcname=name)
        with open(path, "rb") as f:
            return f.read()

    def tar(self, entries):
        """A gzip tar archive of the given members, made member by member so
        that owners, modes, types and names are whatever the entries say:
        (name, kind, data or link target, mode, uid); kind is "file", "dir",
        "symlink", "hardlink" or "chardev"."""
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w:gz") as tar:
            for name, kind, data, mode, uid in entries:
                info = tarfile.TarInfo(name)
                info.mode, info.uid, info.gid = mode, uid, uid
                info.uname = info.gname = "builder"
                if kind == "file":
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
                    continue
                info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
                             "hardlink": tarfile.LNKTYPE, "chardev": tarfile.CHRTYPE}[kind]
                if kind in ("symlink", "hardlink"):
                    info.linkname = data
                if kind == "chardev":
                    info.devmajor, info.devminor = 1, 3
                tar.addfile(info)
        return out.getvalue()

    def sign(self, archive_bytes, version, key=None):
        """The signature file, made by libsign."""
        src = os.path.join(self.dir, "to-sign")
        with open(src, "wb") as f:
            f.write(archive_bytes)
        out = src + ".sig"
        subprocess.run([program("LIBSIGN"), "-k", key or self.key, "-a", src, "-v", version, "-o", out],
                       check=True, stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()

    def sign_raw(self, payload):
        """A signature block made by openssl alone (type 1 padding, no
        digest wrapper), in a signature file with a zero digest field."""
        src = os.path.join(self.dir, "payload")
        with open(src, "wb") as f:
            f.write(payload)
        block = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", self.key, "-in", src,
                                "-pkeyopt", "rsa_padding_mode:pkcs1"], check=True,
                               capture_output=True).stdout
        return b"0" * 32 + block.hex().encode()


class UpdateE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = os.environ.get("UPDATE_TEST_PRIVATE_KEY")
        if not cls.key:
            raise unittest.SkipTest("build has a product verification key; no test key to sign with")
        workdir = os.environ.get("E2E_WORKDIR") or os.path.join(os.getcwd(), "e2e-work")
        os.makedirs(workdir, exist_ok=True)
        cls.work = tempfile.mkdtemp(prefix="update-e2e-", dir=workdir)
        cls.pub = Publisher(cls.work, cls.key)
        cls.good_archive = cls.pub.archive(NEW_VERSION)
        cls.good_sig = cls.pub.sign(cls.good_archive, NEW_VERSION)
        cls.other_key = os.path.join(cls.work, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                        "-out", cls.other_key], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.srv_dir = tempfile.mkdtemp(dir=self.work)
        self.server = UpdateServer(self.srv_dir)
        self.addCleanup(self.server.close)
        self.publish(self.good_archive, self.good_sig)

    def publish(self, archive, sig):
        for name, data in ((ARCHIVE, archive), (SIG, sig)):
            path = os.path.join(self.srv_dir, name)
            if data is None:
                if os.path.exists(path):
                    os.unlink(path)
                continue
            with open(path, "wb") as f:
                f.write(data)

    def sandbox(self, settings=None, version=OLD_VERSION):
        sb = Sandbox()
        self.addCleanup(sb.cleanup)
        sb.put_etc("upgrade.conf", settings if settings is not None else
                   conf(remote_host="127.0.0.1", remote_port=str(self.server.port)))
        sb.put_etc("feature-lib-ver", version)
        sb.put_etc("pattern.ld", "0-4095\n")
        return sb

    def attempt(self, sb, **kw):
        r = sb.run([program("APPUPDATED"), "--now"], **kw)
        self.assertFalse(r.timed_out)
        for line in r.syslog:
            self.assertEqual((line.facility, line.level), (USER, INFO), line.raw)
        return r

    def assert_nothing_installed(self, sb, r):
        self.assertFalse(os.path.exists(sb.etc_path("pattern.pat")))
        self.assertEqual(sb.read_etc("feature-lib-ver"), OLD_VERSION.encode())
        self.assertEqual(r.messages, [])

    # -- the whole road --------------------------------------------------

    def test_signed_later_library_is_fetched_verified_installed_and_loaded(self):
        sb = self.sandbox()
        r = self.attempt(sb)
        self.assertEqual(r.returncode, 0, r.syslog_texts())
        port = self.server.port
        texts = r.syslog_texts()
        self.assertEqual(texts[:2], [
            "upgrade file %s; mode normal; version 1.0.0.1; host 127.0.0.1; port %d;\n" % (ARCHIVE, port),
            "wget %s; cmd = wget -T 10 -t 1 -O - http://127.0.0.1:%d/%s result = 0\n" % (SIG, port, SIG),
        ])
        self.assertIn("remote version 1.0.0.5 ,current version 1.0.0.1\n", texts)
        self.assertIn("download %s file from server sucessfully\n" % ARCHIVE, texts)
        self.assertEqual(self.server.requests, ["/" + SIG, "/" + ARCHIVE])
        # Installed into the sandbox's /etc; downloads gone from /tmp.
        self.assertEqual(sb.read_etc("pattern.pat"), self.pub.library_bytes)
        self.assertEqual(sb.read_etc("feature-lib-ver"), ("lib-%s,build\n" % NEW_VERSION).encode())
        self.assertFalse(os.path.exists(sb.tmp_path(ARCHIVE)))
        self.assertFalse(os.path.exists(sb.tmp_path(SIG)))
        self.assertFalse(os.path.lexists(sb.tmp_path(".rsa_public.key")))
        # The new library reached the engine.
        types = [m.type for m in r.messages]
        self.assertEqual(types.count(LOAD_BEGIN), 1)
        self.assertEqual(types.count(LOAD_END), 1)
        self.assertEqual(sorted(m.i32(MARK_OFFSET) for m in r.messages_of(PATTERN)), SAMPLE_MARKS)

    def test_signature_made_by_openssl_alone_passes(self):
        digest = subprocess.run(["md5sum"], input=self.good_archive, capture_output=True,
                                check=True).stdout[:32]
        self.publish(self.good_archive, self.pub.sign_raw(digest.upper() + NEW_VERSION.encode()))
        r = self.attempt(self.sandbox())
        self.assertEqual(r.returncode, 0, r.syslog_texts())

    # -- refusals ----------------------------------------------------------

    def test_refusals_end_with_their_code_and_install_nothing(self):
        tampered = bytearray(self.good_sig)
        tampered[200] = ord("0") if tampered[200] != ord("0") else ord("1")
        other = self.pub.sign(self.good_archive, NEW_VERSION, key=self.other_key)
        digest = subprocess.run(["md5sum"], input=self.good_archive, capture_output=True,
                                check=True).stdout[:32]
        sig_path = "/tmp/" + SIG
        cases = [
            ("tampered signature block", self.good_archive, bytes(tampered), OLD_VERSION, 7,
             "signature file %s's content cannot be decrypted\n" % sig_path),
            ("another key", self.good_archive, other, OLD_VERSION, 7,
             "signature file %s's content cannot be decrypted\n" % sig_path),
            ("equal version", self.good_archive, self.good_sig, "lib-1.0.0.5,x\n", 9,
             "There is no later version\n"),
            ("older version", self.good_archive, self.good_sig, "lib-1.0.0.10,x\n", 9,
             "There is no later version\n"),
            ("malformed version", self.good_archive, self.pub.sign_raw(digest + b"1.0.0.100"), OLD_VERSION, 8,
             "remote version 1.0.0.100 format is wrong\n"),
            ("tampered archive", self.good_archive + b"\0", self.good_sig, OLD_VERSION, 10,
             "file %s download from update server is not correct\n" % ARCHIVE),
            ("signature with a line feed", self.good_archive, self.good_sig + b"\n", OLD_VERSION, 5,
             "signature file %s not exist or wrong size\n" % sig_path),
            ("no signature file", self.good_archive, None, OLD_VERSION, 4,
             "download file %s failed --- check the server or network or ip setting\n" % SIG),
            ("malformed installed version", self.good_archive, self.good_sig, "lib-1.0.0,x\n", 3,
             "local current version (1.0.0) format error\n"),
        ]
        for what, archive, sig, installed, code, line in cases:
            with self.subTest(what):
                self.publish(archive, sig)
                sb = self.sandbox(version=installed)
                r = self.attempt(sb)
                self.assertEqual(r.returncode, code, r.syslog_texts())
                self.assertEqual(r.syslog_texts()[-1], line)
                self.assertFalse(os.path.exists(sb.etc_path("pattern.pat")))
                self.assertEqual(sb.read_etc("feature-lib-ver"), installed.encode())
                self.assertEqual(r.messages, [])
                if code == 10:  # left in /tmp for the next attempt to replace
                    self.assertEqual(sb.read_tmp(ARCHIVE), archive)
                if code in (9, 8):  # the archive was never fetched
                    self.assertNotIn("/" + ARCHIVE, self.server.requests)
                self.server.requests.clear()

    def test_server_unreachable(self):
        sb = self.sandbox(conf(remote_host="127.0.0.1", remote_port="1"))
        r = self.attempt(sb)
        self.assertEqual(r.returncode, 4)
        self.assertIn("wget %s; cmd = wget -T 10 -t 1 -O - http://127.0.0.1:1/%s result = 1024\n" % (SIG, SIG),
                      r.syslog_texts())
        self.assert_nothing_installed(sb, r)

    def test_failed_extraction_is_reported_and_the_old_library_stays(self):
        not_tar = b"this is not a gzip tar archive"
        self.publish(not_tar, self.pub.sign(not_tar, NEW_VERSION))
        sb = self.sandbox()
        r = self.attempt(sb)
        self.assertEqual(r.returncode, 11)
        self.assertEqual(r.syslog_texts()[-1], FAILED_INSTALL)
        self.assertFalse(os.path.exists(sb.tmp_path(ARCHIVE)))
        self.assert_nothing_installed(sb, r)

    # -- hostile input -------------------------------------------------------

    def test_links_planted_in_tmp_are_not_followed(self):
        sb = self.sandbox()
        victim = os.path.join(sb.root, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        for name in (".rsa_public.key", SIG):
            os.symlink(victim, sb.tmp_path(name))
        r = self.attempt(sb)
        self.assertEqual(r.returncode, 0, r.syslog_texts())
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        self.assertFalse(os.path.lexists(sb.tmp_path(".rsa_public.key")))

    def test_settings_values_reach_wget_as_single_arguments(self):
        sb = self.sandbox()
        hostile = "127.0.0.1:%d/a b;$(touch /tmp/p1)`touch /tmp/p2`'q'|touch /tmp/p3#" % self.server.port
        sb.put_etc("upgrade.conf", conf(remote_host=hostile, remote_port="80"))
        r = self.attempt(sb)
        self.assertEqual(r.returncode, 4)
        # The whole value arrived as one URL: its path is what the server saw.
        self.assertEqual([urllib.parse.unquote(p) for p in self.server.requests],
                         ["/a b;$(touch /tmp/p1)`touch /tmp/p2`'q'|touch /tmp/p3"])
        for name in ("p1", "p2", "p3"):
            self.assertFalse(os.path.exists(sb.tmp_path(name)))
        self.assert_nothing_installed(sb, r)

    # -- proxy mode ------------------------------------------------------

    def proxy_settings(self, port, user="", password=""):
        values = dict(remote_host="127.0.0.1", remote_port=str(self.server.port), http_mode="proxy",
                      proxy_ip="127.0.0.1", proxy_port=str(port))
        if user:
            values["proxy_usr"] = user
        if password:
            values["proxy_pwd"] = password
        return conf(**values)

    def start_tinyproxy(self, user=None, password=None):
        try:
            proxy = TinyProxy(self.work, user, password)
        except FileNotFoundError:
            self.skipTest("tinyproxy is not installed")
        self.addCleanup(proxy.close)
        return proxy

    def test_through_tinyproxy_with_basic_authentication(self):
        password = "Se.cr_et-9"
        proxy = self.start_tinyproxy("upd-user", password)
        cases = [("right credentials", "upd-user", password, 0),
                 ("wrong password", "upd-user", "wrong.one", 4),
                 ("no credentials", "", "", 4)]
        for what, user, pwd, code in cases:
            with self.subTest(what):
                sb = self.sandbox(self.proxy_settings(proxy.port, user, pwd))
                r = self.attempt(sb)
                self.assertEqual(r.returncode, code, r.syslog_texts())
                everything = r.stdout + r.stderr + b"".join(l.raw for l in r.syslog)
                self.assertNotIn(password.encode(), everything)
                if code == 0:
                    self.assertEqual(sb.read_etc("pattern.pat"), self.pub.library_bytes)
                    self.assertIn("proxy_ip 127.0.0.1; proxy_port %d; proxy_usr upd-user; proxy_pwd ******;\n"
                                  % proxy.port, r.syslog_texts())
                else:
                    self.assert_nothing_installed(sb, r)
        self.assertIn("GET http://127.0.0.1:%d/%s" % (self.server.port, ARCHIVE), proxy.requests())

    def test_through_a_proxy_without_authentication(self):
        proxy = self.start_tinyproxy()
        sb = self.sandbox(self.proxy_settings(proxy.port))
        r = self.attempt(sb)
        self.assertEqual(r.returncode, 0, r.syslog_texts())
        self.assertIn("proxy_ip 127.0.0.1; proxy_port %d; proxy_usr ; proxy_pwd ;\n" % proxy.port,
                      r.syslog_texts())
        self.assertIn("GET http://127.0.0.1:%d/%s" % (self.server.port, SIG), proxy.requests())

    def test_user_without_password_is_refused_before_any_download(self):
        sb = self.sandbox(self.proxy_settings(1, "someone"))
        r = self.attempt(sb)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.syslog_texts(), ["proxy_pwd is null"])
        self.assertEqual(self.server.requests, [])

    def test_password_stays_out_of_logs_and_of_wgets_visible_arguments(self):
        user = "up d;$(touch /tmp/u1)"
        password = "p@ss:w rd$(touch /tmp/p1);`x`'%"
        proxy = AuthProxy(user, password)
        self.addCleanup(proxy.close)
        self.server.delay = 1.5  # keeps each wget running while it is watched
        sb = self.sandbox(self.proxy_settings(proxy.port, user, password))
        seen = {}
        done = threading.Event()

        def watch():
            while not done.is_set():
                for pid, cmdline in self.running_wgets():
                    try:
                        seen[pid] = (cmdline, os.stat("/proc/%s/environ" % pid).st_mode & 0o777)
                    except OSError:
                        continue
                time.sleep(0.05)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            r = self.attempt(sb)
        finally:
            done.set()
            watcher.join()
        self.assertEqual(r.returncode, 0, r.syslog_texts())
        self.assertTrue(seen, "no running wget was seen")
        for cmdline, environ_mode in seen.values():
            self.assertNotIn(b"p@ss", cmdline)
            self.assertNotIn(b"p%40ss", cmdline)
            self.assertEqual(environ_mode, 0o400)  # only its own user reads the environment
        everything = r.stdout + r.stderr + b"".join(l.raw for l in r.syslog)
        self.assertNotIn(b"p@ss", everything)
        self.assertNotIn(b"p%40ss", everything)
        # The proxy got exactly these credentials, and nothing in them ran.
        self.assertTrue(all(auth == proxy.expected for _, auth in proxy.seen), proxy.seen)
        for name in ("u1", "p1"):
            self.assertFalse(os.path.exists(sb.tmp_path(name)))

    # -- bounded downloads -------------------------------------------------

    def running_wgets(self):
        """(pid, command line) of each wget fetching from this test's server."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if cmdline.split(b"\0")[0] == b"wget" and b":%d/" % self.server.port in cmdline:
                found.append((pid, cmdline))
        return found

    def test_slow_and_endless_servers_end_the_download(self):
        """Each ends with result 4 and leaves no partial download; a
        signature file fetched before a failed archive stays, as after
        any failed archive download."""
        big = os.urandom(SHORT_ARCHIVE_MAX + 1)  # one byte over the bound
        big_sig = self.pub.sign(big, NEW_VERSION)
        cases = [
            # what, program, hostile file, archive, what stays in /tmp, tmpfs
            ("trickling signature file", "APPUPDATED_SHORT_BOUNDS", SIG, None, [], None),
            ("trickling archive", "APPUPDATED_SHORT_BOUNDS", ARCHIVE, None, [SIG], None),
            ("endless signature file", "APPUPDATED", SIG, None, [], None),
            ("endless archive", "APPUPDATED_SHORT_BOUNDS", ARCHIVE, None, [SIG], None),
            ("archive over the bound", "APPUPDATED_SHORT_BOUNDS", None, big, [SIG], None),
            ("endless archive into a small tmpfs", "APPUPDATED", ARCHIVE, None, [SIG], "256k"),
        ]
        for what, prog, hostile, archive, stays, tmpfs in cases:
            with self.subTest(what):
                if archive is not None:
                    self.publish(archive, big_sig)
                else:
                    self.publish(self.good_archive, self.good_sig)
                self.server.hostile = {hostile: "trickle" if "trickl" in what else "endless"} \
                    if hostile else {}
                sb = self.sandbox()
                r = sb.run([program(prog), "--now"], tmpfs=tmpfs)
                self.assertFalse(r.timed_out)
                self.assertEqual(r.returncode, 4, r.syslog_texts())
                failed = hostile or ARCHIVE
                self.assertEqual(r.syslog_texts()[-1], DOWNLOAD_FAILED % failed)
                # Ended by the starter: the tool was killed (wait status 9).
                if "tmpfs" not in what:
                    self.assertIn("wget %s; cmd = wget -T 10 -t 1 -O - http://127.0.0.1:%d/%s result = 9\n"
                                  % (failed, self.server.port, failed), r.syslog_texts())
                self.assertEqual(r.tmp_after, stays)
                self.assertEqual(self.running_wgets(), [])
                self.assert_nothing_installed(sb, r)

    def test_reloads_are_served_while_a_download_runs(self):
        self.server.hostile = {ARCHIVE: "trickle"}
        sb = self.sandbox()
        sb.put_etc("pattern.pat", self.pub.library_bytes)
        sb.put_etc("pattern_custom.pat", "begin\nname=Custom App\nmark=201\nhost=c.example.test\nend\n")
        # The archive trickles for SHORT_ARCHIVE_SECONDS; both requests come
        # in meanwhile, and --now serves nothing after its attempt.
        r = sb.run([program("APPUPDATED_SHORT_BOUNDS"), "--now"], timeout=30, actions=[
            ("sleep", 1.5), ("signal", signal.SIGUSR2), ("sleep", 1), ("signal", signal.SIGUSR1)])
        self.assertFalse(r.timed_out)
        self.assertEqual(r.returncode, 4, r.syslog_texts())
        types = [m.type for m in r.messages]
        self.assertEqual(types.count(LOAD_END), 1, types)
        self.assertEqual(types.count(CUSTOM_END), 1, types)
        self.assertEqual([m.i32(MARK_OFFSET) for m in r.messages_of(PATTERN)][-1], 201)

    def test_stop_during_a_download_ends_the_download_too(self):
        self.server.hostile = {ARCHIVE: "trickle"}
        for prog in ("APPUPDATED", "APPUPDATED_SHORT_BOUNDS"):
            with self.subTest(prog):
                sb = self.sandbox()
                r = sb.run([program(prog), "--now"], timeout=30, actions=[
                    ("sleep", 1.5), ("signal", signal.SIGTERM)])
                self.assertFalse(r.timed_out)
                self.assertEqual(r.returncode, -signal.SIGTERM, r.syslog_texts())
                self.assertEqual(self.running_wgets(), [])
                self.assertEqual(r.tmp_after, [SIG])
                self.assert_nothing_installed(sb, r)

    # -- installation ------------------------------------------------------

    def etc_state(self, sb):
        """Owner, mode and content of the sandbox's /etc layer and all in it."""
        state = {}
        for dirpath, dirnames, filenames in os.walk(sb.etc):
            for name in [""] + dirnames + filenames:
                path = os.path.join(dirpath, name) if name else dirpath
                st = os.lstat(path)
                content = None
                if os.path.islink(path):
                    content = os.readlink(path)
                elif os.path.isfile(path):
                    with open(path, "rb") as f:
                        content = f.read()
                state[os.path.relpath(path, sb.etc)] = (st.st_mode, st.st_uid, st.st_gid, content)
        return state

    def install(self, entries, installed=OLD_VERSION):
        archive = self.pub.tar(entries)
        self.publish(archive, self.pub.sign(archive, NEW_VERSION))
        sb = self.sandbox(version=installed)
        os.chmod(sb.etc, 0o755)
        before = self.etc_state(sb)
        return sb, before, self.attempt(sb)

    def test_signed_archive_of_an_unprivileged_builder_installs_root_owned(self):
        version = ("lib-%s,build\n" % NEW_VERSION).encode()
        sb, before, r = self.install([
            (".", "dir", None, 0o777, 1234),  # "./": would hand /etc to the builder
            ("./pattern.pat", "file", self.pub.library_bytes, 0o4777, 1234),
            ("./feature-lib-ver", "file", version, 0o2666, 1234),
            ("./extra", "dir", None, 0o1777, 1234),
            ("./extra/notes", "file", b"notes", 0o777, 1234),
        ])
        self.assertEqual(r.returncode, 0, r.syslog_texts())
        self.assertEqual(sb.read_etc("pattern.pat"), self.pub.library_bytes)
        self.assertEqual(sb.read_etc("feature-lib-ver"), version)
        after = self.etc_state(sb)
        self.assertEqual(after["."][:3], before["."][:3])  # /etc itself unchanged
        for name in ("pattern.pat", "feature-lib-ver", "extra/notes"):
            mode, uid, gid, _ = after[name]
            self.assertEqual((uid, gid), (0, 0), name)
            self.assertEqual(mode & 0o7022, 0, "%s %o" % (name, mode))
        self.assertEqual(after["extra"][:3], (0o40755, 0, 0))
        self.assertNotIn(".feature-lib-staging", after)
        self.assertEqual(types_of(r).count(LOAD_END), 1)

    def test_hostile_signed_archives_leave_etc_as_it_was(self):
        good = [("pattern.pat", "file", self.pub.library_bytes, 0o644, 0),
                ("feature-lib-ver", "file", ("lib-%s,x\n" % NEW_VERSION).encode(), 0o644, 0)]
        cases = [
            ("absolute member", [("/etc/evil", "file", b"evil", 0o644, 0)]),
            ("parent member", [("../evil", "file", b"evil", 0o644, 0)]),
            ("parent inside a member", [("sub/../../evil", "file", b"evil", 0o644, 0)]),
            ("symlink member", [("upgrade.conf", "symlink", "/dev/null", 0o777, 0)]),
            ("symlink then a file through it", [("lnk", "symlink", "/", 0o777, 0),
                                                 ("lnk/evil", "file", b"evil", 0o644, 0)]),
            ("hard link member", [("again", "hardlink", "pattern.pat", 0o644, 0)]),
            ("device member", [("null", "chardev", None, 0o666, 0)]),
        ]
        for what, extra in cases:
            with self.subTest(what):
                # The version file comes first in the archive, so only the
                # refusal keeps it from being recorded.
                sb, before, r = self.install(good[::-1] + extra)
                self.assertEqual(r.returncode, 11, r.syslog_texts())
                self.assertEqual(r.syslog_texts()[-1], FAILED_INSTALL)
                self.assertEqual(self.etc_state(sb), before)
                self.assertEqual(r.messages, [])
                self.assertFalse(os.path.exists(os.path.join(sb.root, "evil")))
                self.assertEqual(r.tmp_after, [])

    # -- the long-lived program --------------------------------------------

    def test_long_lived_program_serves_reload_signals(self):
        # Nothing to fetch, so even a slot that happened to come up now
        # could not load anything beside the two reloads.
        self.publish(None, None)
        for what, settings in (("automatic update on", None),
                               ("automatic update off", conf(remote_host="127.0.0.1",
                                                             auto_upgrade="disable"))):
            with self.subTest(what):
                sb = self.sandbox(settings)
                sb.put_etc("pattern.pat", self.pub.library_bytes)
                sb.put_etc("pattern_custom.pat", "begin\nname=Custom App\nmark=201\nhost=c.example.test\nend\n")
                r = sb.run([program("APPUPDATED")], timeout=30, actions=[
                    ("sleep", 1), ("signal", signal.SIGUSR2), ("sleep", 4),
                    ("signal", signal.SIGUSR1), ("sleep", 4), ("signal", signal.SIGTERM)])
                self.assertFalse(r.timed_out)
                self.assertEqual(r.returncode, -signal.SIGTERM)
                types = [m.type for m in r.messages]
                self.assertEqual(types.count(LOAD_BEGIN), 1, types)
                self.assertEqual(types.count(LOAD_END), 1, types)
                self.assertLess(types.index(LOAD_END), types.index(CUSTOM_BEGIN))
                self.assertEqual(types.count(CUSTOM_BEGIN), 1, types)
                self.assertEqual(types.count(CUSTOM_END), 1, types)
                # Both reloads really load: the load list is in force.
                main = r.messages[types.index(LOAD_BEGIN) + 1:types.index(LOAD_END)]
                custom = r.messages[types.index(CUSTOM_BEGIN) + 1:types.index(CUSTOM_END)]
                self.assertTrue(main and all(m.type == PATTERN for m in main), types)
                self.assertEqual([m.i32(MARK_OFFSET) for m in custom], [201])

    def test_usage(self):
        sb = self.sandbox()
        r = sb.run([program("APPUPDATED"), "--bogus"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"usage:", r.stderr)


if __name__ == "__main__":
    unittest.main()
