"""A store on a small file system that fills up: every write that runs out of space answers
an S3 error (InternalError, with the file system's "No space left on device" in the server's
log, never in the answer, which names no file of the store),
keeps the key's previous version, leaves nothing partial behind, and writes succeed again once
space is freed. A file system remounted read-only refuses writes (AccessDenied) and keeps
serving reads. Needs root (it mounts a size-limited tmpfs); skipped otherwise."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import hollin_e2e

MIB = 1024 * 1024
SIZE_MIB = 64


def can_mount():
    """Root alone is not enough in every container: try a small mount."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        return False
    probe = tempfile.mkdtemp(prefix="hollin-mount-probe-")
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", probe],
                              capture_output=True)
        if done.returncode != 0:
            return False
        subprocess.run(["umount", probe], check=False)
        return True
    finally:
        os.rmdir(probe)


def error_code(body):
    match = re.search(rb"<Code>([^<]*)</Code>", body)
    return match.group(1).decode() if match else None


@unittest.skipUnless(can_mount(), "mounting a tmpfs needs root and a kernel that allows it")
class FullDisk(unittest.TestCase):
    def setUp(self):
        self.mounted = None

        def mount(store):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % SIZE_MIB, "tmpfs",
                            str(store)], check=True)
            self.mounted = store

        self.server = hollin_e2e.HollinServer(store_setup=mount).start()
        self.root = self.server.root
        self.s3 = self.server.boto3()
        self.s3.create_bucket(Bucket="full")

    def tearDown(self):
        self.server.stop()
        if self.mounted is not None:
            subprocess.run(["umount", "-l", str(self.mounted)], check=False)
        shutil.rmtree(self.root, ignore_errors=True)

    def put(self, key, body, headers=None):
        try:
            return self.server.request("PUT", "/full/" + key, headers=headers, body=body)
        except (BrokenPipeError, ConnectionResetError):
            # The server may answer and close before the whole body went out.
            return (None, {}, b"")

    def fill(self, prefix, size):
        """PUTs objects of `size` bytes until one fails; returns the keys stored and the failing
        answer."""
        stored = {}
        for i in range(1000):
            key = "%s-%03d" % (prefix, i)
            body = os.urandom(size)
            status, _, answer = self.put(key, body)
            if status != 200:
                return stored, (status, answer)
            stored[key] = hashlib.md5(body).hexdigest()
        self.fail("the file system never filled up")

    def assert_out_of_space_answer(self, answer):
        status, body = answer
        self.assertEqual(status, 500, body)
        self.assertEqual(error_code(body), "InternalError", body)
        self.assertNotIn(str(self.server.store).encode(), body)
        self.assertTrue(hollin_e2e.wait_until(
            lambda: "No space left on device" in self.server.output()), self.server.output())

    def assert_store_consistent(self, expected):
        """Listing shows exactly the expected objects, each whole; no staging file is left."""
        listed = set()
        for page in self.s3.get_paginator("list_objects_v2").paginate(Bucket="full"):
            listed.update(item["Key"] for item in page.get("Contents", []))
        self.assertEqual(listed, set(expected))
        for key, etag in expected.items():
            got = self.s3.get_object(Bucket="full", Key=key)
            data = got["Body"].read()
            self.assertEqual(hashlib.md5(data).hexdigest(), etag, key)
            self.assertEqual(got["ETag"].strip('"'), etag, key)
        staging = self.server.bucket_path("full") / "staging"
        leftovers = list(staging.iterdir()) if staging.exists() else []
        self.assertEqual(leftovers, [])

    def test_puts_until_full_then_after_freeing_space(self):
        keep = b"first version"
        self.assertEqual(self.put("keep", keep)[0], 200)
        stored, failure = self.fill("fill", 3 * MIB)
        self.assertGreater(len(stored), 5)
        self.assert_out_of_space_answer(failure)
        # Replacing a key that does not fit keeps its old version.
        status, _, answer = self.put("keep", os.urandom(8 * MIB))
        if status is not None:
            self.assert_out_of_space_answer((status, answer))
        expected = dict(stored, keep=hashlib.md5(keep).hexdigest())
        self.assert_store_consistent(expected)
        # Small requests without data still work on a full disk.
        self.assertEqual(self.s3.head_object(Bucket="full", Key="keep")["ContentLength"],
                         len(keep))
        # Freed space is usable at once.
        for key in list(stored)[:4]:
            self.s3.delete_object(Bucket="full", Key=key)
            del expected[key]
        body = os.urandom(6 * MIB)
        self.assertEqual(self.put("keep", body)[0], 200)
        expected["keep"] = hashlib.md5(body).hexdigest()
        self.assert_store_consistent(expected)

    def test_multipart_completion_out_of_space(self):
        upload = self.s3.create_multipart_upload(Bucket="full", Key="big")["UploadId"]
        parts = []
        content = b""
        for number in range(1, 4):
            data = os.urandom(6 * MIB)
            content += data
            etag = self.s3.upload_part(Bucket="full", Key="big", UploadId=upload,
                                       PartNumber=number, Body=data)["ETag"]
            parts.append({"PartNumber": number, "ETag": etag})
        # Leave less room than the assembled object needs.
        stored, failure = self.fill("fill", 4 * MIB)
        self.assert_out_of_space_answer(failure)
        with self.assertRaises(Exception) as caught:
            self.s3.complete_multipart_upload(Bucket="full", Key="big", UploadId=upload,
                                              MultipartUpload={"Parts": parts})
        self.assertIn("InternalError", str(caught.exception))
        self.assert_store_consistent(stored)
        # The upload is still open and completes once there is room.
        for key in list(stored)[:6]:
            self.s3.delete_object(Bucket="full", Key=key)
            del stored[key]
        self.s3.complete_multipart_upload(Bucket="full", Key="big", UploadId=upload,
                                          MultipartUpload={"Parts": parts})
        got = self.s3.get_object(Bucket="full", Key="big")["Body"].read()
        self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(content).digest())

    def test_copy_out_of_space(self):
        source = os.urandom(12 * MIB)
        self.assertEqual(self.put("source", source)[0], 200)
        stored, failure = self.fill("fill", 4 * MIB)
        self.assert_out_of_space_answer(failure)
        stored["source"] = hashlib.md5(source).hexdigest()
        with self.assertRaises(Exception) as caught:
            self.s3.copy_object(Bucket="full", Key="copy", CopySource="full/source")
        self.assertIn("InternalError", str(caught.exception))
        self.assert_store_consistent(stored)
        for key in [k for k in stored if k.startswith("fill")][:4]:
            self.s3.delete_object(Bucket="full", Key=key)
            del stored[key]
        self.s3.copy_object(Bucket="full", Key="copy", CopySource="full/source")
        stored["copy"] = stored["source"]
        self.assert_store_consistent(stored)

    def test_buckets_when_inodes_run_out(self):
        """No inode left is the store's trouble (500, retried by clients), never the request's
        fault (it was answered 400 InvalidArgument)."""
        info = os.statvfs(self.mounted)
        used = info.f_files - info.f_ffree
        subprocess.run(["mount", "-o", "remount,nr_inodes=%d" % (used + 2), str(self.mounted)],
                       check=True)
        answers = []
        for i in range(10):
            status, _, body = self.server.request("PUT", "/inodes-%d" % i)
            answers.append((status, error_code(body)))
            if status != 200:
                break
        self.assertEqual(answers[-1], (500, "InternalError"), answers)
        self.assert_out_of_space_answer((status, body))

    def test_read_only_remount(self):
        self.assertEqual(self.put("before", b"written before")[0], 200)
        subprocess.run(["mount", "-o", "remount,ro", str(self.mounted)], check=True)
        try:
            for key, body in [("before", b"replacement"), ("new", b"new"), ("dir/", b"")]:
                status, _, answer = self.put(key, body)
                self.assertEqual((status, error_code(answer)), (403, "AccessDenied"), answer)
            with self.assertRaises(Exception):
                self.s3.create_multipart_upload(Bucket="full", Key="mp")
            self.assert_store_consistent({"before": hashlib.md5(b"written before").hexdigest()})
        finally:
            subprocess.run(["mount", "-o", "remount,rw", str(self.mounted)], check=True)
        self.assertEqual(self.put("after", b"writable again")[0], 200)


if __name__ == "__main__":
    unittest.main()
