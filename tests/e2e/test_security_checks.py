"""Hostile names and other accounts: keys, upload ids and copy sources with "..", "%2e%2e",
NUL, backslashes and overlong components never reach outside the account's buckets nor crash
a request into a 500; one account can never read, list, copy from or delete another's
objects; no secret key ever reaches a log, whatever the level."""

import base64
import hashlib
import http.client
import json
import os
import re
import subprocess
import time
import unittest
import urllib.parse

from botocore.exceptions import ClientError

import hollin_e2e

BUCKET = "vault"


def code_of(body):
    match = re.search(rb"<Code>([^<]*)</Code>", body)
    return match.group(1).decode() if match else None


class HostileNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.s3.put_object(Bucket=BUCKET, Key="inside", Body=b"inside")
        # Another account's object, one level up from this account's buckets.
        cls.other_secret = cls.server.create_account("neighbour")
        status, _, body = cls.server.request("PUT", "/nbucket", keys=("neighbour",
                                                                      cls.other_secret))
        assert status == 200, body
        status, _, body = cls.server.request("PUT", "/nbucket/private", body=b"neighbour's",
                                             keys=("neighbour", cls.other_secret))
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def files_outside_buckets(self):
        account = self.server.store / "hollin" / self.server.access
        files = set()
        for folder, _, names in os.walk(self.server.root):
            for name in names:
                path = os.path.join(folder, name)
                if not path.startswith(str(account / BUCKET) + "/"):
                    files.add(path)
        return files

    def test_hostile_keys_stay_inside_the_bucket_and_never_fail_as_500(self):
        before = self.files_outside_buckets()
        keys = [
            "%2e%2e/escaped", "%2e%2e/%2e%2e/%2e%2e/escaped", "a/%2e%2e/%2e%2e/escaped",
            "..%2fescaped", "%2e%2e%2f%2e%2e%2fescaped", "..%5c..%5cescaped",
            "a%5c..%5c..%5cescaped", "nul%00byte", "%00", "a/%00/b", "./dot", "a/./b",
            "%2e", "x/%2e%2e", "%2e%2e",
        ]
        for raw in keys:
            with self.subTest(key=raw):
                path = "/%s/%s" % (BUCKET, raw)
                status, _, body = self.server.request("PUT", path, body=b"hostile")
                self.assertLess(status, 500, body)
                status, _, body = self.server.request("GET", path)
                self.assertLess(status, 500, body)
                if status == 200:
                    self.assertEqual(body, b"hostile")
                status, _, body = self.server.request("DELETE", path)
                self.assertLess(status, 500, body)
        self.assertEqual(self.files_outside_buckets() - before, set())
        self.assertEqual(self.s3.get_object(Bucket=BUCKET, Key="inside")["Body"].read(),
                         b"inside")

    def test_overlong_names_are_refused_as_the_clients_fault(self):
        cases = [
            ("x" * 256, "one component over 255 bytes"),
            ("dir/" + "y" * 300 + "/z", "an inner component over 255 bytes"),
        ]
        for key, what in cases:
            with self.subTest(what):
                status, _, body = self.server.request("PUT", "/%s/%s" % (BUCKET, key), body=b"v")
                self.assertEqual(status, 400, body)
                self.assertIn(code_of(body), ("KeyTooLongError", "InvalidArgument"), body)
                for method in ("GET", "HEAD", "DELETE"):
                    status, _, body = self.server.request(method, "/%s/%s" % (BUCKET, key))
                    self.assertIn(status, (400, 404, 204), (method, body))
                status, _, body = self.server.request(
                    "PUT", "/%s/copy" % BUCKET, headers={"x-amz-copy-source": "%s/%s" % (
                        BUCKET, key)})
                self.assertIn(status, (400, 404), body)
                status, _, body = self.server.request(
                    "POST", "/%s/%s?uploads" % (BUCKET, key))
                self.assertEqual(status, 400, body)

    def test_hostile_upload_ids_and_copy_sources(self):
        for upload in ["../../hollin-keys.json", "%2e%2e%2f%2e%2e", "a%00b", "..\\..",
                       "0" * 64 + "/../x", "f" * 300]:
            with self.subTest(upload=upload):
                q = urllib.parse.quote(upload, safe="")
                for method, query, body in [("GET", "uploadId=%s" % q, b""),
                                            ("PUT", "partNumber=1&uploadId=%s" % q, b"p"),
                                            ("POST", "uploadId=%s" % q,
                                             b"<CompleteMultipartUpload/>"),
                                            ("DELETE", "uploadId=%s" % q, b"")]:
                    status, _, answer = self.server.request(
                        method, "/%s/k?%s" % (BUCKET, query), body=body)
                    self.assertIn(status, (400, 404), (method, answer))
        sources = ["/%s/../neighbour/nbucket/private" % BUCKET,
                   "%s/%%2e%%2e/%%2e%%2e/neighbour/nbucket/private" % BUCKET,
                   "/../../neighbour/nbucket/private", "nbucket/private",
                   "%s/..%%5c..%%5cneighbour%%5cnbucket%%5cprivate" % BUCKET,
                   "%s/inside%%00" % BUCKET]
        for source in sources:
            with self.subTest(source=source):
                for header in ("x-amz-copy-source", "x-amz-rename-source"):
                    query = "?renameObject" if header == "x-amz-rename-source" else ""
                    status, _, answer = self.server.request(
                        "PUT", "/%s/stolen%s" % (BUCKET, query), headers={header: source})
                    self.assertIn(status, (400, 403, 404), (header, answer))
                    with self.assertRaises(ClientError):
                        self.s3.head_object(Bucket=BUCKET, Key="stolen")


