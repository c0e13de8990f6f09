"""Sub-resources the server does not implement are refused (501 NotImplemented naming them)
before anything runs: a DELETE of a bucket's lifecycle never deletes the bucket, a PUT of an
object's legal hold never overwrites the object, a PUT of a bucket's object lock never creates
a bucket. Reads of the bucket configurations that are never set answer what S3 answers when
nothing is set, so the tools that read them all (Terraform, Pulumi) go on. Writes asking for
object lock are refused as S3 refuses them on a bucket without it."""

import re
import unittest

from botocore.exceptions import ClientError

import hollin_e2e

BUCKET = "configs"


def code_of(body):
    match = re.search(rb"<Code>([^<]*)</Code>", body)
    return match.group(1).decode() if match else None


def message_of(body):
    match = re.search(rb"<Message>([^<]*)</Message>", body)
    return match.group(1).decode() if match else None


class SubResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_unimplemented_sub_resources_change_nothing(self):
        s = self.server
        cases = []
        for sub in ("lifecycle", "encryption", "website", "replication", "object-lock",
                    "intelligent-tiering&id=x", "ownershipControls", "analytics&id=x"):
            cases.append(("DELETE", "/empty-bucket?" + sub, b""))
        for sub in ("legal-hold", "retention", "restore"):
            cases.append(("DELETE", "/held-bucket/kept?" + sub, b""))
            cases.append(("PUT", "/held-bucket/kept?" + sub,
                          b"<LegalHold><Status>ON</Status></LegalHold>"))
        cases += [("PUT", "/never-made?object-lock",
                   b"<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled>"
                   b"</ObjectLockConfiguration>"),
                  ("PUT", "/never-made?lifecycle", b"<LifecycleConfiguration/>"),
                  ("PUT", "/empty-bucket?versioning",
                   b"<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"),
                  ("POST", "/held-bucket/kept?restore", b"<RestoreRequest><Days>1</Days>"
                   b"</RestoreRequest>")]
        # An empty bucket is what a DELETE would remove.
        self.s3.create_bucket(Bucket="empty-bucket")
        self.s3.create_bucket(Bucket="held-bucket")
        self.s3.put_object(Bucket="held-bucket", Key="kept", Body=b"kept bytes")
        for method, path, body in cases:
            with self.subTest("%s %s" % (method, path)):
                status, _, answer = s.request(method, path, body=body)
                self.assertEqual((status, code_of(answer)), (501, "NotImplemented"), answer)
                name = path.split("?", 1)[1].split("&", 1)[0].lower()
                self.assertIn('"%s"' % name, message_of(answer))
                self.assertTrue(s.bucket_path("empty-bucket").is_dir())
                got = self.s3.get_object(Bucket="held-bucket", Key="kept")["Body"].read()
                self.assertEqual(got, b"kept bytes")
                self.assertFalse(s.bucket_path("never-made").exists())
        # Reads of an object's sub-resource never answer with its bytes.
        for sub in ("legal-hold", "retention", "torrent"):
            with self.subTest("GET " + sub):
                status, _, answer = s.request("GET", "/held-bucket/kept?" + sub)
                self.assertEqual((status, code_of(answer)), (501, "NotImplemented"), answer)
                self.assertNotIn(b"kept bytes", answer)
        # The same through the AWS CLI, as Terraform's destroy and backup tools send them.
        done = s.aws("s3api", "delete-bucket-lifecycle", "--bucket", "empty-bucket", check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("NotImplemented", done.stderr)
        self.assertTrue(s.bucket_path("empty-bucket").is_dir())
        done = s.aws("s3api", "put-object-legal-hold", "--bucket", "held-bucket", "--key",
                     "kept", "--legal-hold", "Status=ON", check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("NotImplemented", done.stderr)
        got = self.s3.get_object(Bucket="held-bucket", Key="kept")["Body"].read()
        self.assertEqual(got, b"kept bytes")

    def test_configuration_reads_answer_as_when_nothing_is_set(self):
        self.s3.create_bucket(Bucket=BUCKET)
        missing = [
            ("get_bucket_lifecycle_configuration", "NoSuchLifecycleConfiguration"),
            ("get_bucket_encryption", "ServerSideEncryptionConfigurationNotFoundError"),
            ("get_bucket_website", "NoSuchWebsiteConfiguration"),
            ("get_bucket_replication", "ReplicationConfigurationNotFoundError"),
            ("get_object_lock_configuration", "ObjectLockConfigurationNotFoundError"),
            ("get_bucket_ownership_controls", "OwnershipControlsNotFoundError"),
        ]
        for call, code in missing:
            with self.subTest(call):
                with self.assertRaises(ClientError) as refused:
                    getattr(self.s3, call)(Bucket=BUCKET)
                error = refused.exception.response
                self.assertEqual(error["ResponseMetadata"]["HTTPStatusCode"], 404)
                self.assertEqual(error["Error"]["Code"], code)
                self.assertTrue(error["Error"]["Message"])
                with self.assertRaises(ClientError) as absent:
                    getattr(self.s3, call)(Bucket="no-such-configs")
                self.assertEqual(absent.exception.response["Error"]["Code"], "NoSuchBucket")
        notification = self.s3.get_bucket_notification_configuration(Bucket=BUCKET)
        self.assertEqual([k for k in notification if k.endswith("Configurations")], [])
        self.assertNotIn("LoggingEnabled", self.s3.get_bucket_logging(Bucket=BUCKET))
        self.assertEqual(self.s3.get_bucket_request_payment(Bucket=BUCKET)["Payer"], "BucketOwner")
        self.assertNotIn("Status", self.s3.get_bucket_accelerate_configuration(Bucket=BUCKET))
        # Writes of them stay refused, naming what is not implemented.
        with self.assertRaises(ClientError) as refused:
            self.s3.put_bucket_encryption(
                Bucket=BUCKET, ServerSideEncryptionConfiguration={"Rules": [
                    {"ApplyServerSideEncryptionByDefault": {"SSEAlgorithm": "AES256"}}]})
        self.assertEqual(refused.exception.response["Error"]["Code"], "NotImplemented")
        self.assertIn('"encryption"', refused.exception.response["Error"]["Message"])

    def test_writes_asking_for_object_lock_are_refused(self):
        self.s3.create_bucket(Bucket="locks")
        for name, call in [
            ("put_object", lambda: self.s3.put_object(
                Bucket="locks", Key="held", Body=b"x", ObjectLockLegalHoldStatus="ON")),
            ("put_object_retention", lambda: self.s3.put_object(
                Bucket="locks", Key="held", Body=b"x", ObjectLockMode="GOVERNANCE",
                ObjectLockRetainUntilDate="2099-01-01T00:00:00Z")),
            ("create_multipart_upload", lambda: self.s3.create_multipart_upload(
                Bucket="locks", Key="held", ObjectLockMode="COMPLIANCE",
                ObjectLockRetainUntilDate="2099-01-01T00:00:00Z")),
            ("copy_object", lambda: self.s3.copy_object(
                Bucket="locks", Key="held", CopySource="locks/source",
                ObjectLockLegalHoldStatus="ON")),
        ]:
            with self.subTest(name):
                self.s3.put_object(Bucket="locks", Key="source", Body=b"source")
                with self.assertRaises(ClientError) as refused:
                    call()
                error = refused.exception.response["Error"]
                self.assertEqual((error["Code"], error["Message"]),
                                 ("InvalidRequest", "Bucket is missing Object Lock Configuration"))
                self.assertNotIn("Contents", self.s3.list_objects_v2(Bucket="locks",
                                                                     Prefix="held"))
                self.assertEqual(self.s3.list_multipart_uploads(Bucket="locks").get("Uploads", []),
                                 [])
        # A bucket is never made claiming a lock it would not hold.
        with self.assertRaises(ClientError) as refused:
            self.s3.create_bucket(Bucket="locked-bucket", ObjectLockEnabledForBucket=True)
        self.assertEqual(refused.exception.response["Error"]["Code"], "NotImplemented")
        self.assertFalse(self.server.bucket_path("locked-bucket").exists())


if __name__ == "__main__":
    unittest.main()
