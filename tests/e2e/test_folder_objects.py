"""Folder objects (a key ending in "/", stored as an empty folder) with the clients that list a
bucket and act on what they listed: aws-cli sync and rm, rclone copy, boto3 and exact
requests."""

import http.client
import json
import subprocess
import unittest

import hollin_e2e

EMPTY_ETAG = '"d41d8cd98f00b204e9800998ecf8427e"'


def exchange(server, requests):
    """Sends the (method, path, body) requests one after another on one kept-alive
    connection; returns their (status, body) answers."""
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    answers = []
    try:
        for method, path, body in requests:
            headers = server._signed_headers(method, path, {}, body,
                                             (server.access, server.secret))
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            answers.append((response.status, response.read()))
    finally:
        connection.close()
    return answers


class FolderObjects(unittest.TestCase):
    def setUp(self):
        self.server = hollin_e2e.HollinServer().start()
        self.s3 = self.server.boto3()

    def tearDown(self):
        self.server.stop()

    def fill(self, bucket):
        self.s3.create_bucket(Bucket=bucket)
        for key, body in [("empty/", b""), ("sub/deep/", b""), ("sub/file.txt", b"hello"),
                          ("dir-x", b"1"), ("dir.txt", b"22"), ("dir/", b""), ("dir0", b"333")]:
            self.s3.put_object(Bucket=bucket, Key=key, Body=body)

    def test_listed_under_their_keys_and_read_as_empty_objects(self):
        self.fill("folders")
        listed = self.s3.list_objects_v2(Bucket="folders")["Contents"]
        self.assertEqual([(o["Key"], o["Size"]) for o in listed],
                         [("dir-x", 1), ("dir.txt", 2), ("dir/", 0), ("dir0", 3), ("empty/", 0),
                          ("sub/deep/", 0), ("sub/file.txt", 5)])
        folders = {o["Key"]: o["ETag"] for o in listed if o["Key"].endswith("/")}
        self.assertEqual(folders, {"dir/": EMPTY_ETAG, "empty/": EMPTY_ETAG,
                                   "sub/deep/": EMPTY_ETAG})
        # With the delimiter a folder object is a common prefix, as in S3.
        top = self.s3.list_objects_v2(Bucket="folders", Delimiter="/")
        self.assertEqual([o["Key"] for o in top["Contents"]], ["dir-x", "dir.txt", "dir0"])
        self.assertEqual([p["Prefix"] for p in top["CommonPrefixes"]],
                         ["dir/", "empty/", "sub/"])
        inside = self.s3.list_objects_v2(Bucket="folders", Prefix="sub/deep/", Delimiter="/")
        self.assertEqual([o["Key"] for o in inside["Contents"]], ["sub/deep/"])
        # Every page size gives each key once.
        paginator = self.s3.get_paginator("list_objects")
        for size in (1, 2, 3):
            keys = [o["Key"] for page in paginator.paginate(
                Bucket="folders", PaginationConfig={"PageSize": size})
                for o in page.get("Contents", [])]
            self.assertEqual(keys, [o["Key"] for o in listed], size)
        head = self.s3.head_object(Bucket="folders", Key="empty/")
        self.assertEqual((head["ContentLength"], head["ETag"]), (0, EMPTY_ETAG))
        got = self.s3.get_object(Bucket="folders", Key="sub/deep/")
        self.assertEqual((got["Body"].read(), got["ETag"]), (b"", EMPTY_ETAG))

    def test_exact_requests_list_read_and_delete_one(self):
        s = self.server
        answers = exchange(s, [("PUT", "/exact", b""), ("PUT", "/exact/emptydir/", b""),
                               ("GET", "/exact?list-type=2", b""),
                               ("HEAD", "/exact/emptydir/", b""),
                               ("DELETE", "/exact/emptydir/", b""),
                               ("GET", "/exact?list-type=2", b"")])
        self.assertEqual([status for status, _ in answers], [200, 200, 200, 200, 204, 200])
        self.assertIn(b"<Key>emptydir/</Key>\n<ETag>" + EMPTY_ETAG.encode() + b"</ETag>"
                      b"\n<Size>0</Size>", answers[2][1])
        self.assertNotIn(b"<Contents>", answers[5][1])
        self.assertFalse((s.bucket_path("exact") / "0" / "emptydir").exists())

    def test_aws_cli_sync_and_rm_and_rclone_copy(self):
        s = self.server
        self.fill("tools")
        target = s.root / "synced"
        s.aws("s3", "sync", "s3://tools", str(target))
        self.assertEqual((target / "sub" / "file.txt").read_bytes(), b"hello")
        self.assertEqual((target / "dir0").read_bytes(), b"333")
        copied = s.root / "copied"
        s.rclone("copy", "hollin:tools", str(copied))
        self.assertEqual((copied / "sub" / "file.txt").read_bytes(), b"hello")
        self.assertEqual((copied / "dir.txt").read_bytes(), b"22")
        s.aws("s3", "rm", "--recursive", "s3://tools")
        self.assertNotIn("Contents", self.s3.list_objects_v2(Bucket="tools"))
        # So the bucket is empty, and goes.
        s.aws("s3", "rb", "s3://tools")
        self.assertEqual(s.request("HEAD", "/tools")[0], 404)

    def test_aws_cli_lists_the_folder_object(self):
        s = self.server
        self.fill("lsbkt")
        listed = json.loads(s.aws("s3api", "list-objects", "--bucket", "lsbkt", "--prefix",
                                  "sub/").stdout)
        self.assertEqual([o["Key"] for o in listed["Contents"]], ["sub/deep/", "sub/file.txt"])
        recursive = s.aws("s3", "ls", "--recursive", "s3://lsbkt").stdout
        self.assertIn(" 0 empty/\n", recursive)


if __name__ == "__main__":
    unittest.main()