class OtherAccounts(unittest.TestCase):
    """Two accounts, each with a bucket of the same name and one of its own."""

    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.owner = cls.server.boto3()
        cls.owner.create_bucket(Bucket="mine")
        cls.owner.create_bucket(Bucket="same-name")
        cls.owner.put_object(Bucket="mine", Key="secret.txt", Body=b"owner only")
        cls.owner.put_object(Bucket="same-name", Key="secret.txt", Body=b"owner's twin")
        cls.keys = ("intruder", cls.server.create_account("intruder", "--bucket-deletion"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def intruder(self, method, path, headers=None, body=b""):
        return self.server.request(method, path, headers=headers, body=body, keys=self.keys)

    def test_another_accounts_buckets_are_out_of_reach(self):
        self.assertEqual(self.intruder("PUT", "/theirs")[0], 200)
        self.assertEqual(self.intruder("PUT", "/same-name")[0], 200)
        attempts = [
            ("GET", "/mine/secret.txt", None),
            ("HEAD", "/mine/secret.txt", None),
            ("GET", "/mine?list-type=2", None),
            ("GET", "/mine?uploads", None),
            ("GET", "/mine/secret.txt?attributes", {"x-amz-object-attributes": "ETag"}),
            ("PUT", "/theirs/copy", {"x-amz-copy-source": "mine/secret.txt"}),
            ("PUT", "/theirs/copy", {"x-amz-copy-source": "/theirs/../mine/secret.txt"}),
            ("PUT", "/theirs/copy",
             {"x-amz-copy-source": "theirs/%2e%2e/%2e%2e/e2e-access/mine/secret.txt"}),
            ("PUT", "/theirs/copy?renameObject",
             {"x-amz-rename-source": "../../e2e-access/mine/secret.txt"}),
            ("DELETE", "/mine/secret.txt", None),
            ("DELETE", "/mine", None),
            ("PUT", "/mine/secret.txt", None),
        ]
        for method, path, headers in attempts:
            with self.subTest(method=method, path=path, headers=headers):
                status, _, body = self.intruder(method, path, headers=headers)
                self.assertIn(status, (400, 403, 404), body)
                if method == "GET":
                    self.assertNotIn(b"owner only", body)
        # The same name in another account is another bucket.
        status, _, body = self.intruder("GET", "/same-name/secret.txt")
        self.assertEqual(status, 404, body)
        status, _, body = self.intruder("GET", "/same-name?list-type=2")
        self.assertEqual(status, 200)
        self.assertNotIn(b"secret.txt", body)
        status, _, body = self.intruder("POST", "/same-name?delete", body=(
            b"<Delete><Object><Key>secret.txt</Key></Object></Delete>"),
            headers={"Content-MD5": "dhvBpMFdHmfjw3bFfSWGxQ=="})
        status, _, body = self.intruder("GET", "/", None)
        self.assertNotIn(b"<Name>mine</Name>", body)
        # Everything of the owner's is as it was.
        self.assertEqual(self.owner.get_object(Bucket="mine", Key="secret.txt")["Body"].read(),
                         b"owner only")
        self.assertEqual(
            self.owner.get_object(Bucket="same-name", Key="secret.txt")["Body"].read(),
            b"owner's twin")


class SecondServer(hollin_e2e.HollinServer):
    """Another `hollin serve` on the first one's store, as a second host would run it."""

    def __init__(self, first, serve_args=()):
        super().__init__(serve_args=serve_args)
        self.root, self.store, self.home = first.root, first.store, first.home
        self.access, self.secret = first.access, first.secret
        self._launch()
        self._write_client_configs()

    def stop(self):
        self._tmp = None  # the store belongs to the first server
        super().stop()


class AccountChangesReachEveryServer(unittest.TestCase):
    def test_a_revoked_key_stops_working_on_every_server_without_invalidate(self):
        first = hollin_e2e.HollinServer().start()
        second = None
        try:
            second = SecondServer(first)
            secret = first.create_account("leaving")
            for server in (first, second):
                status, _, body = server.request("GET", "/", keys=("leaving", secret))
                self.assertEqual(status, 200, body)
            subprocess.run([first.hollin, "account", "revoke", "--folder", str(first.store),
                            "leaving", secret], check=True, capture_output=True, timeout=60)
            for server in (first, second):
                self.assertTrue(hollin_e2e.wait_until(
                    lambda: server.request("GET", "/", keys=("leaving", secret))[0] == 403,
                    timeout=5), "port %d still takes the revoked key" % server.port)
            # The account that stays works throughout.
            self.assertEqual(second.request("GET", "/")[0], 200)
        finally:
            if second is not None:
                second.stop()
            first.stop()

    def test_an_account_named_dot_is_refused_when_the_server_loads_it(self):
        server = hollin_e2e.HollinServer().start()
        try:
            s3 = server.boto3()
            s3.create_bucket(Bucket="kept")
            # Filed by hand, as an earlier version of `account create .` did.
            keys_file = server.store / "hollin" / "hollin-keys.json"
            records = json.loads(keys_file.read_text())
            dot_key = hashlib.sha256(b"\x01" + b"." + b"dotsecret").hexdigest()
            records[dot_key] = {"access": ".", "secret": "dotsecret", "bucket-deletion": True}
            keys_file.write_text(json.dumps(records))
            server.request("POST", "/", headers={"larder-action": "invalidate"}, sign=False)
            status, _, body = server.request("GET", "/", keys=(".", "dotsecret"))
            self.assertEqual(status, 403, body)
            self.assertNotIn(server.access.encode(), body)
            status, _, _ = server.request("DELETE", "/" + server.access, keys=(".", "dotsecret"))
            self.assertEqual(status, 403)
            self.assertTrue(server.bucket_path("kept").is_dir())
            self.assertTrue(hollin_e2e.wait_until(
                lambda: "cannot be used: the account filed under \"%s\"" % dot_key
                in server.output()))
        finally:
            server.stop()


class SecretsStayOutOfLogs(unittest.TestCase):
    def test_no_level_logs_a_secret(self):
        logs = None
        server = hollin_e2e.HollinServer()
        server.start()
        try:
            logs = server.root / "logs"
            logs.mkdir()
            proxy_secret = "proxy-secret-never-logged"
            subprocess.run(
                [server.hollin, "account", "update", "--folder", str(server.store),
                 server.access, server.secret, "--log-errors", str(logs / "errors.log"),
                 "--log-infos", str(logs / "infos.log"), "--log-requests",
                 str(logs / "requests.log"), "--log-s3-data", str(logs / "data.log"),
                 "--log-debug", str(logs / "debug.log")],
                check=True, capture_output=True, timeout=60)
            other = server.create_account("proxied", "--proxy-url", "http://127.0.0.1:9",
                                          "--proxy-access", "p", "--proxy-secret", proxy_secret,
                                          "--log-debug", str(logs / "proxy-debug.log"))
            server.crash()
            server.serve_args = ["--log-auth", str(logs / "auth.log")]
            server.restart()
            s3 = server.boto3()
            s3.create_bucket(Bucket="logged")
            s3.put_object(Bucket="logged", Key="k", Body=b"body")
            s3.get_object(Bucket="logged", Key="k")["Body"].read()
            url = s3.generate_presigned_url("get_object", Params={"Bucket": "logged", "Key": "k"})
            import urllib.request
            urllib.request.urlopen(url).read()
            server.boto3(signature="s3").list_objects(Bucket="logged")
            # Wrong secrets, a wrong signature, an unknown key, and the proxied account.
            for keys in [(server.access, "wrong" + server.secret), ("nobody", "x"),
                         ("proxied", other)]:
                server.request("GET", "/logged/k", keys=keys)
            server.request("GET", "/logged/k", sign=False, headers={
                "Authorization": "AWS4-HMAC-SHA256 Credential=%s/20240506/us-east-1/s3/"
                "aws4_request, SignedHeaders=host, Signature=%s" % (server.access, "0" * 64)})
            hollin_e2e.wait_until(lambda: any(logs.iterdir()), 5)
            texts = {"server output": server.output()}
            for path in logs.iterdir():
                texts[path.name] = path.read_text(errors="replace")
            self.assertTrue(any(texts[name] for name in texts if name != "server output"))
            for name, text in texts.items():
                for secret in (server.secret, other, proxy_secret):
                    self.assertNotIn(secret, text, name)
        finally:
            server.stop()


class LogsAreNoOracle(unittest.TestCase):
    """What the server logs never lets a reader sign or replay a request, nor forge a line."""

    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer()
        cls.server.start()
        cls.logs = cls.server.root / "logs"
        cls.logs.mkdir()
        subprocess.run(
            [cls.server.hollin, "account", "update", "--folder", str(cls.server.store),
             cls.server.access, cls.server.secret, "--log-requests",
             str(cls.logs / "requests.log"), "--log-debug", str(cls.logs / "debug.log"),
             "--log-infos", str(cls.logs / "infos.log"), "--log-errors",
             str(cls.logs / "errors.log")], check=True, capture_output=True, timeout=60)
        site = cls.server.root / "site"
        site.mkdir()
        subprocess.run([cls.server.hollin, "www", "set", cls.server.access, "--web-folder",
                        str(site), "--folder", str(cls.server.store)], check=True,
                       capture_output=True, timeout=60)
        cls.server.crash()
        cls.server.serve_args = ["--log-auth", str(cls.logs / "auth.log")]
        cls.server.restart()
        cls.server.boto3().create_bucket(Bucket="logged")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def log_texts(self):
        hollin_e2e.wait_until(lambda: self.server._process is None or
                              all(p.stat().st_size for p in self.logs.iterdir()), 2)
        time.sleep(0.2)  # the writer thread appends behind the answers
        texts = {"server output": self.server.output()}
        for path in self.logs.iterdir():
            texts[path.name] = path.read_text(errors="replace")
        return texts

    def signature_of(self, method, path, body=b""):
        headers = hollin_e2e.signed_headers(self.server.endpoint, method, path, {}, body,
                                            (self.server.access, self.server.secret))
        return headers, re.search(r"Signature=([0-9a-f]{64})", headers["Authorization"]).group(1)

    def test_no_signature_reaches_the_auth_log(self):
        signatures = []
        headers, valid = self.signature_of("GET", "/logged?list-type=2")
        signatures.append(valid)
        status, _, body = self.server.request("GET", "/logged?list-type=2", headers=headers,
                                              sign=False)
        self.assertEqual(status, 200, body)
        # A forger's DELETE: the server derives the signature it would need.
        headers, needed = self.signature_of("DELETE", "/logged")
        signatures.append(needed)
        headers["Authorization"] = headers["Authorization"].replace(needed, "0" * 64)
        status, _, _ = self.server.request("DELETE", "/logged", headers=headers, sign=False)
        self.assertEqual(status, 403)
        url = self.server.boto3().generate_presigned_url(
            "list_objects_v2", Params={"Bucket": "logged"}, ExpiresIn=300)
        signatures.append(re.search(r"X-Amz-Signature=([0-9a-f]{64})", url).group(1))
        import urllib.request
        urllib.request.urlopen(url, timeout=30).read()
        self.server.boto3(signature="s3").list_objects(Bucket="logged")
        texts = self.log_texts()
        self.assertIn("stringToSign", texts["auth.log"])
        for name, text in texts.items():
            for signature in signatures:
                self.assertNotIn(signature, text, name)
            self.assertNotRegex(text, r"AWS [^ :]+:[A-Za-z0-9+/]{27}=", name)
        for path in self.logs.iterdir():
            with self.subTest(log=path.name):
                self.assertEqual(path.stat().st_mode & 0o777, 0o600)

    def test_request_log_keeps_identities_and_drops_credentials(self):
        customer_key = base64.b64encode(b"k" * 32).decode()
        token = "session-token-never-logged"
        url = self.server.boto3().generate_presigned_url(
            "get_object", Params={"Bucket": "logged", "Key": "nothing"}, ExpiresIn=300)
        presigned = re.search(r"X-Amz-Signature=([0-9a-f]{64})", url).group(1)
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            body = b"customer data"
            headers = hollin_e2e.signed_headers(
                self.server.endpoint, "PUT", "/logged/sse", {
                    "x-amz-server-side-encryption-customer-algorithm": "AES256",
                    "x-amz-server-side-encryption-customer-key": customer_key,
                    "x-amz-server-side-encryption-customer-key-MD5":
                        base64.b64encode(hashlib.md5(b"k" * 32).digest()).decode(),
                    "x-amz-security-token": token}, body,
                (self.server.access, self.server.secret))
            header_signature = re.search(r"Signature=([0-9a-f]{64})",
                                         headers["Authorization"]).group(1)
            connection.request("PUT", "/logged/sse", body=body, headers=headers)
            connection.getresponse().read()
            # The connection's next request, after the body.
            connection.request("GET", url[len(self.server.endpoint):])
            self.assertEqual(connection.getresponse().status, 404)
        finally:
            connection.close()
        text = self.log_texts()["requests.log"]
        self.assertIn("PUT /logged/sse", text)
        self.assertIn("Credential=%s/" % self.server.access, text)
        self.assertIn("SignedHeaders=", text)
        self.assertIn("X-Amz-Credential=%s%%2F" % self.server.access, text)
        self.assertIn("REDACTED", text)
        for secret in (customer_key, token, header_signature, presigned):
            self.assertNotIn(secret, text)

    def test_a_key_with_a_line_feed_forges_no_line(self):
        forged = "ERROR - hollin-0.6.5: forged @ Mon, 01 Jan 2026 00:00:00.000 UTC: rm"
        target = "/s3/logged/a%0A" + urllib.parse.quote(forged) + "%0D%0A" + \
            urllib.parse.quote(forged)
        status, _, _ = self.server.request("GET", target, sign=False)
        self.assertEqual(status, 404)
        texts = self.log_texts()
        self.assertTrue(any("a\\nERROR - hollin-0.6.5: forged" in t for t in texts.values()),
                        texts)
        for name, text in texts.items():
            for line in text.splitlines():
                self.assertFalse(line.startswith("ERROR - hollin-0.6.5: forged"), name)


class LogFileModeSetting(unittest.TestCase):
    def test_log_files_take_the_mode_the_setting_names(self):
        server = hollin_e2e.HollinServer()
        server.start()
        try:
            log = server.root / "auth.log"
            server.crash()
            server.serve_args = ["--log-auth", str(log), "--log-file-mode", "0640"]
            server.restart()
            server.boto3().list_buckets()
            self.assertTrue(hollin_e2e.wait_until(log.exists))
            self.assertEqual(log.stat().st_mode & 0o777, 0o640)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
