"""HTTP/2 over TLS (ALPN "h2") and by prior knowledge on plain HTTP: every kind of S3 request
through curl, nghttp and a hand-driven HTTP/2 connection, streams served side by side,
client resets, time-outs, and the floods a hostile client may send."""

import base64
import hashlib
import http.client
import os
import pathlib
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

import hollin_e2e

try:
    import h2.config
    import h2.connection
    import h2.events
    import hpack
    HAVE_H2 = True
except ImportError:  # python3-h2 is in the test group of scripts/install-deps.sh
    HAVE_H2 = False

MiB = 1024 * 1024
ENHANCE_YOUR_CALM = 0xB
GOAWAY = 7
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream_id, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream_id) + payload


class TlsServer(hollin_e2e.HollinServer):
    """hollin serve with a self-signed certificate for 127.0.0.1; serve_args are added."""

    def __init__(self, **kwargs):
        super().__init__(tls=True, **kwargs)

    def open_files(self):
        """Paths of the files the server process holds open."""
        fd_dir = pathlib.Path("/proc/%d/fd" % self._process.pid)
        paths = []
        for fd in fd_dir.iterdir():
            try:
                paths.append(os.readlink(fd))
            except OSError:
                pass
        return paths

    def presigned(self, key_path):
        return presign(self, key_path)


def presign(server, key_path):
    bucket, key = key_path.lstrip("/").split("/", 1)
    return server.boto3().generate_presigned_url(
        "get_object", Params={"Bucket": bucket, "Key": key}, ExpiresIn=600)


def tls_socket(port, alpn=("h2",)):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(list(alpn))
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    return context.wrap_socket(raw, server_hostname="127.0.0.1")


