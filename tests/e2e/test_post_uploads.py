"""Browser form uploads (POST Object): forms signed with version 4 (boto3's
generate_presigned_post) and version 2, their policies' conditions and size ranges, the answers
a form asks for, refusals, and virtual-hosted buckets."""

import base64
import datetime
import hashlib
import hmac
import json
import socket
import subprocess
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

import boto3
import requests
from botocore.config import Config

import hollin_e2e

BUCKET = "forms"
DOMAIN = "s3.forms.test"
_real_getaddrinfo = socket.getaddrinfo


def _loopback_getaddrinfo(host, *args, **kwargs):
    if isinstance(host, str) and (host == DOMAIN or host.endswith("." + DOMAIN)):
        host = "127.0.0.1"
    return _real_getaddrinfo(host, *args, **kwargs)


def error_code(body):
    return ET.fromstring(body).findtext("Code")


class PostUploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        socket.getaddrinfo = _loopback_getaddrinfo
        cls.server = hollin_e2e.HollinServer(serve_env={"HOLLIN_DOMAIN": DOMAIN}).start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        socket.getaddrinfo = _real_getaddrinfo
        cls.server.stop()

    def stored(self, key):
        return self.server.bucket_path(BUCKET).joinpath("0", key)

    def post(self, presigned, content, filename="file.bin", fields=None, **kwargs):
        data = dict(presigned["fields"])
        data.update(fields or {})
        return requests.post(presigned["url"], data=data, files={"file": (filename, content)},
                             allow_redirects=False, timeout=60, **kwargs)

    def test_v4_form_stores_the_file_with_its_headers(self):
        presigned = self.s3.generate_presigned_post(
            BUCKET, "uploads/hello.txt",
            Fields={"Content-Type": "text/plain", "x-amz-meta-owner": "e2e"},
            Conditions=[{"Content-Type": "text/plain"}, {"x-amz-meta-owner": "e2e"},
                        ["content-length-range", 1, 1024]],
            ExpiresIn=300)
        self.assertTrue(presigned["url"].startswith(self.server.endpoint), presigned["url"])
        answer = self.post(presigned, b"hello, form")
        self.assertEqual(answer.status_code, 204, answer.text)
        self.assertEqual(answer.headers["ETag"], '"%s"' % hashlib.md5(b"hello, form").hexdigest())
        self.assertEqual(answer.headers["Location"],
                         self.server.endpoint + "/forms/uploads/hello.txt")
        self.assertEqual(self.stored("uploads/hello.txt").read_bytes(), b"hello, form")
        head = self.s3.head_object(Bucket=BUCKET, Key="uploads/hello.txt")
        self.assertEqual(head["ContentType"], "text/plain")
        self.assertEqual(head["Metadata"], {"owner": "e2e"})

    def test_large_file_streams_into_the_object(self):
        content = bytes(range(256)) * (8 * 4096 + 3)  # about 8 MiB, with every byte value
        presigned = self.s3.generate_presigned_post(BUCKET, "big.bin", ExpiresIn=300)
        answer = self.post(presigned, content)
        self.assertEqual(answer.status_code, 204, answer.text)
        self.assertEqual(self.stored("big.bin").read_bytes(), content)

    def test_filename_variable_and_success_status_201(self):
        presigned = self.s3.generate_presigned_post(
            BUCKET, "reports/${filename}", Fields={"success_action_status": "201"},
            Conditions=[{"success_action_status": "201"}], ExpiresIn=300)
        answer = self.post(presigned, b"a,b\n1,2\n", filename="q3.csv")
        self.assertEqual(answer.status_code, 201, answer.text)
        document = ET.fromstring(answer.content)
        self.assertEqual(document.tag, "PostResponse")
        self.assertEqual(document.findtext("Bucket"), BUCKET)
        self.assertEqual(document.findtext("Key"), "reports/q3.csv")
        self.assertEqual(document.findtext("ETag"), '"%s"' % hashlib.md5(b"a,b\n1,2\n").hexdigest())
        self.assertEqual(self.stored("reports/q3.csv").read_bytes(), b"a,b\n1,2\n")

    def test_success_action_redirect_and_status_200(self):
        presigned = self.s3.generate_presigned_post(
            BUCKET, "redirected.txt", Fields={"success_action_redirect": "http://app.test/done?x=1"},
            Conditions=[{"success_action_redirect": "http://app.test/done?x=1"}], ExpiresIn=300)
        answer = self.post(presigned, b"r")
        self.assertEqual(answer.status_code, 303, answer.text)
        location = urllib.parse.urlsplit(answer.headers["Location"])
        self.assertEqual(location.netloc, "app.test")
        query = urllib.parse.parse_qs(location.query)
        self.assertEqual(query["x"], ["1"])
        self.assertEqual(query["bucket"], [BUCKET])
        self.assertEqual(query["key"], ["redirected.txt"])
        self.assertEqual(query["etag"], ['"%s"' % hashlib.md5(b"r").hexdigest()])

        presigned = self.s3.generate_presigned_post(
            BUCKET, "status200.txt", Fields={"success_action_status": "200"},
            Conditions=[{"success_action_status": "200"}], ExpiresIn=300)
        answer = self.post(presigned, b"ok")
        self.assertEqual((answer.status_code, answer.content), (200, b""))

    def form_request(self, presigned, content, filename, fields=None):
        """The form as requests encodes it: path, headers and body for an exact request."""
        data = dict(presigned["fields"])
        data.update(fields or {})
        prepared = requests.Request("POST", presigned["url"], data=data,
                                    files={"file": (filename, content)}).prepare()
        return urllib.parse.urlsplit(prepared.url).path, dict(prepared.headers), prepared.body

    def test_filename_is_put_into_the_key_before_the_policy_judges_it(self):
        # The key field is "${filename}" alone; the policy wants keys beginning "photo-".
        presigned = self.s3.generate_presigned_post(
            BUCKET, "${filename}", Conditions=[["starts-with", "$key", "photo-"]], ExpiresIn=300)
        exact = self.s3.generate_presigned_post(
            BUCKET, "exact/${filename}", Conditions=[["eq", "$key", "exact/a.txt"]],
            ExpiresIn=300)
        cases = [
            ("prefix met", presigned, "photo-1.jpg", 204, None, "photo-1.jpg"),
            ("prefix not met", presigned, "other.jpg", 403, "AccessDenied", "other.jpg"),
            ("equal key met", exact, "a.txt", 204, None, "exact/a.txt"),
            ("equal key not met", exact, "b.txt", 403, "AccessDenied", "exact/b.txt"),
        ]
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for what, form, filename, status, code, key in cases:
                with self.subTest(what):
                    path, headers, body = self.form_request(form, b"bytes of " + filename.encode(),
                                                            "C:\\Users\\me\\" + filename)
                    got, _, answer = connection.request("POST", path, headers, body, sign=False)
                    self.assertEqual(got, status, answer)
                    if code:
                        self.assertEqual(error_code(answer), code)
                        self.assertFalse(self.stored(key).exists())
                    else:
                        self.assertEqual(self.stored(key).read_bytes(),
                                         b"bytes of " + filename.encode())

    def test_policy_with_an_empty_condition_is_an_invalid_document(self):
        policy = base64.b64encode(json.dumps({
            "expiration": (datetime.datetime.now(datetime.timezone.utc)
                           + datetime.timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "conditions": [{}],
        }).encode()).decode()
        signature = base64.b64encode(hmac.new(self.server.secret.encode(), policy.encode(),
                                              hashlib.sha1).digest()).decode()
        form = {"url": self.server.endpoint + "/" + BUCKET,
                "fields": {"key": "empty-conditions.txt", "AWSAccessKeyId": self.server.access,
                           "policy": policy, "signature": signature}}
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            path, headers, body = self.form_request(form, b"x", "x.txt")
            status, _, answer = connection.request("POST", path, headers, body, sign=False)
            self.assertEqual((status, error_code(answer)), (400, "InvalidPolicyDocument"), answer)
            status, _, _ = connection.request("HEAD", "/%s/empty-conditions.txt" % BUCKET)
            self.assertEqual(status, 404)

    def test_checksum_fields_verify_the_file(self):
        content = b"x" * (2 * 1024 * 1024)
        sha256 = base64.b64encode(hashlib.sha256(content).digest()).decode()
        crc32 = base64.b64encode(zlib.crc32(content).to_bytes(4, "big")).decode()
        presigned = self.s3.generate_presigned_post(BUCKET, "checked/${filename}", ExpiresIn=300)
        cases = [
            ("right sha256", "a.bin", {"x-amz-checksum-sha256": sha256}, 204, None),
            ("right crc32 with its algorithm", "b.bin",
             {"x-amz-checksum-algorithm": "CRC32", "x-amz-checksum-crc32": crc32}, 204, None),
            ("wrong sha256", "a.bin", {"x-amz-checksum-sha256": "sailorjerry"}, 400, "BadDigest"),
            ("sha256 of other bytes", "c.bin",
             {"x-amz-checksum-sha256": base64.b64encode(hashlib.sha256(b"y").digest()).decode()},
             400, "BadDigest"),
        ]
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for what, filename, fields, status, code in cases:
                with self.subTest(what):
                    path, headers, body = self.form_request(presigned, content, filename, fields)
                    got, _, answer = connection.request("POST", path, headers, body, sign=False)
                    self.assertEqual(got, status, answer)
                    if code:
                        self.assertEqual(error_code(answer), code)
        # The refused form left the stored object as it was; the stored ones keep their sum.
        self.assertEqual(self.stored("checked/a.bin").read_bytes(), content)
        self.assertFalse(self.stored("checked/c.bin").exists())
        head = self.s3.head_object(Bucket=BUCKET, Key="checked/a.bin", ChecksumMode="ENABLED")
        self.assertEqual(head["ChecksumSHA256"], sha256)
        head = self.s3.head_object(Bucket=BUCKET, Key="checked/b.bin", ChecksumMode="ENABLED")
        self.assertEqual(head["ChecksumCRC32"], crc32)

    def test_refusals(self):
        def presign(key="refused/${filename}", conditions=(), expires=300):
            return self.s3.generate_presigned_post(BUCKET, key, Conditions=list(conditions),
                                                   ExpiresIn=expires)

        sized = [["content-length-range", 2, 10]]
        cases = [
            ("expired", presign(expires=-5), b"x", {}, 403, "AccessDenied"),
            ("wrong key prefix", presign(), b"x", {"key": "elsewhere/x"}, 403, "AccessDenied"),
            ("too large", presign(conditions=sized), b"x" * 11, {}, 400, "EntityTooLarge"),
            ("too small", presign(conditions=sized), b"x", {}, 400, "EntityTooSmall"),
            ("field outside the policy", presign(), b"x", {"x-amz-meta-extra": "1"}, 403,
             "AccessDenied"),
            ("tampered policy", presign(), b"x",
             {"policy": base64.b64encode(json.dumps(
                 {"expiration": "2099-01-01T00:00:00Z",
                  "conditions": [["starts-with", "$key", ""]]}).encode()).decode()},
             403, "SignatureDoesNotMatch"),
            ("wrong signature", presign(), b"x", {"x-amz-signature": "0" * 64}, 403,
             "SignatureDoesNotMatch"),
        ]
        for what, presigned, content, fields, status, code in cases:
            with self.subTest(what):
                answer = self.post(presigned, content, filename="%s.txt" % what.replace(" ", "-"),
                                   fields=fields)
                self.assertEqual(answer.status_code, status, answer.text)
                self.assertEqual(error_code(answer.content), code)
        self.assertFalse(self.server.bucket_path(BUCKET).joinpath("0", "refused").exists())
        self.assertFalse(self.server.bucket_path(BUCKET).joinpath("0", "elsewhere").exists())

    def test_malformed_forms(self):
        url = self.server.endpoint + "/" + BUCKET
        presigned = self.s3.generate_presigned_post(BUCKET, "m.txt", ExpiresIn=300)
        # Without a file part; without any credential; a body that is not multipart.
        answer = requests.post(url, files={k: (None, v) for k, v in presigned["fields"].items()},
                               timeout=60)
        self.assertEqual(answer.status_code, 400, answer.text)
        self.assertEqual(error_code(answer.content), "IncorrectNumberOfFilesInPostRequest")
        answer = requests.post(url, data={"key": "m.txt"}, files={"file": ("m", b"m")}, timeout=60)
        self.assertEqual(answer.status_code, 403, answer.text)
        self.assertEqual(error_code(answer.content), "AccessDenied")
        status, _, body = self.server.request(
            "POST", "/" + BUCKET, sign=False,
            headers={"Content-Type": "multipart/form-data; boundary=xyz"},
            body=b"--xyz\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nm.txt")
        self.assertEqual(status, 400, body)
        self.assertEqual(error_code(body), "MalformedPOSTRequest")
        # Fields before the file are bounded, names included.
        many = {"x-ignore-%05d-%s" % (i, "n" * 80): "" for i in range(1000)}
        answer = self.post(presigned, b"m", fields=many)
        self.assertEqual(answer.status_code, 400, answer.text)
        self.assertEqual(error_code(answer.content), "MaxPostPreDataLengthExceeded")
        self.assertFalse(self.stored("m.txt").exists())

    def test_v2_form_with_curl(self):
        policy = base64.b64encode(json.dumps({
            "expiration": (datetime.datetime.now(datetime.timezone.utc)
                           + datetime.timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%S.000Z"),
            "conditions": [{"bucket": BUCKET}, ["starts-with", "$key", "v2/"],
                           {"acl": "private"}, ["starts-with", "$content-type", "image/"],
                           ["content-length-range", 0, 1 << 20]],
        }).encode()).decode()
        signature = base64.b64encode(hmac.new(self.server.secret.encode(), policy.encode(),
                                              hashlib.sha1).digest()).decode()
        source = self.server.root / "pixel.png"
        source.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(300))

        def curl(*fields):
            args = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}",
                    self.server.endpoint + "/" + BUCKET + "/"]
            for field in fields:
                args += ["-F", field]
            args += ["-F", "file=@%s;type=image/png" % source]
            done = subprocess.run(args, capture_output=True, timeout=60, check=True)
            body, _, status = done.stdout.rpartition(b"\n")
            return int(status), body

        base = ("AWSAccessKeyId=" + self.server.access, "policy=" + policy,
                "signature=" + signature, "acl=private", "Content-Type=image/png")
        status, body = curl("key=v2/${filename}", *base)
        self.assertEqual(status, 204, body)
        self.assertEqual(self.stored("v2/pixel.png").read_bytes(), source.read_bytes())
        self.assertEqual(self.s3.head_object(Bucket=BUCKET, Key="v2/pixel.png")["ContentType"],
                         "image/png")
        status, body = curl("key=v1/${filename}", *base)
        self.assertEqual((status, error_code(body)), (403, "AccessDenied"), body)
        status, body = curl("key=v2/x", *base[:4], "Content-Type=text/html")
        self.assertEqual((status, error_code(body)), (403, "AccessDenied"), body)

    def test_virtual_hosted_bucket(self):
        s3 = boto3.session.Session().client(
            "s3", endpoint_url="http://%s:%d" % (DOMAIN, self.server.port),
            region_name=hollin_e2e.REGION, aws_access_key_id=self.server.access,
            aws_secret_access_key=self.server.secret,
            config=Config(signature_version="s3v4", s3={"addressing_style": "virtual"}))
        presigned = s3.generate_presigned_post(BUCKET, "vhost/${filename}", ExpiresIn=300)
        self.assertEqual(urllib.parse.urlsplit(presigned["url"]).hostname, BUCKET + "." + DOMAIN)
        answer = self.post(presigned, b"virtual", filename="v.txt")
        self.assertEqual(answer.status_code, 204, answer.text)
        self.assertEqual(answer.headers["Location"],
                         "http://%s.%s:%d/vhost/v.txt" % (BUCKET, DOMAIN, self.server.port))
        self.assertEqual(self.stored("vhost/v.txt").read_bytes(), b"virtual")

    def test_read_only_account_cannot_post(self):
        secret = self.server.create_account("forms-reader", "--readonly")
        reader = boto3.session.Session().client(
            "s3", endpoint_url=self.server.endpoint, region_name=hollin_e2e.REGION,
            aws_access_key_id="forms-reader", aws_secret_access_key=secret,
            config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
        presigned = reader.generate_presigned_post(BUCKET, "ro.txt", ExpiresIn=300)
        answer = self.post(presigned, b"ro")
        self.assertEqual(answer.status_code, 405, answer.text)
        self.assertEqual(error_code(answer.content), "MethodNotAllowed")
        self.assertFalse(self.stored("ro.txt").exists())


if __name__ == "__main__":
    unittest.main()
