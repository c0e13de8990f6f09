"""What a hostile client or a hostile bucket folder must not achieve: symbolic links that lead
out of the store, headers that forge the store's own metadata, customer encryption keys
stored in the clear."""

import os
import subprocess
import unittest

from botocore.exceptions import ClientError

import hollin_e2e

SECRET = b"bytes outside the store\n"


def error_code(call):
    try:
        call()
    except ClientError as e:
        return e.response["Error"]["Code"]
    return None


class SymbolicLinks(unittest.TestCase):
    """A link planted in a bucket folder (by prepare, or by anyone with access to the store)."""

    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket="links")
        cls.outside = cls.server.root / "outside"
        (cls.outside / "dir").mkdir(parents=True)
        (cls.outside / "secret.txt").write_bytes(SECRET)
        (cls.outside / "dir" / "inner.txt").write_bytes(SECRET)
        layer = cls.server.bucket_path("links") / "0"
        layer.mkdir(exist_ok=True)
        os.symlink(cls.outside / "secret.txt", layer / "leak.txt")
        os.symlink(cls.outside / "dir", layer / "dir")
        cls.s3.put_object(Bucket="links", Key="real.txt", Body=b"real")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assertOutsideUntouched(self):
        self.assertEqual((self.outside / "secret.txt").read_bytes(), SECRET)
        self.assertEqual((self.outside / "dir" / "inner.txt").read_bytes(), SECRET)
        self.assertEqual(sorted(p.name for p in self.outside.iterdir()), ["dir", "secret.txt"])
        self.assertEqual([p.name for p in (self.outside / "dir").iterdir()], ["inner.txt"])

    def test_reads_through_links_answer_as_absent(self):
        for key in ["leak.txt", "dir/inner.txt"]:
            with self.subTest(key=key):
                self.assertEqual(error_code(lambda: self.s3.get_object(Bucket="links", Key=key)),
                                 "NoSuchKey")
                status, _, body = self.server.request("GET", "/links/" + key)
                self.assertEqual(status, 404)
                self.assertNotIn(SECRET.strip(), body)
                self.assertEqual(self.server.request("HEAD", "/links/" + key)[0], 404)
        self.assertEqual(self.s3.get_object(Bucket="links", Key="real.txt")["Body"].read(),
                         b"real")

    def test_writes_through_links_are_refused(self):
        for key in ["leak.txt", "dir/inner.txt", "dir/new.txt", "dir/deeper/new.txt"]:
            with self.subTest(key=key):
                self.assertEqual(
                    error_code(lambda: self.s3.put_object(Bucket="links", Key=key,
                                                          Body=b"attacker")),
                    "InvalidRequest")
        self.assertOutsideUntouched()

    def test_appends_through_links_are_refused(self):
        status, _, _ = self.server.request(
            "PUT", "/links/leak.txt", body=b"appended",
            headers={"x-amz-write-offset-bytes": str(len(SECRET))})
        self.assertEqual(status, 404)
        self.assertOutsideUntouched()

    def test_deletes_never_reach_outside(self):
        self.s3.delete_object(Bucket="links", Key="dir/inner.txt")
        self.s3.delete_objects(Bucket="links", Delete={"Objects": [{"Key": "leak.txt"}]})
        self.assertOutsideUntouched()

    def test_listings_show_no_links(self):
        listed = self.server.aws("s3", "ls", "--recursive", "s3://links").stdout
        self.assertIn("real.txt", listed)
        self.assertNotIn("leak.txt", listed)
        self.assertNotIn("dir", listed)
        keys = [o["Key"] for o in self.s3.list_objects_v2(Bucket="links")["Contents"]]
        self.assertEqual(keys, ["real.txt"])
        prefixes = self.s3.list_objects_v2(Bucket="links", Delimiter="/").get("CommonPrefixes")
        self.assertIsNone(prefixes)

    def test_prepare_refuses_a_folder_holding_links(self):
        folder = self.server.root / "to-adopt"
        (folder / "photos").mkdir(parents=True)
        (folder / "photos" / "a.jpg").write_bytes(b"jpg")
        os.symlink(self.outside, folder / "photos" / "escape")
        done = subprocess.run([self.server.hollin, "prepare", str(folder)], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("symbolic link", done.stdout + done.stderr)
        self.assertIn(str(folder / "photos" / "escape"), done.stdout + done.stderr)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["photos"])


class ForgedMetadata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket="forged")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_headers_named_like_store_keys_are_not_stored(self):
        status, headers, _ = self.server.request(
            "PUT", "/forged/five", body=b"12345",
            headers={"x-amz-hollin-multi": "99999999999x1", "x-amz-etag": "forged",
                     "x-amz-checksum-type": "COMPOSITE", "x-amz-content-type": "text/forged",
                     "Content-Type": "text/plain", "x-amz-meta-color": "blue"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["etag"], '"827ccb0eea8a706c4c34a16891f84e7b"')
        status, headers, _ = self.server.request("HEAD", "/forged/five")
        self.assertEqual(status, 200)
        self.assertNotIn("x-amz-mp-parts-count", headers)
        self.assertNotIn("x-amz-checksum-type", headers)
        self.assertEqual(headers["etag"], '"827ccb0eea8a706c4c34a16891f84e7b"')
        self.assertEqual(headers["content-type"], "text/plain")
        self.assertEqual(headers["x-amz-meta-color"], "blue")
        # A part beyond a single-part object is refused, not answered with the whole object.
        status, _, _ = self.server.request("GET", "/forged/five?partNumber=2")
        self.assertEqual(status, 400)
        record = os.getxattr(self.server.bucket_path("forged") / "0" / "five",
                             "user.larder-meta").decode()
        for forged in ["hollin-multi", "forged", "COMPOSITE"]:
            self.assertNotIn(forged, record)

    def test_customer_keys_are_refused_and_never_stored(self):
        key = b"k" * 32
        code = error_code(lambda: self.s3.put_object(
            Bucket="forged", Key="ssec", Body=b"secret data", SSECustomerAlgorithm="AES256",
            SSECustomerKey=key))
        self.assertEqual(code, "NotImplemented")
        self.assertFalse((self.server.bucket_path("forged") / "0" / "ssec").exists())
        self.s3.put_object(Bucket="forged", Key="plain", Body=b"data")
        code = error_code(lambda: self.s3.head_object(
            Bucket="forged", Key="plain", SSECustomerAlgorithm="AES256", SSECustomerKey=key))
        self.assertEqual(code, "501")
        for name in os.listdir(self.server.bucket_path("forged") / "0"):
            record = os.getxattr(self.server.bucket_path("forged") / "0" / name,
                                 "user.larder-meta").decode()
            self.assertNotIn("customer", record)


if __name__ == "__main__":
    unittest.main()
