"""Authentication as S3 answers it: each failure with S3's code and S3's own words (which tell
nothing the client did not send) while the reason goes to the server's log; version-4
signatures over header values with inner runs of blanks or tabs; presigned URLs dated ahead of
the clock refused; and error documents that name the request (RequestId, HostId) and never the
store's files or access keys, whoever reads them: a signed-in caller, a publication's
anonymous reader, a proxy account's client."""

import datetime
import hashlib
import hmac
import http.client
import re
import subprocess
import unittest
import urllib.parse
import urllib.request

from botocore.exceptions import ClientError

import hollin_e2e

BUCKET = "auth"


def element(body, name):
    match = re.search(rb"<%s>([^<]*)</%s>" % (name.encode(), name.encode()), body)
    return match.group(1).decode() if match else None


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def signing_key(secret, day):
    key = ("AWS4" + secret).encode()
    for part in (day, hollin_e2e.REGION, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


def sign_v4(server, path, when, expires=None):
    """A version-4 GET of path signed as if the clock read `when`: presigned for `expires`
    seconds (the URL), or in its headers (the headers)."""
    stamp = when.strftime("%Y%m%dT%H%M%SZ")
    scope = "%s/%s/s3/aws4_request" % (stamp[:8], hollin_e2e.REGION)
    host = "127.0.0.1:%d" % server.port
    if expires is not None:
        query = {"X-Amz-Algorithm": "AWS4-HMAC-SHA256",
                 "X-Amz-Credential": "%s/%s" % (server.access, scope),
                 "X-Amz-Date": stamp, "X-Amz-Expires": str(expires),
                 "X-Amz-SignedHeaders": "host"}
        encoded = "&".join("%s=%s" % (urllib.parse.quote(k, safe="-_.~"),
                                      urllib.parse.quote(v, safe="-_.~"))
                           for k, v in sorted(query.items()))
        canonical = "\n".join(["GET", path, encoded, "host:" + host, "", "host",
                               "UNSIGNED-PAYLOAD"])
    else:
        encoded = ""
        payload = hashlib.sha256(b"").hexdigest()
        canonical = "\n".join(["GET", path, "", "host:" + host,
                               "x-amz-content-sha256:" + payload, "x-amz-date:" + stamp, "",
                               "host;x-amz-content-sha256;x-amz-date", payload])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    signature = hmac.new(signing_key(server.secret, stamp[:8]), to_sign.encode(),
                         hashlib.sha256).hexdigest()
    if expires is not None:
        return "%s%s?%s&X-Amz-Signature=%s" % (server.endpoint, path, encoded, signature)
    return {"X-Amz-Date": stamp, "x-amz-content-sha256": payload,
            "Authorization": "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=host;"
            "x-amz-content-sha256;x-amz-date, Signature=%s" % (server.access, scope, signature)}


def presigned(server, path, when, expires):
    return sign_v4(server, path, when, expires)


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as failed:
        return failed.code, failed.read()


class Authentication(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.s3.put_object(Bucket=BUCKET, Key="object", Body=b"content")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_failures_answer_s3s_codes_in_s3s_words(self):
        s = self.server
        late = sign_v4(s, "/%s/object" % BUCKET, now() - datetime.timedelta(minutes=20))
        rows = [
            ("wrong_secret", lambda: s.request("GET", "/%s/object" % BUCKET,
                                               keys=(s.access, "not-the-secret")),
             403, "SignatureDoesNotMatch",
             "The request signature we calculated does not match the signature you provided. "
             "Check your key and signing method."),
            ("unknown_key", lambda: s.request("GET", "/%s/object" % BUCKET,
                                              keys=("nobody-here", s.secret)),
             403, "InvalidAccessKeyId",
             "The AWS Access Key Id you provided does not exist in our records."),
            ("skewed_clock", lambda: s.request("GET", "/%s/object" % BUCKET, headers=late,
                                               sign=False),
             403, "RequestTimeTooSkewed",
             "The difference between the request time and the current time is too large."),
            ("expired_url", lambda: fetch(presigned(
                s, "/%s/object" % BUCKET, now() - datetime.timedelta(seconds=120), 60)),
             403, "AccessDenied", "Request has expired"),
            # Dated ahead, a URL of the longest lifetime would live for ever.
            ("url_dated_ahead", lambda: fetch(presigned(
                s, "/%s/object" % BUCKET, datetime.datetime(9999, 12, 31, 23, 59, 59), 604800)),
             403, "RequestTimeTooSkewed",
             "The difference between the request time and the current time is too large."),
            ("url_twenty_minutes_ahead", lambda: fetch(presigned(
                s, "/%s/object" % BUCKET, now() + datetime.timedelta(minutes=20), 60)),
             403, "RequestTimeTooSkewed",
             "The difference between the request time and the current time is too large."),
            ("anonymous", lambda: s.request("GET", "/%s/object" % BUCKET, sign=False),
             403, "AccessDenied", "Access Denied"),
        ]
        for name, send, status, code, message in rows:
            with self.subTest(name):
                answer = send()
                got_status, body = answer[0], answer[-1]
                self.assertEqual(got_status, status, body)
                self.assertEqual((element(body, "Code"), element(body, "Message")),
                                 (code, message), body)
                self.assertNotIn(s.secret.encode(), body)
                self.assertNotIn(b"content", body)
                if code == "RequestTimeTooSkewed":
                    self.assertRegex(element(body, "ServerTime"),
                                     r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_fresh_presigned_urls_still_work(self):
        status, body = fetch(presigned(self.server, "/%s/object" % BUCKET,
                                       now() + datetime.timedelta(minutes=5), 60))
        self.assertEqual((status, body), (200, b"content"))

    def test_signed_header_values_with_runs_of_blanks_and_tabs(self):
        for key, note in [("two-spaces", "two  spaces"), ("tab", "a\tb"),
                          ("edges", " padded  both \t")]:
            with self.subTest(key):
                self.s3.put_object(Bucket=BUCKET, Key=key, Body=b"x", Metadata={"note": note})
                got = self.s3.head_object(Bucket=BUCKET, Key=key)["Metadata"]["note"]
                self.assertEqual(got.split(), note.split())

    def test_error_documents_name_their_request(self):
        s = self.server
        for path in ("/%s/missing" % BUCKET, "/no-such-bucket/k"):
            with self.subTest(path):
                status, headers, body = s.request("GET", path)
                self.assertEqual(status, 404)
                self.assertEqual(element(body, "RequestId"), headers["x-amz-request-id"])
                self.assertEqual(element(body, "HostId"), headers["x-amz-id-2"])
                self.assertNotIn(str(s.store).encode(), body)
                self.assertNotIn(s.access.encode(), body)
        with self.assertRaises(ClientError) as refused:
            self.s3.get_object(Bucket=BUCKET, Key="missing")
        error = refused.exception.response
        self.assertEqual(error["Error"]["RequestId"] if "RequestId" in error["Error"]
                         else error["ResponseMetadata"]["RequestId"],
                         error["ResponseMetadata"]["HTTPHeaders"]["x-amz-request-id"])


class NoStoreInDocuments(unittest.TestCase):
    """Whoever reads an error document, it names the bucket and key at most."""

    @classmethod
    def setUpClass(cls):
        cls.remote = hollin_e2e.HollinServer().start()
        cls.front = hollin_e2e.HollinServer().start()
        cls.proxy_secret = cls.front.create_account(
            "proxy-docs", "--proxy-url", cls.remote.endpoint, "--proxy-access",
            cls.remote.access, "--proxy-secret", cls.remote.secret)
        cls.front.boto3().create_bucket(Bucket="pub")
        web = cls.front.root / "site"
        web.mkdir()
        subprocess.run([cls.front.hollin, "www", "set", cls.front.access, "--path", "site",
                        "--web-folder", str(web), "--folder", str(cls.front.store)],
                       check=True, capture_output=True, timeout=60)
        cls.front.request("POST", "/", headers={"larder-action": "invalidate"}, sign=False)
        cls.remote.boto3().create_bucket(Bucket="far")

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()
        cls.remote.stop()

    def assertTellsNothingOfTheStore(self, body):
        for server in (self.front, self.remote):
            self.assertNotIn(str(server.root).encode(), body)
            self.assertNotIn(server.access.encode(), body)
        self.assertNotIn(b"/hollin/", body)

    def test_signed_in_publication_and_proxy_readers(self):
        cases = [
            ("signed_in_missing_key", lambda: self.front.request("GET", "/pub/missing")),
            ("signed_in_missing_bucket", lambda: self.front.request("GET", "/gone/missing")),
            ("publication_missing_key", lambda: self._anonymous("/site/s3/pub/missing")),
            ("proxy_missing_key", lambda: self.front.request(
                "GET", "/far/missing", keys=("proxy-docs", self.proxy_secret))),
            ("proxy_missing_bucket", lambda: self.front.request(
                "GET", "/nowhere/missing", keys=("proxy-docs", self.proxy_secret))),
        ]
        for name, send in cases:
            with self.subTest(name):
                status, _, body = send()
                self.assertEqual(status, 404, body)
                self.assertIn(element(body, "Code"), ("NoSuchKey", "NoSuchBucket"))
                self.assertTellsNothingOfTheStore(body)

    def _anonymous(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.front.port, timeout=30)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, {}, response.read()
        finally:
            connection.close()


if __name__ == "__main__":
    unittest.main()
