"""Bucket CORS rules: PutBucketCors, GetBucketCors and DeleteBucketCors with boto3 and aws-cli,
browser preflights answered from the rules without credentials, and the headers of actual
cross-origin requests."""

import json
import subprocess
import unittest

import hollin_e2e

BUCKET = "webapp"
ORIGIN = "https://app.example.test"
RULES = {
    "CORSRules": [
        {
            "ID": "app",
            "AllowedOrigins": ["https://*.example.test"],
            "AllowedMethods": ["GET", "PUT"],
            "AllowedHeaders": ["x-amz-*", "Content-Type"],
            "ExposeHeaders": ["ETag", "x-amz-request-id"],
            "MaxAgeSeconds": 600,
        },
        {"AllowedOrigins": ["*"], "AllowedMethods": ["HEAD"]},
    ]
}


def preflight(server, path, headers):
    """(status, lower-cased headers, body) of an OPTIONS request made by curl."""
    args = ["curl", "-sS", "-i", "-X", "OPTIONS"]
    for name, value in headers.items():
        args += ["-H", "%s: %s" % (name, value)]
    done = subprocess.run(args + [server.endpoint + path], capture_output=True, timeout=60,
                          check=True)
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    found = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        found[name.strip().lower()] = value.strip()
    return status, found, body


