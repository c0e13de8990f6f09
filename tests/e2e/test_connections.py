"""Connections as clients use them: every body framing and checksum form keeps its connection
for the next request, answers given before the body was read say truthfully whether the
connection stays and reach the client whole, request framing that smuggling relies on is
refused before anything is stored, and a proxy forwards no header the client's Connection
header names."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import pathlib
import shutil
import socket
import subprocess
import threading
import time
import unittest
import zlib

import hollin_e2e

BUCKET = "conn"
JS_DIR = pathlib.Path(__file__).resolve().parent / "js"


def crc32_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


def http_chunked(body, pieces=3, trailers=b""):
    """body in HTTP/1.1 chunked framing, cut into a few chunks, then the given trailer lines."""
    step = max(1, len(body) // pieces + 1)
    out = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + step]), body[i:i + step])
                   for i in range(0, len(body), step))
    return out + b"0\r\n" + trailers + b"\r\n"


class Wire:
    """One client connection driven byte by byte."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.pending = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        piece = self.sock.recv(65536)
        if not piece:
            raise ConnectionError("the server closed the connection")
        self.pending += piece

    def _take_line(self):
        while b"\r\n" not in self.pending:
            self._fill()
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line

    def _take(self, n):
        while len(self.pending) < n:
            self._fill()
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def response(self, head_request=False):
        """(status, lower-cased headers, body) of the next answer, interim ones included."""
        while b"\r\n\r\n" not in self.pending:
            self._fill()
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if status < 200 or head_request or status in (204, 304):
            return status, headers, b""
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._take_line().split(b";")[0], 16)
                if size == 0:
                    while self._take_line():
                        pass
                    return status, headers, body
                body += self._take(size)
                self._take(2)
        if "content-length" in headers:
            return status, headers, self._take(int(headers["content-length"]))
        body = self.pending
        while True:
            piece = self.sock.recv(65536)
            if not piece:
                self.pending = b""
                return status, headers, body
            body += piece

    def ends_gracefully(self, timeout=10):
        """True when the server ends the connection with its end of stream, not a reset."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return False


class ServerFixture(unittest.TestCase):
    serve_args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer(serve_args=cls.serve_args).start()
        status, _, body = cls.server.request("PUT", "/" + BUCKET)
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def signed_head(self, method, path, headers, body=b"", sign_body=None):
        """The request head text, signed for the server's account."""
        s = self.server
        headers = dict(headers)
        signed = s._signed_headers(method, path, headers, body if sign_body is None else sign_body,
                                   (s.access, s.secret))
        signed.setdefault("Host", "127.0.0.1:%d" % s.port)
        return ("%s %s HTTP/1.1\r\n" % (method, path) +
                "".join("%s: %s\r\n" % item for item in signed.items()) + "\r\n").encode()

    def stored(self, key):
        path = self.server.bucket_path(BUCKET) / "0" / key
        return path.read_bytes() if path.exists() else None

    def get_on(self, wire, key):
        wire.send(self.signed_head("GET", "/%s/%s" % (BUCKET, key), {}))
        return wire.response()


