"""`hollin copy` between stores: a folder store served in-process to a remote server, one
remote server to another with different keys, and server-side copies inside one store
(seen in that server's request log). Every object is checked by sha256 at the destination;
an interrupted copy is run again; a small source server of our own lists keys that cannot be
sent as they are, serves bytes that do not match their ETag or checksum, loses an object
between its listing and its download, lists keys it does not serve, and holds folder keys,
empty or with bytes. The live display is read through a
pseudo-terminal and compared line by line."""

import base64
import hashlib
import http.server
import os
import pty
import re
import select
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib
from xml.sax.saxutils import escape

import hollin_e2e
from test_client import format_size, progress_line

MIB = 1024 * 1024
PART = 5 * MIB


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class CopyBase(unittest.TestCase):
    """Server "origin" (its account logs every request) and server "replica" (reached with a
    second account of its own); the client's profiles name both, and origin's folder store."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.request_log = os.path.join(cls.tmp.name, "origin-requests.log")
        cls.origin = hollin_e2e.HollinServer(
            extra_account_args=["--log-requests", cls.request_log]).start()
        cls.replica = hollin_e2e.HollinServer().start()
        cls.replica_secret = cls.replica.create_account("replica-writer")
        cls.src = cls.origin.boto3()
        cls.dst = cls.replica.boto3()
        for name, kind, source, access, secret in (
                ("origin", "--remote", cls.origin.endpoint, cls.origin.access,
                 cls.origin.secret),
                ("local", "--folder", str(cls.origin.store), cls.origin.access,
                 cls.origin.secret),
                ("replica", "--remote", cls.replica.endpoint, "replica-writer",
                 cls.replica_secret)):
            cls.hollin("profile", "set", name, kind, source, "--access", access, "--secret",
                       secret, check=True)

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        cls.replica.stop()
        cls.tmp.cleanup()

    @classmethod
    def hollin(cls, *args, check=False, timeout=300):
        done = subprocess.run([cls.origin.hollin] + list(args), env=cls.origin.client_env(),
                              capture_output=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError("hollin %s failed (%d): %r" % (" ".join(args), done.returncode,
                                                                done.stdout))
        return done

    def fill(self, client, bucket, objects, **extra):
        client.create_bucket(Bucket=bucket)
        for key, data in objects.items():
            client.put_object(Bucket=bucket, Key=key, Body=data, **extra)

    def replica_bucket(self, name):
        """A bucket of the replica's second account (the one the profile uses)."""
        import boto3
        from botocore.config import Config
        client = boto3.session.Session().client(
            "s3", endpoint_url=self.replica.endpoint, region_name=hollin_e2e.REGION,
            aws_access_key_id="replica-writer", aws_secret_access_key=self.replica_secret,
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))
        client.create_bucket(Bucket=name)
        return client

    def assertCopied(self, client, bucket, expected):
        """Exactly these keys, each with these bytes."""
        listed = client.list_objects_v2(Bucket=bucket).get("Contents", [])
        self.assertEqual(sorted(o["Key"] for o in listed), sorted(expected))
        for key, data in expected.items():
            got = client.get_object(Bucket=bucket, Key=key)["Body"].read()
            self.assertEqual(sha256(got), sha256(data), key)


