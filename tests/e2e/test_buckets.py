"""Buckets and authentication with real clients: aws-cli, boto3, s3cmd (v2 and v4), curl."""

import subprocess
import unittest
import urllib.parse

import hollin_e2e


class BucketsWithClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_aws_cli_bucket_life_cycle(self):
        s = self.server
        s.aws("s3", "mb", "s3://cli-bucket")
        self.assertTrue(s.bucket_path("cli-bucket").is_dir())
        self.assertIn("cli-bucket", s.aws("s3", "ls").stdout)
        s.aws("s3api", "head-bucket", "--bucket", "cli-bucket")
        again = s.aws("s3", "mb", "s3://cli-bucket", check=False)
        self.assertNotEqual(again.returncode, 0)
        self.assertIn("BucketAlreadyOwnedByYou", again.stderr + again.stdout)
        s.aws("s3", "rb", "s3://cli-bucket")
        self.assertFalse(s.bucket_path("cli-bucket").exists())
        missing = s.aws("s3api", "head-bucket", "--bucket", "cli-bucket", check=False)
        self.assertIn("404", missing.stderr)

    def test_aws_cli_refuses_to_remove_a_bucket_with_objects(self):
        s = self.server
        s.aws("s3", "mb", "s3://full-bucket")
        (s.bucket_path("full-bucket") / "0" / "kept.txt").write_bytes(b"keep me")
        removed = s.aws("s3", "rb", "s3://full-bucket", check=False)
        self.assertNotEqual(removed.returncode, 0)
        self.assertIn("BucketNotEmpty", removed.stderr)
        self.assertEqual((s.bucket_path("full-bucket") / "0" / "kept.txt").read_bytes(),
                         b"keep me")

    def test_boto3_bucket_life_cycle_and_paged_listing(self):
        client = self.server.boto3()
        names = ["page-%02d" % i for i in range(5)]
        for name in names:
            client.create_bucket(Bucket=name)
        listed = [b["Name"] for b in client.list_buckets()["Buckets"]]
        for name in names:
            self.assertIn(name, listed)
        client.head_bucket(Bucket="page-00")
        # Paging parameters are newer than Debian's botocore: exact requests.
        status, _, body = self.server.request("GET", "/?max-buckets=2&prefix=page-")
        self.assertEqual(status, 200)
        self.assertIn(b"<Name>page-00</Name>", body)
        self.assertIn(b"<Name>page-01</Name>", body)
        self.assertNotIn(b"page-02", body)
        self.assertIn(b"<ContinuationToken>page-01</ContinuationToken>", body)
        status, _, body = self.server.request(
            "GET", "/?max-buckets=10&prefix=page-&continuation-token=page-01")
        self.assertEqual(status, 200)
        self.assertEqual(body.count(b"<Name>"), 3)
        self.assertIn(b"<Name>page-02</Name>", body)
        for name in names:
            client.delete_bucket(Bucket=name)
        listed = [b["Name"] for b in client.list_buckets()["Buckets"]]
        self.assertFalse(set(names) & set(listed))

    def test_boto3_signature_version_2(self):
        client = self.server.boto3(signature="s3")
        client.create_bucket(Bucket="v2-boto")
        self.assertIn("v2-boto", [b["Name"] for b in client.list_buckets()["Buckets"]])
        client.delete_bucket(Bucket="v2-boto")

    def test_signature_version_2_with_keys_that_need_escaping(self):
        s = self.server
        client = s.boto3(signature="s3")
        client.create_bucket(Bucket="v2-keys")
        key = "dir one/über+x%41.txt"
        client.put_object(Bucket="v2-keys", Key=key, Body=b"escaped")
        self.assertEqual((s.bucket_path("v2-keys") / "0" / key).read_bytes(), b"escaped")
        source = s.root / "upload.txt"
        source.write_bytes(b"from s3cmd")
        s.s3cmd("put", str(source), "s3://v2-keys/s3cmd key+é.txt", v2=True)
        self.assertEqual((s.bucket_path("v2-keys") / "0" / "s3cmd key+é.txt").read_bytes(),
                         b"from s3cmd")

    def test_s3cmd_in_both_signature_versions(self):
        s = self.server
        for v2, bucket in ((True, "s3cmd-v2"), (False, "s3cmd-v4")):
            with self.subTest(v2=v2):
                s.s3cmd("mb", "s3://" + bucket, v2=v2)
                self.assertIn("s3://" + bucket, s.s3cmd("ls", v2=v2).stdout)
                s.s3cmd("rb", "s3://" + bucket, v2=v2)
                self.assertFalse(s.bucket_path(bucket).exists())

    def test_a_new_account_works_on_its_first_request(self):
        s = self.server
        secret = s.create_account("added-later")
        status, _, body = s.request("PUT", "/added-bucket", keys=("added-later", secret))
        self.assertEqual(status, 200, body)
        status, _, body = s.request("GET", "/", keys=("added-later", secret))
        self.assertEqual(status, 200, body)
        self.assertIn(b"<Name>added-bucket</Name>", body)
        status, _, _ = s.request("GET", "/", keys=("added-later", "x" + secret))
        self.assertEqual(status, 403)

    def test_wrong_secret_is_refused_in_s3s_words(self):
        s = self.server
        status, _, body = s.request("GET", "/", keys=(s.access, "not-" + s.secret))
        self.assertEqual(status, 403)
        self.assertIn(b"<Code>SignatureDoesNotMatch</Code>", body)
        self.assertIn(b"<Message>The request signature we calculated does not match the "
                      b"signature you provided. Check your key and signing method.</Message>", body)
        self.assertNotIn(s.secret.encode(), body)
        status, _, body = s.request("GET", "/", sign=False)
        self.assertEqual(status, 403)


