"""Object writes with real clients: aws-cli, boto3, s3cmd (v4 and v2), rclone and exact
requests; every check reads the stored file and its metadata record in the store."""

import base64
import hashlib
import http.client
import json
import os
import socket
import tempfile
import unittest
import zlib

import hollin_e2e

BUCKET = "writes"
AWKWARD_KEYS = ["plain.txt", "with space.txt", "ünïcødé/ключ.bin", "a/b/c", "plus+sign",
                "per%cent"]


def KEYS(server):
    return (server.access, server.secret)


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def crc32_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


class ObjectWrites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.server.boto3().create_bucket(Bucket=BUCKET)
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        cls.server.stop()

    def path(self, key):
        return self.server.bucket_path(BUCKET) / "0" / key

    def record(self, key):
        return json.loads(os.getxattr(self.path(key), "user.larder-meta"))

    def assertStored(self, key, data):
        self.assertEqual(self.path(key).read_bytes(), data, key)
        self.assertEqual(self.record(key)["etag"], md5_hex(data), key)
        staging = self.server.bucket_path(BUCKET) / "staging"
        self.assertEqual(list(staging.iterdir()) if staging.exists() else [], [])

    def local_file(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as out:
            out.write(data)
        return path

    def test_aws_cli_put_object_keeps_awkward_keys_byte_exact(self):
        for i, key in enumerate(AWKWARD_KEYS):
            with self.subTest(key=key):
                data = ("body of %s\n" % key).encode() * (i + 1)
                done = self.server.aws("s3api", "put-object", "--bucket", BUCKET, "--key", key,
                                       "--body", self.local_file("awkward", data),
                                       "--metadata", "color=red")
                self.assertEqual(json.loads(done.stdout)["ETag"], '"%s"' % md5_hex(data))
                self.assertStored(key, data)
                self.assertEqual(self.record(key)["meta-color"], "red")

    def test_aws_cli_s3_cp_of_a_small_file(self):
        data = os.urandom(300 * 1024)
        self.server.aws("s3", "cp", self.local_file("cp.bin", data), "s3://%s/cp/one.bin" % BUCKET)
        self.assertStored("cp/one.bin", data)

    def test_boto3_checksums_and_content_md5(self):
        client = self.server.boto3()
        data = b"boto3 default settings\n" * 100
        answer = client.put_object(Bucket=BUCKET, Key="boto/default", Body=data,
                                   Metadata={"Owner": "me"}, ContentType="text/plain")
        self.assertEqual(answer["ETag"], '"%s"' % md5_hex(data))
        self.assertStored("boto/default", data)
        self.assertEqual(self.record("boto/default")["meta-owner"], "me")
        self.assertEqual(self.record("boto/default")["content-type"], "text/plain")

        md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
        client.put_object(Bucket=BUCKET, Key="boto/md5", Body=data, ContentMD5=md5)
        self.assertStored("boto/md5", data)

        answer = client.put_object(Bucket=BUCKET, Key="boto/crc", Body=data,
                                   ChecksumAlgorithm="CRC32")
        self.assertEqual(answer.get("ChecksumCRC32"), crc32_b64(data))
        self.assertStored("boto/crc", data)
        self.assertEqual(self.record("boto/crc")["ChecksumCRC32"], crc32_b64(data))

        wrong = base64.b64encode(hashlib.md5(b"something else").digest()).decode()
        with self.assertRaises(client.exceptions.ClientError) as raised:
            client.put_object(Bucket=BUCKET, Key="boto/md5", Body=b"replacement", ContentMD5=wrong)
        self.assertEqual(raised.exception.response["Error"]["Code"], "BadDigest")
        self.assertStored("boto/md5", data)

    def test_s3cmd_put_with_both_signatures(self):
        for v2 in (False, True):
            with self.subTest(v2=v2):
                # Version 2 is signed over a key without characters to escape.
                key = "s3cmd/v2-file.txt" if v2 else "s3cmd/v4 file+ü.txt"
                data = ("s3cmd %s\n" % v2).encode() * 1000
                self.server.s3cmd("put", self.local_file("s3cmd.txt", data),
                                  "s3://%s/%s" % (BUCKET, key), v2=v2)
                self.assertStored(key, data)

    def test_rclone_copyto_below_the_multipart_cutoff(self):
        data = os.urandom(2 * 1024 * 1024 + 5)
        self.server.rclone("copyto", "--s3-upload-cutoff", "100M",
                           self.local_file("rclone.bin", data), "hollin:%s/rclone/ü + x.bin" % BUCKET)
        self.assertStored("rclone/ü + x.bin", data)

    def test_unsigned_trailer_checksum_is_checked_stored_and_answered(self):
        data = b"hello trailer world"

        def send(key, checksum):
            body = b"%x\r\n%s\r\n0\r\nx-amz-checksum-crc32:%s\r\n\r\n" % (
                len(data), data, checksum.encode())
            return self.server.request("PUT", "/%s/%s" % (BUCKET, key), {
                "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                "Content-Encoding": "aws-chunked",
                "x-amz-decoded-content-length": str(len(data)),
                "x-amz-trailer": "x-amz-checksum-crc32",
                "x-amz-sdk-checksum-algorithm": "CRC32",
            }, body)

        status, headers, body = send("trailer/good", crc32_b64(data))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("x-amz-checksum-crc32"), crc32_b64(data))
        self.assertEqual(headers.get("etag"), '"%s"' % md5_hex(data))
        self.assertStored("trailer/good", data)
        self.assertEqual(self.record("trailer/good")["ChecksumCRC32"], crc32_b64(data))

        status, _, body = send("trailer/bad", crc32_b64(b"other"))
        self.assertEqual(status, 400)
        self.assertIn(b"<Code>BadDigest</Code>", body)
        self.assertFalse(self.path("trailer/bad").exists())

    def signed_chunked_put(self, key, chunks, tamper=False):
        """A STREAMING-AWS4-HMAC-SHA256-PAYLOAD upload whose chunk signatures chain from the
        request's own signature; with tamper, one data byte changes after signing."""
        import hmac
        s = self.server
        path = "/%s/%s" % (BUCKET, key)
        data = b"".join(chunks)
        headers = s._signed_headers("PUT", path, {
            "x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
            "Content-Encoding": "aws-chunked",
            "x-amz-decoded-content-length": str(len(data)),
        }, b"", (s.access, s.secret))
        stamp = headers["X-Amz-Date"]
        previous = headers["Authorization"].rsplit("Signature=", 1)[1]
        scope = "%s/%s/s3/aws4_request" % (stamp[:8], hollin_e2e.REGION)
        key_bytes = ("AWS4" + s.secret).encode()
        for part in (stamp[:8], hollin_e2e.REGION, "s3", "aws4_request"):
            key_bytes = hmac.new(key_bytes, part.encode(), hashlib.sha256).digest()
        empty = hashlib.sha256(b"").hexdigest()
        body = b""
        for chunk in list(chunks) + [b""]:
            text = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", stamp, scope, previous, empty,
                              hashlib.sha256(chunk).hexdigest()])
            previous = hmac.new(key_bytes, text.encode(), hashlib.sha256).hexdigest()
            if tamper and chunk:
                chunk = bytes([chunk[0] ^ 1]) + chunk[1:]
            body += b"%x;chunk-signature=%s\r\n%s\r\n" % (len(chunk), previous.encode(), chunk)
        return s.request("PUT", path, headers, body, sign=False)

    def test_signed_chunks_are_verified(self):
        chunks = [os.urandom(70000), b"tail"]
        status, headers, body = self.signed_chunked_put("signed/obj", chunks)
        self.assertEqual(status, 200, body)
        self.assertStored("signed/obj", b"".join(chunks))
        status, _, body = self.signed_chunked_put("signed/obj", [b"changed", b"!"], tamper=True)
        self.assertEqual(status, 403, body)
        self.assertStored("signed/obj", b"".join(chunks))

    def test_body_shorter_than_its_length_keeps_the_old_object(self):
        s = self.server
        key = "short/obj"
        self.assertEqual(s.request("PUT", "/%s/%s" % (BUCKET, key), body=b"old")[0], 200)
        headers = s._signed_headers("PUT", "/%s/%s" % (BUCKET, key),
                                    {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, b"0123456789",
                                    KEYS(s))
        headers["Content-Length"] = "10"
        headers.setdefault("Host", "127.0.0.1:%d" % s.port)
        head = "PUT /%s/%s HTTP/1.1\r\n" % (BUCKET, key) + "".join(
            "%s: %s\r\n" % item for item in headers.items()) + "\r\n"
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as sock:
            sock.sendall(head.encode() + b"12345")
            sock.shutdown(socket.SHUT_WR)
            answer = b""
            while len(answer) < 65536:
                piece = sock.recv(4096)
                if not piece:
                    break
                answer += piece
        self.assertTrue(answer.startswith(b"HTTP/1.1 400"), answer)
        self.assertIn(b"IncompleteBody", answer)
        self.assertStored(key, b"old")

    def test_chunked_transfer_without_length_is_stored_whole(self):
        s = self.server
        path = "/%s/chunked/obj" % BUCKET
        headers = s._signed_headers("PUT", path, {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"},
                                    b"", KEYS(s))
        connection = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        try:
            connection.request("PUT", path, body=iter([b"first,", b"second,", b"third"]),
                               headers=headers, encode_chunked=True)
            response = connection.getresponse()
            self.assertEqual(response.status, 200, response.read())
        finally:
            connection.close()
        self.assertStored("chunked/obj", b"first,second,third")

    def test_conditional_writes_and_folders(self):
        s = self.server
        key = "/%s/cond/obj" % BUCKET
        self.assertEqual(s.request("PUT", key, {"If-None-Match": "*"}, b"v1")[0], 200)
        status, _, body = s.request("PUT", key, {"If-None-Match": "*"}, b"v2")
        self.assertEqual(status, 412, body)
        self.assertStored("cond/obj", b"v1")
        self.assertEqual(s.request("PUT", key, {"If-Match": '"%s"' % md5_hex(b"v1")}, b"v3")[0],
                         200)
        self.assertStored("cond/obj", b"v3")

        status, headers, _ = s.request("PUT", "/%s/photos/" % BUCKET)
        self.assertEqual(status, 200)
        self.assertNotIn("etag", headers)
        self.assertTrue(self.path("photos").is_dir())
        status, _, body = s.request("PUT", "/%s/photos2/" % BUCKET, body=b"x")
        self.assertEqual(status, 400)
        self.assertIn(b"Folder uploads must not have content", body)


if __name__ == "__main__":
    unittest.main()