class H2Client:
    """One HTTP/2 connection driven by hand: signed requests, bodies sent as the window
    allows, events gathered per stream."""

    def __init__(self, server, settings=None):
        self.server = server
        self.sock = tls_socket(server.port)
        assert self.sock.selected_alpn_protocol() == "h2"
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.streams = {}
        self.terminated = None
        self.flush()

    def close(self):
        self.sock.close()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, method, path, headers=None, body=b"", end=True, sign_body=None):
        """Sends the head (and a small body when end); returns the stream id."""
        headers = dict(headers or {})
        if body:
            headers.setdefault("content-length", str(len(body)))
        signed = self.server._signed_headers(
            method, path, headers,
            body if sign_body is None else sign_body,
            (self.server.access, self.server.secret))
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":path", path), (":scheme", "https"),
                  (":authority", "127.0.0.1:%d" % self.server.port)]
        fields += [(k.lower(), v) for k, v in signed.items() if k.lower() != "host"]
        self.streams[sid] = {"status": None, "headers": {}, "body": bytearray(), "ended": False,
                             "reset": None, "informational": []}
        self.conn.send_headers(sid, fields, end_stream=end and not body)
        self.flush()
        if body and end:
            self.send_body(sid, body, end=True)
        return sid

    def send_body(self, sid, data, end=False):
        """Sends data as flow control allows; stops early when the stream is answered or
        reset. Returns how many bytes went out."""
        sent = 0
        while sent < len(data):
            state = self.streams[sid]
            if state["reset"] is not None or state["ended"]:
                return sent
            room = min(self.conn.local_flow_control_window(sid),
                       self.conn.max_outbound_frame_size, len(data) - sent)
            if room <= 0:
                self.pump(lambda: self.conn.local_flow_control_window(sid) > 0 or
                          self.streams[sid]["reset"] is not None or self.streams[sid]["ended"])
                continue
            self.conn.send_data(sid, data[sent:sent + room])
            sent += room
            self.flush()
        if end:
            self.conn.end_stream(sid)
            self.flush()
        return sent

    def pump(self, done, timeout=30):
        """Reads and handles frames until done() holds; fails on time-out or close."""
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting on the server")
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise ConnectionError("the server closed the connection")
            self.handle(self.conn.receive_data(data))
            self.flush()

    def handle(self, events):
        for event in events:
            state = self.streams.get(getattr(event, "stream_id", None))
            if isinstance(event, h2.events.ResponseReceived):
                state["status"] = int(dict(event.headers)[":status"])
                state["headers"] = dict(event.headers)
            elif isinstance(event, h2.events.InformationalResponseReceived):
                state["informational"].append(int(dict(event.headers)[":status"]))
            elif isinstance(event, h2.events.DataReceived):
                state["body"] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                    event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                state["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                if state is not None:
                    state["reset"] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.terminated = event.error_code

    def wait(self, sid, timeout=30):
        self.pump(lambda: self.streams[sid]["ended"] or self.streams[sid]["reset"] is not None,
                  timeout)
        return self.streams[sid]

    def get(self, path):
        return self.wait(self.request("GET", path))


class CurlMixin:
    def curl(self, protocol, *args, check=True):
        """curl signing with version 4; returns (status, http version, body bytes)."""
        done = subprocess.run(
            ["curl", "-sS", protocol, "--cacert", str(self.server.cert), "--aws-sigv4",
             "aws:amz:us-east-1:s3", "--user", "%s:%s" % (self.server.access, self.server.secret),
             "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
             "-w", "\n%{http_code} %{http_version}"] + list(args),
            capture_output=True, timeout=300, env=self.server.client_env())
        if check and done.returncode != 0:
            raise AssertionError("curl failed: %s" % done.stderr.decode())
        body, _, tail = done.stdout.rpartition(b"\n")
        status, version = tail.decode().split()
        return int(status), version, body

    def url(self, path):
        return self.server.endpoint + path


@unittest.skipUnless(shutil.which("curl") and shutil.which("nghttp") and HAVE_H2,
                     "needs curl, nghttp (nghttp2-client) and python3-h2")
class Http2Operations(unittest.TestCase, CurlMixin):
    @classmethod
    def setUpClass(cls):
        cls.server = TlsServer().start()
        status, _, _ = cls.curl_static("--http2", "-X", "PUT", cls.server.endpoint + "/shared")
        assert status == 200
        cls.big = os.urandom(8 * MiB)
        path = cls.server.root / "big.bin"
        path.write_bytes(cls.big)
        status, _, _ = cls.curl_static("--http2", "-T", str(path),
                                       cls.server.endpoint + "/shared/big")
        assert status == 200
        for i in range(3):
            client = H2Client(cls.server)
            client.wait(client.request("PUT", "/shared/small-%d" % i, body=b"small %d" % i))
            client.close()

    @classmethod
    def curl_static(cls, *args):
        return CurlMixin.curl(cls, *args)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_alpn_chooses_the_protocol(self):
        for protocol, version in [("--http2", "2"), ("--http1.1", "1.1")]:
            with self.subTest(protocol=protocol):
                status, got, _ = self.curl(protocol, self.url("/shared/big"), "-o", "/dev/null")
                self.assertEqual((status, got), (200, version))
        # A client offering no ALPN at all gets HTTP/1.1.
        sock = tls_socket(self.server.port, alpn=())
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(sock.recv(100).startswith(b"HTTP/1.1 "))
        sock.close()

    def test_bucket_and_object_operations_over_both_protocols(self):
        data = os.urandom(300 * 1024 + 7)
        local = self.server.root / "ops.bin"
        local.write_bytes(data)
        for protocol, version in [("--http2", "2"), ("--http1.1", "1.1")]:
            with self.subTest(protocol=protocol):
                bucket = "ops" + version.replace(".", "-")
                quoted = "/%s/dir/obj%%20%%C3%%BC.bin" % bucket

                def run(*args):
                    status, got, body = self.curl(protocol, *args)
                    self.assertEqual(got, version)
                    return status, body

                self.assertEqual(run("-X", "PUT", self.url("/" + bucket))[0], 200)
                self.assertEqual(run("-T", str(local), self.url(quoted))[0], 200)
                self.assertEqual(run(self.url(quoted)), (200, data))
                self.assertEqual(run("-r", "1000-1999", self.url(quoted)), (206, data[1000:2000]))
                status, head = run("-I", self.url(quoted))
                self.assertEqual(status, 200)
                self.assertIn(b"content-length: %d" % len(data), head.lower())
                status, listing = run(self.url("/%s?list-type=2&prefix=dir%%2F" % bucket))
                self.assertEqual(status, 200)
                self.assertIn("<Key>dir/obj ü.bin</Key>".encode(), listing)
                self.assertEqual(run("-X", "DELETE", self.url(quoted))[0], 204)
                status, error = run(self.url(quoted))
                self.assertEqual(status, 404)
                self.assertIn(b"<Code>NoSuchKey</Code>", error)
                self.assertEqual(run("-X", "DELETE", self.url("/" + bucket))[0], 204)

    def test_hundred_mebibyte_object_is_byte_exact(self):
        data = os.urandom(100 * MiB)
        local = self.server.root / "hundred.bin"
        local.write_bytes(data)
        digest = hashlib.sha256(data).hexdigest()
        del data
        # curl asks for 100-continue on a body this large.
        status, version, _ = self.curl("--http2", "-T", str(local), self.url("/shared/hundred"))
        self.assertEqual((status, version), (200, "2"))
        local.unlink()
        status, version, body = self.curl("--http2", self.url("/shared/hundred"))
        self.assertEqual((status, version), (200, "2"))
        self.assertEqual(hashlib.sha256(body).hexdigest(), digest)
        del body
        status, version, body = self.curl("--http1.1", self.url("/shared/hundred"))
        self.assertEqual((status, version), (200, "1.1"))
        self.assertEqual(hashlib.sha256(body).hexdigest(), digest)
        del body
        fetched = self.server.root / "fetched.bin"
        with open(fetched, "wb") as out:
            done = subprocess.run(["nghttp", self.server.presigned("/shared/hundred")],
                                  stdout=out, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(fetched, "rb") as got:
            self.assertEqual(hashlib.file_digest(got, "sha256").hexdigest(), digest)
        fetched.unlink()

    def test_rclone_multipart_upload_over_h2(self):
        data = os.urandom(23 * MiB)
        local = self.server.root / "rclone.bin"
        local.write_bytes(data)
        ca = ["--ca-cert", str(self.server.cert)]
        done = self.server.rclone("copyto", "-vv", "--dump", "headers", "--s3-upload-cutoff",
                                  "5M", "--s3-chunk-size", "5M", "--s3-upload-concurrency", "4",
                                  *ca, str(local), "hollin:shared/rclone/parts.bin")
        self.assertIn("HTTP/2.0 200 OK", done.stderr)
        self.assertIn("uploadId=", done.stderr)
        out = self.server.root / "rclone.out"
        self.server.rclone("copyto", *ca, "hollin:shared/rclone/parts.bin", str(out))
        self.assertEqual(out.read_bytes(), data)

    def test_nghttp_multiplexes_many_requests_on_one_connection(self):
        urls = [self.server.presigned("/shared/small-%d" % i) for i in range(3)] + \
            [self.server.presigned("/shared/missing-%d" % i) for i in range(12)]
        done = subprocess.run(["nghttp", "-nv"] + urls, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.count(":status: 200"), 3, done.stdout[:6000])
        self.assertEqual(done.stdout.count(":status: 404"), 12)
        self.assertEqual(done.stdout.count("recv SETTINGS frame <length=30"), 1)

    def test_streams_are_served_side_by_side(self):
        client = H2Client(self.server)
        try:
            data = os.urandom(3 * MiB)
            upload = client.request("PUT", "/shared/side", {
                "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "content-length": str(len(data))},
                end=False)
            client.send_body(upload, data[:200 * 1024])
            # The upload's task waits for its body; other streams go on meanwhile.
            gets = [client.request("GET", "/shared/big") for _ in range(4)]
            client.pump(lambda: all(client.streams[s]["ended"] for s in gets))
            for sid in gets:
                self.assertEqual(client.streams[sid]["status"], 200)
                self.assertEqual(bytes(client.streams[sid]["body"]), self.big)
            self.assertIsNone(client.streams[upload]["status"])
            client.send_body(upload, data[200 * 1024:], end=True)
            self.assertEqual(client.wait(upload)["status"], 200)
            self.assertEqual(bytes(client.get("/shared/side")["body"]), data)
        finally:
            client.close()

    def test_streaming_trailer_upload_and_100_continue(self):
        client = H2Client(self.server)
        try:
            data = b"trailer over h2 " * 5000
            crc = base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()
            body = b"%x\r\n%s\r\n0\r\nx-amz-checksum-crc32:%s\r\n\r\n" % (len(data), data,
                                                                        crc.encode())
            sid = client.request("PUT", "/shared/trailer", {
                "x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                "content-encoding": "aws-chunked",
                "x-amz-decoded-content-length": str(len(data)),
                "x-amz-trailer": "x-amz-checksum-crc32"}, body=body, sign_body=b"")
            state = client.wait(sid)
            self.assertEqual(state["status"], 200, state["body"])
            self.assertEqual(state["headers"].get("x-amz-checksum-crc32"), crc)
            self.assertEqual(bytes(client.get("/shared/trailer")["body"]), data)

            # The interim answer comes once the handler reads, and only then.
            waiting = client.request("PUT", "/shared/continued", {
                "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "expect": "100-continue",
                "content-length": "5"}, end=False)
            client.pump(lambda: client.streams[waiting]["informational"])
            self.assertEqual(client.streams[waiting]["informational"], [100])
            client.send_body(waiting, b"hello", end=True)
            self.assertEqual(client.wait(waiting)["status"], 200)
            refused = client.request("PUT", "/no-such-bucket/k", {
                "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "expect": "100-continue",
                "content-length": "5"}, end=False)
            state = client.wait(refused)
            self.assertEqual(state["status"], 404)
            self.assertIn(b"<Code>NoSuchBucket</Code>", bytes(state["body"]))
            self.assertEqual(state["informational"], [])
        finally:
            client.close()

    def test_unread_bodies_give_their_window_back(self):
        client = H2Client(self.server)
        try:
            chunk = b"x" * MiB
            # 40 MiB of bodies nobody reads, more than the connection's window: each answer
            # must hand its stream's share back, or the sends below stall.
            for _ in range(40):
                sid = client.request("PUT", "/no-such-bucket/k", {
                    "x-amz-content-sha256": "UNSIGNED-PAYLOAD",
                    "content-length": str(len(chunk))}, end=False)
                client.send_body(sid, chunk)
                self.assertEqual(client.wait(sid)["status"], 404)
            self.assertEqual(bytes(client.get("/shared/big")["body"]), self.big)
        finally:
            client.close()

    def test_client_resets_mid_body(self):
        client = H2Client(self.server)
        try:
            # A download: the server stops, lets go of the object file, and serves on.
            sid = client.request("GET", "/shared/big")
            client.pump(lambda: len(client.streams[sid]["body"]) > 0)
            object_file = str(self.server.bucket_path("shared") / "0" / "big")
            self.assertTrue(hollin_e2e.wait_until(
                lambda: any(p.startswith(object_file) for p in self.server.open_files())))
            client.conn.reset_stream(sid)
            client.flush()
            self.assertTrue(hollin_e2e.wait_until(
                lambda: not any(p.startswith(object_file) for p in self.server.open_files()),
                timeout=5))
            # An upload: no object appears.
            up = client.request("PUT", "/shared/cut", {
                "x-amz-content-sha256": "UNSIGNED-PAYLOAD", "content-length": str(4 * MiB)},
                end=False)
            client.send_body(up, b"y" * MiB)
            client.conn.reset_stream(up)
            client.flush()
            self.assertEqual(bytes(client.get("/shared/big")["body"]), self.big)
            self.assertEqual(client.get("/shared/cut")["status"], 404)
        finally:
            client.close()

    def test_slow_http1_reader_over_tls_gets_every_byte(self):
        # A small receive buffer and pauses: the server's writes stall again and again, and
        # each time it lets its buffer go and reads the rest of the file anew.
        raw = socket.create_connection(("127.0.0.1", self.server.port), timeout=30)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["http/1.1"])
        sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
        try:
            target = self.server.presigned("/shared/big").split(str(self.server.port), 1)[1]
            sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (
                target.encode(), self.server.port))
            data = b""
            reads = 0
            while b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < len(self.big):
                piece = sock.recv(16384)
                if not piece:
                    break
                data += piece
                reads += 1
                if reads % 50 == 0:
                    time.sleep(0.01)
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertEqual(hashlib.md5(body).hexdigest(), hashlib.md5(self.big).hexdigest())
        finally:
            sock.close()

    def test_plain_http_accepts_prior_knowledge(self):
        plain = hollin_e2e.HollinServer()
        plain.store = self.server.store
        plain.root = self.server.root
        plain.secret = self.server.secret
        plain._tmp = None
        plain._launch()
        try:
            done = subprocess.run(
                ["curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                 "%{http_code} %{http_version}", presign(plain, "/shared/big")],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(done.stdout, "200 2")
            status, _, _ = plain.request("GET", "/shared/big")
            self.assertEqual(status, 200)
        finally:
            plain.stop()


@unittest.skipUnless(HAVE_H2, "needs python3-h2")
class Http2Hostile(unittest.TestCase):
    """Floods and oversized heads end the offending connection, never the server."""

    @classmethod
    def setUpClass(cls):
        cls.server = TlsServer(serve_args=["--timeout", "2"]).start()
        client = H2Client(cls.server)
        client.wait(client.request("PUT", "/hostile"))
        data = os.urandom(32 * MiB)
        sid = client.request("PUT", "/hostile/big", {"x-amz-content-sha256": "UNSIGNED-PAYLOAD",
                                                     "content-length": str(len(data))}, end=False)
        client.send_body(sid, data, end=True)
        assert client.wait(sid)["status"] == 200
        client.close()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def raw_connection(self):
        sock = tls_socket(self.server.port)
        sock.sendall(PREFACE + frame(4, 0, 0))
        return sock

    def read_until_closed(self, sock, timeout=15):
        """Reads until the server closes; returns the GOAWAY error code (None without one)."""
        sock.settimeout(timeout)
        data = b""
        try:
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                data += piece
        except (ConnectionResetError, ssl.SSLError):
            pass
        code = None
        at = 0
        while at + 9 <= len(data):
            length = int.from_bytes(data[at:at + 3], "big")
            if data[at + 3] == GOAWAY:
                code = int.from_bytes(data[at + 9 + 4:at + 9 + 8], "big")
            at += 9 + length
        return code

    def head_block(self, encoder, extra=()):
        return encoder.encode([(":method", "GET"), (":path", "/hostile/x"), (":scheme", "https"),
                               (":authority", "127.0.0.1")] + list(extra))

    def test_floods_and_oversized_heads_close_only_their_connection(self):
        def rapid_reset():
            encoder = hpack.Encoder()
            out = b""
            for i in range(1000):
                sid = 2 * i + 1
                out += frame(1, 0x5, sid, self.head_block(encoder))  # END_STREAM|END_HEADERS
                out += frame(3, 0, sid, struct.pack(">I", 8))  # RST_STREAM CANCEL
            return out

        def oversized_head():
            fields = [("x-big-%d" % i, "v" * 4000) for i in range(30)]
            block = self.head_block(hpack.Encoder(), fields)
            pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
            out = frame(1, 0x1 | (0x4 if len(pieces) == 1 else 0), 1, pieces[0])
            for n, piece in enumerate(pieces[1:], 1):
                out += frame(9, 0x4 if n == len(pieces) - 1 else 0, 1, piece)
            return out

        def empty_data():
            encoder = hpack.Encoder()
            block = encoder.encode([(":method", "PUT"), (":path", "/hostile/e"),
                                    (":scheme", "https"), (":authority", "127.0.0.1")])
            return frame(1, 0x4, 1, block) + frame(0, 0, 1) * 1000

        floods = {
            "rapid reset": rapid_reset(),
            "SETTINGS": frame(4, 0, 0) * 1000,
            "PING": b"".join(frame(6, 0, 0, struct.pack(">Q", i)) for i in range(1000)),
            "empty DATA": empty_data(),
            "oversized header block": oversized_head(),
        }
        bystander = H2Client(self.server)
        try:
            for name, payload in floods.items():
                with self.subTest(flood=name):
                    sock = self.raw_connection()
                    try:
                        sock.sendall(payload)
                    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                        pass
                    self.assertEqual(self.read_until_closed(sock), ENHANCE_YOUR_CALM)
                    sock.close()
                    # Another connection, open all along, is still served.
                    state = bystander.get("/hostile/big")
                    self.assertEqual(state["status"], 200)
                    self.assertEqual(len(state["body"]), 32 * MiB)
        finally:
            bystander.close()

    def test_idle_connection_closes_after_the_timeout(self):
        client = H2Client(self.server)
        self.assertEqual(client.get("/hostile")["status"], 200)
        started = time.monotonic()
        with self.assertRaises(ConnectionError):
            client.pump(lambda: False, timeout=20)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(client.terminated, 0)  # GOAWAY with NO_ERROR first
        client.close()

    def test_stalled_http1_reader_is_cut_off_by_the_write_timeout(self):
        # A small receive window, then no reading: the server's writes stall on the socket.
        raw = socket.create_connection(("127.0.0.1", self.server.port), timeout=20)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["http/1.1"])
        sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
        target = self.server.presigned("/hostile/big").split(str(self.server.port), 1)[1]
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target.encode())
        time.sleep(6)
        received = 0
        try:
            while True:
                piece = sock.recv(1 << 20)
                if not piece:
                    break
                received += len(piece)
        except (ConnectionResetError, ssl.SSLError, socket.timeout):
            pass
        self.assertLess(received, 32 * MiB)
        sock.close()
        fresh = H2Client(self.server)
        self.assertEqual(len(fresh.get("/hostile/big")["body"]), 32 * MiB)
        fresh.close()

    def test_stalled_reader_is_cut_off_by_the_write_timeout(self):
        # Huge windows, then no reading: the server's writes stall on the socket.
        client = H2Client(self.server, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE:
                                                 2**31 - 1})
        client.conn.increment_flow_control_window(2**31 - 1 - 65535)
        client.request("GET", "/hostile/big")
        time.sleep(6)
        received = 0
        client.sock.settimeout(20)
        try:
            while True:
                piece = client.sock.recv(1 << 20)
                if not piece:
                    break
                received += len(piece)
        except (ConnectionResetError, ssl.SSLError):
            pass
        self.assertLess(received, 32 * MiB)
        client.close()
        fresh = H2Client(self.server)
        self.assertEqual(len(fresh.get("/hostile/big")["body"]), 32 * MiB)
        fresh.close()


