"""DeleteBucket: a bucket is empty exactly when its listing is; open multipart uploads go with
it, as in S3; and a completion racing the deletion, through the same server or another one on
the same store, either lands first (the bucket stays) or fails, never both succeeding."""

import threading
import time
import unittest

from botocore.exceptions import ClientError

import hollin_e2e
from test_folder_objects import exchange


def code_of(error):
    return error.response["Error"]["Code"]


class BucketDeletion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.other = hollin_e2e.OtherServer(cls.server, cls.server.store)
        cls.s3 = cls.server.boto3()

    @classmethod
    def tearDownClass(cls):
        cls.other.stop()
        cls.server.stop()

    def test_a_folder_object_keeps_the_bucket(self):
        answers = exchange(self.server, [("PUT", "/keeps", b""), ("PUT", "/keeps/emptydir/", b""),
                                         ("DELETE", "/keeps", b""), ("GET", "/keeps", b""),
                                         ("DELETE", "/keeps/emptydir/", b""),
                                         ("DELETE", "/keeps", b"")])
        self.assertEqual([status for status, _ in answers], [200, 200, 409, 200, 204, 204])
        self.assertIn(b"<Code>BucketNotEmpty</Code>", answers[2][1])
        self.assertIn(b"<Key>emptydir/</Key>", answers[3][1])

    def test_open_uploads_go_with_the_bucket(self):
        s3 = self.s3
        s3.create_bucket(Bucket="uploads-only")
        for key in ("a", "b/c"):
            upload = s3.create_multipart_upload(Bucket="uploads-only", Key=key)["UploadId"]
            s3.upload_part(Bucket="uploads-only", Key=key, UploadId=upload, PartNumber=1,
                           Body=b"part")
        s3.delete_bucket(Bucket="uploads-only")
        self.assertEqual(self.server.request("HEAD", "/uploads-only")[0], 404)
        s3.create_bucket(Bucket="uploads-only")
        self.assertNotIn("Uploads", s3.list_multipart_uploads(Bucket="uploads-only"))
        # aws-cli removes such a bucket too; one with an object stays.
        self.server.aws("s3api", "create-multipart-upload", "--bucket", "uploads-only",
                        "--key", "x")
        self.server.aws("s3", "rb", "s3://uploads-only")
        s3.create_bucket(Bucket="with-object")
        s3.create_multipart_upload(Bucket="with-object", Key="open")
        s3.put_object(Bucket="with-object", Key="kept", Body=b"kept")
        with self.assertRaises(ClientError) as refused:
            s3.delete_bucket(Bucket="with-object")
        self.assertEqual(code_of(refused.exception), "BucketNotEmpty")
        self.assertEqual(len(s3.list_multipart_uploads(Bucket="with-object")["Uploads"]), 1)

    def test_completion_racing_the_deletion(self):
        outcomes = {"completed": 0, "deleted": 0}
        for round_number in range(24):
            # Odd rounds complete through the other server sharing the store.
            completing = (self.other if round_number % 2 else self.server).boto3()
            deleting = self.s3
            bucket = "race-%d" % round_number
            deleting.create_bucket(Bucket=bucket)
            upload = deleting.create_multipart_upload(Bucket=bucket, Key="obj")["UploadId"]
            etag = deleting.upload_part(Bucket=bucket, Key="obj", UploadId=upload,
                                        PartNumber=1, Body=b"z" * 4096)["ETag"]
            delay = (round_number // 2 % 6) * 0.005
            start = threading.Barrier(2)
            results = {}

            def complete():
                start.wait()
                try:
                    completing.complete_multipart_upload(
                        Bucket=bucket, Key="obj", UploadId=upload,
                        MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
                    results["complete"] = "ok"
                except ClientError as error:
                    results["complete"] = code_of(error)

            def delete():
                start.wait()
                # Deletions start up to a completion's time later, so both orders occur.
                time.sleep(delay)
                try:
                    deleting.delete_bucket(Bucket=bucket)
                    results["delete"] = "ok"
                except ClientError as error:
                    results["delete"] = code_of(error)

            threads = [threading.Thread(target=complete), threading.Thread(target=delete)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(120)
            with self.subTest(round_number, results=results):
                if results["complete"] == "ok":
                    # The acknowledged object is there, so the bucket was not deleted.
                    self.assertEqual(results["delete"], "BucketNotEmpty")
                    got = deleting.get_object(Bucket=bucket, Key="obj")["Body"].read()
                    self.assertEqual(got, b"z" * 4096)
                    outcomes["completed"] += 1
                else:
                    self.assertIn(results["complete"], ("NoSuchUpload", "NoSuchBucket"))
                    self.assertEqual(results["delete"], "ok")
                    self.assertEqual(self.server.request("HEAD", "/" + bucket)[0], 404)
                    self.assertFalse(self.server.bucket_path(bucket).exists())
                    outcomes["deleted"] += 1
        self.assertEqual(sum(outcomes.values()), 24, outcomes)


if __name__ == "__main__":
    unittest.main()
