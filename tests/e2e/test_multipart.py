"""Multipart uploads with real clients, each through its own multipart path and read back
with its own downloader, plus exact checks of ListParts, ListMultipartUploads, abort,
repeated and concurrent completion, and GetObjectAttributes; files are checked in the
store."""

import base64
import hashlib
import io
import os
import pathlib
import subprocess
import tempfile
import threading
import unittest
import zlib

from botocore.exceptions import ClientError

import hollin_e2e

BUCKET = "multi"
MIB = 1024 * 1024
JS_DIR = pathlib.Path(__file__).resolve().parent / "js"


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def md5_bytes(data):
    return hashlib.md5(data).digest()


def multipart_etag(data, sizes):
    """The ETag of an object joined from parts of these sizes."""
    digests, offset = b"", 0
    for size in sizes:
        digests += md5_bytes(data[offset:offset + size])
        offset += size
    return "%s-%d" % (hashlib.md5(digests).hexdigest(), len(sizes))


def crc32_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


def error_code(err):
    return err.response.get("Error", {}).get("Code")


class Unseekable(io.RawIOBase):
    """A stream that can only be read forward, like a pipe."""

    def __init__(self, data):
        self._data = memoryview(data)
        self._at = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), len(self._data) - self._at)
        buffer[:n] = self._data[self._at:self._at + n]
        self._at += n
        return n