class Cors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.s3.put_object(Bucket=BUCKET, Key="index.html", Body=b"<p>hi</p>")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.s3.put_bucket_cors(Bucket=BUCKET, CORSConfiguration=RULES)

    def test_rules_round_trip_and_delete(self):
        got = self.s3.get_bucket_cors(Bucket=BUCKET)["CORSRules"]
        self.assertEqual(got[0]["AllowedOrigins"], ["https://*.example.test"])
        self.assertEqual(got[0]["AllowedMethods"], ["GET", "PUT"])
        self.assertEqual(got[0]["AllowedHeaders"], ["x-amz-*", "Content-Type"])
        self.assertEqual(got[0]["ExposeHeaders"], ["ETag", "x-amz-request-id"])
        self.assertEqual(got[0]["MaxAgeSeconds"], 600)
        self.assertEqual(got[0]["ID"], "app")
        self.assertEqual(got[1]["AllowedMethods"], ["HEAD"])
        # aws-cli reads the same rules.
        shown = json.loads(self.server.aws("s3api", "get-bucket-cors", "--bucket", BUCKET).stdout)
        self.assertEqual(len(shown["CORSRules"]), 2)

        self.s3.delete_bucket_cors(Bucket=BUCKET)
        with self.assertRaises(self.s3.exceptions.ClientError) as raised:
            self.s3.get_bucket_cors(Bucket=BUCKET)
        self.assertEqual(raised.exception.response["Error"]["Code"], "NoSuchCORSConfiguration")
        self.assertEqual(raised.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)
        # Deleting the rules left the bucket and its objects alone.
        self.assertEqual(self.s3.get_object(Bucket=BUCKET, Key="index.html")["Body"].read(),
                         b"<p>hi</p>")

    def test_invalid_rules_are_refused(self):
        cases = [
            ("unknown method", {"AllowedOrigins": ["*"], "AllowedMethods": ["PATCH"]},
             "InvalidRequest"),
            ("two wildcards", {"AllowedOrigins": ["https://*.*.test"], "AllowedMethods": ["GET"]},
             "InvalidRequest"),
        ]
        for name, rule, code in cases:
            with self.subTest(name):
                with self.assertRaises(self.s3.exceptions.ClientError) as raised:
                    self.s3.put_bucket_cors(Bucket=BUCKET,
                                            CORSConfiguration={"CORSRules": [rule]})
                self.assertEqual(raised.exception.response["Error"]["Code"], code)
        status, _, body = self.server.request("PUT", "/%s?cors" % BUCKET, body=b"<nope")
        self.assertEqual(status, 400)
        self.assertIn(b"MalformedXML", body)
        # The earlier rules stay.
        self.assertEqual(len(self.s3.get_bucket_cors(Bucket=BUCKET)["CORSRules"]), 2)

    def test_preflights(self):
        cases = [
            ("allowed", "/%s/index.html" % BUCKET,
             {"Origin": ORIGIN, "Access-Control-Request-Method": "PUT",
              "Access-Control-Request-Headers": "Content-Type, X-Amz-Date"}, 200),
            ("bucket level", "/" + BUCKET,
             {"Origin": ORIGIN, "Access-Control-Request-Method": "GET"}, 200),
            ("any origin for HEAD", "/%s/index.html" % BUCKET,
             {"Origin": "https://other.test", "Access-Control-Request-Method": "HEAD"}, 200),
            ("origin not allowed", "/%s/index.html" % BUCKET,
             {"Origin": "https://other.test", "Access-Control-Request-Method": "GET"}, 403),
            ("method not allowed", "/%s/index.html" % BUCKET,
             {"Origin": ORIGIN, "Access-Control-Request-Method": "DELETE"}, 403),
            ("header not allowed", "/%s/index.html" % BUCKET,
             {"Origin": ORIGIN, "Access-Control-Request-Method": "PUT",
              "Access-Control-Request-Headers": "range"}, 403),
            ("no origin", "/%s/index.html" % BUCKET,
             {"Access-Control-Request-Method": "GET"}, 400),
            ("no requested method", "/%s/index.html" % BUCKET, {"Origin": ORIGIN}, 400),
            ("missing bucket", "/nothing-here/x",
             {"Origin": ORIGIN, "Access-Control-Request-Method": "GET"}, 403),
        ]
        for name, path, headers, status in cases:
            with self.subTest(name):
                got, answer, body = preflight(self.server, path, headers)
                self.assertEqual(got, status, body)
                if status == 200:
                    self.assertIn("Origin", answer.get("vary", ""))
                    self.assertIn(answer["access-control-allow-origin"], (ORIGIN, "*"))
                    self.assertIn(headers["Access-Control-Request-Method"],
                                  answer["access-control-allow-methods"])
                else:
                    self.assertNotIn("access-control-allow-origin", answer)
        _, answer, _ = preflight(self.server, "/%s/index.html" % BUCKET, cases[0][2])
        self.assertEqual(answer["access-control-allow-origin"], ORIGIN)
        self.assertEqual(answer["access-control-allow-headers"], "content-type, x-amz-date")
        self.assertEqual(answer["access-control-max-age"], "600")

    def test_preflight_without_rules_is_forbidden(self):
        self.s3.delete_bucket_cors(Bucket=BUCKET)
        status, _, body = preflight(self.server, "/%s/index.html" % BUCKET,
                                    {"Origin": ORIGIN, "Access-Control-Request-Method": "GET"})
        self.assertEqual(status, 403)
        self.assertIn(b"AccessForbidden", body)

    def test_actual_requests_carry_the_allowed_headers(self):
        cases = [
            ("allowed origin", {"Origin": ORIGIN}, ORIGIN),
            ("origin of no rule", {"Origin": "https://other.test"}, None),
            ("no origin", {}, None),
        ]
        for name, headers, allowed in cases:
            with self.subTest(name):
                status, answer, body = self.server.request(
                    "GET", "/%s/index.html" % BUCKET, headers=headers)
                self.assertEqual((status, body), (200, b"<p>hi</p>"))
                self.assertEqual(answer.get("access-control-allow-origin"), allowed)
                if allowed:
                    self.assertEqual(answer["access-control-expose-headers"],
                                     "ETag, x-amz-request-id")
                    self.assertIn("Origin", answer["vary"])

    def test_rules_file_is_no_object(self):
        listed = self.s3.list_objects_v2(Bucket=BUCKET)
        self.assertEqual([o["Key"] for o in listed["Contents"]], ["index.html"])
        for key in ("../hollin-cors.json", "hollin-cors.json"):
            with self.subTest(key):
                status, _, _ = self.server.request("GET", "/%s/%s" % (BUCKET, key))
                self.assertIn(status, (400, 404))

    def test_a_bucket_with_rules_and_no_objects_can_be_deleted(self):
        self.s3.create_bucket(Bucket="short-lived")
        self.s3.put_bucket_cors(Bucket="short-lived", CORSConfiguration=RULES)
        self.s3.delete_bucket(Bucket="short-lived")
        self.assertNotIn("short-lived", [b["Name"] for b in self.s3.list_buckets()["Buckets"]])


if __name__ == "__main__":
    unittest.main()