@unittest.skipUnless(HAVE_H2, "needs python3-h2")
class CancelledDownloads(unittest.TestCase):
    """A download the client gives up on is a cancelled request, logged and counted as one,
    never a server failure."""

    TOKEN = "cancel-metrics"

    @classmethod
    def setUpClass(cls):
        cls.logs = pathlib.Path(tempfile.mkdtemp(prefix="hollin-cancel-logs-"))
        cls.server = TlsServer(
            serve_env={"HOLLIN_METRICS_TOKEN": cls.TOKEN},
            extra_account_args=["--log-errors", str(cls.logs / "errors.log"),
                                "--log-infos", str(cls.logs / "infos.log")]).start()
        client = H2Client(cls.server)
        client.wait(client.request("PUT", "/cancel"))
        data = os.urandom(16 * MiB)
        sid = client.request("PUT", "/cancel/big", {"x-amz-content-sha256": "UNSIGNED-PAYLOAD",
                                                    "content-length": str(len(data))}, end=False)
        client.send_body(sid, data, end=True)
        assert client.wait(sid)["status"] == 200
        client.close()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.logs, ignore_errors=True)

    def metric(self, name):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", self.server.port, timeout=20,
                                                 context=context)
        try:
            connection.request("GET", "/-/metrics",
                               headers={"Authorization": "Bearer " + self.TOKEN})
            text = connection.getresponse().read().decode()
        finally:
            connection.close()
        return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
                   if line.startswith(name))

    def log(self, name):
        path = self.logs / name
        return path.read_text() if path.exists() else ""

    def cancel_http2(self):
        client = H2Client(self.server)
        try:
            sid = client.request("GET", "/cancel/big")
            client.pump(lambda: len(client.streams[sid]["body"]) > 0)
            client.conn.reset_stream(sid)
            client.flush()
            # The connection serves on.
            self.assertEqual(client.get("/-/healthz")["status"], 200)
        finally:
            client.close()

    def cancel_http1(self):
        sock = tls_socket(self.server.port, alpn=("http/1.1",))
        target = self.server.presigned("/cancel/big").split(str(self.server.port), 1)[1]
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (
            target.encode(), self.server.port))
        self.assertTrue(sock.recv(65536).startswith(b"HTTP/1.1 200"))
        sock.close()

    def test_a_download_the_client_abandons_is_counted_as_cancelled(self):
        object_file = str(self.server.bucket_path("cancel") / "0" / "big")
        for count, (name, cancel) in enumerate([("http2 stream reset", self.cancel_http2),
                                                ("http/1.1 connection closed", self.cancel_http1)],
                                               start=1):
            with self.subTest(name):
                cancel()
                self.assertTrue(hollin_e2e.wait_until(
                    lambda: not any(p.startswith(object_file)
                                    for p in self.server.open_files()), timeout=10))
                self.assertTrue(hollin_e2e.wait_until(
                    lambda: self.metric('hollin_requests_cancelled_total{operation="GetObject"}')
                    == count))
                self.assertEqual(
                    self.metric('hollin_requests_total{operation="GetObject",status="5xx"}'), 0)
                self.assertTrue(hollin_e2e.wait_until(
                    lambda: self.log("infos.log").count("cancelled") == count), self.log("infos.log"))
                self.assertNotIn("InternalError", self.log("errors.log") + self.log("infos.log"))


if __name__ == "__main__":
    unittest.main()
