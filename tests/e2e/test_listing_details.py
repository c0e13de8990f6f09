"""What each listing entry carries, with the clients that read it: ETags for s3cmd's sync and
recursive removal."""

import unittest

import hollin_e2e


class ListingEntries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_every_entry_has_its_etag_and_storage_class(self):
        self.s3.create_bucket(Bucket="tagged")
        etags = {"d/": '"d41d8cd98f00b204e9800998ecf8427e"'}  # a folder object's
        self.s3.put_object(Bucket="tagged", Key="d/", Body=b"")
        for key, body in (("a", b""), ("b/c", b"c"), ("big", b"x" * 5000)):
            etags[key] = self.s3.put_object(Bucket="tagged", Key=key, Body=body)["ETag"]
        for listing in (self.s3.list_objects(Bucket="tagged"),
                        self.s3.list_objects_v2(Bucket="tagged")):
            self.assertEqual({o["Key"]: o["ETag"] for o in listing["Contents"]}, etags)
            self.assertEqual({o["StorageClass"] for o in listing["Contents"]}, {"STANDARD"})

    def test_s3cmd_sync_and_recursive_remove(self):
        s = self.server
        self.s3.create_bucket(Bucket="synced")
        files = {"one.txt": b"1", "sub/two.txt": b"22", "sub/deeper/three.bin": b"\0" * 3000}
        for key, body in files.items():
            self.s3.put_object(Bucket="synced", Key=key, Body=body)
        target = s.root / "s3cmd-sync"
        target.mkdir()
        s.s3cmd("sync", "s3://synced/", str(target) + "/")
        for key, body in files.items():
            self.assertEqual((target / key).read_bytes(), body, key)
        # A second sync compares the ETags and leaves the copies alone.
        again = s.s3cmd("sync", "s3://synced/", str(target) + "/")
        self.assertNotIn("download:", again.stdout)
        s.s3cmd("rb", "--recursive", "--force", "s3://synced")
        self.assertEqual(s.request("HEAD", "/synced")[0], 404)


if __name__ == "__main__":
    unittest.main()
