"""Bucket names: new buckets follow S3's naming rules, while buckets made under the older, looser
rule stay reachable for every operation."""

import unittest
import xml.etree.ElementTree as ET

import hollin_e2e


def error_of(body):
    root = ET.fromstring(body)
    return root.findtext("Code"), root.findtext("Message")


class BucketNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_rules_for_new_buckets(self):
        cases = [
            ("abc", None),
            ("a" * 63, None),
            ("logs.example-2024", None),
            ("9lives", None),
            ("10.0.0", None),
            ("ab", "Bucket name must be at least 3 and at most 63 characters long"),
            ("a" * 64, "Bucket name must be at least 3 and at most 63 characters long"),
            ("a_b", "Bucket name must contain only lowercase letters, numbers, hyphens and dots"),
            ("a..b", 'Bucket name must not contain ".."'),
            ("-abc", "Bucket name must begin and end with a letter or number"),
            ("abc-", "Bucket name must begin and end with a letter or number"),
            (".abc", "Bucket name must begin and end with a letter or number"),
            ("abc.", "Bucket name must begin and end with a letter or number"),
            ("a.-b", 'Bucket name must not contain ".-" or "-."'),
            ("a-.b", 'Bucket name must not contain ".-" or "-."'),
            ("192.168.5.4", "Bucket name must not be an IP address"),
            ("xn--abc", 'Bucket name must not begin with "xn--"'),
            ("abc-s3alias", 'Bucket name must not end with "-s3alias"'),
            ("abc--ol-s3", 'Bucket name must not end with "--ol-s3"'),
        ]
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for name, message in cases:
                with self.subTest(name):
                    status, _, body = connection.request("PUT", "/" + name)
                    if message is None:
                        self.assertEqual(status, 200, body)
                        self.assertTrue(self.server.bucket_path(name).is_dir())
                    else:
                        self.assertEqual(status, 400, body)
                        self.assertEqual(error_of(body), ("InvalidBucketName", message))
                        self.assertFalse(self.server.bucket_path(name).exists())
        # aws-cli is told the same.
        done = self.server.aws("s3", "mb", "s3://xn--made-by-cli", check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("InvalidBucketName", done.stderr)
        self.server.aws("s3", "mb", "s3://made-by-cli")
        self.assertTrue(self.server.bucket_path("made-by-cli").is_dir())

    def test_buckets_named_under_the_older_rule_stay_reachable(self):
        # Folders as earlier versions made them for names the present rules refuse.
        old_names = ["-legacy", "old-.bucket", "xn--old", "10.1.2.3", "trailing."]
        for name in old_names:
            for folder in ("0", "staging"):
                self.server.bucket_path(name).joinpath(folder).mkdir(parents=True)
        listed = [b["Name"] for b in self.s3.list_buckets()["Buckets"]]
        for name in old_names:
            with self.subTest(name):
                self.assertIn(name, listed)
                with hollin_e2e.KeptAliveConnection(self.server) as connection:
                    status, _, body = connection.request("PUT", "/%s/file.txt" % name,
                                                         body=b"still here")
                    self.assertEqual(status, 200, body)
                    status, _, body = connection.request("GET", "/%s/file.txt" % name)
                    self.assertEqual((status, body), (200, b"still here"))
                    status, _, body = connection.request("GET", "/%s?list-type=2" % name)
                    self.assertEqual(status, 200, body)
                    self.assertIn(b"<Key>file.txt</Key>", body)
                    status, _, _ = connection.request("HEAD", "/" + name)
                    self.assertEqual(status, 200)
                    # Creating it again says it exists, not that its name is invalid.
                    status, _, body = connection.request("PUT", "/" + name)
                    self.assertEqual((status, error_of(body)[0]), (409, "BucketAlreadyOwnedByYou"))
                    status, _, _ = connection.request("DELETE", "/%s/file.txt" % name)
                    self.assertEqual(status, 204)
                    status, _, _ = connection.request("DELETE", "/" + name)
                    self.assertEqual(status, 204)
                self.assertFalse(self.server.bucket_path(name).exists())


if __name__ == "__main__":
    unittest.main()
