"""Request proxying: an account of one server fronting another server, re-signed and relayed."""

import hashlib
import hmac
import http.client
import http.server
import os
import socket
import subprocess
import threading
import time
import unittest

from botocore.exceptions import ClientError

from hollin_e2e import REGION, HollinServer, signed_headers, wait_until


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Recorder:
    """An HTTP hop between the front server and the remote that keeps every request it passes
    on, exactly as it went over the wire."""

    def __init__(self, remote_port):
        self.requests = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    body = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        body += self.rfile.read(size)
                        self.rfile.readline()
                        if size == 0:
                            return body
                return self.rfile.read(int(self.headers.get("Content-Length", "0")))

            def handle_one(self):
                body = self.read_body()
                headers = [(k, v) for k, v in self.headers.items()
                           if k.lower() != "transfer-encoding"]
                recorder.requests.append((self.command, self.path, headers, body))
                status, answer_headers, answer = send(remote_port, self.command, self.path,
                                                      headers, body)
                self.send_response(status)
                for name, value in answer_headers:
                    if name.lower() not in ("content-length", "transfer-encoding",
                                            "connection"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(answer)

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_one

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def send(port, method, target, headers, body):
    """One request exactly as given (Host included, with the body's own length)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for name, value in headers:
            if name.lower() != "content-length":
                connection.putheader(name, value)
        if body or method in ("PUT", "POST"):
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        connection.close()


def signing_key(secret, date):
    key = ("AWS4" + secret).encode()
    for part in (date, REGION, "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


def signed_chunks(headers, secret, chunks):
    """The body of a signed streaming upload (STREAMING-AWS4-HMAC-SHA256-PAYLOAD) whose
    header signature is in headers."""
    timestamp = headers["X-Amz-Date"]
    scope = "%s/%s/s3/aws4_request" % (timestamp[:8], REGION)
    previous = headers["Authorization"].rsplit("Signature=", 1)[1]
    key = signing_key(secret, timestamp[:8])
    body = b""
    for chunk in list(chunks) + [b""]:
        to_sign = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", timestamp, scope, previous,
                             hashlib.sha256(b"").hexdigest(),
                             hashlib.sha256(chunk).hexdigest()])
        previous = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
        body += b"%x;chunk-signature=%s\r\n%s\r\n" % (len(chunk), previous.encode(), chunk)
    return body


class ForwardedRequestsCannotBeReplayed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.remote = HollinServer().start()
        cls.front = HollinServer().start()
        cls.recorder = Recorder(cls.remote.port)
        cls.secret = cls.front.create_account(
            "proxy-recorded", "--proxy-url", cls.recorder.url, "--proxy-access",
            cls.remote.access, "--proxy-secret", cls.remote.secret)
        cls.keys = ("proxy-recorded", cls.secret)

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()
        cls.front.stop()
        cls.remote.stop()

    def recorded(self, method, path):
        return [r for r in self.recorder.requests if r[0] == method and
                r[1].split("?")[0] == path][-1]

    def assert_signed_in_the_header(self, target, headers):
        self.assertNotIn("X-Amz-Expires", target)
        self.assertNotIn("X-Amz-Signature", target)
        authorization = dict((k.lower(), v) for k, v in headers)["authorization"]
        self.assertTrue(authorization.startswith(
            "AWS4-HMAC-SHA256 Credential=%s/" % self.remote.access), authorization)
        signed = authorization.split("SignedHeaders=")[1].split(",")[0].split(";")
        for name in ("host", "x-amz-content-sha256", "x-amz-date"):
            self.assertIn(name, signed)
        return signed

    def client(self):
        import boto3
        from botocore.config import Config
        return boto3.session.Session().client(
            "s3", endpoint_url=self.front.endpoint, region_name=REGION,
            aws_access_key_id=self.keys[0], aws_secret_access_key=self.keys[1],
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1}))

    def test_a_captured_upload_replayed_with_other_bytes_is_refused(self):
        front = self.client()
        front.create_bucket(Bucket="recorded")
        front.put_object(Bucket="recorded", Key="k", Body=b"original", Metadata={"c": "1"})
        self.assertEqual(front.get_object(Bucket="recorded", Key="k")["Body"].read(),
                         b"original")
        method, target, headers, body = self.recorded("PUT", "/recorded/k")
        signed = self.assert_signed_in_the_header(target, headers)
        self.assertIn("x-amz-meta-c", signed)
        self.assertEqual(dict((k.lower(), v) for k, v in headers)["x-amz-content-sha256"],
                         hashlib.sha256(b"original").hexdigest())
        # The capture replayed as it is is the client's own request again (within the clock
        # skew); with other bytes or another header it is refused.
        status, _, answer = send(self.remote.port, method, target, headers, b"tampered")
        self.assertGreaterEqual(status, 400, answer)
        changed = [(k, "2" if k.lower() == "x-amz-meta-c" else v) for k, v in headers]
        status, _, answer = send(self.remote.port, method, target, changed, body)
        self.assertEqual(status, 403, answer)
        self.assertEqual(self.remote.request("GET", "/recorded/k")[2], b"original")

    def test_a_signed_stream_is_signed_again_chunk_by_chunk(self):
        front = self.client()
        front.create_bucket(Bucket="streamed")
        chunks = [b"a" * 70000, b"b" * 1000]
        headers = signed_headers(self.front.endpoint, "PUT", "/streamed/s", {
            "x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
            "x-amz-decoded-content-length": str(sum(map(len, chunks))),
            "Content-Encoding": "aws-chunked"}, b"", self.keys)
        body = signed_chunks(headers, self.secret, chunks)
        connection = http.client.HTTPConnection("127.0.0.1", self.front.port, timeout=30)
        try:
            connection.request("PUT", "/streamed/s", body=body, headers=headers)
            answer = connection.getresponse()
            self.assertEqual(answer.status, 200, answer.read())
            answer.read()
            # The connection's next request, after the body.
            connection.request("GET", "/streamed/s", headers=signed_headers(
                self.front.endpoint, "GET", "/streamed/s", {}, b"", self.keys))
            answer = connection.getresponse()
            self.assertEqual(answer.read(), b"".join(chunks))
        finally:
            connection.close()
        method, target, headers, body = self.recorded("PUT", "/streamed/s")
        self.assert_signed_in_the_header(target, headers)
        self.assertEqual(dict((k.lower(), v) for k, v in headers)["x-amz-content-sha256"],
                         "STREAMING-AWS4-HMAC-SHA256-PAYLOAD")
        tampered = body.replace(b"b" * 1000, b"c" * 1000)
        status, _, answer = send(self.remote.port, method, target, headers, tampered)
        self.assertGreaterEqual(status, 400, answer)
        self.assertEqual(self.remote.request("GET", "/streamed/s")[2], b"".join(chunks))


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.remote = HollinServer().start()
        cls.front = HollinServer().start()
        remote_url = cls.remote.endpoint
        cls.proxy_secret = cls.front.create_account(
            "proxy-acct", "--proxy-url", remote_url, "--proxy-access", cls.remote.access,
            "--proxy-secret", cls.remote.secret)
        cls.reader_secret = cls.front.create_account(
            "proxy-reader", "--readonly", "--proxy-url", remote_url, "--proxy-access",
            cls.remote.access, "--proxy-secret", cls.remote.secret)
        cls.down_secret = cls.front.create_account(
            "proxy-down", "--proxy-url", "http://127.0.0.1:%d" % free_port(), "--proxy-access",
            "x", "--proxy-secret", "y")

    @classmethod
    def tearDownClass(cls):
        cls.front.stop()
        cls.remote.stop()

    def client(self, access, secret, **config):
        import boto3
        from botocore.config import Config
        return boto3.session.Session().client(
            "s3", endpoint_url=self.front.endpoint, region_name="us-east-1",
            aws_access_key_id=access, aws_secret_access_key=secret,
            config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                          **config))

    def aws(self, access, secret, *args, check=True, input_bytes=None):
        env = self.front.client_env()
        env["AWS_ACCESS_KEY_ID"] = access
        env["AWS_SECRET_ACCESS_KEY"] = secret
        done = subprocess.run(["aws", "--endpoint-url", self.front.endpoint] + list(args),
                              env=env, capture_output=True, input=input_bytes, timeout=300)
        if check and done.returncode != 0:
            raise AssertionError("aws %s: %s%s" % (args, done.stdout, done.stderr))
        return done

    def test_boto3_round_trip_lands_on_the_remote(self):
        s3 = self.client("proxy-acct", self.proxy_secret)
        s3.create_bucket(Bucket="fronted")
        s3.put_object(Bucket="fronted", Key="dir/a b.txt", Body=b"hello remote",
                      Metadata={"colour": "blue"}, ContentType="text/plain")
        stored = self.remote.bucket_path("fronted")
        self.assertTrue(stored.is_dir())
        self.assertFalse((self.front.store / "hollin" / "proxy-acct" / "fronted").exists())
        got = s3.get_object(Bucket="fronted", Key="dir/a b.txt")
        self.assertEqual(got["Body"].read(), b"hello remote")
        self.assertEqual(got["Metadata"], {"colour": "blue"})
        self.assertEqual(got["ContentType"], "text/plain")
        ranged = s3.get_object(Bucket="fronted", Key="dir/a b.txt", Range="bytes=6-")
        self.assertEqual(ranged["Body"].read(), b"remote")
        listed = s3.list_objects_v2(Bucket="fronted")
        self.assertEqual([o["Key"] for o in listed["Contents"]], ["dir/a b.txt"])
        with self.assertRaises(ClientError) as missing:
            s3.get_object(Bucket="fronted", Key="nope")
        self.assertEqual(missing.exception.response["Error"]["Code"], "NoSuchKey")
        s3.delete_object(Bucket="fronted", Key="dir/a b.txt")
        s3.delete_bucket(Bucket="fronted")
        self.assertFalse(stored.exists())

    def test_aws_cli_large_object_is_byte_exact(self):
        access, secret = "proxy-acct", self.proxy_secret
        self.aws(access, secret, "s3", "mb", "s3://big")
        data = os.urandom(3 * 1024 * 1024 + 123)
        path = self.front.root / "big.bin"
        path.write_bytes(data)
        # A single PUT with a streamed body, then a multipart upload.
        self.aws(access, secret, "s3", "cp", str(path), "s3://big/one.bin",
                 "--expected-size", str(len(data)))
        self.aws(access, secret, "configure", "set", "default.s3.multipart_threshold", "5MB")
        big = os.urandom(12 * 1024 * 1024 + 7)
        bigpath = self.front.root / "bigger.bin"
        bigpath.write_bytes(big)
        self.aws(access, secret, "s3", "cp", str(bigpath), "s3://big/multi.bin")
        out = self.front.root / "back.bin"
        for key, expected in (("one.bin", data), ("multi.bin", big)):
            with self.subTest(key=key):
                self.aws(access, secret, "s3", "cp", "s3://big/" + key, str(out))
                self.assertEqual(hashlib.sha256(out.read_bytes()).hexdigest(),
                                 hashlib.sha256(expected).hexdigest())
                remote_copy = self.remote.request("GET", "/big/" + key)
                self.assertEqual(remote_copy[2], expected)
        listed = self.aws(access, secret, "s3", "ls", "s3://big/").stdout.decode()
        self.assertIn("one.bin", listed)
        self.assertIn("multi.bin", listed)
        self.aws(access, secret, "s3", "rb", "--force", "s3://big")

    def test_rclone_copies_through_the_proxy(self):
        env = self.front.client_env()
        env["RCLONE_CONFIG_HOLLIN_ACCESS_KEY_ID"] = "proxy-acct"
        env["RCLONE_CONFIG_HOLLIN_SECRET_ACCESS_KEY"] = self.proxy_secret
        source = self.front.root / "rc"
        source.mkdir()
        (source / "one.txt").write_bytes(b"rclone one")
        (source / "two.bin").write_bytes(os.urandom(70000))

        def rclone(*args):
            done = subprocess.run(["rclone"] + list(args), env=env, capture_output=True,
                                  timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout

        rclone("mkdir", "hollin:rcb")
        rclone("copy", str(source), "hollin:rcb/dir")
        self.assertEqual(rclone("cat", "hollin:rcb/dir/one.txt"), b"rclone one")
        self.assertEqual(sorted(rclone("lsf", "hollin:rcb/dir").decode().split()),
                         ["one.txt", "two.bin"])
        self.assertEqual(self.remote.request("GET", "/rcb/dir/two.bin")[2],
                         (source / "two.bin").read_bytes())

    def test_presigned_get_is_forwarded_with_fresh_credentials(self):
        import urllib.request
        s3 = self.client("proxy-acct", self.proxy_secret)
        s3.create_bucket(Bucket="presig")
        s3.put_object(Bucket="presig", Key="p.txt", Body=b"presigned")
        url = s3.generate_presigned_url("get_object", Params={"Bucket": "presig", "Key": "p.txt"},
                                        ExpiresIn=300)
        with urllib.request.urlopen(url, timeout=30) as answer:
            self.assertEqual(answer.read(), b"presigned")

    def test_proxied_requests_and_answers_are_logged_with_one_request_id(self):
        log = self.front.root / "proxy-requests.log"
        secret = self.front.create_account(
            "proxy-logged", "--log-requests", str(log), "--proxy-url", self.remote.endpoint,
            "--proxy-access", self.remote.access, "--proxy-secret", self.remote.secret)
        status, headers, _ = self.front.request("GET", "/", keys=("proxy-logged", secret))
        self.assertEqual(status, 200)
        request_id = headers["x-amz-request-id"]
        self.assertTrue(wait_until(lambda: log.exists() and "S3 Response" in log.read_text()))
        text = log.read_text()
        self.assertIn("S3 Request", text)
        self.assertIn(request_id, text)

    def test_readonly_proxy_account_reads_but_never_writes(self):
        writer = self.client("proxy-acct", self.proxy_secret)
        writer.create_bucket(Bucket="shared")
        writer.put_object(Bucket="shared", Key="k", Body=b"v")
        reader = self.client("proxy-reader", self.reader_secret)
        self.assertEqual(reader.get_object(Bucket="shared", Key="k")["Body"].read(), b"v")
        self.assertEqual(reader.head_object(Bucket="shared", Key="k")["ContentLength"], 1)
        for call in (lambda: reader.put_object(Bucket="shared", Key="k2", Body=b"x"),
                     lambda: reader.delete_object(Bucket="shared", Key="k"),
                     lambda: reader.create_bucket(Bucket="other")):
            with self.assertRaises(ClientError) as refused:
                call()
            self.assertEqual(refused.exception.response["Error"]["Code"], "MethodNotAllowed")
        self.assertFalse((self.remote.bucket_path("shared") / "0" / "k2").exists())
        self.assertEqual(self.remote.request("GET", "/shared/k")[2], b"v")

    def test_remote_down_answers_quickly(self):
        s3 = self.client("proxy-down", self.down_secret)
        started = time.monotonic()
        with self.assertRaises(ClientError) as failed:
            s3.list_buckets()
        self.assertLess(time.monotonic() - started, 20)
        # The remote is at fault, not the caller's credentials: a gateway's answer.
        self.assertEqual(failed.exception.response["ResponseMetadata"]["HTTPStatusCode"], 502)
        self.assertEqual(failed.exception.response["Error"]["Code"], "BadGateway")

    def test_answers_carry_this_servers_request_id(self):
        status, headers, _ = self.front.request("GET", "/", keys=("proxy-acct", self.proxy_secret))
        self.assertEqual(status, 200)
        self.assertRegex(headers["x-amz-request-id"], "^[0-9a-f]{16}$")

    def test_publication_of_a_proxy_account_reads_the_remote(self):
        s3 = self.client("proxy-acct", self.proxy_secret)
        s3.create_bucket(Bucket="pubrem")
        s3.put_object(Bucket="pubrem", Key="x.txt", Body=b"from remote")
        web = self.front.root / "pweb"
        web.mkdir()
        subprocess.run([self.front.hollin, "www", "set", "proxy-acct", "--path", "rem",
                        "--web-folder", str(web), "--folder", str(self.front.store)],
                       check=True, capture_output=True)
        self.front.request("POST", "/", headers={"larder-action": "invalidate"}, sign=False)
        status, _, body = self.front.request("GET", "/rem/s3/pubrem/x.txt", sign=False)
        self.assertEqual((status, body), (200, b"from remote"))
        status, _, body = self.front.request("GET", "/rem/s3/pubrem", sign=False)
        self.assertIn(b"<Key>x.txt</Key>", body)
        status, _, _ = self.front.request("PUT", "/rem/s3/pubrem/y.txt", body=b"y", sign=False)
        self.assertEqual(status, 403)


if __name__ == "__main__":
    unittest.main()
