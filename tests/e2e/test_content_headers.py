"""Content headers an object keeps (Content-Type, Cache-Control, Content-Disposition,
Content-Language, Expires) from every kind of write, read back through boto3, and replaced for
one read by response-* parameters, in signed requests and in presigned URLs of both signature
versions (boto3 1.26 presigns with version 2 unless told otherwise)."""

import datetime
import os
import unittest
import urllib.parse

import boto3
import requests
from botocore.config import Config

import hollin_e2e

BUCKET = "headers"
MIB = 1024 * 1024
EXPIRES = datetime.datetime(2037, 10, 21, 7, 28, tzinfo=datetime.timezone.utc)
CONTENT = {
    "ContentType": "application/pdf",
    "CacheControl": "max-age=60",
    "ContentDisposition": 'attachment; filename="report 2027.pdf"',
    "ContentLanguage": "de-CH",
    "Expires": EXPIRES,
}


class ContentHeaders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assertContentHeaders(self, key, expected=CONTENT):
        head = self.s3.head_object(Bucket=BUCKET, Key=key)
        self.assertEqual({name: head.get(name) for name in expected}, expected, key)

    def test_every_write_keeps_the_content_headers(self):
        self.s3.put_object(Bucket=BUCKET, Key="put", Body=b"%PDF-1.7", **CONTENT)

        upload_id = self.s3.create_multipart_upload(Bucket=BUCKET, Key="multipart",
                                                    **CONTENT)["UploadId"]
        parts = []
        for number, body in enumerate([os.urandom(5 * MIB), b"end"], 1):
            etag = self.s3.upload_part(Bucket=BUCKET, Key="multipart", UploadId=upload_id,
                                       PartNumber=number, Body=body)["ETag"]
            parts.append({"PartNumber": number, "ETag": etag})
        self.s3.complete_multipart_upload(Bucket=BUCKET, Key="multipart", UploadId=upload_id,
                                          MultipartUpload={"Parts": parts})

        self.s3.put_object(Bucket=BUCKET, Key="plain", Body=b"plain")
        self.s3.copy_object(Bucket=BUCKET, Key="replaced", MetadataDirective="REPLACE",
                            CopySource={"Bucket": BUCKET, "Key": "plain"}, **CONTENT)
        self.s3.copy_object(Bucket=BUCKET, Key="copied",
                            CopySource={"Bucket": BUCKET, "Key": "put"})

        form = {"Content-Type": CONTENT["ContentType"],
                "Cache-Control": CONTENT["CacheControl"],
                "Content-Disposition": CONTENT["ContentDisposition"],
                "Content-Language": CONTENT["ContentLanguage"],
                "Expires": "Wed, 21 Oct 2037 07:28:00 GMT"}
        presigned = self.s3.generate_presigned_post(
            BUCKET, "posted", Fields=form, Conditions=[{k: v} for k, v in form.items()],
            ExpiresIn=300)
        with requests.Session() as session:
            answer = session.post(presigned["url"], data=presigned["fields"],
                                  files={"file": ("r.pdf", b"%PDF-1.7")}, timeout=60)
            self.assertEqual(answer.status_code, 204, answer.text)
            # The next request on the same connection.
            self.assertEqual(session.get(self.s3.generate_presigned_url(
                "get_object", Params={"Bucket": BUCKET, "Key": "posted"})).content, b"%PDF-1.7")

        for key in ("put", "multipart", "replaced", "copied", "posted"):
            with self.subTest(key):
                self.assertContentHeaders(key)
        # REPLACE takes the request's headers only: none given, none kept.
        self.s3.copy_object(Bucket=BUCKET, Key="bare", MetadataDirective="REPLACE",
                            CopySource={"Bucket": BUCKET, "Key": "put"})
        head = self.s3.head_object(Bucket=BUCKET, Key="bare")
        for name in ("ContentDisposition", "ContentLanguage", "Expires", "CacheControl"):
            self.assertNotIn(name, head)

    def test_response_overrides_in_signed_and_presigned_reads(self):
        self.s3.put_object(Bucket=BUCKET, Key="doc", Body=b"a,b\n1,2\n", **CONTENT)
        overrides = {
            "ResponseContentType": "text/csv",
            "ResponseContentDisposition": 'inline; filename="table; 1.csv"',
            "ResponseContentLanguage": "fr",
            "ResponseContentEncoding": "identity",
            "ResponseCacheControl": "no-store",
            "ResponseExpires": datetime.datetime(2030, 1, 2, 3, 4, 5,
                                                 tzinfo=datetime.timezone.utc),
        }
        wanted = {
            "content-type": "text/csv",
            "content-disposition": 'inline; filename="table; 1.csv"',
            "content-language": "fr",
            "content-encoding": "identity",
            "cache-control": "no-store",
            "expires": "Wed, 02 Jan 2030 03:04:05 GMT",
        }
        got = self.s3.get_object(Bucket=BUCKET, Key="doc", **overrides)
        self.assertEqual(got["Body"].read(), b"a,b\n1,2\n")
        self.assertEqual({name: got["ResponseMetadata"]["HTTPHeaders"].get(name)
                          for name in wanted}, wanted)

        default = boto3.session.Session().client(
            "s3", endpoint_url=self.server.endpoint, region_name=hollin_e2e.REGION,
            aws_access_key_id=self.server.access, aws_secret_access_key=self.server.secret,
            config=Config(s3={"addressing_style": "path"}))
        urls = {
            "version 2, boto3's default": default.generate_presigned_url(
                "get_object", Params=dict(Bucket=BUCKET, Key="doc", **overrides)),
            "version 4": self.s3.generate_presigned_url(
                "get_object", Params=dict(Bucket=BUCKET, Key="doc", **overrides)),
        }
        self.assertIn("AWSAccessKeyId=", urls["version 2, boto3's default"])
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for name, url in urls.items():
                with self.subTest(name):
                    split = urllib.parse.urlsplit(url)
                    status, headers, body = connection.request(
                        "GET", split.path + "?" + split.query, sign=False)
                    self.assertEqual(status, 200, body)
                    self.assertEqual(body, b"a,b\n1,2\n")
                    self.assertEqual({k: headers.get(k) for k in wanted}, wanted)
            # The same URL with one override changed no longer matches its signature.
            split = urllib.parse.urlsplit(urls["version 2, boto3's default"])
            tampered = split.query.replace("response-content-language=fr",
                                           "response-content-language=en")
            status, _, _ = connection.request("GET", split.path + "?" + tampered, sign=False)
            self.assertEqual(status, 403)
        # Without overrides the stored headers come back.
        self.assertContentHeaders("doc")


if __name__ == "__main__":
    unittest.main()