class CopyBetweenStores(CopyBase):

    def test_folder_store_to_remote_streams_bytes_only(self):
        objects = {
            "photos/a.jpg": os.urandom(1000),
            "photos/empty": b"",
            "photos/exact": os.urandom(PART),
            "photos/over": os.urandom(PART + 1),
            "photos/deep/big.bin": os.urandom(12 * MIB + 7),
        }
        self.fill(self.src, "from-folder", objects, ContentType="image/x-test",
                  Metadata={"colour": "teal"})
        to = self.replica_bucket("to-remote")

        done = self.hollin("copy", "local/from-folder/photos", "replica/to-remote/backup")
        self.assertEqual(done.returncode, 0, done.stdout)
        out = done.stdout.decode()
        self.assertNotIn("\x1b", out)
        self.assertTrue(out.startswith("Enumerating... found 5 objects\nCopying "), out)
        for key in objects:
            self.assertIn(" /to-remote/backup/%s (" % key[len("photos/"):], out)

        copied = {"backup/" + k[len("photos/"):]: v for k, v in objects.items()}
        self.assertCopied(to, "to-remote", copied)
        # Between stores only bytes travel; the part size rule shows in the ETags.
        for key in copied:
            head = to.head_object(Bucket="to-remote", Key=key)
            self.assertEqual(head["Metadata"], {}, key)
            self.assertNotEqual(head.get("ContentType"), "image/x-test", key)
        etag = lambda key: to.head_object(Bucket="to-remote", Key=key)["ETag"].strip('"')
        self.assertEqual(etag("backup/exact"), hashlib.md5(objects["photos/exact"]).hexdigest())
        self.assertTrue(etag("backup/over").endswith("-2"))
        self.assertTrue(etag("backup/deep/big.bin").endswith("-3"))
        self.assertEqual(to.head_object(Bucket="to-remote", Key="backup/empty")["ContentLength"],
                         0)

    def test_remote_to_remote_single_object_and_refusals(self):
        objects = {"photos/a.jpg": b"the one", "photos/a.jpg.bak": b"not this one",
                   "photos/b.jpg": b"nor this"}
        self.fill(self.src, "one-src", objects)
        to = self.replica_bucket("one-dst")
        # A path naming one object copies that object, into the parent of the given path.
        done = self.hollin("copy", "origin/one-src/photos/a.jpg", "replica/one-dst/backup/x.jpg")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(done.stdout.decode(), "Enumerating... found 1 objects\n"
                         "Copying 7 bytes of data\n1 / 1 /one-dst/backup/a.jpg (7 bytes)\n")
        self.assertCopied(to, "one-dst", {"backup/a.jpg": b"the one"})

        for args, message in (
                (["--src", "origin/one-src"], "--src and --dst must be provided\n"),
                (["origin", "replica/one-dst"],
                 "A bucket name must be provided for both the source and destination\n"
                 "e.g. --src origin/bucket1 --dst replica/bucket2\n"),
                (["origin/one-src", "replica/no-such-bucket"], "Error 404 Not Found\n"),
                (["nobody/one-src", "replica/one-dst"], None)):
            done = self.hollin("copy", *args)
            self.assertEqual(done.returncode, 1, args)
            if message is not None:
                self.assertEqual(done.stdout.decode(), message, args)
        self.assertCopied(to, "one-dst", {"backup/a.jpg": b"the one"})

    def test_interrupted_copy_completes_when_run_again(self):
        objects = {"small/%03d" % i: os.urandom(64 * 1024 + i) for i in range(60)}
        objects.update({"large/%d.bin" % i: os.urandom(11 * MIB + i) for i in range(4)})
        self.fill(self.src, "big-src", objects)
        to = self.replica_bucket("big-dst")
        copy = subprocess.Popen([self.origin.hollin, "copy", "origin/big-src", "replica/big-dst"],
                                env=self.origin.client_env(), stdout=subprocess.PIPE)
        try:
            self.assertTrue(copy.stdout.readline().startswith(b"Enumerating... found 64"))
            self.assertTrue(copy.stdout.readline().startswith(b"Copying "))
            copy.stdout.readline()  # the first object is done: the copy is under way
            copy.kill()
        finally:
            copy.wait()
            copy.stdout.close()
        self.assertEqual(copy.returncode, -9)
        done = self.hollin("copy", "origin/big-src", "replica/big-dst")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(len(re.findall(rb"^\d+ / 64 /big-dst/", done.stdout, re.M)), 64)
        self.assertCopied(to, "big-dst", objects)

    def test_same_store_and_key_copies_on_the_server(self):
        objects = {"in/plain.txt": b"plain", "in/a b+c%d#e.txt": b"awkward",
                   "in/\u00fcber/\u00f1.bin": os.urandom(PART + 10), "in/empty": b""}
        self.fill(self.src, "same-src", objects, ContentType="text/x-kept",
                  Metadata={"colour": "teal"})
        self.src.create_bucket(Bucket="same-dst")

        done = self.hollin("copy", "origin/same-src/in", "origin/same-dst/out")
        self.assertEqual(done.returncode, 0, done.stdout)
        expected = {"out/" + k[len("in/"):]: v for k, v in objects.items()}
        self.assertCopied(self.src, "same-dst", expected)
        for key in expected:
            head = self.src.head_object(Bucket="same-dst", Key=key)
            self.assertEqual((head["ContentType"], head["Metadata"]),
                             ("text/x-kept", {"colour": "teal"}), key)

        # The server copied each object itself: one CopyObject per object naming its source,
        # and the client neither read an object of the source nor wrote one of its own.
        def logged():
            with open(self.request_log, "rb") as log:
                return log.read().decode("utf-8", "replace")
        hollin_e2e.wait_until(lambda: len(re.findall(
            r"^x-amz-copy-source: ", logged(), re.I | re.M)) >= len(objects))
        requests = [block for block in logged().split("REQUEST - ")
                    if ": S3 Request @ " in block]
        # The logged request line carries the decoded path, blanks and all.
        heads = [re.search(r"S3 Request @ [^:]*:[^:]*:[^:]*: (\S+) (.*?) HTTP/1\.1\r?\n", r)
                 for r in requests]
        self.assertNotIn(None, heads, [r[:300] for r, h in zip(requests, heads) if h is None])
        heads = [h.groups() for h in heads]
        writes = [(head, r) for head, r in zip(heads, requests)
                  if head[0] in ("PUT", "POST") and head[1].startswith("/same-dst/")]
        self.assertEqual(len(writes), len(objects), heads)
        sources = []
        for (method, target), request in writes:
            sources.append(urllib.parse.unquote(re.search(
                r"^x-amz-copy-source: (\S+)", request, re.I | re.M).group(1)))
        self.assertEqual(sorted(sources), sorted("/same-src/" + k for k in objects))
        self.assertFalse([h for h in heads if h[0] == "GET" and h[1].startswith("/same-src/")],
                         heads)


