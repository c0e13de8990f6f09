#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/seed-*): request heads and
bodies as real clients send them (signed with botocore at a fixed time and the fuzz store's
key), framing and records in the forms the store writes. Findings are added beside the seeds
as crash-* files and are not touched here. Run again after changing a seed's form."""

import datetime
import hashlib
import hmac
import json
import pathlib
import struct
from unittest import mock

import botocore.auth
import botocore.awsrequest
import botocore.credentials

HERE = pathlib.Path(__file__).resolve().parent / "corpus"
ACCESS, SECRET = "fuzz-access", "fuzz-secret-0123456789abcdef"
NOW = datetime.datetime(2024, 5, 6, 7, 8, 9)
REGION = "ap-southeast-4"
HOST = "127.0.0.1:9000"


def write(target, name, data):
    folder = HERE / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ("seed-" + name)).write_bytes(data if isinstance(data, bytes) else data.encode())


def head_text(method, target, headers, body=b""):
    lines = ["%s %s HTTP/1.1" % (method, target)] + ["%s: %s" % kv for kv in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class FixedTime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return NOW

    @classmethod
    def now(cls, tz=None):
        return NOW if tz is None else NOW.replace(tzinfo=tz)


def signed(method, path, body=b"", headers=None, v2=False, presign=False):
    creds = botocore.credentials.Credentials(ACCESS, SECRET)
    request = botocore.awsrequest.AWSRequest(method=method, url="http://%s%s" % (HOST, path),
                                             data=body, headers=dict(headers or {}))
    with mock.patch("botocore.auth.datetime.datetime", FixedTime), \
            mock.patch("botocore.auth.time.time", lambda: NOW.replace(
                tzinfo=datetime.timezone.utc).timestamp()), \
            mock.patch("botocore.auth.formatdate",
                       lambda usegmt=True: "Mon, 06 May 2024 07:08:09 GMT"):
        if v2 and presign:
            botocore.auth.HmacV1QueryAuth(creds, expires=3600).add_auth(request)
        elif v2:
            botocore.auth.HmacV1Auth(creds).add_auth(request)
        elif presign:
            botocore.auth.S3SigV4QueryAuth(creds, "s3", REGION, expires=3600).add_auth(request)
        else:
            request.headers["X-Amz-Content-SHA256"] = hashlib.sha256(body).hexdigest()
            botocore.auth.S3SigV4Auth(creds, "s3", REGION).add_auth(request)
    prepared = request.prepare()
    target = prepared.url.split(HOST, 1)[1]
    headers = [("Host", HOST)] + [(k, v if isinstance(v, str) else v.decode())
                                  for k, v in prepared.headers.items()]
    if body:
        headers.append(("Content-Length", str(len(body))))
    return head_text(method, target, headers, body)


DELETE_BODY = (b'<?xml version="1.0" encoding="UTF-8"?><Delete xmlns="http://s3.amazonaws.com/doc/'
               b'2006-03-01/"><Object><Key>a</Key></Object><Object><Key>dir/b.txt</Key>'
               b'<ETag>"abc"</ETag></Object><Object><Key>x&amp;y</Key><Size>3</Size></Object>'
               b'<Quiet>true</Quiet></Delete>')
PARTS = [b"part-one", b"part-two", b"part-three"]


def complete_body(numbers, checksum=False):
    parts = ""
    for n in numbers:
        etag = hashlib.md5(PARTS[n - 1]).hexdigest()
        extra = "<ChecksumCRC32>AAAAAA==</ChecksumCRC32>" if checksum else ""
        parts += '<Part><PartNumber>%d</PartNumber><ETag>"%s"</ETag>%s</Part>' % (n, etag, extra)
    return ('<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">%s'
            "</CompleteMultipartUpload>" % parts).encode()


CORS_BODY = (b'<CORSConfiguration><CORSRule><ID>web</ID><AllowedOrigin>https://*.example.com'
             b'</AllowedOrigin><AllowedMethod>GET</AllowedMethod><AllowedMethod>PUT</AllowedMethod>'
             b'<AllowedHeader>*</AllowedHeader><ExposeHeader>ETag</ExposeHeader><MaxAgeSeconds>300'
             b'</MaxAgeSeconds></CORSRule><CORSRule><AllowedOrigin>*</AllowedOrigin><AllowedMethod>'
             b'HEAD</AllowedMethod></CORSRule></CORSConfiguration>')


def xml_seeds():
    docs = {
        "delete": DELETE_BODY,
        "complete": complete_body([1, 2, 3], checksum=True),
        "cors": CORS_BODY,
        "listing": b'<?xml version="1.0"?><ListBucketResult><Name>b</Name><Contents><Key>a&lt;b'
                   b'</Key><Size>1</Size></Contents><IsTruncated>false</IsTruncated>'
                   b'</ListBucketResult>',
        "comment": b"<!-- note --><Delete><Object><Key><![CDATA[k]]></Key></Object></Delete>",
        "error": b"<Error><Code>NoSuchKey</Code><Message>x</Message><Stop>1</Stop></Error>",
        "tagging": b'<Tagging xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><TagSet><Tag>'
                   b'<Key>team</Key><Value /></Tag><Tag><Key>caf\xc3\xa9 a=b</Key>'
                   b'<Value>x+y</Value></Tag></TagSet></Tagging>',
    }
    for i, (name, doc) in enumerate(docs.items()):
        write("xml", name, bytes([i, 7, 1, 200]) + doc)


def hex_size(n):
    return b"%x" % n


def chunk_sign(key, kind, prev, tail):
    text = "%s\n20240506T070809Z\n20240506/%s/s3/aws4_request\n%s\n%s" % (kind, REGION, prev, tail)
    return hmac.new(key, text.encode(), hashlib.sha256).hexdigest()


def signed_chunked(chunks, trailers=()):
    key = bytes.fromhex("2b1d3c7e1b0e9ef4c83dbf5d8a5c4a3b0f0e5d6c7b8a99887766554433221100")
    prev = "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"
    empty = hashlib.sha256(b"").hexdigest()
    body = b""
    for chunk in list(chunks) + [b""]:
        prev = chunk_sign(key, "AWS4-HMAC-SHA256-PAYLOAD", prev,
                          empty + "\n" + hashlib.sha256(chunk).hexdigest())
        body += hex_size(len(chunk)) + b";chunk-signature=" + prev.encode() + b"\r\n" + chunk
        if chunk:
            body += b"\r\n"
    if trailers:
        canonical = "".join("%s:%s\n" % t for t in trailers)
        for name, value in trailers:
            body += ("%s:%s\r\n" % (name, value)).encode()
        sig = chunk_sign(key, "AWS4-HMAC-SHA256-TRAILER", prev,
                         hashlib.sha256(canonical.encode()).hexdigest())
        body += b"x-amz-trailer-signature:" + sig.encode() + b"\r\n"
    return body + b"\r\n"


def unsigned_chunked(chunks, trailer=b""):
    body = b"".join(hex_size(len(c)) + b"\r\n" + c + b"\r\n" for c in chunks)
    return body + b"0\r\n" + trailer + b"\r\n"


def chunked_seeds():
    write("aws_chunked", "signed", bytes([1, 5, 64, 3, 16]) + signed_chunked([b"a" * 70, b"bc"]))
    write("aws_chunked", "signed-trailer",
          bytes([1, 9, 2, 200, 255]) + signed_chunked([b"hello"],
                                                      [("x-amz-checksum-crc32", "NhCmhg==")]))
    write("aws_chunked", "unsigned", bytes([0, 4, 4, 4, 8]) + unsigned_chunked([b"x" * 40, b"y"]))
    write("aws_chunked", "unsigned-trailer",
          bytes([0, 1, 100, 7, 30]) + unsigned_chunked(
              [b"data"], b"x-amz-checksum-crc32c:yZRlqg==\r\n"))
    write("aws_chunked", "empty", bytes([0, 1, 1, 1, 1]) + unsigned_chunked([]))


def header_seeds():
    span = struct.pack(">Q", 1000)
    cases = {
        "range": b"bytes=0-99\n\x00\"9b2cf535f27731c974343645a3985328\"\n",
        "suffix": b"bytes=-20\n\x01*\n",
        "open": b"bytes=900-\n\x02Mon, 06 May 2024 07:08:09 GMT\n",
        "imf-date": b"Mon, 06 May 2024 07:08:09 GMT\n\x03Sunday, 05-May-24 07:08:09 GMT\n",
        "asctime": b"Mon May  6 07:08:09 2024\n\x07 0x3e8\n\x08Mon, 06 May 2024 07:08:09 +0100\n",
        "compact": b"20240506T070809Z\n\x05\"abc\"\n\x06Mon, 06 May 2024 07:08:09 GMT\n",
        "count": b"1000\n\x04bytes=1-2\n",
    }
    for name, text in cases.items():
        write("headers", name, span + text)


def request_seeds():
    heads = {
        "v4-get": signed("GET", "/bucket/a"),
        "v4-put": signed("PUT", "/bucket/dir/b.txt", b"object b",
                         {"Content-Type": "text/plain", "x-amz-meta-colour": "blue"}),
        "v4-list": signed("GET", "/bucket?list-type=2&prefix=dir%2F&delimiter=%2F&max-keys=5"),
        "v4-delete": signed("POST", "/bucket?delete", DELETE_BODY,
                            {"Content-MD5": "x", "Content-Type": "application/xml"}),
        "v4-presigned": signed("GET", "/bucket/a?response-content-type=text%2Fplain",
                               presign=True),
        "v2-get": signed("GET", "/bucket/a", v2=True),
        "v2-put": signed("PUT", "/bucket/a", b"xyz", {"Content-Type": "text/plain"}, v2=True),
        "v2-presigned": signed("GET", "/bucket/a", v2=True, presign=True),
        "v4-streaming": head_text("PUT", "/bucket/s", [
            ("Host", HOST), ("x-amz-date", "20240506T070809Z"),
            ("x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"),
            ("x-amz-decoded-content-length", "5"), ("x-amz-trailer", "x-amz-checksum-crc32"),
            ("Authorization", "AWS4-HMAC-SHA256 Credential=fuzz-access/20240506/ap-southeast-4/"
             "s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="
             "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9")]),
    }
    plain = {
        "range": head_text("GET", "/bucket/a", [("Host", HOST), ("Range", "bytes=1-3"),
                                                ("If-None-Match", '"abc"')]),
        "head": head_text("HEAD", "/bucket/dir/b.txt", [("Host", HOST)]),
        "versions": head_text("GET", "/bucket?versions&prefix=a", [("Host", HOST)]),
        "uploads": head_text("GET", "/bucket?uploads&max-uploads=2", [("Host", HOST)]),
        "acl": head_text("GET", "/bucket/a?acl", [("Host", HOST)]),
        "attributes": head_text("GET", "/bucket/a?attributes", [
            ("Host", HOST), ("x-amz-object-attributes", "ETag,ObjectSize,Checksum")]),
        "cors-get": head_text("GET", "/bucket?cors", [("Host", HOST)]),
        "location": head_text("GET", "/bucket?location", [("Host", HOST)]),
        "list-v1": head_text("GET", "/bucket/?marker=a&max-keys=1", [("Host", HOST)]),
        "buckets": head_text("GET", "/", [("Host", HOST)]),
        "preflight": head_text("OPTIONS", "/bucket/a", [
            ("Host", HOST), ("Origin", "https://www.example.com"),
            ("Access-Control-Request-Method", "PUT"),
            ("Access-Control-Request-Headers", "content-type, x-amz-date")]),
        "publication": head_text("GET", "/site/index.html", [("Host", HOST)]),
        "publication-list": head_text("GET", "/site/?list-type=2", [("Host", HOST)]),
        "web-folder": head_text("GET", "/site/docs/a.txt", [("Host", HOST)]),
        "web-escape": head_text("GET", "/site/%2e%2e/store/hollin/hollin-keys.json",
                                [("Host", HOST)]),
        "virtual-host": head_text("GET", "/a", [("Host", "bucket.s3.localhost:9000")]),
        "absolute": head_text("GET", "http://127.0.0.1:9000/bucket/a?x=1", [("Host", HOST)]),
    }
    for name, data in list(heads.items()) + list(plain.items()):
        write("router", name, data)
        write("http_head", name, bytes([0, 17]) + data)
        if name in heads:
            write("auth", name, data)
    write("http_head", "chunked", bytes([3, 3]) + head_text(
        "PUT", "/bucket/c", [("Host", HOST), ("Transfer-Encoding", "chunked")], b"3\r\nabc\r\n0\r\n\r\n"))
    write("http_head", "http10", b"\x05\x05GET /bucket/a HTTP/1.0\r\n\r\n")


def command_line_seeds():
    lines = {
        "get": "s3\nGetObject\n/bucket/key\n--range\nbytes=0-9",
        "put": "s3\nPutObject\n/bucket/a b\n--content-type\ntext/plain\n--x-amz-meta-k\nv",
        "list": "list\ndefault/bucket\n--recursive\n--json",
        "ls-alias": "ls\nfar/bucket/dir/",
        "account": "account\ncreate\nak\nsk\n--readonly\n--log-errors\n/tmp/e.log\n--folder\n/srv",
        "inherit": "account\ninherit\nak\nsk\nproxy_url\nlog-debug",
        "www": "www\nset\nak\nsk\n--path\nsite\n--bucket\nb\n--folder\n/srv",
        "serve": "serve\n--ip\n127.0.0.1\n--port\n9000\n--timeout\n30\n--folder\n/srv",
        "copy": "copy\ndefault/bucket\nfar/other\n--profile\ndefault",
        "multipart": "s3\nCompleteMultipartUpload\n/bucket/k\n--uploadId\nabc\n--remote\nhttp://h",
        "list-objects": "s3\nListObjectsV2\n/bucket\n--prefix\na/\n--max-keys\n10",
    }
    for name, text in lines.items():
        write("command_line", name, text)


def json_seeds():
    record = {"access": ACCESS, "secret": SECRET, "readonly": True,
              "proxy": {"url": "http://127.0.0.1:1", "access": "p", "secret": "q"},
              "log-errors": "/tmp/e.log",
              "publications": [{"path": "site", "bucket": "bucket"},
                               {"path": "pages", "web-folder": "/srv/web"}]}
    key = hashlib.sha256(bytes([len(ACCESS)]) + ACCESS.encode() + SECRET.encode()).hexdigest()
    write("json_records", "credentials", b"\x00" + json.dumps({key: record}).encode())
    write("json_records", "profiles", b"\x01" + json.dumps(
        {"profiles": {"default": {"folder": "/srv", "access": "a", "secret": "s"},
                      "far": {"remote": "http://h", "access": "b"}}}).encode())
    write("json_records", "metadata", b"\x02" + json.dumps(
        {"etag": "9b2cf535f27731c974343645a3985328", "content-type": "text/plain",
         "meta-colour": "blue", "checksum-crc32": "AAAAAA==", "checksum-type": "FULL_OBJECT",
         "hollin-multi": "3"}).encode())
    write("json_records", "upload", b"\x03" + json.dumps(
        {"bucket": "bucket", "meta": {"content-type": "text/plain"}, "object": "mp"}).encode())
    write("json_records", "cors", b"\x04" + json.dumps(
        {"rules": [{"allowed-headers": ["*"], "allowed-methods": ["GET"],
                    "allowed-origins": ["https://*.example.com"], "expose-headers": ["ETag"],
                    "id": "web", "max-age-seconds": 300}]}).encode())


def body_seeds():
    write("s3_bodies", "delete", bytes([0, 9, 33, 200]) + DELETE_BODY)
    write("s3_bodies", "delete-escape", bytes([0, 255, 255, 255]) + DELETE_BODY.replace(
        b"dir/b.txt", b"../../../etc/passwd"))
    write("s3_bodies", "complete-last", bytes([1, 4, 4, 4]) + complete_body([3]))
    write("s3_bodies", "complete-all", bytes([1, 50, 50, 50]) + complete_body([1, 2, 3], True))
    write("s3_bodies", "cors", bytes([2, 13, 1, 100]) + CORS_BODY)


BOUNDARY = "----WebKitFormBoundaryq3LbHg8Vx2Tz5Rk1"
FORM_TYPE = "multipart/form-data; boundary=" + BOUNDARY
CREDENTIAL = "%s/20240506/%s/s3/aws4_request" % (ACCESS, REGION)


def form_body(fields, file_name="hello.txt", file_type="text/plain", content=b"hello form\n",
              boundary=BOUNDARY):
    """A form as a browser encodes it: text fields in order, then the file part."""
    body = b""
    for name, value in fields:
        body += ('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                 % (boundary, name, value)).encode()
    body += ('--%s\r\nContent-Disposition: form-data; name="file"; filename="%s"\r\n'
             "Content-Type: %s\r\n\r\n" % (boundary, file_name, file_type)).encode()
    return body + content + ("\r\n--%s--\r\n" % boundary).encode()


def post_policy(*conditions):
    return json.dumps({"expiration": "2099-01-01T00:00:00.000Z",
                       "conditions": [{"bucket": "forms"}] + list(conditions)})


def post_form_seeds():
    # The reader alone (mode 0): a browser's form, and one with a preamble, odd header
    # spellings, a quoted name with an escaped quote, blanks after a delimiter, an epilogue.
    browser = form_body([("key", "up/${filename}"), ("Content-Type", "text/plain"),
                         ("x-amz-meta-note", "a;b")])
    write("post_form", "reader-browser", b"\x00\x07\x40\x02" + FORM_TYPE.encode() + b"\n" + browser)
    odd = ("preamble to skip\r\n--xyz \t\r\n"
           "content-disposition: form-data ; NAME=\"a \\\"q\\\";b\" ; extra=1\r\n"
           "X-Other: ignored\r\ncontent-type:text/plain; charset=utf-8\r\n\r\n"
           "value with --xy inside\r\n--xyz\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\dir\\\\a.bin\"\r\n"
           "\r\n\x00\x01\r\n--x\r\n--xyz--\r\nepilogue")
    write("post_form", "reader-odd", b"\x02\x01\x03\xff" + b'multipart/form-data; boundary="xyz"\n'
          + odd.encode())
    # Whole uploads (mode 1): the harness puts in the base64 policy and its signature.
    v4_fields = [("key", "up/${filename}"), ("x-amz-algorithm", "AWS4-HMAC-SHA256"),
                 ("x-amz-credential", CREDENTIAL), ("x-amz-date", "20240506T070809Z"),
                 ("Content-Type", "text/plain"), ("policy", "@POLICY@"),
                 ("x-amz-signature", "@SIGNATURE@")]
    v4_policy = post_policy(["starts-with", "$key", "up/"],
                            {"x-amz-algorithm": "AWS4-HMAC-SHA256"},
                            {"x-amz-credential": CREDENTIAL}, {"x-amz-date": "20240506T070809Z"},
                            ["starts-with", "$Content-Type", "text/"],
                            ["content-length-range", 1, 1000])
    write("post_form", "upload-v4", b"\x01\x20\x05\x80" + FORM_TYPE.encode() + b"\n"
          + v4_policy.encode() + b"\n" + form_body(v4_fields))
    v2_fields = [("key", "up/v2-${filename}"), ("AWSAccessKeyId", ACCESS),
                 ("success_action_status", "201"), ("x-amz-meta-tag", "t1"),
                 ("policy", "@POLICY@"), ("signature", "@SIGNATURE-V2@")]
    v2_policy = post_policy(["starts-with", "$key", "up/v2-"], {"success_action_status": "201"},
                            ["starts-with", "$x-amz-meta-tag", ""])
    write("post_form", "upload-v2", b"\x03\x40\x40\x40" + FORM_TYPE.encode() + b"\n"
          + v2_policy.encode() + b"\n" + form_body(v2_fields))
    redirect_fields = v4_fields[:4] + [
        ("success_action_redirect", "https://example.com/done?x=1#top"),
        ("x-ignore-me", "1"), ("policy", "@POLICY@"), ("x-amz-signature", "@SIGNATURE@")]
    redirect_policy = post_policy(["starts-with", "$key", ""],
                                  {"x-amz-algorithm": "AWS4-HMAC-SHA256"},
                                  {"x-amz-credential": CREDENTIAL},
                                  {"x-amz-date": "20240506T070809Z"},
                                  ["starts-with", "$success_action_redirect", "https://"],
                                  ["content-length-range", 0, 100])
    write("post_form", "upload-redirect", b"\x05\x03\x09\x11" + FORM_TYPE.encode()
          + b"\n" + redirect_policy.encode() + b"\n" + form_body(redirect_fields))
    small_policy = v4_policy.replace("1, 1000", "0, 4")
    write("post_form", "upload-too-large", b"\x09\x30\x01\x08" + FORM_TYPE.encode() + b"\n"
          + small_policy.encode() + b"\n" + form_body(v4_fields))
    write("post_form", "upload-anonymous", b"\x07\xff\x01\x10" + FORM_TYPE.encode() + b"\n{}\n"
          + form_body([("key", "anon.txt")], file_type="application/octet-stream"))


if __name__ == "__main__":
    xml_seeds()
    chunked_seeds()
    header_seeds()
    request_seeds()
    command_line_seeds()
    json_seeds()
    body_seeds()
    post_form_seeds()
