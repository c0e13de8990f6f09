"""Server-side copies and renames with real clients (aws-cli, boto3, rclone, s3cmd) and by
exact requests: bytes, content type and user metadata on the destination, awkward keys as
copy sources, ranges and part copies, conditions, the account boundary, and what an
abandoned copy leaves behind."""

import base64
import hashlib
import http.client
import os
import re
import socket
import tempfile
import time
import unittest
import urllib.parse
import zlib

from boto3.s3.transfer import TransferConfig
from botocore.exceptions import ClientError

import hollin_e2e

SRC = "copy-src"
DST = "copy-dst"
MIB = 1024 * 1024


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def code_of(body):
    found = re.search(rb"<Code>([^<]*)</Code>", body)
    return found.group(1).decode() if found else None


def error_code(err):
    return err.response.get("Error", {}).get("Code")


def quoted(key):
    return urllib.parse.quote(key, safe="/")


class Copies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        for bucket in (SRC, DST):
            cls.s3.create_bucket(Bucket=bucket)
        cls.tmp = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        cls.server.stop()

    # -- helpers ----------------------------------------------------------------------
    def put(self, key, data, bucket=SRC, content_type="text/plain", **extra):
        self.s3.put_object(Bucket=bucket, Key=key, Body=data, ContentType=content_type,
                           Metadata={"colour": "teal"}, **extra)

    def assertObject(self, bucket, key, data, content_type="text/plain", metadata=None):
        got = self.s3.get_object(Bucket=bucket, Key=key)
        self.assertEqual(sha256(got["Body"].read()), sha256(data), key)
        self.assertEqual(got["ContentType"], content_type, key)
        self.assertEqual(got["Metadata"], {"colour": "teal"} if metadata is None else metadata,
                         key)
        return got

    def assertMissing(self, bucket, key):
        with self.assertRaises(ClientError) as caught:
            self.s3.head_object(Bucket=bucket, Key=key)
        self.assertEqual(caught.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)

    def copy_raw(self, key, source, headers=None, bucket=DST, body=b"", keys=None):
        headers = dict(headers or {})
        headers["x-amz-copy-source"] = source
        return self.server.request("PUT", "/%s/%s" % (bucket, quoted(key)), headers=headers,
                                   body=body, keys=keys)

    def staging_files(self, bucket):
        staging = self.server.bucket_path(bucket) / "staging"
        return list(staging.iterdir()) if staging.exists() else []

    # -- real clients -----------------------------------------------------------------
    def test_aws_cli_cp_and_mv(self):
        data = os.urandom(300000)
        self.put("cli/report 1.txt", data)
        self.server.aws("s3", "cp", "s3://%s/cli/report 1.txt" % SRC, "s3://%s/cli/copy.txt" % DST)
        self.assertObject(DST, "cli/copy.txt", data)
        self.assertObject(SRC, "cli/report 1.txt", data)

        self.server.aws("s3", "mv", "s3://%s/cli/copy.txt" % DST, "s3://%s/cli/moved.txt" % DST)
        self.assertObject(DST, "cli/moved.txt", data)
        self.assertMissing(DST, "cli/copy.txt")

        self.server.aws("s3", "mv", "s3://%s/cli/report 1.txt" % SRC, "s3://%s/cli/back.txt" % DST)
        self.assertObject(DST, "cli/back.txt", data)
        self.assertMissing(SRC, "cli/report 1.txt")

    def test_aws_s3api_copy_object_replace_and_failed_condition(self):
        data = b"{\"a\": 1}\n"
        self.put("api/source", data)
        self.server.aws("s3api", "copy-object", "--bucket", DST, "--key", "api/replaced",
                        "--copy-source", "%s/api/source" % SRC, "--metadata-directive", "REPLACE",
                        "--content-type", "application/json", "--metadata", "shape=round")
        self.assertObject(DST, "api/replaced", data, "application/json", {"shape": "round"})

        failed = self.server.aws("s3api", "copy-object", "--bucket", DST, "--key", "api/never",
                                 "--copy-source", "%s/api/source" % SRC,
                                 "--copy-source-if-match", "0123456789abcdef0123456789abcdef",
                                 check=False)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("PreconditionFailed", failed.stderr)
        self.assertMissing(DST, "api/never")

    def test_boto3_copy_object_keeps_record_and_etag(self):
        data = os.urandom(70000)
        self.put("boto/one", data, ChecksumAlgorithm="CRC32")
        etag = self.s3.head_object(Bucket=SRC, Key="boto/one")["ETag"]
        answer = self.s3.copy_object(Bucket=DST, Key="boto/one", CopySource={"Bucket": SRC,
                                                                          "Key": "boto/one"})
        self.assertEqual(answer["CopyObjectResult"]["ETag"], etag)
        self.assertIn("LastModified", answer["CopyObjectResult"])
        got = self.assertObject(DST, "boto/one", data)
        self.assertEqual(got["ETag"], etag)
        crc = base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()
        head = self.s3.head_object(Bucket=DST, Key="boto/one", ChecksumMode="ENABLED")
        self.assertEqual(head.get("ChecksumCRC32"), crc)

    def test_boto3_managed_copy_uses_part_copies(self):
        data = os.urandom(20 * MIB)
        self.put("boto/big", data)
        config = TransferConfig(multipart_threshold=8 * MIB, multipart_chunksize=8 * MIB)
        self.s3.copy({"Bucket": SRC, "Key": "boto/big"}, DST, "boto/big", Config=config)
        got = self.s3.get_object(Bucket=DST, Key="boto/big")
        self.assertEqual(sha256(got["Body"].read()), sha256(data))
        sizes = [8 * MIB, 8 * MIB, 4 * MIB]
        digests = b"".join(hashlib.md5(data[sum(sizes[:i]):sum(sizes[:i + 1])]).digest()
                           for i in range(3))
        self.assertEqual(got["ETag"], '"%s-3"' % hashlib.md5(digests).hexdigest())
        self.assertEqual(got["PartsCount"] if "PartsCount" in got else
                         self.s3.head_object(Bucket=DST, Key="boto/big", PartNumber=1)
                         ["PartsCount"], 3)

    def test_boto3_upload_part_copy_with_ranges(self):
        data = os.urandom(11 * MIB)
        self.put("boto/ranged", data, ChecksumAlgorithm="SHA256")
        upload = self.s3.create_multipart_upload(Bucket=DST, Key="boto/joined")["UploadId"]
        ranges = [(6 * MIB, 11 * MIB - 1), (0, 6 * MIB - 1)]
        parts = []
        for number, (first, last) in enumerate(ranges, 1):
            answer = self.s3.upload_part_copy(
                Bucket=DST, Key="boto/joined", UploadId=upload, PartNumber=number,
                CopySource={"Bucket": SRC, "Key": "boto/ranged"},
                CopySourceRange="bytes=%d-%d" % (first, last))
            etag = answer["CopyPartResult"]["ETag"]
            self.assertEqual(etag, '"%s"' % md5_hex(data[first:last + 1]))
            parts.append({"PartNumber": number, "ETag": etag})
        self.s3.complete_multipart_upload(Bucket=DST, Key="boto/joined", UploadId=upload,
                                          MultipartUpload={"Parts": parts})
        joined = data[6 * MIB:] + data[:6 * MIB]
        got = self.s3.get_object(Bucket=DST, Key="boto/joined")
        self.assertEqual(sha256(got["Body"].read()), sha256(joined))

    def test_rclone_server_side_copy_and_move(self):
        data = os.urandom(123456)
        self.put("rclone/a.bin", data, content_type="image/png")
        self.server.rclone("copyto", "hollin:%s/rclone/a.bin" % SRC, "hollin:%s/rclone/b.bin" % DST)
        self.assertObject(DST, "rclone/b.bin", data, "image/png")
        self.server.rclone("moveto", "hollin:%s/rclone/b.bin" % DST, "hollin:%s/rclone/c.bin" % DST)
        self.assertObject(DST, "rclone/c.bin", data, "image/png")
        self.assertMissing(DST, "rclone/b.bin")
        self.assertObject(SRC, "rclone/a.bin", data, "image/png")

    def test_s3cmd_cp_and_mv(self):
        # Without an ACL option s3cmd first reads the source's ACL, which this server refuses
        # (AccessControlListNotSupported), and s3cmd only carries on past a 501.
        data = os.urandom(54321)
        self.put("s3cmd/a.txt", data)
        self.server.s3cmd("cp", "--acl-private", "s3://%s/s3cmd/a.txt" % SRC,
                          "s3://%s/s3cmd/b.txt" % DST)
        self.assertObject(DST, "s3cmd/b.txt", data)
        self.server.s3cmd("mv", "--acl-private", "s3://%s/s3cmd/b.txt" % DST,
                          "s3://%s/s3cmd/c.txt" % DST)
        self.assertObject(DST, "s3cmd/c.txt", data)
        self.assertMissing(DST, "s3cmd/b.txt")

    def test_awkward_keys_as_copy_sources(self):
        keys = ["odd/with space.txt", "odd/a+b.txt", "odd/100%.txt", "odd/why?.txt",
                "odd/Grüße ñandú.txt", "odd/+ %2B ?x=1"]
        for number, key in enumerate(keys):
            data = ("%d:%s" % (number, key)).encode()
            self.put(key, data)
            with self.subTest(client="boto3", key=key):
                self.s3.copy_object(Bucket=DST, Key=key, CopySource={"Bucket": SRC, "Key": key})
                self.assertObject(DST, key, data)
            with self.subTest(client="aws-cli", key=key):
                target = "cli-" + key
                self.server.aws("s3", "cp", "s3://%s/%s" % (SRC, key), "s3://%s/%s" % (DST, target))
                self.assertObject(DST, target, data)

    # -- exact requests ---------------------------------------------------------------
    def test_copy_source_forms(self):
        self.put("forms/a/c", b"the c")
        cases = [
            # (copy source header, expected status, expected code)
            ("/%s/forms/a/c" % SRC, 200, None),
            # Keys are never cleaned as paths: these name keys no bucket can hold.
            ("/%s/forms/a/b/../c" % SRC, 400, "InvalidArgument"),
            ("/%s/forms/a/./c" % SRC, 400, "InvalidArgument"),
            ("/%s/forms//a/c" % SRC, 400, "InvalidArgument"),
            ("%s/forms/a/c?versionId=null" % SRC, 200, None),
            ("%s/forms%%2Fa%%2Fc" % SRC, 200, None),
            ("%s/forms/a/c?versionId=3HL4kqtJlcpXroDTDmJ" % SRC, 400, "InvalidArgument"),
            (SRC, 400, "InvalidArgument"),
            ("%s/forms/a/missing" % SRC, 404, "NoSuchKey"),
            ("no-such-bucket/forms/a/c", 404, "NoSuchBucket"),
            ("%s/../../../etc/passwd" % SRC, 400, "InvalidArgument"),
        ]
        for source, status, code in cases:
            with self.subTest(source=source):
                got_status, _, body = self.copy_raw("forms/out", source)
                self.assertEqual((got_status, code_of(body)), (status, code), body)
        status, _, body = self.copy_raw("forms/out", SRC)
        self.assertIn(b"Invalid bucket and key path", body)
        self.assertEqual(self.s3.get_object(Bucket=DST, Key="forms/out")["Body"].read(), b"the c")

    def test_refused_copies_leave_the_destination(self):
        data = b"0123456789" * 10
        self.put("refused/src", data)
        etag = md5_hex(data)
        self.put("refused/dst", b"old", bucket=DST)
        source = "/%s/refused/src" % SRC
        cases = [
            # (headers, body, status, code)
            ({"x-amz-copy-source-if-none-match": '"%s"' % etag}, b"", 412, "PreconditionFailed"),
            ({"x-amz-copy-source-if-match": "nope"}, b"", 412, "PreconditionFailed"),
            ({"x-amz-copy-source-if-modified-since": "Mon, 02 Jan 2190 15:04:05 GMT"}, b"", 412,
             "PreconditionFailed"),
            ({"x-amz-copy-source-if-unmodified-since": "Mon, 02 Jan 2006 15:04:05 GMT"}, b"", 412,
             "PreconditionFailed"),
            ({"If-None-Match": "*"}, b"", 412, "PreconditionFailed"),
            ({"If-Match": "nope"}, b"", 412, "PreconditionFailed"),
            ({"x-amz-copy-source-range": "bytes=50-500"}, b"", 416, "InvalidRange"),
            ({"x-amz-copy-source-range": "bytes=50"}, b"", 400, "InvalidArgument"),
            ({}, b"body", 400, "InvalidRequest"),
        ]
        for headers, body, status, code in cases:
            with self.subTest(headers=headers, body=body):
                got_status, _, answer = self.copy_raw("refused/dst", source, headers, body=body)
                self.assertEqual((got_status, code_of(answer)), (status, code), answer)
                self.assertEqual(self.s3.get_object(Bucket=DST, Key="refused/dst")["Body"]
                                 .read(), b"old")
        status, _, answer = self.copy_raw("refused/folder/", source)
        self.assertEqual((status, code_of(answer)), (400, "InvalidRequest"))
        # Conditions that hold let the copy through, in S3's order of precedence.
        status, _, answer = self.copy_raw("refused/dst", source, {
            "x-amz-copy-source-if-match": etag,
            "x-amz-copy-source-if-unmodified-since": "Mon, 02 Jan 2006 15:04:05 GMT"})
        self.assertEqual(status, 200, answer)
        self.assertIn(('<ETag>"%s"</ETag>' % etag).encode(), answer)
        self.assertRegex(answer, rb"<LastModified>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")

    def test_copy_onto_itself(self):
        data = b"stay as you are"
        self.put("self/one", data)
        before = self.s3.head_object(Bucket=SRC, Key="self/one")
        with self.assertRaises(ClientError) as caught:
            self.s3.copy_object(Bucket=SRC, Key="self/one",
                                CopySource={"Bucket": SRC, "Key": "self/one"})
        self.assertEqual(error_code(caught.exception), "InvalidRequest")
        self.s3.copy_object(Bucket=SRC, Key="self/one", CopySource={"Bucket": SRC,
                                                                   "Key": "self/one"},
                            MetadataDirective="REPLACE", ContentType="text/markdown",
                            Metadata={"mood": "new"})
        got = self.assertObject(SRC, "self/one", data, "text/markdown", {"mood": "new"})
        self.assertEqual(got["ETag"], before["ETag"])

    def test_ranged_copy_describes_its_own_bytes(self):
        data = os.urandom(100)
        self.put("range/src", data, ChecksumAlgorithm="CRC32")
        status, _, answer = self.copy_raw("range/piece", "%s/range/src" % SRC,
                                          {"x-amz-copy-source-range": "bytes=0-9"})
        self.assertEqual(status, 200, answer)
        head = self.s3.head_object(Bucket=DST, Key="range/piece", ChecksumMode="ENABLED")
        self.assertEqual(head["ContentLength"], 10)
        self.assertEqual(head["ETag"], '"%s"' % md5_hex(data[:10]))
        self.assertNotIn("ChecksumCRC32", head)
        self.assertEqual(head["Metadata"], {"colour": "teal"})

    def test_copies_of_multipart_objects(self):
        data = os.urandom(11 * MIB)
        config = TransferConfig(multipart_threshold=5 * MIB, multipart_chunksize=5 * MIB)
        self.s3.upload_fileobj(__import__("io").BytesIO(data), SRC, "multi/src", Config=config)
        source = self.s3.head_object(Bucket=SRC, Key="multi/src")
        self.s3.copy_object(Bucket=DST, Key="multi/whole",
                            CopySource={"Bucket": SRC, "Key": "multi/src"})
        whole = self.s3.head_object(Bucket=DST, Key="multi/whole", PartNumber=2)
        self.assertEqual((whole["ETag"] if "ETag" in whole else source["ETag"]), source["ETag"])
        self.assertEqual(whole["PartsCount"], 3)
        self.assertEqual(whole["ContentLength"], 5 * MIB)
        status, _, _ = self.copy_raw("multi/piece", "%s/multi/src" % SRC,
                                     {"x-amz-copy-source-range": "bytes=0-%d" % (11 * MIB - 1)})
        self.assertEqual(status, 200)
        piece = self.s3.head_object(Bucket=DST, Key="multi/piece")
        self.assertEqual(piece["ETag"], '"%s"' % md5_hex(data))
        self.assertNotIn("PartsCount", piece)
        # A completed object's copy is no completion of its upload.
        attributes = (self.server.bucket_path(DST) / "0" / "multi" / "whole")
        self.assertNotIn(b"hollin-upload", os.getxattr(attributes, "user.larder-meta"))

    def test_store_keys_from_headers_are_not_stored(self):
        self.put("keys/src", b"plain")
        status, _, _ = self.copy_raw("keys/dst", "%s/keys/src" % SRC, {
            "x-amz-metadata-directive": "REPLACE", "x-amz-hollin-multi": "1x5",
            "x-amz-checksum-crc32": "AAAAAA==", "x-amz-meta-ok": "yes"})
        self.assertEqual(status, 200)
        record = os.getxattr(self.server.bucket_path(DST) / "0" / "keys" / "dst",
                             "user.larder-meta")
        self.assertNotIn(b"hollin-multi", record)
        self.assertNotIn(b"AAAAAA==", record)
        self.assertIn(b"meta-ok", record)

    def test_copy_from_another_account_is_refused(self):
        other = ("copy-other", self.server.create_account("copy-other"))
        self.assertEqual(self.server.request("PUT", "/theirs-bucket", keys=other)[0], 200)
        self.assertEqual(self.server.request("PUT", "/theirs-bucket/secret", body=b"mine",
                                             keys=other)[0], 200)
        # A bucket of this account's only; a key with ".." parts names no object at all.
        for source, expected in (("theirs-bucket/secret", 404),
                                 ("../copy-other/theirs-bucket/secret", 404),
                                 ("/%s/../theirs-bucket/secret" % SRC, 400),
                                 ("%s/../../copy-other/theirs-bucket/0/secret" % SRC, 400)):
            with self.subTest(source=source):
                status, _, body = self.copy_raw("stolen", source)
                self.assertEqual(status, expected, body)
                self.assertMissing(DST, "stolen")
        # The other account copies within its own buckets.
        status, _, body = self.copy_raw("copied", "theirs-bucket/secret", bucket="theirs-bucket",
                                        keys=other)
        self.assertEqual(status, 200, body)

    def test_abandoned_copy_leaves_nothing(self):
        block = os.urandom(MIB)
        size = 160 * MIB
        config = TransferConfig(multipart_threshold=16 * MIB, multipart_chunksize=16 * MIB)

        class Repeated:
            def __init__(self):
                self.at = 0

            def read(self, n=-1):
                n = size - self.at if n < 0 else min(n, size - self.at)
                out = (block * (n // MIB + 2))[self.at % MIB:self.at % MIB + n]
                self.at += n
                return out

        self.s3.upload_fileobj(Repeated(), SRC, "big/src", Config=config)
        path = "/%s/big/abandoned" % DST
        headers = self.server._signed_headers(
            "PUT", path, {"x-amz-copy-source": "%s/big/src" % SRC,
                          "x-amz-copy-source-range": "bytes=0-%d" % (size - 1)}, b"",
            (self.server.access, self.server.secret))
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        connection.putrequest("PUT", path, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.putheader("Content-Length", "0")
        connection.endheaders()
        self.assertTrue(hollin_e2e.wait_until(lambda: self.staging_files(DST), timeout=20),
                        "the copy never started")
        connection.sock.shutdown(socket.SHUT_RDWR)
        connection.close()
        self.assertTrue(hollin_e2e.wait_until(lambda: not self.staging_files(DST), timeout=60),
                        "the staging file stayed")
        self.assertMissing(DST, "big/abandoned")


class Renames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=SRC)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def rename(self, key, source, headers=None):
        headers = dict(headers or {})
        headers["x-amz-rename-source"] = urllib.parse.quote(source)
        return self.server.request("PUT", "/%s/%s?renameObject" % (SRC, quoted(key)),
                                   headers=headers)

    def layer0(self, key):
        return self.server.bucket_path(SRC) / "0" / key

    def test_rename_moves_the_object_and_its_record(self):
        self.s3.put_object(Bucket=SRC, Key="deep/er/old name", Body=b"moving", ContentType="a/b",
                           Metadata={"k": "v"})
        status, _, body = self.rename("new/place", "deep/er/old name")
        self.assertEqual(status, 200, body)
        got = self.s3.get_object(Bucket=SRC, Key="new/place")
        self.assertEqual((got["Body"].read(), got["ContentType"], got["Metadata"]),
                         (b"moving", "a/b", {"k": "v"}))
        with self.assertRaises(ClientError) as caught:
            self.s3.get_object(Bucket=SRC, Key="deep/er/old name")
        self.assertEqual(error_code(caught.exception), "NoSuchKey")
        self.assertFalse(self.layer0("deep").exists(), "emptied folders stay")
        self.assertEqual(list((self.server.bucket_path(SRC) / "staging").iterdir()), [])

    def test_rename_onto_a_key_below_itself(self):
        self.s3.put_object(Bucket=SRC, Key="nest", Body=b"nest egg")
        self.s3.put_object(Bucket=SRC, Key="nest2", Body=b"other")
        self.assertEqual(self.rename("nest/inner", "nest")[0], 200)
        self.assertEqual(self.s3.get_object(Bucket=SRC, Key="nest/inner")["Body"].read(),
                         b"nest egg")
        with self.assertRaises(ClientError):
            self.s3.head_object(Bucket=SRC, Key="nest")

    def test_refused_renames_leave_the_source(self):
        self.s3.put_object(Bucket=SRC, Key="keep/src", Body=b"keep me")
        self.s3.put_object(Bucket=SRC, Key="keep/taken", Body=b"taken")
        self.s3.put_object(Bucket=SRC, Key="keep/folder/", Body=b"")
        etag = '"%s"' % md5_hex(b"keep me")
        cases = [
            # (destination, source, headers, status, code)
            ("keep/dst", "keep/src", {"x-amz-rename-source-if-match": '"nope"'}, 412,
             "PreconditionFailed"),
            ("keep/dst", "keep/src", {"x-amz-rename-source-if-none-match": etag}, 304, None),
            ("keep/taken", "keep/src", {"If-None-Match": "*"}, 412, "PreconditionFailed"),
            ("keep/dst", "keep/missing", {}, 404, "NoSuchKey"),
            ("keep/moved/", "keep/folder/", {}, 400, "InvalidRequest"),
            ("keep/dst/", "keep/src", {}, 400, "InvalidRequest"),
        ]
        for destination, source, headers, status, code in cases:
            with self.subTest(destination=destination, headers=headers):
                got, answer_headers, body = self.rename(destination, source, headers)
                self.assertEqual((got, code_of(body)), (status, code), body)
                if status in (304, 412) and "x-amz-rename-source-if-match" in headers:
                    self.assertEqual(answer_headers.get("etag"), etag)
                self.assertEqual(self.s3.get_object(Bucket=SRC, Key="keep/src")["Body"].read(),
                                 b"keep me")
        self.assertEqual(self.rename("keep/src", "keep/src")[0], 200)
        # Another spelling of the path is another key, and one no bucket can hold.
        self.assertEqual(self.rename("keep/src", "keep/./src")[0], 400)
        self.assertEqual(self.s3.get_object(Bucket=SRC, Key="keep/src")["Body"].read(),
                         b"keep me")


if __name__ == "__main__":
    unittest.main()
