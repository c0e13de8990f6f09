"""Deleting objects with real clients: aws-cli, boto3, s3cmd and rclone, plus exact
conditional and batch requests. Objects are written straight into the store's folder."""

import json
import unittest

import hollin_e2e


class DeletesWithClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def make_bucket(self, bucket, keys):
        """A bucket holding one small file per key; returns its layer-0 folder."""
        status, _, body = self.server.request("PUT", "/" + bucket)
        self.assertEqual(status, 200, body)
        layer = self.server.bucket_path(bucket) / "0"
        for key in keys:
            path = layer / key
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(key.encode())
        return layer

    def assert_gone(self, layer, keys):
        for key in keys:
            self.assertFalse((layer / key).exists(), key)

    def test_aws_cli_rm_and_delete_objects(self):
        s = self.server
        layer = self.make_bucket("cli-del", ["one.txt", "dir/two.txt", "dir/sub/three.txt",
                                             "batch/a", "batch/b c", "keep.txt"])
        s.aws("s3", "rm", "s3://cli-del/one.txt")
        self.assert_gone(layer, ["one.txt"])
        # A key that is not there is no error.
        s.aws("s3api", "delete-object", "--bucket", "cli-del", "--key", "never/there")

        done = s.aws("s3api", "delete-objects", "--bucket", "cli-del", "--delete",
                     json.dumps({"Objects": [{"Key": "batch/a"}, {"Key": "batch/b c"},
                                             {"Key": "batch/missing"}]}))
        deleted = sorted(d["Key"] for d in json.loads(done.stdout)["Deleted"])
        self.assertEqual(deleted, ["batch/a", "batch/b c", "batch/missing"])
        self.assert_gone(layer, ["batch"])

        s.aws("s3", "rm", "s3://cli-del/dir/", "--recursive")
        self.assert_gone(layer, ["dir"])
        self.assertTrue((layer / "keep.txt").is_file())

    def test_boto3_delete_object_and_delete_objects(self):
        client = self.server.boto3()
        keys = ["plain", "a&b <c>", "caf\u00e9/cr\u00e8me", "q1", "q2", "cond"]
        layer = self.make_bucket("boto-del", keys)

        for key in ["plain", "plain"]:  # the second time it is already gone
            answer = client.delete_object(Bucket="boto-del", Key=key)
            self.assertEqual(answer["ResponseMetadata"]["HTTPStatusCode"], 204)
        self.assert_gone(layer, ["plain"])

        answer = client.delete_objects(Bucket="boto-del", Delete={
            "Objects": [{"Key": "a&b <c>"}, {"Key": "caf\u00e9/cr\u00e8me"}, {"Key": "../out"}]})
        self.assertEqual(sorted(d["Key"] for d in answer["Deleted"]),
                         ["a&b <c>", "caf\u00e9/cr\u00e8me"])
        self.assertEqual([(e["Key"], e["Code"]) for e in answer["Errors"]],
                         [("../out", "InvalidArgument")])
        self.assert_gone(layer, ["a&b <c>", "caf\u00e9"])

        answer = client.delete_objects(Bucket="boto-del", Delete={
            "Objects": [{"Key": "q1"}, {"Key": "q2"}], "Quiet": True})
        self.assertNotIn("Deleted", answer)
        self.assertNotIn("Errors", answer)
        self.assert_gone(layer, ["q1", "q2"])
        self.assertTrue((layer / "cond").is_file())

    def test_conditional_delete_requests(self):
        s = self.server
        layer = self.make_bucket("cond-del", ["obj", "sized"])
        status, _, body = s.request("DELETE", "/cond-del/obj", headers={"If-Match": '"nope"'})
        self.assertEqual(status, 412)
        self.assertIn(b"<Code>PreconditionFailed</Code>", body)
        self.assertTrue((layer / "obj").is_file())
        status, _, _ = s.request("DELETE", "/cond-del/obj", headers={"If-Match": "*"})
        self.assertEqual(status, 204)
        self.assert_gone(layer, ["obj"])

        status, _, _ = s.request("DELETE", "/cond-del/sized",
                                 headers={"x-amz-if-match-size": "4"})
        self.assertEqual(status, 412)
        xml = (b"<Delete><Quiet>true</Quiet><Object><Key>sized</Key><Size>5</Size></Object>"
               b"</Delete>")
        status, _, body = s.request("POST", "/cond-del?delete", body=xml)
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"<DeleteResult></DeleteResult>"), body)
        self.assert_gone(layer, ["sized"])

        # A body that is not a whole document deletes nothing.
        (layer / "kept").write_bytes(b"kept")
        status, _, body = s.request("POST", "/cond-del?delete",
                                    body=b"<Delete><Object><Key>kept</Key></Object>")
        self.assertEqual(status, 400)
        self.assertIn(b"<Code>MalformedXML</Code>", body)
        self.assertTrue((layer / "kept").is_file())

    def test_s3cmd_del(self):
        s = self.server
        layer = self.make_bucket("s3cmd-del", ["one", "tree/a", "tree/b/c", "stay"])
        s.s3cmd("del", "s3://s3cmd-del/one")
        self.assert_gone(layer, ["one"])
        s.s3cmd("del", "--recursive", "s3://s3cmd-del/tree/")
        self.assert_gone(layer, ["tree"])
        self.assertTrue((layer / "stay").is_file())

    def test_rclone_delete_and_purge(self):
        s = self.server
        layer = self.make_bucket("rclone-del", ["x/1", "x/2", "x/y/3", "z/4", "top"])
        s.rclone("delete", "hollin:rclone-del/x")
        self.assert_gone(layer, ["x"])
        s.rclone("purge", "hollin:rclone-del/z")
        self.assert_gone(layer, ["z"])
        self.assertTrue((layer / "top").is_file())


if __name__ == "__main__":
    unittest.main()
