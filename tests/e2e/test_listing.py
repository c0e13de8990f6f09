"""Listings with real clients: aws-cli, boto3 paginators (both versions and object versions),
s3cmd and rclone, over objects laid out as files in the store."""

import json
import unittest

import hollin_e2e

BUCKET = "listing"
# Keys with spaces, "+" and non-ASCII bytes check the url encoding the SDKs ask for.
KEYS = sorted(["a/1", "a/2", "b", "c/d/e", "sp ace+plus/\u00e9t\u00e9.txt", "top+level"]
              + ["many/k%02d" % i for i in range(12)])
TOP_OBJECTS = ["b", "top+level"]
TOP_PREFIXES = ["a/", "c/", "many/", "sp ace+plus/"]


class ListingWithClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.server.boto3().create_bucket(Bucket=BUCKET)
        layer = cls.server.bucket_path(BUCKET) / "0"
        for index, key in enumerate(KEYS):
            path = layer / key
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"x" * (index + 1))
        cls.sizes = {key: index + 1 for index, key in enumerate(KEYS)}

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_aws_s3_ls(self):
        s = self.server
        top = s.aws("s3", "ls", "s3://%s/" % BUCKET).stdout
        for prefix in TOP_PREFIXES:
            self.assertIn("PRE %s\n" % prefix, top)
        for key in TOP_OBJECTS:
            self.assertIn(" %d %s\n" % (self.sizes[key], key), top)
        recursive = s.aws("s3", "ls", "--recursive", "--page-size", "4",
                          "s3://%s/" % BUCKET).stdout
        listed = [line.split(None, 3)[3] for line in recursive.splitlines()]
        self.assertEqual(listed, KEYS)

    def test_aws_s3api_pages_with_max_keys(self):
        s = self.server
        first = json.loads(s.aws("s3api", "list-objects-v2", "--bucket", BUCKET, "--delimiter",
                                 "/", "--max-keys", "3", "--no-paginate").stdout)
        self.assertEqual([c["Key"] for c in first["Contents"]], TOP_OBJECTS)
        self.assertEqual([p["Prefix"] for p in first["CommonPrefixes"]], ["a/"])
        self.assertTrue(first["IsTruncated"])
        self.assertEqual(first["KeyCount"], 3)
        rest = json.loads(s.aws("s3api", "list-objects-v2", "--bucket", BUCKET, "--delimiter",
                                "/", "--continuation-token", first["NextContinuationToken"],
                                "--no-paginate").stdout)
        self.assertEqual([p["Prefix"] for p in rest["CommonPrefixes"]], TOP_PREFIXES[1:])
        self.assertFalse(rest["IsTruncated"])
        # The CLI's own paging with a page size over both versions.
        for command in ("list-objects", "list-objects-v2"):
            whole = json.loads(s.aws("s3api", command, "--bucket", BUCKET, "--page-size",
                                     "5").stdout)
            self.assertEqual([c["Key"] for c in whole["Contents"]], KEYS, command)
            v1 = json.loads(s.aws("s3api", command, "--bucket", BUCKET, "--prefix", "many/",
                                  "--max-keys", "4", "--no-paginate").stdout)
            self.assertEqual([c["Key"] for c in v1["Contents"]],
                             ["many/k%02d" % i for i in range(4)], command)

    def test_boto3_paginators(self):
        client = self.server.boto3()
        for operation in ("list_objects", "list_objects_v2"):
            paginator = client.get_paginator(operation)
            keys, prefixes, pages = [], [], 0
            for page in paginator.paginate(Bucket=BUCKET, Delimiter="/",
                                           PaginationConfig={"PageSize": 1}):
                pages += 1
                keys += [c["Key"] for c in page.get("Contents", [])]
                prefixes += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
            self.assertEqual((keys, prefixes), (TOP_OBJECTS, TOP_PREFIXES), operation)
            self.assertEqual(pages, len(TOP_OBJECTS) + len(TOP_PREFIXES), operation)
            everything = [c["Key"] for page in paginator.paginate(
                Bucket=BUCKET, PaginationConfig={"PageSize": 5}) for c in page["Contents"]]
            self.assertEqual(everything, KEYS, operation)
            below = [c["Key"] for page in paginator.paginate(
                Bucket=BUCKET, Prefix="sp ace+plus/", PaginationConfig={"PageSize": 1})
                for c in page.get("Contents", [])]
            self.assertEqual(below, ["sp ace+plus/\u00e9t\u00e9.txt"], operation)

    def test_boto3_object_versions(self):
        client = self.server.boto3()
        paginator = client.get_paginator("list_object_versions")
        versions = [v for page in paginator.paginate(Bucket=BUCKET,
                                                     PaginationConfig={"PageSize": 4})
                    for v in page.get("Versions", [])]
        self.assertEqual([v["Key"] for v in versions], KEYS)
        for v in versions:
            self.assertEqual((v["VersionId"], v["IsLatest"], v["Size"]),
                             ("null", True, self.sizes[v["Key"]]))
        keys, prefixes = [], []
        for page in paginator.paginate(Bucket=BUCKET, Delimiter="/",
                                       PaginationConfig={"PageSize": 2}):
            keys += [v["Key"] for v in page.get("Versions", [])]
            prefixes += [p["Prefix"] for p in page.get("CommonPrefixes", [])]
        self.assertEqual((keys, prefixes), (TOP_OBJECTS, TOP_PREFIXES))

    def test_s3cmd_ls(self):
        s = self.server
        top = s.s3cmd("ls", "s3://%s/" % BUCKET).stdout
        for prefix in TOP_PREFIXES:
            self.assertIn("DIR  s3://%s/%s\n" % (BUCKET, prefix), top)
        recursive = s.s3cmd("ls", "-r", "s3://%s" % BUCKET).stdout
        listed = [line.split("s3://%s/" % BUCKET, 1)[1] for line in recursive.splitlines()]
        self.assertEqual(listed, KEYS)

    def test_rclone_ls_and_lsd(self):
        s = self.server
        listed = s.rclone("ls", "hollin:" + BUCKET).stdout.splitlines()
        self.assertEqual(sorted(line.split(None, 1)[1] for line in listed), KEYS)
        self.assertIn("%9d many/k03" % self.sizes["many/k03"], "\n".join(listed))
        folders = s.rclone("lsd", "hollin:" + BUCKET).stdout
        self.assertEqual([line.split(None, 4)[4] for line in folders.splitlines()],
                         [p.rstrip("/") for p in TOP_PREFIXES])


if __name__ == "__main__":
    unittest.main()