class BodiesKeepTheirConnection(ServerFixture):
    """Every way a client may frame an upload leaves the connection ready for its next
    request."""

    def aws_chunked_signed(self, path, data):
        """Head fields and body of a STREAMING-AWS4-HMAC-SHA256-PAYLOAD upload."""
        s = self.server
        fields = {"x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
                  "Content-Encoding": "aws-chunked",
                  "x-amz-decoded-content-length": str(len(data))}
        signed = s._signed_headers("PUT", path, dict(fields), b"", (s.access, s.secret))
        stamp = signed["X-Amz-Date"]
        previous = signed["Authorization"].rsplit("Signature=", 1)[1]
        scope = "%s/%s/s3/aws4_request" % (stamp[:8], hollin_e2e.REGION)
        key = ("AWS4" + s.secret).encode()
        for part in (stamp[:8], hollin_e2e.REGION, "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        empty = hashlib.sha256(b"").hexdigest()
        body = b""
        half = len(data) // 2
        for chunk in (data[:half], data[half:], b""):
            text = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", stamp, scope, previous, empty,
                              hashlib.sha256(chunk).hexdigest()])
            previous = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
            body += b"%x;chunk-signature=%s\r\n%s\r\n" % (len(chunk), previous.encode(), chunk)
        signed.setdefault("Host", "127.0.0.1:%d" % s.port)
        return signed, body

    def test_every_body_framing_then_the_next_request_on_the_connection(self):
        data = os.urandom(70000) + b"end"
        unsigned_trailer = {
            "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
            "Content-Encoding": "aws-chunked",
            "x-amz-decoded-content-length": str(len(data)),
            "x-amz-trailer": "x-amz-checksum-crc32",
            "x-amz-sdk-checksum-algorithm": "CRC32",
        }
        trailer_body = b"%x\r\n%s\r\n0\r\nx-amz-checksum-crc32:%s\r\n\r\n" % (
            len(data), data, crc32_b64(data).encode())
        sha = hashlib.sha256(data).hexdigest()
        # (name, head fields, body as framed by aws-chunked or not, HTTP framing, expect 100)
        cases = [
            ("content-length", {"x-amz-content-sha256": sha}, data, "length", False),
            ("content-length, 100-continue", {"x-amz-content-sha256": sha}, data, "length",
             True),
            ("chunked", {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, data, "chunked", False),
            ("chunked with trailer fields", {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, data,
             "chunked+trailers", False),
            ("chunked, 100-continue", {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, data,
             "chunked", True),
            ("aws-chunked signed, content-length", "signed", None, "length", False),
            ("aws-chunked signed in chunked", "signed", None, "chunked", False),
            ("aws-chunked trailer checksum, content-length", unsigned_trailer, trailer_body,
             "length", False),
            # What the JavaScript SDK sends for a stream body by default.
            ("aws-chunked trailer checksum in chunked", unsigned_trailer, trailer_body,
             "chunked", False),
            ("aws-chunked trailer checksum in chunked, 100-continue", unsigned_trailer,
             trailer_body, "chunked", True),
        ]
        for i, (name, fields, body, framing, expect) in enumerate(cases):
            with self.subTest(name):
                key = "framing-%d" % i
                path = "/%s/%s" % (BUCKET, key)
                if fields == "signed":
                    headers, body = self.aws_chunked_signed(path, data)
                else:
                    headers = self.server._signed_headers(
                        "PUT", path, dict(fields), None, (self.server.access, self.server.secret))
                    headers.setdefault("Host", "127.0.0.1:%d" % self.server.port)
                if framing == "length":
                    headers["Content-Length"] = str(len(body))
                    wire_body = body
                else:
                    headers["Transfer-Encoding"] = "chunked"
                    wire_body = http_chunked(
                        body, trailers=b"X-Note: after\r\n" if framing.endswith("trailers")
                        else b"")
                if expect:
                    headers["Expect"] = "100-continue"
                head = ("PUT %s HTTP/1.1\r\n" % path +
                        "".join("%s: %s\r\n" % item for item in headers.items()) +
                        "\r\n").encode()
                wire = Wire(self.server.port)
                try:
                    if expect:
                        wire.send(head)
                        self.assertEqual(wire.response()[0], 100)
                        wire.send(wire_body)
                    else:
                        wire.send(head + wire_body)
                    status, answer, text = wire.response()
                    self.assertEqual(status, 200, text)
                    self.assertNotEqual(answer.get("connection", "").lower(), "close")
                    self.assertEqual(self.stored(key), data)
                    status, _, got = self.get_on(wire, key)
                    self.assertEqual((status, got), (200, data))
                finally:
                    wire.close()

    def test_javascript_sdk_uploads_reuse_their_connection(self):
        if not (JS_DIR / "node_modules" / "@aws-sdk" / "client-s3").exists():
            self.skipTest("run scripts/install-deps.sh test to install the JavaScript SDK")
        data = os.urandom(300 * 1024)
        source = self.server.root / "js-body.bin"
        source.write_bytes(data)
        env = dict(self.server.client_env(), HOLLIN_ENDPOINT=self.server.endpoint)
        done = subprocess.run(["node", str(JS_DIR / "keep_alive.js"), BUCKET, str(source)],
                              env=env, cwd=JS_DIR, capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        report = json.loads(done.stdout)
        expected = hashlib.md5(data).hexdigest()
        for result in report["results"]:
            with self.subTest(result["form"]):
                if result["form"] != "string":
                    self.assertEqual(result["md5"], expected)
                self.assertEqual(result["sockets"], 1)
        self.assertEqual(report["sockets"], 1)


class EarlyAnswers(ServerFixture):
    """An answer given before the request's body was read reaches the client whole, and
    says Connection: close exactly when the server will not read the rest."""

    def refused_head(self, length, expect):
        """The head of a PUT to a missing bucket; a length of None: a chunked body."""
        headers = {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}
        if length is None:
            headers["Transfer-Encoding"] = "chunked"
        else:
            headers["Content-Length"] = str(length)
        if expect:
            headers["Expect"] = "100-continue"
        return self.signed_head("PUT", "/no-such-bucket/k", headers, None)

    def test_refusals_keep_or_close_the_connection_truthfully(self):
        big = 4 << 20
        # (name, declared length (None: chunked), expect 100-continue, body bytes sent before
        # the answer is read, body bytes sent after it, the connection stays)
        cases = [
            ("100-continue, body never sent", 100000, True, 0, 0, False),
            ("100-continue, body sent after the answer", 100000, True, 0, 100000, False),
            ("small body sent at once", 1000, False, 1000, 0, True),
            ("small chunked body sent at once", None, False, 1000, 0, True),
            ("large body sent at once", big, False, big, 0, False),
        ]
        for name, length, expect, before, after, stays in cases:
            with self.subTest(name):
                wire = Wire(self.server.port)
                try:
                    wire.send(self.refused_head(length, expect))
                    if before:
                        body = b"x" * before
                        sender = threading.Thread(target=self.send_quietly, args=(
                            wire, http_chunked(body) if length is None else body))
                        sender.start()
                    status, headers, body = wire.response()
                    if before:
                        sender.join()
                    self.assertEqual(status, 404, body)
                    self.assertIn(b"<Code>NoSuchBucket</Code>", body)
                    self.assertEqual(headers.get("connection", "").lower() == "close", not stays)
                    if after:
                        self.send_quietly(wire, b"y" * after)
                    if stays:
                        status, _, _ = self.get_on(wire, "missing")
                        self.assertEqual(status, 404)
                    else:
                        self.assertTrue(wire.ends_gracefully())
                finally:
                    wire.close()

    @staticmethod
    def send_quietly(wire, data):
        try:
            wire.send(data)
        except OSError:
            pass  # a server that has answered may stop reading; the answer is what counts


class SmugglingForms(ServerFixture):
    """Heads whose body two parties could frame differently are refused before a byte of
    their body is read or stored."""

    def test_ambiguous_framing_is_refused_and_the_connection_closed(self):
        s = self.server
        data = b"smuggled body"
        chunked = http_chunked(data)
        # (name, extra or replaced fields, body on the wire, expected status)
        cases = [
            ("two different Host fields", [("Host", "other.example")], data, 400),
            ("two identical Host fields", [("Host", "127.0.0.1:%d" % s.port)], data, 400),
            ("HTTP/1.1 without Host", "no host", data, 400),
            ("unknown transfer coding", [("Transfer-Encoding", "gzip, chunked")], chunked, 501),
            ("chunked not the last coding", [("Transfer-Encoding", "chunked, gzip")], chunked,
             400),
            ("transfer coding and length", [("Transfer-Encoding", "chunked")], chunked, 400),
        ]
        for i, (name, extra, body, expected) in enumerate(cases):
            with self.subTest(name):
                key = "smuggle-%d" % i
                lines = self.signed_head("PUT", "/%s/%s" % (BUCKET, key), {
                    "x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, None).decode().split("\r\n")
                lines = [line for line in lines if line]
                if extra == "no host":
                    lines = [line for line in lines if not line.lower().startswith("host:")]
                    extra = []
                if not any(name == "Transfer-Encoding" for name, _ in extra) or \
                        name == "transfer coding and length":
                    lines.append("Content-Length: %d" % len(body))
                lines += ["%s: %s" % item for item in extra]
                wire = Wire(s.port)
                try:
                    wire.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
                    status, headers, _ = wire.response()
                    self.assertEqual(status, expected)
                    self.assertEqual(headers.get("connection", "").lower(), "close")
                    self.assertTrue(wire.ends_gracefully())
                finally:
                    wire.close()
                self.assertIsNone(self.stored(key))

    def test_http10_without_host_is_served(self):
        wire = Wire(self.server.port)
        try:
            wire.send(b"GET /-/healthz HTTP/1.0\r\n\r\n")
            status, _, body = wire.response()
            self.assertEqual((status, body), (200, b"ok\n"))
        finally:
            wire.close()


class ConnectionListedHeaders(unittest.TestCase):
    """A proxy account forwards no header that the client's Connection header names."""

    def test_proxy_drops_what_connection_lists(self):
        seen = []

        class Upstream(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                seen.append({k.lower(): v for k, v in self.headers.items()})
                body = b"upstream"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "keep-alive, X-Upstream-Hop")
                self.send_header("X-Upstream-Hop", "not for the client")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        threading.Thread(target=upstream.serve_forever, daemon=True).start()
        server = hollin_e2e.HollinServer().start()
        try:
            secret = server.create_account(
                "hop-proxy", "--proxy-url", "http://127.0.0.1:%d" % upstream.server_port,
                "--proxy-access", "a", "--proxy-secret", "b")
            status, headers, body = server.request(
                "GET", "/bucket/key", {"Connection": "keep-alive, X-Client-Hop",
                                       "X-Client-Hop": "for the proxy only",
                                       "X-Kept": "forwarded"}, keys=("hop-proxy", secret))
            self.assertEqual((status, body), (200, b"upstream"))
            self.assertEqual(seen[-1].get("x-kept"), "forwarded")
            self.assertNotIn("x-client-hop", seen[-1])
            self.assertNotIn("x-upstream-hop", headers)
        finally:
            server.stop()
            upstream.shutdown()


class LowDescriptorServer(hollin_e2e.HollinServer):
    """hollin serve started under a hard limit of `files` open descriptors."""

    def __init__(self, files, **kwargs):
        super().__init__(**kwargs)
        self.files = files

    def _launch(self):
        self.port = None
        self._output = []
        self._process = subprocess.Popen(
            ["prlimit", "--nofile=%d:%d" % (self.files, self.files), "--", self.hollin, "serve",
             "--folder", str(self.store), "--ip", "127.0.0.1", "--port", "0"] + self.serve_args,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, **self.serve_env))
        ready = threading.Event()
        threading.Thread(target=self._drain, args=(ready,), daemon=True).start()
        if not ready.wait(hollin_e2e.START_TIMEOUT) or self.port is None:
            output = "".join(self._output)
            self.stop()
            raise RuntimeError("server did not start: " + output)
        self.endpoint = "http://127.0.0.1:%d" % self.port


@unittest.skipUnless(shutil.which("prlimit"), "needs prlimit (util-linux)")
class ConnectionLimits(unittest.TestCase):
    """Under a low descriptor limit, connections held open by clients never lock others out:
    the longest idle ones make room, and with every connection busy the operator paths are
    still answered."""

    FILES = 256
    CAP = (FILES - 128) // 2  # what the server derives from that limit

    TOKEN = "limits-metrics"

    @classmethod
    def setUpClass(cls):
        cls.server = LowDescriptorServer(cls.FILES,
                                         serve_env={"HOLLIN_METRICS_TOKEN": cls.TOKEN}).start()
        status, _, body = cls.server.request("PUT", "/" + BUCKET)
        assert status == 200, body
        status, _, body = cls.server.request("PUT", "/%s/small" % BUCKET, body=b"small object")
        assert status == 200, body

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def answers(self, path, sign=True):
        status, _, body = self.server.request("GET", path, sign=sign, timeout=10)
        return status, body

    def test_start_up_names_the_low_limit(self):
        self.assertIn("Open file limit %d (hard limit %d) is low: at most %d connections" % (
            self.FILES, self.FILES, self.CAP), self.server.output())

    def test_idle_connections_beyond_the_limit_close_the_longest_idle(self):
        held = []
        try:
            # Kept-alive connections that made a request, then ones that never sent a byte.
            for i in range(2 * self.CAP):
                wire = Wire(self.server.port, timeout=10)
                if i < self.CAP:
                    wire.send(b"GET /-/healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(wire.response()[0], 200)
                held.append(wire)
            self.assertEqual(self.answers("/-/healthz", sign=False), (200, b"ok\n"))
            self.assertEqual(self.answers("/%s/small" % BUCKET), (200, b"small object"))
            # The first ones (idle the longest) were closed to make room.
            for wire in held[:self.CAP // 2]:
                self.assertTrue(wire.ends_gracefully(timeout=10))
        finally:
            for wire in held:
                wire.close()

    def in_flight(self):
        status, _, body = self.server.request(
            "GET", "/-/metrics", {"Authorization": "Bearer " + self.TOKEN}, sign=False,
            timeout=10)
        for line in body.decode().splitlines():
            if line.startswith("hollin_requests_in_flight "):
                return int(line.split()[1])
        return -1

    def test_with_every_connection_busy_the_operator_paths_still_answer(self):
        held = []
        try:
            # Uploads that send their head and a little of the body, then stall.
            for i in range(self.CAP):
                wire = Wire(self.server.port, timeout=10)
                path = "/%s/stalled-%d" % (BUCKET, i)
                wire.send(self.signed_put_head(path, 1 << 20) + b"partial")
                held.append(wire)
            self.assertTrue(hollin_e2e.wait_until(lambda: self.in_flight() == self.CAP))
            self.assertEqual(self.answers("/-/healthz", sign=False), (200, b"ok\n"))
            # Others wait for room (the connections just answered may still be closing).
            self.assertTrue(hollin_e2e.wait_until(
                lambda: self.answers("/%s/small" % BUCKET)[0] == 503))
        finally:
            for wire in held:
                wire.close()
        self.assertTrue(hollin_e2e.wait_until(
            lambda: self.answers("/%s/small" % BUCKET) == (200, b"small object"), timeout=10))

    def signed_put_head(self, path, length):
        s = self.server
        headers = s._signed_headers("PUT", path, {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"},
                                    None, (s.access, s.secret))
        headers.setdefault("Host", "127.0.0.1:%d" % s.port)
        headers["Content-Length"] = str(length)
        return ("PUT %s HTTP/1.1\r\n" % path +
                "".join("%s: %s\r\n" % item for item in headers.items()) + "\r\n").encode()


if __name__ == "__main__":
    unittest.main()
