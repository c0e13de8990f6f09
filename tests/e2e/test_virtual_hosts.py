"""Virtual-hosted-style addressing: with HOLLIN_DOMAIN set, "<bucket>.<domain>" hosts address
buckets, signed with version 2 and 4, in headers and presigned, while path style keeps working
on the bare domain and on IP addresses."""

import json
import pathlib
import socket
import subprocess
import unittest
import urllib.parse

import boto3
from botocore.config import Config

import hollin_e2e

DOMAIN = "s3.example.test"
JS_DIR = pathlib.Path(__file__).resolve().parent / "js"
BUCKET = "vhosted"
_real_getaddrinfo = socket.getaddrinfo


def _loopback_getaddrinfo(host, *args, **kwargs):
    # The test domains resolve to the server on loopback, without touching the resolver.
    if isinstance(host, str) and (host == DOMAIN or host.endswith("." + DOMAIN)):
        host = "127.0.0.1"
    return _real_getaddrinfo(host, *args, **kwargs)


class VirtualHosts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        socket.getaddrinfo = _loopback_getaddrinfo
        cls.server = hollin_e2e.HollinServer(
            serve_env={"HOLLIN_DOMAIN": "other.test, " + DOMAIN}).start()
        cls.domain_endpoint = "http://%s:%d" % (DOMAIN, cls.server.port)
        cls.server.boto3().create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        socket.getaddrinfo = _real_getaddrinfo
        cls.server.stop()

    def client(self, signature, style):
        return boto3.session.Session().client(
            "s3", endpoint_url=self.domain_endpoint, region_name=hollin_e2e.REGION,
            aws_access_key_id=self.server.access, aws_secret_access_key=self.server.secret,
            config=Config(signature_version=signature, s3={"addressing_style": style},
                          retries={"max_attempts": 1}))

    def test_boto3_round_trip_in_both_styles_and_signatures(self):
        for signature in ("s3v4", "s3"):
            for style in ("virtual", "path"):
                with self.subTest(signature=signature, style=style):
                    s3 = self.client(signature, style)
                    key = "dir/a b+%s-%s.txt" % (signature, style)
                    body = ("hello " + key).encode()
                    s3.put_object(Bucket=BUCKET, Key=key, Body=body)
                    self.assertEqual(s3.get_object(Bucket=BUCKET, Key=key)["Body"].read(), body)
                    # ListObjects v1: some botocore releases sign "?list-type=2" into the
                    # version-2 resource, which the server does not (either style).
                    listed = s3.list_objects(Bucket=BUCKET, Prefix="dir/")
                    self.assertIn(key, [o["Key"] for o in listed["Contents"]])
                    s3.head_bucket(Bucket=BUCKET)
                    stored = self.server.bucket_path(BUCKET).joinpath("0", key)
                    self.assertEqual(stored.read_bytes(), body)
                    s3.delete_object(Bucket=BUCKET, Key=key)
                    self.assertFalse(stored.exists())

    def test_virtual_hosted_writes_land_in_the_named_bucket(self):
        self.client("s3v4", "virtual").put_object(Bucket=BUCKET, Key="-/healthz", Body=b"obj")
        self.assertEqual(
            self.server.bucket_path(BUCKET).joinpath("0", "-", "healthz").read_bytes(), b"obj")
        got = self.server.boto3().get_object(Bucket=BUCKET, Key="-/healthz")["Body"].read()
        self.assertEqual(got, b"obj")

    def test_presigned_urls_with_curl(self):
        self.client("s3v4", "path").put_object(Bucket=BUCKET, Key="shared.txt", Body=b"shared")
        resolve = "--resolve", "%s.%s:%d:127.0.0.1" % (BUCKET, DOMAIN, self.server.port)
        for signature in ("s3v4", "s3"):
            with self.subTest(signature):
                url = self.client(signature, "virtual").generate_presigned_url(
                    "get_object", Params={"Bucket": BUCKET, "Key": "shared.txt"}, ExpiresIn=300)
                self.assertTrue(urllib.parse.urlsplit(url).hostname.startswith(BUCKET + "."))
                done = subprocess.run(["curl", "-sS", "-f", *resolve, url], capture_output=True,
                                      timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, b"shared")
                tampered = url.replace("shared.txt", "other.txt")
                status = subprocess.run(
                    ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *resolve, tampered],
                    capture_output=True, text=True, timeout=60).stdout
                self.assertEqual(status, "403")

    def test_hosts_that_name_no_bucket_stay_path_style(self):
        s3 = self.server.boto3()
        s3.put_object(Bucket=BUCKET, Key="plain.txt", Body=b"plain")
        cases = [
            ("bare domain", DOMAIN),
            ("bare domain with port", "%s:%d" % (DOMAIN, self.server.port)),
            ("IP address", "127.0.0.1:%d" % self.server.port),
            ("unrelated host", "storage.internal"),
        ]
        for name, host in cases:
            with self.subTest(name):
                status, _, body = self.server.request(
                    "GET", "/%s/plain.txt" % BUCKET, headers={"Host": host})
                self.assertEqual((status, body), (200, b"plain"))

    def test_exact_virtual_hosted_requests(self):
        host = "%s.%s:%d" % (BUCKET, DOMAIN, self.server.port)
        self.server.request("PUT", "/exact.txt", headers={"Host": host}, body=b"exact")
        cases = [
            ("object", "GET", "/exact.txt", 200, b"exact"),
            ("listing at the root", "GET", "/?list-type=2&prefix=exact", 200, b"<Key>exact.txt"),
            ("missing key", "GET", "/nothing", 404, b"NoSuchKey"),
            ("bucket location", "GET", "/?location", 200, b"LocationConstraint"),
        ]
        for name, method, path, status, needle in cases:
            with self.subTest(name):
                got_status, _, body = self.server.request(method, path, headers={"Host": host})
                self.assertEqual(got_status, status, body)
                self.assertIn(needle, body)
        # An invalid bucket label in the host is refused as a bucket name.
        status, _, body = self.server.request(
            "GET", "/k", headers={"Host": "Bad_Name.%s:%d" % (DOMAIN, self.server.port)})
        self.assertEqual(status, 400, body)

    def test_javascript_sdk_defaults_to_virtual_hosted(self):
        if not (JS_DIR / "node_modules" / "@aws-sdk" / "s3-request-presigner").exists():
            self.skipTest("run scripts/install-deps.sh test to install the JavaScript SDK")
        # No forcePathStyle: the SDK puts the bucket into the host name.
        env = dict(self.server.client_env(),
                   HOLLIN_ENDPOINT="http://%s:%d" % (DOMAIN, self.server.port))
        done = subprocess.run(["node", str(JS_DIR / "virtual_hosts.js"), BUCKET], env=env,
                              cwd=JS_DIR, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        seen = json.loads(done.stdout)
        self.assertEqual(seen["hosts"], [BUCKET + "." + DOMAIN])
        self.assertEqual(seen["get"], "from the js sdk")
        self.assertIn("js/put.txt", seen["list"])
        self.assertEqual(seen["presignedGetHost"], "%s.%s:%d" % (BUCKET, DOMAIN, self.server.port))
        self.assertEqual(seen["presignedGet"], {"status": 200, "body": "from the js sdk"})
        self.assertEqual(seen["presignedPut"]["status"], 200, seen["presignedPut"])
        stored = self.server.bucket_path(BUCKET).joinpath("0", "js")
        self.assertEqual(stored.joinpath("put.txt").read_bytes(), b"from the js sdk")
        self.assertEqual(stored.joinpath("presigned.txt").read_bytes(), b"presigned body")


if __name__ == "__main__":
    unittest.main()
