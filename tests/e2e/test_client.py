"""The hollin command-line client against the real server: every convenience command in its
remote form (over HTTP, and HTTPS with a test certificate) and its in-process form (a
profile naming the store folder), with exact stdout, stderr and exit codes, real data
checked by sha256 and read back with aws-cli."""

import concurrent.futures
import fcntl
import hashlib
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import unittest

import hollin_e2e

MIB = 1024 * 1024
PROGRESS_WIDTH = 77


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def format_size(size):
    if size < 1024:
        return "1 byte" if size == 1 else "%d bytes" % size
    divisions, divisor = 0, 1
    while size // divisor >= 1024 and divisions < 5:
        divisor *= 1024
        divisions += 1
    tenths = size * 10 // divisor
    return "%d.%d%s" % (tenths // 10, tenths % 10, "KMGTP"[divisions - 1])


def progress_line(label, bar):
    field = " " * ((PROGRESS_WIDTH - len(label)) // 2) + label
    field += " " * (PROGRESS_WIDTH - len(field))
    return "|\x1b[7m" + field[:bar] + "\x1b[0m" + field[bar:] + "|\n"


def upload_display(key, size, positions):
    """What upload prints: two line feeds, then the two-line display per redraw."""
    name = key.rstrip("/").rsplit("/", 1)[-1]
    out = "\n\n"
    frames = [(0, 0)] + [(0, p) for p in positions] + [(1, size)]
    for done, position in frames:
        total = size if done == 0 else position
        bar = position * PROGRESS_WIDTH // total if total > 0 else 0
        out += "\x1b[2F" + progress_line("%d / 1" % done, 77 if done else 0)
        out += progress_line("%s %s / %s" % (name, format_size(position), format_size(total)),
                             min(bar, 77))
    return out


def listing_line(kind, size, width, stamp, name):
    return "%s%s%d%s%s  %s\n" % (kind, " " * (width - len(str(size)) + 2), size,
                                 " " * max(1, 14 - len(stamp)), stamp, name)


def stamp_of(when, year):
    """LastModified as the listing shows it (the tests run with TZ=UTC)."""
    if when.year == year:
        return "%2d %s %02d:%02d" % (when.day, when.strftime("%b"), when.hour, when.minute)
    return "%2d %s  %04d" % (when.day, when.strftime("%b"), when.year)


def read_position(pid, path):
    """How far process pid has read its open file path; None while it has none open."""
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return None
    for fd in names:
        try:
            if os.readlink(os.path.join(fds, fd)) != path:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                for line in info:
                    if line.startswith("pos:"):
                        return int(line.split()[1])
        except OSError:
            continue
    return None


def unread_bytes(fd):
    """Bytes written to a pipe and not read yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def is_waiting(pid):
    """The process's main thread sleeps (in a system call), or the process has ended."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("S", "Z")
    except OSError:
        return True


class ClientBase(unittest.TestCase):
    """One server; the client reaches it through the profile named by cls.profile."""

    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.s3 = cls.server.boto3()
        cls.hollin("profile", "set", "remote", "--remote", cls.server.endpoint, "--access",
                   cls.server.access, "--secret", cls.server.secret, check=True)
        cls.hollin("profile", "set", "local", "--folder", str(cls.server.store), "--access",
                   cls.server.access, "--secret", cls.server.secret, check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        cls.server.stop()

    @classmethod
    def env(cls):
        env = cls.server.client_env()
        env["TZ"] = "UTC"
        return env

    @classmethod
    def hollin(cls, *args, input_bytes=None, check=False, env=None):
        done = subprocess.run([cls.server.hollin] + list(args), env=env or cls.env(),
                              input=input_bytes, capture_output=True, timeout=600)
        if check and done.returncode != 0:
            raise AssertionError("hollin %s failed (%d): %r %r" % (
                " ".join(args), done.returncode, done.stdout, done.stderr))
        return done

    def local(self, name):
        return os.path.join(self.tmp.name, name)

    def assertRun(self, done, code, stdout=b"", stderr=b""):
        self.assertEqual((done.returncode, done.stdout, done.stderr), (code, stdout, stderr))


class ClientForms:
    """The same checks for the remote and the in-process form (cls.profile)."""

    profile = None
    bucket = None

    def path(self, *parts):
        return "/".join((self.profile, self.bucket) + parts)

    def test_round_trip_of_every_command(self):
        bucket = self.bucket
        self.assertRun(self.hollin("new", self.path()), 0)
        self.assertRun(self.hollin("new", self.path("empty")), 0)

        small = b"hello, hollin\n"
        with open(self.local(bucket + "-small"), "wb") as out:
            out.write(small)
        self.assertRun(self.hollin("upload", self.path("dir/small.txt"), "--src",
                                   self.local(bucket + "-small")),
                       0, upload_display("dir/small.txt", len(small), [len(small)]).encode())

        big = os.urandom(100 * MIB + 123)
        with open(self.local(bucket + "-big"), "wb") as out:
            out.write(big)
        done = self.hollin("upload", self.path("big.bin"), "--src", self.local(bucket + "-big"))
        positions = list(range(5 * MIB, len(big), 5 * MIB)) + [len(big)]
        self.assertRun(done, 0, upload_display("big.bin", len(big), positions).encode())

        piped = os.urandom(7 * MIB + 5)
        done = self.hollin("pipe", self.path("piped.bin"), input_bytes=piped)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(done.stdout.startswith(b"\n\n\x1b[2F"), done.stdout[:20])

        # Read back with hollin and with aws-cli.
        self.assertRun(self.hollin("cat", self.path("dir/small.txt")), 0, small)
        self.assertRun(self.hollin("cat", self.path("empty")), 0, b"")
        self.assertEqual(sha256(self.hollin("cat", self.path("piped.bin")).stdout), sha256(piped))
        target = self.local(bucket + "-down")
        self.assertRun(self.hollin("download", self.path("big.bin"), "--dst", target), 0)
        self.assertEqual(sha256(pathlib.Path(target).read_bytes()), sha256(big))
        for key, data in (("big.bin", big), ("piped.bin", piped), ("dir/small.txt", small)):
            read = subprocess.run(["aws", "--endpoint-url", self.server.endpoint, "s3", "cp",
                                   "s3://%s/%s" % (bucket, key), "-"], env=self.env(),
                                  capture_output=True, timeout=300)
            self.assertEqual(read.returncode, 0, read.stderr)
            self.assertEqual(sha256(read.stdout), sha256(data), key)

        # The listing table, folder first level, then inside the folder.
        listed = self.s3.list_objects(Bucket=bucket)["Contents"]
        when = {o["Key"]: o["LastModified"] for o in listed}
        year = max(when.values()).year
        width = len(str(len(big)))
        expected = "".join(
            listing_line("OBJECT", size, width, stamp_of(when[key], year), key)
            for key, size in (("big.bin", len(big)), ("empty", 0), ("piped.bin", len(piped))))
        expected += listing_line("PREFIX", 0, width, "", "dir/")
        self.assertRun(self.hollin("ls", self.path()), 0, expected.encode())
        self.assertRun(self.hollin("ls", self.path("dir")), 0, listing_line(
            "OBJECT", len(small), 2, stamp_of(when["dir/small.txt"], year), "small.txt").encode())
        # A path naming an object lists that object.
        self.assertRun(self.hollin("ls", self.path("dir/small.txt")), 0, listing_line(
            "OBJECT", len(small), 2, stamp_of(when["dir/small.txt"], year), "small.txt").encode())

        # stat: the answer's status line and headers.
        head = self.s3.head_object(Bucket=bucket, Key="dir/small.txt")
        done = self.hollin("stat", self.path("dir/small.txt"))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        date = re.search(rb"\r\nDate: ([^\r]*)\r\n", done.stdout)
        expected = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n" % len(small)
        if self.profile == "remote" or self.profile == "tls":
            expected += "Date: %s\r\n" % date.group(1).decode()
        request_id = re.search(rb"\r\nx-amz-request-id: ([0-9a-f]{16})\r\n", done.stdout)
        self.assertIsNotNone(request_id, done.stdout)
        expected += ("ETag: %s\r\nLast-Modified: %s\r\nx-amz-id-2: %s\r\n"
                     "x-amz-mp-parts-count: 1\r\nx-amz-request-id: %s\r\n\r\n") % (
            head["ETag"], head["ResponseMetadata"]["HTTPHeaders"]["last-modified"],
            request_id.group(1).decode(), request_id.group(1).decode())
        self.assertEqual(done.stdout.decode(), expected)

        # Errors: the error document as one line, exit 1, nothing on stderr; the document
        # names the key, never the store's files.
        self.assertRun(self.hollin("cat", self.path("missing")), 1,
                       ("Error 404 NoSuchKey: /%s/missing: The specified key does not exist.\n"
                        % bucket).encode())
        kept = self.local(bucket + "-kept")
        pathlib.Path(kept).write_bytes(b"precious")
        self.assertEqual(self.hollin("download", self.path("missing"), "--dst", kept).returncode, 1)
        self.assertEqual(pathlib.Path(kept).read_bytes(), b"precious")
        self.assertEqual(sorted(os.listdir(self.tmp.name)).count(".%s-kept" % bucket), 0)
        self.assertFalse([n for n in os.listdir(self.tmp.name) if ".hollin-" in n])
        self.assertRun(self.hollin("download", self.path(), "--dst", kept), 1,
                       b"Could not determine an appropriate S3 command.\nEnsure your --path is "
                       b"correct for your command (e.g. \"download\" --path <bucket> is not "
                       b"supported).\n")

        # remove objects, then the bucket.
        for key in ("dir/small.txt", "big.bin", "piped.bin", "empty"):
            self.assertRun(self.hollin("rm", self.path(key)), 0)
        # stat of what is gone: the answer's head, then the error.
        for path in (self.path("big.bin"), self.path()):
            done = self.hollin("stat", path)
            head = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
            date = re.search(rb"Date: [^\r]*\r\n", done.stdout)
            if date:
                head += date.group(0)
            request_id = re.search(rb"x-amz-request-id: ([0-9a-f]{16})\r\n", done.stdout)
            self.assertIsNotNone(request_id, done.stdout)
            head += b"x-amz-id-2: %s\r\n%s" % (request_id.group(1), request_id.group(0))
            self.assertRun(done, 1, head + b"\r\nError 404 Not Found\n")
            if path == self.path("big.bin"):
                self.assertRun(self.hollin("remove", self.path()), 0)

    def test_upload_of_a_source_that_cannot_be_read_whole_fails_and_keeps_the_object(self):
        bucket = self.bucket + "-cut"
        self.s3.create_bucket(Bucket=bucket)
        self.s3.put_object(Bucket=bucket, Key="kept", Body=b"precious")
        folder = self.local(bucket + "-folder")
        os.makedirs(folder, exist_ok=True)
        sparse = self.local(bucket + "-sparse")
        size = 1024 * MIB

        def cut_once_reading(process):
            # Shortened once the first part has been read; the upload is under way.
            hollin_e2e.wait_until(lambda: process.poll() is not None or (
                read_position(process.pid, sparse) or 0) >= 5 * MIB, timeout=120,
                interval=0.001)
            os.truncate(sparse, 7 * MIB)

        for name, source, during, message in (
                ("a folder", folder, None, re.escape("read %s: Is a directory" % folder)),
                ("a file cut while it is read", sparse, cut_once_reading,
                 r"read %s: the file ended after \d+ of its %d bytes" % (re.escape(sparse),
                                                                         size))):
            with self.subTest(name):
                if source == sparse:
                    with open(sparse, "wb") as out:
                        out.truncate(size)
                with tempfile.TemporaryFile() as out:
                    process = subprocess.Popen(
                        [self.server.hollin, "upload", "%s/%s/kept" % (self.profile, bucket),
                         "--src", source], env=self.env(), stdout=out, stderr=subprocess.PIPE)
                    if during is not None:
                        during(process)
                    _, err = process.communicate(timeout=600)
                    out.seek(0)
                    printed = out.read().decode()
                self.assertEqual((process.returncode, err), (1, b""), printed[-300:])
                self.assertRegex(printed, "\n%s\n$" % message)
                self.assertEqual(
                    self.s3.get_object(Bucket=bucket, Key="kept")["Body"].read(), b"precious")
                self.assertEqual(self.s3.list_multipart_uploads(Bucket=bucket).get("Uploads"),
                                 None)

    def test_pipe_waits_for_input_that_is_not_ready_yet(self):
        # A pipe whose reading end is non-blocking answers "not yet" while its writer pauses.
        bucket = self.bucket + "-slow"
        self.s3.create_bucket(Bucket=bucket)
        first, rest = os.urandom(64 * 1024), os.urandom(3 * MIB)
        reading, writing = os.pipe()
        os.set_blocking(reading, False)
        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen(
                [self.server.hollin, "pipe", "%s/%s/piped" % (self.profile, bucket)],
                env=self.env(), stdin=reading, stdout=out, stderr=subprocess.PIPE)
            os.close(reading)
            try:
                os.write(writing, first)
                # The client took the first bytes and went on to read more.
                hollin_e2e.wait_until(lambda: process.poll() is not None or (
                    unread_bytes(writing) == 0 and is_waiting(process.pid)), timeout=120,
                    interval=0.001)
                if process.poll() is None:
                    os.write(writing, rest)
            finally:
                os.close(writing)
            _, err = process.communicate(timeout=600)
        self.assertEqual((process.returncode, err), (0, b""))
        stored = self.s3.get_object(Bucket=bucket, Key="piped")["Body"].read()
        self.assertEqual(sha256(stored), sha256(first + rest))

    def test_download_that_cannot_be_written_whole_keeps_the_file(self):
        bucket = self.bucket + "-full"
        self.s3.create_bucket(Bucket=bucket)
        self.s3.put_object(Bucket=bucket, Key="big", Body=os.urandom(3 * MIB))
        target = self.local(bucket + "-target")
        pathlib.Path(target).write_bytes(b"precious")

        def small_files():
            # Writes past 1 MiB fail (EFBIG) instead of ending the process.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (MIB, MIB))

        done = subprocess.run([self.server.hollin, "download", "%s/%s/big" % (
            self.profile, bucket), "--dst", target], env=self.env(), capture_output=True,
            timeout=300, preexec_fn=small_files)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertEqual(pathlib.Path(target).read_bytes(), b"precious")
        self.assertFalse([n for n in os.listdir(self.tmp.name) if ".hollin-" in n])

    def test_listing_pages_over_many_keys(self):
        bucket = self.bucket + "-pages"
        self.s3.create_bucket(Bucket=bucket)
        keys = ["k%04d" % i for i in range(2500)] + ["sub/a", "sub/b"]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda key: self.s3.put_object(Bucket=bucket, Key=key, Body=b"x"), keys))
        done = self.hollin("ls", "%s/%s" % (self.profile, bucket))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        lines = done.stdout.decode().splitlines()
        names = [line.rsplit("  ", 1)[1] for line in lines]
        self.assertEqual(names, keys[:2500] + ["sub/"])
        done = self.hollin("ls", "%s/%s" % (self.profile, bucket), "--recursive")
        names = [line.rsplit("  ", 1)[1] for line in done.stdout.decode().splitlines()]
        self.assertEqual(names, keys)


class RemoteClient(ClientBase, ClientForms):
    profile = "remote"
    bucket = "remote-b"

    def test_buckets_listing_and_profile_errors(self):
        self.s3.create_bucket(Bucket="listed-one")
        created = self.s3.list_buckets()["Buckets"]
        done = self.hollin("ls", "remote")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertIn(b"  listed-one/\n", done.stdout)
        self.assertEqual(len(done.stdout.splitlines()), len(created))
        self.assertRun(self.hollin("ls", "nobody/b"), 1, (
            'Could not find "nobody" in config %s/.config/quenwell-s3.json\n'
            % self.server.home).encode())

    def test_s3_command_prints_body_and_trailing_line(self):
        self.s3.create_bucket(Bucket="raw")
        self.s3.put_object(Bucket="raw", Key="a b+c", Body=b"body")
        common = ["--remote", self.server.endpoint, "--access", self.server.access,
                  "--secret", self.server.secret]
        self.assertRun(self.hollin("s3", "GetObject", "/raw/a b+c", *common), 0, b"body", b"\n")
        done = self.hollin("s3", "GetObject", "/raw/none", *common)
        self.assertEqual((done.returncode, done.stderr), (1, b"\n"))
        self.assertTrue(done.stdout.startswith(b"Error 404 NoSuchKey: /raw/none: "), done.stdout)
        # Secrets never show, not even in a failure.
        done = self.hollin("s3", "GetObject", "/raw/none", "--remote", "http://127.0.0.1:1",
                           "--access", self.server.access, "--secret", self.server.secret)
        self.assertEqual(done.returncode, 1)
        self.assertNotIn(self.server.secret.encode(), done.stdout + done.stderr)
        self.assertNotIn(b"X-Amz-Signature", done.stdout + done.stderr)
        self.assertTrue(done.stdout.startswith(b"GET http://127.0.0.1:1/raw/none: connect: "),
                        done.stdout)

    def test_invalidate_posts_to_the_server(self):
        self.assertRun(self.hollin("invalidate", "--remote", self.server.endpoint), 0, b"", b"\n")
        self.assertRun(self.hollin("invalidate", "--folder", str(self.server.store)), 1,
                       b"This command must be run with a --remote, not a --zpool or --folder\n")


class LocalClient(ClientBase, ClientForms):
    profile = "local"
    bucket = "local-b"


@unittest.skipUnless(shutil.which("openssl"), "needs the openssl program")
class TlsClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer(tls=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_client(self, ca_file, *args):
        env = self.server.client_env()
        if ca_file:
            env["HOLLIN_CA_FILE"] = str(self.server.cert)
        return subprocess.run([self.server.hollin, "s3"] + list(args) + [
            "--remote", self.server.endpoint, "--access", self.server.access, "--secret",
            self.server.secret], env=env, capture_output=True, timeout=120)

    def test_verified_with_the_ca_file_and_refused_without(self):
        done = self.run_client(True, "CreateBucket", "/tls")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b"\n"))
        done = self.run_client(True, "ListObjects", "/tls")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn(b"<Name>tls</Name>", done.stdout)
        done = self.run_client(False, "ListObjects", "/tls")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"certificate verify failed", done.stdout)


if __name__ == "__main__":
    unittest.main()