class FakeSource(http.server.ThreadingHTTPServer):
    """A source server that answers ListObjectsV2 and GetObject from a table of objects:
    key -> (bytes, extra answer headers). Keys in `vanishing` are listed once, then gone;
    keys in `unserved` are always listed and never served. As a destination it answers
    HeadBucket, and records each PutObject and CopyObject in `writes` as (path, copy source,
    body); a copy of a key it does not serve answers 404."""

    def __init__(self, objects, vanishing=(), unserved=()):
        self.objects = objects
        self.vanishing = set(vanishing)
        self.unserved = set(unserved)
        self.listed = 0
        self.writes = []
        super().__init__(("127.0.0.1", 0), FakeHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.server_address[1]


class FakeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        parts = url.path.split("/", 2)
        if len(parts) < 3 or not parts[2]:
            self.listing(query.get("prefix", [""])[0])
            return
        key = urllib.parse.unquote(parts[2])
        if not self.serves(key):
            self.no_such_key(key)
            return
        data, headers = self.server.objects[key]
        headers = list(headers)
        if not any(name == "ETag" for name, _ in headers):
            headers.append(("ETag", '"%s"' % hashlib.md5(data).hexdigest()))
        self.answer(200, data, headers)

    def serves(self, key):
        return key in self.server.objects and key not in self.server.unserved and not (
            key in self.server.vanishing and self.server.listed > 0)

    def no_such_key(self, key):
        self.answer(404, b"<Error><Code>NoSuchKey</Code><Resource>/%s</Resource>"
                    b"<Message>gone</Message></Error>" % key.encode())

    def do_HEAD(self):
        self.answer(200, b"")

    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        source = self.headers.get("x-amz-copy-source")
        if source is not None:
            source = urllib.parse.unquote(source)
            key = source.split("/", 2)[2]
            if not self.serves(key):
                self.no_such_key(key)
                return
            body = self.server.objects[key][0]
            self.server.writes.append((path, source, body))
            self.answer(200, b"<CopyObjectResult><ETag>&quot;%s&quot;</ETag></CopyObjectResult>"
                        % hashlib.md5(body).hexdigest().encode())
            return
        self.server.writes.append((path, None, body))
        self.answer(200, b"", [("ETag", '"%s"' % hashlib.md5(body).hexdigest())])

    def listing(self, prefix):
        keys = sorted(k for k in self.server.objects if k.startswith(prefix) and (
            k not in self.server.vanishing or self.server.listed == 0))
        self.server.listed += 1
        body = "<ListBucketResult><IsTruncated>false</IsTruncated>%s</ListBucketResult>" % "".join(
            "<Contents><Key>%s</Key><Size>%d</Size></Contents>" % (
                escape(k), len(self.server.objects[k][0])) for k in keys)
        self.answer(200, body.encode())


class CopyFromAnOddSource(CopyBase):

    def copy_from(self, fake, bucket, dst):
        self.hollin("profile", "set", "odd", "--remote", fake.endpoint, "--access", "any",
                    "--secret", "any", check=True)
        return self.hollin("copy", "odd/" + bucket, dst)

    def test_keys_that_cannot_be_sent_as_they_are_are_reported_not_copied(self):
        to = self.replica_bucket("odd-dst")
        to.put_object(Bucket="odd-dst", Key="evil/x", Body=b"precious")
        fake = FakeSource({"good.txt": (b"good", ()),
                           "backup/../../evil/x": (b"overwrite", ()),
                           "dots/./here": (b"dot", ()),
                           "twice//slash": (b"double", ()),
                           "nested/fine.bin": (b"fine", ())})
        try:
            done = self.copy_from(fake, "anything", "replica/odd-dst/backup")
        finally:
            fake.stop()
        self.assertEqual(done.returncode, 1, done.stdout)
        out = done.stdout.decode()
        for key in ("backup/../../evil/x", "dots/./here", "twice//slash"):
            self.assertIn('Not copied "%s": the key cannot be represented at the destination\n'
                          % key, out)
        self.assertTrue(out.endswith("\n3 objects were not copied\n"), out)
        self.assertCopied(to, "odd-dst", {"evil/x": b"precious", "backup/good.txt": b"good",
                                          "backup/nested/fine.bin": b"fine"})

    def test_bytes_that_do_not_match_the_source_and_lost_objects_are_errors(self):
        data = os.urandom(3000)
        crc = base64.b64encode(zlib.crc32(b"other").to_bytes(4, "big")).decode()
        cases = (
            ({"k": (data, [("ETag", '"%s"' % hashlib.md5(b"other").hexdigest())])}, (),
             'Copy of "/src/k" does not match its source: MD5 %s, the source\'s ETag is %s' % (
                 hashlib.md5(data).hexdigest(), hashlib.md5(b"other").hexdigest())),
            ({"k": (data, [("x-amz-checksum-crc32", crc)])}, (),
             'Copy of "/src/k" does not match its source: crc32 %s, the source\'s is %s' % (
                 base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode(), crc)),
            ({"a": (b"a", ()), "gone": (b"listed, then deleted", ())}, ("gone",),
             "Error 404 NoSuchKey: /gone: gone"),
        )
        for index, (objects, vanishing, message) in enumerate(cases):
            self.replica_bucket("odd-check-%d" % index)
            fake = FakeSource(objects, vanishing)
            try:
                done = self.copy_from(fake, "src", "replica/odd-check-%d" % index)
            finally:
                fake.stop()
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertTrue(done.stdout.decode().endswith(message + "\n"), done.stdout)


class CopyOfFolderKeys(CopyBase):
    """Keys ending in "/": an empty one is a folder, made anew at the destination; one that
    holds bytes is an object, copied where the destination can hold it and reported where it
    cannot. A key the source lists but does not serve is reported too."""

    def use(self, fake):
        self.hollin("profile", "set", "odd", "--remote", fake.endpoint, "--access", "any",
                    "--secret", "any", check=True)

    def test_transfer_makes_folders_and_reports_what_it_could_not_copy(self):
        to = self.replica_bucket("folders-dst")
        fake = FakeSource({"photos/": (b"", ()), "photos/d/": (b"", ()),
                           "photos/x/": (b"bytes under a folder key", ()),
                           "photos/good.txt": (b"good", ()), "photos/ghost": (b"listed", ())},
                          unserved=["photos/ghost"])
        try:
            self.use(fake)
            done = self.hollin("copy", "odd/src/photos", "replica/folders-dst/backup")
        finally:
            fake.stop()
        self.assertEqual(done.returncode, 1, done.stdout)
        out = done.stdout.decode()
        self.assertTrue(out.startswith("Enumerating... found 5 objects\n"), out)
        for line in (" /folders-dst/backup/ (0 bytes)\n", " /folders-dst/backup/d/ (0 bytes)\n",
                     " /folders-dst/backup/good.txt (4 bytes)\n",
                     'Not copied "photos/ghost": the source lists it but does not serve it '
                     "(Error 404 NoSuchKey: /photos/ghost: gone)\n"):
            self.assertIn(line, out)
        # The destination keeps folders as directories and refuses bytes under their keys.
        self.assertRegex(out, r'\nNot copied "photos/x/": Error 400 InvalidRequest: [^\n]*\n')
        self.assertTrue(out.endswith("\n2 objects were not copied\n"), out)
        for key, found in (("backup/", True), ("backup/d/", True), ("backup/x/", False),
                           ("backup/ghost", False)):
            status = self.replica.request("HEAD", "/folders-dst/" + key,
                                          keys=("replica-writer", self.replica_secret))[0]
            self.assertEqual(status, 200 if found else 404, key)
        self.assertEqual(to.get_object(Bucket="folders-dst", Key="backup/good.txt")["Body"].read(),
                         b"good")

    def test_server_side_copy_sends_folder_keys_as_they_are(self):
        fake = FakeSource({"in/x/": (b"bytes under a folder key", ()), "in/d/": (b"", ()),
                           "in/a": (b"a", ()), "in/ghost": (b"listed", ())},
                          unserved=["in/ghost"])
        try:
            self.use(fake)
            done = self.hollin("copy", "odd/src/in", "odd/dst/out")
        finally:
            fake.stop()
        self.assertEqual(done.returncode, 1, done.stdout)
        out = done.stdout.decode()
        self.assertIn('Not copied "in/ghost": the source lists it but does not serve it '
                      "(Error 404 NoSuchKey: /in/ghost: gone)\n", out)
        self.assertTrue(out.endswith("\n1 objects were not copied\n"), out)
        self.assertEqual(sorted(fake.writes), [
            ("/dst/out/a", "/src/in/a", b"a"),
            ("/dst/out/d/", None, b""),
            ("/dst/out/x/", "/src/in/x/", b"bytes under a folder key")])


class CopyDisplay(CopyBase):
    """The live display, as a terminal receives it."""

    def run_on_terminal(self, *args):
        leader, follower = pty.openpty()
        process = subprocess.Popen([self.origin.hollin] + list(args),
                                   env=self.origin.client_env(), stdout=follower,
                                   stderr=subprocess.PIPE)
        os.close(follower)
        out = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 120)
            if not ready:
                break
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        os.close(leader)
        process.wait(timeout=60)
        process.stderr.close()
        # The terminal turns each line feed into carriage return and line feed.
        return process.returncode, out.replace(b"\r\n", b"\n").decode()

    def frames(self, out, lines):
        """The header before the display, and every redraw split into its lines."""
        move = "\x1b[%dF" % lines
        head, *frames = out.split(move)
        return head, [[frame[i * 88:(i + 1) * 88] for i in range(lines)] for frame in frames]

    def test_one_object_draws_the_two_line_display(self):
        self.fill(self.src, "show-one", {"photos/cat.jpg": b"12345"})
        to = self.replica_bucket("show-one-dst")
        code, out = self.run_on_terminal("copy", "origin/show-one", "replica/show-one-dst")
        self.assertEqual(code, 0, out)
        head, frames = self.frames(out, 2)
        self.assertEqual(head, "\x1b[2K\x1b[GEnumerating... found 1 objects\n"
                               "Copying 5 bytes of data\n\n\n")
        self.assertEqual(frames[0], [progress_line("0 / 1", 0), progress_line("", 0)])
        self.assertEqual(frames[-1], [progress_line("1 / 1", 77),
                                      progress_line("cat.jpg 5 bytes / 5 bytes", 77)])
        self.assertTrue(out.endswith("".join(frames[-1])), out[-300:])
        self.assertCopied(to, "show-one-dst", {"photos/cat.jpg": b"12345"})

    def test_three_objects_draw_three_worker_lines(self):
        objects = {"a-%d.bin" % i: os.urandom(size) for i, size in enumerate((10, 2 * MIB, 0))}
        self.fill(self.src, "show-three", objects)
        self.replica_bucket("show-three-dst")
        code, out = self.run_on_terminal("copy", "origin/show-three", "replica/show-three-dst")
        self.assertEqual(code, 0, out)
        head, frames = self.frames(out, 4)
        self.assertTrue(head.endswith("Copying 2.0M of data\n\n\n\n\n"), head)
        self.assertEqual(frames[0], [progress_line("0 / 3", 0)] + [progress_line("", 0)] * 3)
        for frame in frames:
            self.assertEqual(len(frame), 4)
            for line in frame:
                self.assertEqual(len(line.encode()), 88)
                self.assertRegex(line, r"^\|\x1b\[7m[^\x1b]*\x1b\[0m[^\x1b]*\|\n$")
        final = frames[-1]
        self.assertEqual(final[0], progress_line("3 / 3", 77))
        shown = {}
        for line in final[1:]:
            label = line.replace("\x1b[7m", "").replace("\x1b[0m", "")[1:-2].strip()
            if not label:
                continue  # a worker that found the queue already empty
            name, sizes = label.split(" ", 1)
            shown[name] = sizes
            size = len(objects[name])
            self.assertEqual(line, progress_line(label, 77 if size else 0))
        self.assertTrue(shown)
        for name, sizes in shown.items():
            size = format_size(len(objects[name]))
            self.assertEqual(sizes, "%s / %s" % (size, size))


if __name__ == "__main__":
    unittest.main()