class PresignedUrlsWithCurl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.server.boto3().create_bucket(Bucket="presigned")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def curl_status(self, url):
        # HEAD, the method the URLs are signed for.
        done = subprocess.run(["curl", "-s", "-I", "-o", "/dev/null", "-w", "%{http_code}", url],
                              capture_output=True, text=True, timeout=60)
        return int(done.stdout)

    def presign(self, signature, expires):
        client = self.server.boto3(signature=signature)
        return client.generate_presigned_url("head_bucket", Params={"Bucket": "presigned"},
                                             ExpiresIn=expires)

    def test_valid_expired_and_tampered_urls(self):
        for signature in ("s3", "s3v4"):
            with self.subTest(signature=signature):
                url = self.presign(signature, 600)
                self.assertEqual(self.curl_status(url), 200)
                tampered = url.replace("presigned", "presignee", 1)
                self.assertEqual(self.curl_status(tampered), 403)
                parts = urllib.parse.urlsplit(url)
                query = urllib.parse.parse_qsl(parts.query)
                key = "Signature" if signature == "s3" else "X-Amz-Signature"
                flipped = [(k, ("0" + v[1:] if v[0] != "0" else "1" + v[1:]) if k == key else v)
                           for k, v in query]
                bad_signature = parts._replace(query=urllib.parse.urlencode(flipped)).geturl()
                self.assertEqual(self.curl_status(bad_signature), 403)

    def test_expired_urls(self):
        # Version 2 carries an absolute expiry time, version 4 a start time and a lifetime.
        client = self.server.boto3(signature="s3")
        url = client.generate_presigned_url("head_bucket", Params={"Bucket": "presigned"},
                                            ExpiresIn=-10)
        self.assertEqual(self.curl_status(url), 403)
        url = self.presign("s3v4", 1)
        hollin_e2e.wait_until(lambda: False, timeout=2.5)
        self.assertEqual(self.curl_status(url), 403)


if __name__ == "__main__":
    unittest.main()
