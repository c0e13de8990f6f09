"""What common clients trip over: ACL reads and canned ACLs, the location of a missing bucket,
request ids, presigned lifetimes, aws-chunked labels on plain bodies, Expires, anonymous
requests, metadata octets, and 100 Continue on empty bodies."""

import datetime
import http.client
import re
import unittest

import boto3
from botocore.config import Config

import hollin_e2e

BUCKET = "conform"


def code_of(body):
    found = re.search(rb"<Code>([^<]*)</Code>", body)
    return found.group(1).decode() if found else None


class Conformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.s3.put_object(Bucket=BUCKET, Key="file.txt", Body=b"hello", ContentType="text/plain")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_acl_reads_and_owner_only_writes(self):
        s = self.server
        for target in ("s3://%s" % BUCKET, "s3://%s/file.txt" % BUCKET):
            with self.subTest(target):
                info = s.s3cmd("info", target)
                self.assertIn("FULL_CONTROL", info.stdout)
        s.s3cmd("mb", "s3://conform-other")
        s.s3cmd("cp", "s3://%s/file.txt" % BUCKET, "s3://conform-other/copied.txt")
        self.assertEqual(s.bucket_path("conform-other").joinpath("0", "copied.txt").read_bytes(),
                         b"hello")
        acl = self.s3.get_object_acl(Bucket=BUCKET, Key="file.txt")
        self.assertEqual([g["Permission"] for g in acl["Grants"]], ["FULL_CONTROL"])
        self.assertEqual(acl["Owner"]["ID"], s.access)
        cases = [
            ("private", {"x-amz-acl": "private"}, 200, None),
            ("owner full control", {"x-amz-acl": "bucket-owner-full-control"}, 200, None),
            ("owner grant", {"x-amz-grant-full-control": 'id="%s"' % s.access}, 200, None),
            ("public read", {"x-amz-acl": "public-read"}, 400, "AccessControlListNotSupported"),
            ("grant to another", {"x-amz-grant-read": 'id="someone-else"'}, 400,
             "AccessControlListNotSupported"),
        ]
        for name, headers, status, code in cases:
            with self.subTest(name):
                got, _, body = s.request("PUT", "/%s/acl-%s" % (BUCKET, name.replace(" ", "-")),
                                         headers=headers, body=b"x")
                self.assertEqual((got, code_of(body)), (status, code), body)
        self.s3.put_object_acl(Bucket=BUCKET, Key="file.txt", ACL="private")
        with self.assertRaises(self.s3.exceptions.ClientError):
            self.s3.put_object_acl(Bucket=BUCKET, Key="file.txt", ACL="public-read")

    def test_location_of_a_missing_bucket(self):
        missing = self.server.s3cmd("info", "s3://no-such-bucket", check=False)
        self.assertNotEqual(missing.returncode, 0)
        status, _, body = self.server.request("GET", "/no-such-bucket?location")
        self.assertEqual((status, code_of(body)), (404, "NoSuchBucket"))
        status, _, _ = self.server.request("GET", "/%s?location" % BUCKET)
        self.assertEqual(status, 200)

    def test_request_ids_on_answers_and_failures(self):
        seen = set()
        for _ in range(3):
            head = self.s3.head_object(Bucket=BUCKET, Key="file.txt")
            request_id = head["ResponseMetadata"]["HTTPHeaders"]["x-amz-request-id"]
            self.assertRegex(request_id, "^[0-9a-f]{16}$")
            self.assertIn("x-amz-id-2", head["ResponseMetadata"]["HTTPHeaders"])
            seen.add(request_id)
        self.assertEqual(len(seen), 3)
        status, headers, body = self.server.request("GET", "/%s?analytics" % BUCKET)
        self.assertEqual(status, 501)
        request_id = headers["x-amz-request-id"]
        self.assertTrue(hollin_e2e.wait_until(lambda: request_id in self.server.output()),
                        self.server.output()[-2000:])

    def test_presigned_lifetimes(self):
        cases = [(3600, 200), (604800, 200), (8 * 86400, 403)]
        for lifetime, status in cases:
            with self.subTest(lifetime):
                url = self.s3.generate_presigned_url(
                    "get_object", Params={"Bucket": BUCKET, "Key": "file.txt"},
                    ExpiresIn=lifetime)
                path = url[url.index("/", len("http://")):]
                got, _, body = self.server.request("GET", path, sign=False)
                self.assertEqual(got, status, body)
                if status == 403:
                    self.assertEqual(code_of(body), "AuthorizationQueryParametersError")

    def test_content_encoding_labels(self):
        cases = [
            ("gzip, aws-chunked", "gzip"),
            ("aws-chunked, gzip", "gzip"),
            ("aws-chunked", None),
            ("br", "br"),
        ]
        for sent, stored in cases:
            with self.subTest(sent):
                key = "encoding/" + sent.replace(" ", "").replace(",", "-")
                status, _, body = self.server.request(
                    "PUT", "/%s/%s" % (BUCKET, key), headers={"Content-Encoding": sent},
                    body=b"plain body")
                self.assertEqual(status, 200, body)
                head = self.s3.head_object(Bucket=BUCKET, Key=key)
                self.assertEqual(head.get("ContentEncoding"), stored)
                got = self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
                self.assertEqual(got, b"plain body")

    def test_expires_round_trip(self):
        when = datetime.datetime(2030, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
        self.s3.put_object(Bucket=BUCKET, Key="expiring", Body=b"x", Expires=when)
        head = self.s3.head_object(Bucket=BUCKET, Key="expiring")
        self.assertEqual(head["ResponseMetadata"]["HTTPHeaders"]["expires"],
                         "Wed, 02 Jan 2030 03:04:05 GMT")

    def test_anonymous_requests_are_denied(self):
        for path in ("/", "/%s" % BUCKET, "/%s/file.txt" % BUCKET):
            with self.subTest(path):
                status, _, body = self.server.request("GET", path, sign=False)
                self.assertEqual((status, code_of(body)), (403, "AccessDenied"))

    def put_with_octets(self, key, value):
        """A PUT whose x-amz-meta-text holds raw octets, left out of the signed headers (the
        signing library would sign its own re-encoding of them)."""
        s = self.server
        path = "/%s/%s" % (BUCKET, key)
        headers = s._signed_headers("PUT", path, {}, b"x", (s.access, s.secret))
        connection = http.client.HTTPConnection("127.0.0.1", s.port, timeout=30)
        try:
            connection.putrequest("PUT", path, skip_accept_encoding=True)
            for name, text in headers.items():
                connection.putheader(name, text)
            connection.putheader("x-amz-meta-text", value)
            connection.putheader("Content-Length", "1")
            connection.endheaders(b"x")
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def test_metadata_octets_round_trip(self):
        # Header values are octets: a Latin-1 byte (as newer botocore sends "é") and UTF-8
        # text both come back exactly.
        for name, value in [("latin1", b"Hello World\xe9"), ("utf8", "Grüße, 世界".encode())]:
            with self.subTest(name):
                status, body = self.put_with_octets("octets-" + name, value)
                self.assertEqual(status, 200, body)
                status, headers, _ = self.server.request("HEAD", "/%s/octets-%s" % (BUCKET, name))
                self.assertEqual(headers["x-amz-meta-text"].encode("latin-1"), value)
        head = self.s3.head_object(Bucket=BUCKET, Key="octets-latin1")
        self.assertEqual(head["Metadata"]["text"], "Hello World\u00e9")

    def test_empty_bodies_get_their_interim_answer(self):
        s = self.server
        client = boto3.session.Session().client(
            "s3", endpoint_url=s.endpoint, region_name=hollin_e2e.REGION,
            aws_access_key_id=s.access, aws_secret_access_key=s.secret,
            config=Config(signature_version="s3v4", s3={"addressing_style": "path"},
                          read_timeout=5, connect_timeout=5, retries={"max_attempts": 1}))
        for number, body in enumerate([b"", b"ab", b"", b"hello"]):
            client.put_object(Bucket=BUCKET, Key="continue/%d" % number, Body=body)
        for number, body in enumerate([b"", b"ab", b"", b"hello"]):
            got = client.get_object(Bucket=BUCKET, Key="continue/%d" % number)["Body"].read()
            self.assertEqual(got, body)


if __name__ == "__main__":
    unittest.main()
