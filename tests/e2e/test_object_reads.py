"""Object reads with real clients: aws-cli (cp, s3api with ranges), boto3 (ranges,
conditions, head), s3cmd and rclone, byte-exact, plus exact requests for the answers'
status lines and headers."""

import hashlib
import os
import socket
import subprocess
import tempfile
import unittest

import hollin_e2e

BUCKET = "reads"
AWKWARD_KEYS = ["plain.txt", "with space.txt", "ünïcødé/ключ.bin", "a/b/c", "plus+sign",
                "per%cent"]
BIG_KEY = "big/object.bin"
BIG_SIZE = 100 * 1024 * 1024


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for chunk in iter(lambda: source.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


class ObjectReads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.tmp = tempfile.TemporaryDirectory()
        s3 = cls.server.boto3()
        s3.create_bucket(Bucket=BUCKET)
        cls.contents = {}
        for i, key in enumerate(AWKWARD_KEYS):
            data = (("%d:%s|" % (i, key)).encode() * (50 + 300 * i))[: 1000 + 7777 * i]
            s3.put_object(Bucket=BUCKET, Key=key, Body=data, ContentType="text/x-test",
                          Metadata={"color": "blue"})
            cls.contents[key] = data
        s3.put_object(Bucket=BUCKET, Key="ten", Body=b"0123456789")
        cls.big_path = os.path.join(cls.tmp.name, "big.src")
        with open(cls.big_path, "wb") as out:
            for _ in range(BIG_SIZE >> 20):
                out.write(os.urandom(1 << 20))
        cls.big_sha = sha256_file(cls.big_path)
        with open(cls.big_path, "rb") as body:
            s3.put_object(Bucket=BUCKET, Key=BIG_KEY, Body=body)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        cls.server.stop()

    def local(self, name):
        return os.path.join(self.tmp.name, name)

    def read_local(self, name):
        with open(self.local(name), "rb") as source:
            return source.read()

    def test_boto3_reads_awkward_keys_with_metadata(self):
        s3 = self.server.boto3()
        for key, data in self.contents.items():
            with self.subTest(key=key):
                got = s3.get_object(Bucket=BUCKET, Key=key)
                self.assertEqual(got["Body"].read(), data)
                self.assertEqual(got["ContentLength"], len(data))
                self.assertEqual(got["ContentType"], "text/x-test")
                self.assertEqual(got["Metadata"], {"color": "blue"})
                self.assertEqual(got["ETag"], '"%s"' % hashlib.md5(data).hexdigest())
                head = s3.head_object(Bucket=BUCKET, Key=key)
                self.assertEqual(head["ContentLength"], len(data))
                self.assertEqual(head["ETag"], got["ETag"])
                self.assertEqual(head["LastModified"], got["LastModified"])

    def test_empty_and_folder_objects(self):
        s3 = self.server.boto3()
        s3.put_object(Bucket=BUCKET, Key="empty.bin", Body=b"")
        got = s3.get_object(Bucket=BUCKET, Key="empty.bin")
        self.assertEqual((got["Body"].read(), got["ContentLength"]), (b"", 0))
        self.assertEqual(got["ETag"], '"%s"' % hashlib.md5(b"").hexdigest())
        self.server.aws("s3", "cp", "s3://%s/empty.bin" % BUCKET, self.local("empty.out"))
        self.assertEqual(self.read_local("empty.out"), b"")
        s3.put_object(Bucket=BUCKET, Key="folder/", Body=b"")
        self.assertTrue((self.server.bucket_path(BUCKET) / "0" / "folder").is_dir())
        head = s3.head_object(Bucket=BUCKET, Key="folder/")
        self.assertEqual(head["ContentLength"], 0)

    def test_boto3_ranges_and_conditions(self):
        from botocore.exceptions import ClientError
        s3 = self.server.boto3()
        cases = [("bytes=0-0", b"0", "bytes 0-0/10"), ("bytes=-3", b"789", "bytes 7-9/10"),
                 ("bytes=5-", b"56789", "bytes 5-9/10"),
                 ("bytes=0-99", b"0123456789", "bytes 0-9/10")]
        for header, body, content_range in cases:
            with self.subTest(range=header):
                got = s3.get_object(Bucket=BUCKET, Key="ten", Range=header)
                self.assertEqual(got["Body"].read(), body)
                self.assertEqual(got["ContentRange"], content_range)
                self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 206)
        with self.assertRaises(ClientError) as caught:
            s3.get_object(Bucket=BUCKET, Key="ten", Range="bytes=10-")
        self.assertEqual(caught.exception.response["Error"]["Code"], "InvalidRange")

        etag = s3.head_object(Bucket=BUCKET, Key="ten")["ETag"]
        with self.assertRaises(ClientError) as caught:
            s3.get_object(Bucket=BUCKET, Key="ten", IfNoneMatch=etag)
        self.assertEqual(caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], 304)
        with self.assertRaises(ClientError) as caught:
            s3.get_object(Bucket=BUCKET, Key="ten", IfMatch='"0000"')
        self.assertEqual(caught.exception.response["Error"]["Code"], "PreconditionFailed")
        self.assertEqual(s3.get_object(Bucket=BUCKET, Key="ten", IfMatch=etag)["Body"].read(),
                         b"0123456789")
        with self.assertRaises(ClientError) as caught:
            s3.head_object(Bucket=BUCKET, Key="missing")
        self.assertEqual(caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)
        with self.assertRaises(ClientError) as caught:
            s3.get_object(Bucket=BUCKET, Key="missing")
        self.assertEqual(caught.exception.response["Error"]["Code"], "NoSuchKey")

    def test_exact_answers(self):
        status, headers, body = self.server.request("GET", "/%s/ten" % BUCKET,
                                                    {"Range": "bytes=0-99"})
        self.assertEqual((status, body), (206, b"0123456789"))
        self.assertEqual(headers["content-range"], "bytes 0-9/10")
        self.assertEqual(headers["accept-ranges"], "bytes")
        self.assertEqual(headers["content-length"], "10")

        status, headers, body = self.server.request("GET", "/%s/ten" % BUCKET)
        self.assertEqual((status, body), (200, b"0123456789"))
        self.assertNotIn("accept-ranges", headers)
        etag = headers["etag"]

        status, headers, body = self.server.request("GET", "/%s/ten" % BUCKET,
                                                    {"If-None-Match": etag.upper()})
        self.assertEqual((status, body, headers["etag"]), (304, b"", etag))

        status, headers, body = self.server.request(
            "GET", "/%s/ten?response-content-type=application%%2Fjson" % BUCKET)
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))

        status, headers, body = self.server.request("HEAD", "/%s/ten" % BUCKET)
        self.assertEqual((status, body, headers["content-length"]), (200, b"", "10"))

        status, _, body = self.server.request("GET", "/%s/ten" % BUCKET, {"Range": "bytes=20-"})
        self.assertEqual(status, 416)
        self.assertIn(b"<Code>InvalidRange</Code>", body)

    def test_aws_cli_downloads(self):
        for i, key in enumerate(["with space.txt", "ünïcødé/ключ.bin", "per%cent"]):
            with self.subTest(key=key):
                self.server.aws("s3", "cp", "s3://%s/%s" % (BUCKET, key), self.local("cp%d" % i))
                self.assertEqual(self.read_local("cp%d" % i), self.contents[key])
        self.server.aws("s3api", "get-object", "--bucket", BUCKET, "--key", "plus+sign",
                        "--range", "bytes=3-12", self.local("ranged"))
        self.assertEqual(self.read_local("ranged"), self.contents["plus+sign"][3:13])

    def test_big_object_by_several_clients(self):
        # aws-cli fetches a large object in ranged parts; rclone and boto3 in their own ways.
        self.server.aws("s3", "cp", "s3://%s/%s" % (BUCKET, BIG_KEY), self.local("big.aws"))
        self.assertEqual(sha256_file(self.local("big.aws")), self.big_sha)
        os.remove(self.local("big.aws"))
        self.server.rclone("copyto", "hollin:%s/%s" % (BUCKET, BIG_KEY), self.local("big.rclone"))
        self.assertEqual(sha256_file(self.local("big.rclone")), self.big_sha)
        os.remove(self.local("big.rclone"))
        self.server.boto3().download_file(BUCKET, BIG_KEY, self.local("big.boto3"))
        self.assertEqual(sha256_file(self.local("big.boto3")), self.big_sha)
        os.remove(self.local("big.boto3"))

    def test_a_client_that_hangs_up_mid_body_does_not_stop_the_server(self):
        s = self.server
        path = "/%s/%s" % (BUCKET, BIG_KEY)
        headers = s._signed_headers("GET", path, {}, b"", (s.access, s.secret))
        head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (path, s.port)
        head += "".join("%s: %s\r\n" % item for item in headers.items() if item[0] != "Host")
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", s.port), timeout=30) as connection:
                connection.sendall((head + "\r\n").encode())
                connection.recv(1024)  # the answer has begun
        status, _, body = s.request("GET", "/%s/ten" % BUCKET)
        self.assertEqual((status, body), (200, b"0123456789"))

    def test_s3cmd_and_rclone(self):
        for v2 in (False, True):
            with self.subTest(v2=v2):
                target = self.local("s3cmd-%s" % v2)
                self.server.s3cmd("get", "--force", "s3://%s/a/b/c" % BUCKET, target, v2=v2)
                self.assertEqual(self.read_local("s3cmd-%s" % v2), self.contents["a/b/c"])
        for key in ["with space.txt", "ünïcødé/ключ.bin", "plus+sign"]:
            with self.subTest(key=key):
                cat = subprocess.run(["rclone", "cat", "hollin:%s/%s" % (BUCKET, key)],
                                     env=self.server.client_env(), capture_output=True,
                                     timeout=120, check=True)
                self.assertEqual(cat.stdout, self.contents[key])
        self.server.rclone("copy", "hollin:%s/a" % BUCKET, self.local("tree"))
        self.assertEqual(self.read_local("tree/b/c"), self.contents["a/b/c"])


if __name__ == "__main__":
    unittest.main()