class Multipart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = os.urandom(21 * MIB + 12345)
        cls.source = os.path.join(cls.tmp.name, "source.bin")
        with open(cls.source, "wb") as out:
            out.write(cls.data)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        cls.server.stop()

    # -- helpers ----------------------------------------------------------------------
    def local(self, name):
        return os.path.join(self.tmp.name, name)

    def upload_folder(self, upload_id):
        return self.server.bucket_path(BUCKET) / "tmp_multi" / upload_id

    def part_sizes(self, key):
        """The object's part sizes as GetObjectAttributes pages them out."""
        sizes, marker = [], 0
        for _ in range(100):
            answer = self.s3.get_object_attributes(
                Bucket=BUCKET, Key=key, ObjectAttributes=["ObjectParts"], MaxParts=1000,
                PartNumberMarker=marker)
            parts = answer.get("ObjectParts", {})
            sizes += [part["Size"] for part in parts.get("Parts", [])]
            if not parts.get("IsTruncated"):
                return sizes
            marker = parts["NextPartNumberMarker"]
        self.fail("part listing did not end")

    def assertMultipartObject(self, key, data):
        """The stored object holds exactly the data and carries the multipart ETag."""
        stored = self.server.bucket_path(BUCKET) / "0" / key
        self.assertEqual(sha256(stored.read_bytes()), sha256(data), key)
        sizes = self.part_sizes(key)
        self.assertGreater(len(sizes), 1, "%s was not uploaded in parts" % key)
        self.assertEqual(sum(sizes), len(data))
        etag = self.s3.head_object(Bucket=BUCKET, Key=key)["ETag"]
        self.assertEqual(etag, '"%s"' % multipart_etag(data, sizes), key)

    def assertDownloaded(self, path, data):
        with open(path, "rb") as downloaded:
            self.assertEqual(sha256(downloaded.read()), sha256(data))

    def start_upload(self, key, **extra):
        return self.s3.create_multipart_upload(Bucket=BUCKET, Key=key, **extra)["UploadId"]

    def put_parts(self, key, upload_id, bodies, **extra):
        listed = []
        for number, body in enumerate(bodies, 1):
            answer = self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                         PartNumber=number, Body=body, **extra)
            part = {"PartNumber": number, "ETag": answer["ETag"]}
            for name in ("ChecksumCRC32", "ChecksumCRC32C", "ChecksumSHA256"):
                if name in answer:
                    part[name] = answer[name]
            listed.append(part)
        return listed

    def complete(self, key, upload_id, parts):
        return self.s3.complete_multipart_upload(
            Bucket=BUCKET, Key=key, UploadId=upload_id, MultipartUpload={"Parts": parts})

    # -- each client through its own multipart path -----------------------------------
    def test_aws_cli_cp(self):
        key = "clients/aws-cli.bin"
        self.server.aws("s3", "cp", self.source, "s3://%s/%s" % (BUCKET, key))
        self.assertMultipartObject(key, self.data)
        self.server.aws("s3", "cp", "s3://%s/%s" % (BUCKET, key), self.local("aws.out"))
        self.assertDownloaded(self.local("aws.out"), self.data)

    def test_boto3_upload_file(self):
        from boto3.s3.transfer import TransferConfig
        config = TransferConfig(multipart_threshold=5 * MIB, multipart_chunksize=5 * MIB)
        key = "clients/boto3-file.bin"
        self.s3.upload_file(self.source, BUCKET, key, Config=config)
        self.assertMultipartObject(key, self.data)
        self.s3.download_file(BUCKET, key, self.local("boto3.out"), Config=config)
        self.assertDownloaded(self.local("boto3.out"), self.data)

    def test_boto3_upload_fileobj_from_a_stream(self):
        from boto3.s3.transfer import TransferConfig
        config = TransferConfig(multipart_threshold=5 * MIB, multipart_chunksize=6 * MIB)
        key = "clients/boto3-stream.bin"
        self.s3.upload_fileobj(io.BufferedReader(Unseekable(self.data)), BUCKET, key,
                               Config=config)
        self.assertMultipartObject(key, self.data)
        received = io.BytesIO()
        self.s3.download_fileobj(BUCKET, key, received, Config=config)
        self.assertEqual(sha256(received.getvalue()), sha256(self.data))

    def test_s3cmd_put(self):
        key = "clients/s3cmd.bin"
        self.server.s3cmd("put", "--multipart-chunk-size-mb=15", self.source,
                          "s3://%s/%s" % (BUCKET, key))
        self.assertMultipartObject(key, self.data)
        self.server.s3cmd("get", "--force", "s3://%s/%s" % (BUCKET, key), self.local("s3cmd.out"))
        self.assertDownloaded(self.local("s3cmd.out"), self.data)

    def test_rclone_copy(self):
        folder = pathlib.Path(self.local("rclone-in"))
        folder.mkdir(exist_ok=True)
        (folder / "rclone.bin").write_bytes(self.data)
        self.server.rclone("copy", "--s3-upload-cutoff", "5M", "--s3-chunk-size", "5M",
                           str(folder), "hollin:%s/clients" % BUCKET)
        self.assertMultipartObject("clients/rclone.bin", self.data)
        self.server.rclone("copy", "hollin:%s/clients/rclone.bin" % BUCKET,
                           self.local("rclone-out"))
        self.assertDownloaded(self.local("rclone-out/rclone.bin"), self.data)

    def test_javascript_sdk_upload(self):
        if not (JS_DIR / "node_modules" / "@aws-sdk" / "lib-storage").exists():
            self.skipTest("run scripts/install-deps.sh test to install the JavaScript SDK")
        key = "clients/js-sdk.bin"
        env = dict(self.server.client_env(), HOLLIN_ENDPOINT=self.server.endpoint)

        def node(*args):
            done = subprocess.run(["node", str(JS_DIR / "transfer.js")] + list(args), env=env,
                                  cwd=JS_DIR, capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return done.stdout

        node("upload", BUCKET, key, self.source)
        self.assertMultipartObject(key, self.data)
        # The SDK sends CRC32 part checksums by default; the object's checksum must agree.
        status, headers, _ = self.server.request(
            "HEAD", "/%s/%s" % (BUCKET, key), headers={"x-amz-checksum-mode": "ENABLED"})
        self.assertEqual(status, 200)
        headers = {name.lower(): value for name, value in headers.items()}
        crc = headers.get("x-amz-checksum-crc32")
        self.assertIsNotNone(crc, headers)
        if headers.get("x-amz-checksum-type") == "COMPOSITE":
            self.assertTrue(crc.endswith("-%d" % len(self.part_sizes(key))))
        else:
            self.assertEqual(crc, crc32_b64(self.data))
        node("download", BUCKET, key, self.local("js.out"))
        self.assertDownloaded(self.local("js.out"), self.data)

    # -- completion -------------------------------------------------------------------
    def test_concurrent_completions_make_one_object(self):
        key = "complete/concurrent.bin"
        bodies = [os.urandom(5 * MIB), os.urandom(5 * MIB), os.urandom(1024)]
        upload_id = self.start_upload(key)
        parts = self.put_parts(key, upload_id, bodies)
        answers, errors = [], []

        def complete():
            try:
                answers.append(self.complete(key, upload_id, parts)["ETag"])
            except ClientError as err:
                errors.append(error_code(err))

        threads = [threading.Thread(target=complete) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        data = b"".join(bodies)
        expected = '"%s"' % multipart_etag(data, [len(b) for b in bodies])
        # The later completion is answered from the object the first one made.
        self.assertEqual(errors, [])
        self.assertEqual(answers, [expected, expected])
        self.assertMultipartObject(key, data)
        self.assertFalse(self.upload_folder(upload_id).exists())

    def test_repeated_completion_answers_the_same_etag(self):
        key = "complete/repeated.bin"
        upload_id = self.start_upload(key)
        parts = self.put_parts(key, upload_id, [os.urandom(5 * MIB), b"tail"])
        first = self.complete(key, upload_id, parts)["ETag"]
        self.assertEqual(self.complete(key, upload_id, parts)["ETag"], first)

    def test_complete_after_abort_is_no_such_upload(self):
        key = "complete/aborted.bin"
        upload_id = self.start_upload(key)
        parts = self.put_parts(key, upload_id, [b"only part"])
        self.s3.abort_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id)
        with self.assertRaises(ClientError) as caught:
            self.complete(key, upload_id, parts)
        self.assertEqual(error_code(caught.exception), "NoSuchUpload")
        with self.assertRaises(ClientError) as caught:
            self.s3.list_parts(Bucket=BUCKET, Key=key, UploadId=upload_id)
        self.assertEqual(error_code(caught.exception), "NoSuchUpload")
        self.assertFalse(self.upload_folder(upload_id).exists())

    def test_abort_during_part_uploads_leaves_no_files(self):
        key = "abort/in-flight.bin"
        upload_id = self.start_upload(key)
        self.put_parts(key, upload_id, [b"first part"])
        body = os.urandom(5 * MIB)
        outcomes = []

        def send(number):
            try:
                self.server.boto3().upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                                PartNumber=number, Body=body)
                outcomes.append("stored")
            except ClientError as err:
                outcomes.append(error_code(err))

        threads = [threading.Thread(target=send, args=(n,)) for n in range(2, 10)]
        for thread in threads:
            thread.start()
        self.s3.abort_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id)
        for thread in threads:
            thread.join(120)
        self.assertTrue(set(outcomes) <= {"stored", "NoSuchUpload"}, outcomes)
        staging = self.server.bucket_path(BUCKET) / "staging"
        self.assertTrue(hollin_e2e.wait_until(
            lambda: not self.upload_folder(upload_id).exists()
            and not (staging.exists() and any(staging.iterdir()))),
            "files left: %s" % (list(self.upload_folder(upload_id).glob("*"))
                                if self.upload_folder(upload_id).exists() else "staging"))
        with self.assertRaises(ClientError) as caught:
            self.s3.list_parts(Bucket=BUCKET, Key=key, UploadId=upload_id)
        self.assertEqual(error_code(caught.exception), "NoSuchUpload")

    # -- listings ---------------------------------------------------------------------
    def test_list_parts_pages(self):
        key = "lists/parts.bin"
        upload_id = self.start_upload(key)
        bodies = [b"one", b"second part", b"3"]
        parts = self.put_parts(key, upload_id, bodies)
        try:
            first = self.s3.list_parts(Bucket=BUCKET, Key=key, UploadId=upload_id, MaxParts=2)
            self.assertEqual([p["PartNumber"] for p in first["Parts"]], [1, 2])
            self.assertTrue(first["IsTruncated"])
            self.assertEqual(first["NextPartNumberMarker"], 2)
            self.assertEqual([p["ETag"] for p in first["Parts"]],
                             ['"%s"' % hashlib.md5(b).hexdigest() for b in bodies[:2]])
            self.assertEqual([p["Size"] for p in first["Parts"]], [3, 11])
            rest = self.s3.list_parts(Bucket=BUCKET, Key=key, UploadId=upload_id, MaxParts=2,
                                      PartNumberMarker=2)
            self.assertEqual([p["PartNumber"] for p in rest["Parts"]], [3])
            self.assertFalse(rest["IsTruncated"])
            paged = [p["PartNumber"]
                     for page in self.s3.get_paginator("list_parts").paginate(
                         Bucket=BUCKET, Key=key, UploadId=upload_id,
                         PaginationConfig={"PageSize": 1})
                     for p in page.get("Parts", [])]
            self.assertEqual(paged, [p["PartNumber"] for p in parts])
        finally:
            self.s3.abort_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id)

    def test_list_uploads_with_delimiter_and_pages(self):
        keys = ["lmu/a/x", "lmu/a/y", "lmu/b", "lmu/c", "lmu/c", "lmu/d/e/f"]
        ids = [(key, self.start_upload(key)) for key in keys]
        try:
            rolled = self.s3.list_multipart_uploads(Bucket=BUCKET, Prefix="lmu/", Delimiter="/")
            self.assertEqual([u["Key"] for u in rolled.get("Uploads", [])],
                             ["lmu/b", "lmu/c", "lmu/c"])
            self.assertEqual([p["Prefix"] for p in rolled.get("CommonPrefixes", [])],
                             ["lmu/a/", "lmu/d/"])
            self.assertFalse(rolled["IsTruncated"])

            for delimiter in ("", "/"):
                seen, request = [], {"Bucket": BUCKET, "Prefix": "lmu/", "MaxUploads": 1}
                if delimiter:
                    request["Delimiter"] = delimiter
                for _ in range(20):
                    page = self.s3.list_multipart_uploads(**request)
                    entries = [(u["Key"], u["UploadId"]) for u in page.get("Uploads", [])]
                    entries += [(p["Prefix"], "") for p in page.get("CommonPrefixes", [])]
                    self.assertLessEqual(len(entries), 1)
                    seen += entries
                    if not page["IsTruncated"]:
                        break
                    request["KeyMarker"] = page["NextKeyMarker"]
                    request["UploadIdMarker"] = page.get("NextUploadIdMarker", "")
                if delimiter:
                    expected = sorted([(k, i) for k, i in ids if k.count("/") == 1]
                                      + [("lmu/a/", ""), ("lmu/d/", "")])
                else:
                    expected = sorted(ids)
                self.assertEqual(sorted(seen), expected, "delimiter %r" % delimiter)
                self.assertEqual(len(seen), len(set(seen)))
        finally:
            for key, upload_id in ids:
                self.s3.abort_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload_id)

    # -- attributes -------------------------------------------------------------------
    def test_object_attributes_of_a_single_part_object(self):
        key = "attributes/single.txt"
        data = b"just one part"
        self.s3.put_object(Bucket=BUCKET, Key=key, Body=data)
        answer = self.s3.get_object_attributes(
            Bucket=BUCKET, Key=key,
            ObjectAttributes=["ETag", "Checksum", "ObjectParts", "StorageClass", "ObjectSize"])
        self.assertEqual(answer["ETag"], hashlib.md5(data).hexdigest())
        self.assertEqual(answer["ObjectSize"], len(data))
        self.assertEqual(answer["StorageClass"], "STANDARD")
        self.assertEqual(answer.get("ObjectParts", {}).get("TotalPartsCount", 0), 0)
        self.assertEqual(answer.get("ObjectParts", {}).get("Parts", []), [])

    def test_object_attributes_of_a_multipart_object(self):
        key = "attributes/multi.bin"
        bodies = [os.urandom(5 * MIB), os.urandom(5 * MIB), os.urandom(1024)]
        upload_id = self.start_upload(key, ChecksumAlgorithm="CRC32")
        parts = self.put_parts(key, upload_id, bodies, ChecksumAlgorithm="CRC32")
        self.complete(key, upload_id, parts)
        data = b"".join(bodies)
        sizes = [len(b) for b in bodies]

        first = self.s3.get_object_attributes(
            Bucket=BUCKET, Key=key, MaxParts=2,
            ObjectAttributes=["ETag", "Checksum", "ObjectParts", "StorageClass", "ObjectSize"])
        self.assertEqual(first["ETag"], multipart_etag(data, sizes))
        self.assertEqual(first["ObjectSize"], len(data))
        self.assertEqual(first["StorageClass"], "STANDARD")
        objectParts = first["ObjectParts"]
        self.assertEqual([(p["PartNumber"], p["Size"]) for p in objectParts["Parts"]],
                         [(1, 5 * MIB), (2, 5 * MIB)])
        self.assertTrue(objectParts["IsTruncated"])
        self.assertEqual(objectParts["NextPartNumberMarker"], 2)
        self.assertEqual(objectParts["MaxParts"], 2)
        self.assertEqual(objectParts["TotalPartsCount"], 3)
        checksum = first["Checksum"]
        if checksum.get("ChecksumType") == "COMPOSITE":
            joined = b"".join(zlib.crc32(b).to_bytes(4, "big") for b in bodies)
            self.assertEqual(checksum["ChecksumCRC32"], crc32_b64(joined) + "-3")
        else:
            self.assertEqual(checksum["ChecksumCRC32"], crc32_b64(data))

        rest = self.s3.get_object_attributes(Bucket=BUCKET, Key=key, MaxParts=2,
                                             PartNumberMarker=2, ObjectAttributes=["ObjectParts"])
        objectParts = rest["ObjectParts"]
        self.assertEqual([(p["PartNumber"], p["Size"]) for p in objectParts["Parts"]], [(3, 1024)])
        self.assertFalse(objectParts["IsTruncated"])
        self.assertEqual(objectParts["PartNumberMarker"], 2)


if __name__ == "__main__":
    unittest.main()
