"""XML request bodies (part lists, delete lists, CORS and ACL documents) are read whole
whatever their framing: a declared length, HTTP chunked without one (the `hollin s3` client
with the document on standard input), aws-chunked with a trailer, each within its limit, and
the connection serves its next request afterwards. Object sizes have S3's bounds: one PUT or
part at most 5 GiB, refused before its body is read, and a completed upload at most 5 TiB,
both lowered by HOLLIN_MAX_OBJECT_SIZE."""

import hashlib
import http.client
import re
import socket
import unittest

import hollin_e2e

BUCKET = "bodies"
MIB = 1024 * 1024


def code_of(body):
    match = re.search(rb"<Code>([^<]*)</Code>", body)
    return match.group(1).decode() if match else None


def part_list(parts):
    return ("<CompleteMultipartUpload>" + "".join(
        "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (number, etag)
        for number, etag in parts) + "</CompleteMultipartUpload>").encode()


def aws_chunked(data, pieces=3):
    """data in aws-chunked framing with a final zero chunk and an empty trailer section."""
    size = max(1, len(data) // pieces)
    out = b""
    for at in range(0, len(data), size):
        piece = data[at:at + size]
        out += b"%x\r\n%s\r\n" % (len(piece), piece)
    return out + b"0\r\n\r\n"


def refused_upload(server, method, path, body, chunked):
    """Sends a body the server refuses part way; returns the answer's status and body. The
    server may answer and close before all of it went out."""
    headers = hollin_e2e.signed_headers(server.endpoint, method, path,
                                        {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, b"",
                                        (server.access, server.secret))
    headers["Host"] = "127.0.0.1:%d" % server.port
    if chunked:
        headers["Transfer-Encoding"] = "chunked"
    else:
        headers["Content-Length"] = str(len(body))
    head = "%s %s HTTP/1.1\r\n" % (method, path) + "".join(
        "%s: %s\r\n" % item for item in headers.items()) + "\r\n"
    with socket.create_connection(("127.0.0.1", server.port), timeout=60) as sock:
        try:
            sock.sendall(head.encode())
            for at in range(0, len(body), MIB):
                piece = body[at:at + MIB]
                sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            if chunked:
                sock.sendall(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        try:
            while b"</Error>" not in answer:
                piece = sock.recv(65536)
                if not piece:
                    break
                answer += piece
        except ConnectionResetError:
            pass
    status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None
    return status, answer


class KeptConnection:
    """One kept-alive connection to the server: each exchange is signed and must leave the
    connection open for the next one."""

    def __init__(self, server):
        self.server = server
        self.connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        self.sock = None

    def close(self):
        self.connection.close()

    def exchange(self, method, path, headers=None, body=None, chunks=None):
        """body: bytes sent with a Content-Length; chunks: pieces sent HTTP chunked, without
        one. Returns (status, lower-cased headers, body)."""
        headers = dict(headers or {})
        sent = body if chunks is None else b"".join(chunks)
        headers.setdefault("x-amz-content-sha256", hashlib.sha256(sent or b"").hexdigest())
        headers = hollin_e2e.signed_headers(self.server.endpoint, method, path, headers,
                                            sent or b"", (self.server.access, self.server.secret))
        if chunks is None:
            self.connection.request(method, path, body=body, headers=headers)
        else:
            self.connection.request(method, path, body=iter(chunks), headers=headers,
                                    encode_chunked=True)
        response = self.connection.getresponse()
        data = response.read()
        if self.sock is None:
            self.sock = self.connection.sock
        assert not response.will_close, "the server closed the connection after %s %s" % (
            method, path)
        assert self.connection.sock is self.sock, "the connection was opened again"
        return response.status, {k.lower(): v for k, v in response.getheaders()}, data


class XmlBodies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.kept = KeptConnection(self.server)
        self.addCleanup(self.kept.close)

    def upload(self, key, sizes):
        upload_id = self.s3.create_multipart_upload(Bucket=BUCKET, Key=key)["UploadId"]
        parts = []
        for number, size in enumerate(sizes, 1):
            etag = self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                       PartNumber=number, Body=b"%d" % number * size)["ETag"]
            parts.append((number, etag))
        return upload_id, parts

    def assert_next_request_served(self):
        status, _, body = self.kept.exchange("GET", "/%s?list-type=2" % BUCKET)
        self.assertEqual(status, 200, body)

    def test_part_lists_in_every_framing(self):
        framings = [
            ("length", lambda doc: ({}, doc, None)),
            ("http_chunked", lambda doc: ({}, None, [doc[:7], doc[7:40], doc[40:]])),
            ("aws_chunked", lambda doc: (
                {"x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                 "content-encoding": "aws-chunked",
                 "x-amz-decoded-content-length": str(len(doc))},
                aws_chunked(doc), None)),
        ]
        for name, framing in framings:
            with self.subTest(name):
                key = "complete/" + name
                upload_id, parts = self.upload(key, [5 * MIB, 1024])
                headers, body, chunks = framing(part_list(parts))
                status, _, answer = self.kept.exchange(
                    "POST", "/%s/%s?uploadId=%s" % (BUCKET, key, upload_id), headers, body, chunks)
                self.assertEqual(status, 200, answer)
                self.assertIn(b"<CompleteMultipartUploadResult>", answer)
                got = self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
                self.assertEqual(got, b"1" * 5 * MIB + b"2" * 1024)
                self.assert_next_request_served()

    def test_every_xml_body_reads_chunked_without_length(self):
        self.s3.put_object(Bucket=BUCKET, Key="gone/a", Body=b"a")
        self.s3.put_object(Bucket=BUCKET, Key="gone/b", Body=b"b")
        delete = (b"<Delete><Object><Key>gone/a</Key></Object><Object><Key>gone/b</Key></Object>"
                  b"</Delete>")
        cors = (b"<CORSConfiguration><CORSRule><AllowedOrigin>https://app.example</AllowedOrigin>"
                b"<AllowedMethod>GET</AllowedMethod></CORSRule></CORSConfiguration>")
        owner = self.server.access
        acl = ("<AccessControlPolicy><Owner><ID>%s</ID></Owner><AccessControlList><Grant>"
               "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
               "xsi:type=\"CanonicalUser\"><ID>%s</ID></Grantee><Permission>READ</Permission>"
               "</Grant></AccessControlList></AccessControlPolicy>" % (owner, owner)).encode()
        self.s3.put_object(Bucket=BUCKET, Key="acl", Body=b"x")
        cases = [
            ("delete_objects", "POST", "/%s?delete" % BUCKET, delete, 200),
            ("put_bucket_cors", "PUT", "/%s?cors" % BUCKET, cors, 200),
            # A grant other than the owner's full control is refused: only a whole document
            # shows that (read as empty, it was taken for no grant at all and accepted).
            ("put_object_acl", "PUT", "/%s/acl?acl" % BUCKET, acl, 400),
        ]
        for name, method, path, document, want in cases:
            with self.subTest(name):
                status, _, answer = self.kept.exchange(
                    method, path, chunks=[document[:10], document[10:]])
                self.assertEqual(status, want, answer)
                self.assert_next_request_served()
        listed = self.s3.list_objects_v2(Bucket=BUCKET, Prefix="gone/").get("Contents", [])
        self.assertEqual(listed, [])
        rules = self.s3.get_bucket_cors(Bucket=BUCKET)["CORSRules"]
        self.assertEqual(rules[0]["AllowedOrigins"], ["https://app.example"])

    def test_bodies_beyond_their_limit_are_refused(self):
        too_long = b"<Delete>" + b"<Object><Key>k</Key></Object>" * (17 * MIB // 29) + b"</Delete>"
        for name, chunked in [("declared", False), ("chunked", True)]:
            with self.subTest(name):
                status, answer = refused_upload(self.server, "POST", "/%s?delete" % BUCKET,
                                                too_long, chunked)
                self.assertEqual((status, code_of(answer)), (400, "MalformedXML"), answer)

    def test_hollin_s3_completes_with_the_part_list_on_standard_input(self):
        upload_id, parts = self.upload("cli/completed", [5 * MIB, 10])
        for remote in (True, False):
            with self.subTest("remote" if remote else "in-process"):
                target = ["--remote", self.server.endpoint] if remote else [
                    "--folder", str(self.server.store)]
                key = "cli/completed"
                if not remote:
                    key = "cli/local"
                    upload_id, parts = self.upload(key, [5 * MIB, 10])
                done = self.server._run(
                    [self.server.hollin, "s3", "CompleteMultipartUpload", "/%s/%s" % (BUCKET, key),
                     "--upload-id", upload_id, "--access", self.server.access, "--secret",
                     self.server.secret] + target, check=False, input_bytes=part_list(parts))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("<CompleteMultipartUploadResult>", done.stdout)
                got = self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
                self.assertEqual(got, b"1" * 5 * MIB + b"2" * 10)


class ObjectSizeBounds(unittest.TestCase):
    """The default bounds on a server of its own, and the lowered ones on another."""

    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.lowered = hollin_e2e.HollinServer(
            serve_env={"HOLLIN_MAX_OBJECT_SIZE": "6MiB"}).start()
        for server in (cls.server, cls.lowered):
            server.boto3().create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.lowered.stop()

    def declare(self, server, path, length):
        """A PUT that declares `length` bytes and sends none: the answer must come first."""
        kept = KeptConnection(server)
        try:
            headers = hollin_e2e.signed_headers(
                server.endpoint, "PUT", path, {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, b"",
                (server.access, server.secret))
            headers["Content-Length"] = str(length)
            kept.connection.putrequest("PUT", path, skip_accept_encoding=True)
            for name, value in headers.items():
                kept.connection.putheader(name, value)
            kept.connection.endheaders()
            response = kept.connection.getresponse()
            return response.status, response.read()
        finally:
            kept.close()

    def test_single_put_and_part_above_five_gib_refused_before_the_body(self):
        s3 = self.server.boto3()
        upload_id = s3.create_multipart_upload(Bucket=BUCKET, Key="big")["UploadId"]
        for path in ["/%s/big" % BUCKET, "/%s/big?partNumber=1&uploadId=%s" % (BUCKET, upload_id)]:
            with self.subTest(path):
                status, body = self.declare(self.server, path, 6000000000)
                self.assertEqual((status, code_of(body)), (400, "EntityTooLarge"), body)
                self.assertIn(b"<MaxSizeAllowed>5368709120</MaxSizeAllowed>", body)
        self.assertEqual(s3.list_parts(Bucket=BUCKET, Key="big", UploadId=upload_id).get(
            "Parts", []), [])
        self.assertNotIn("Contents", s3.list_objects_v2(Bucket=BUCKET, Prefix="big"))

    def test_lowered_bound_holds_for_puts_chunked_bodies_and_completions(self):
        s3 = self.lowered.boto3()
        status, body = self.declare(self.lowered, "/%s/declared" % BUCKET, 6 * MIB + 1)
        self.assertEqual((status, code_of(body)), (400, "EntityTooLarge"), body)
        kept = KeptConnection(self.lowered)
        self.addCleanup(kept.close)
        status, _, body = kept.exchange("PUT", "/%s/fits" % BUCKET, body=b"f" * 6 * MIB)
        self.assertEqual(status, 200, body)
        # Of unknown length, a body is cut off where it passes the bound.
        status, body = refused_upload(self.lowered, "PUT", "/%s/chunked" % BUCKET,
                                      b"c" * 7 * MIB, True)
        self.assertEqual((status, code_of(body)), (400, "EntityTooLarge"), body)
        self.assertEqual(sorted(o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET)["Contents"]),
                         ["fits"])
        # Parts of 5 MiB each fit; the object they would make does not.
        upload_id = s3.create_multipart_upload(Bucket=BUCKET, Key="joined")["UploadId"]
        parts = []
        for number in (1, 2):
            etag = s3.upload_part(Bucket=BUCKET, Key="joined", UploadId=upload_id,
                                  PartNumber=number, Body=b"j" * 5 * MIB)["ETag"]
            parts.append({"PartNumber": number, "ETag": etag})
        with self.assertRaises(Exception) as refused:
            s3.complete_multipart_upload(Bucket=BUCKET, Key="joined", UploadId=upload_id,
                                         MultipartUpload={"Parts": parts})
        self.assertEqual(refused.exception.response["Error"]["Code"], "EntityTooLarge")
        # The upload stays open: a list within the bound completes.
        s3.complete_multipart_upload(Bucket=BUCKET, Key="joined", UploadId=upload_id,
                                     MultipartUpload={"Parts": parts[:1]})
        self.assertEqual(s3.head_object(Bucket=BUCKET, Key="joined")["ContentLength"], 5 * MIB)

    def test_a_setting_out_of_bounds_stops_the_server(self):
        for value in ("0", "6TiB", "lots", "5GB"):
            with self.subTest(value):
                server = hollin_e2e.HollinServer(serve_env={"HOLLIN_MAX_OBJECT_SIZE": value})
                with self.assertRaises(RuntimeError) as failed:
                    server.start()
                self.assertIn("HOLLIN_MAX_OBJECT_SIZE", str(failed.exception))
                server.stop()


if __name__ == "__main__":
    unittest.main()
