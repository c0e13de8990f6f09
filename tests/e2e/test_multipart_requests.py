"""Multipart uploads through exact requests: how part numbers, upload ids and completion
bodies are refused, the entity forms SDKs send ETags in, announced object checksums, and
what the upload folder holds afterwards."""

import base64
import hashlib
import os
import re
import unittest
import zlib

import hollin_e2e

BUCKET = "exact"
MIB = 1024 * 1024


def code_of(body):
    found = re.search(rb"<Code>([^<]*)</Code>", body)
    return found.group(1).decode() if found else None


def crc32_b64(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


class MultipartRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def start(self, key, **extra):
        return self.s3.create_multipart_upload(Bucket=BUCKET, Key=key, **extra)["UploadId"]

    def part(self, key, upload_id, number, body, **extra):
        return self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                   PartNumber=number, Body=body, **extra)["ETag"]

    def complete_raw(self, key, upload_id, body, headers=None):
        return self.server.request("POST", "/%s/%s?uploadId=%s" % (BUCKET, key, upload_id),
                                   headers=headers, body=body)

    def test_refused_part_numbers_and_upload_ids(self):
        upload_id = self.start("refusals")
        cases = [
            ("part 0", "partNumber=0&uploadId=" + upload_id, 400, "InvalidArgument"),
            ("part -1", "partNumber=-1&uploadId=" + upload_id, 400, "InvalidArgument"),
            ("part 10001", "partNumber=10001&uploadId=" + upload_id, 400, "InvalidArgument"),
            ("not a number", "partNumber=x&uploadId=" + upload_id, 400, "InvalidArgument"),
            ("underscore", "partNumber=1&uploadId=a_b", 400, "InvalidArgument"),
            ("dot dot", "partNumber=1&uploadId=..", 404, "NoSuchUpload"),
            ("slash", "partNumber=1&uploadId=" + upload_id[:60] + "%2F..%2F", 404,
             "NoSuchUpload"),
            ("63 digits", "partNumber=1&uploadId=" + upload_id[:63], 404, "NoSuchUpload"),
            ("upper case", "partNumber=1&uploadId=" + upload_id.upper(), 404, "NoSuchUpload"),
            ("unknown", "partNumber=1&uploadId=" + "0" * 64, 404, "NoSuchUpload"),
        ]
        for name, query, status, code in cases:
            with self.subTest(name):
                got, _, body = self.server.request(
                    "PUT", "/%s/refusals?%s" % (BUCKET, query), body=b"data")
                self.assertEqual((got, code_of(body)), (status, code), body)
        folder = self.server.bucket_path(BUCKET) / "tmp_multi" / upload_id
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["info"])

    def test_part_list_rules(self):
        bodies = [os.urandom(5 * MIB), os.urandom(100)]
        cases = [
            ("no body", b"", 400, "MalformedXML"),
            ("no parts", b"<CompleteMultipartUpload></CompleteMultipartUpload>", 400,
             "InvalidArgument"),
            ("gap", "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part>"
             "<Part><PartNumber>3</PartNumber></Part></CompleteMultipartUpload>", 400,
             "InvalidPart"),
            ("starts at 2", "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber></Part>"
             "</CompleteMultipartUpload>", 400, "InvalidPart"),
            ("missing number", "<CompleteMultipartUpload><Part><ETag>x</ETag></Part>"
             "</CompleteMultipartUpload>", 400, "InvalidPart"),
            ("wrong etag", "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>"
             "<ETag>\"00000000000000000000000000000000\"</ETag></Part>"
             "</CompleteMultipartUpload>", 400, "InvalidPart"),
            ("part never uploaded", "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>"
             "</Part><Part><PartNumber>2</PartNumber></Part><Part><PartNumber>3</PartNumber>"
             "</Part></CompleteMultipartUpload>", 400, "InvalidPart"),
        ]
        upload_id = self.start("rules")
        etags = [self.part("rules", upload_id, n, body) for n, body in enumerate(bodies, 1)]
        for name, body, status, code in cases:
            with self.subTest(name):
                body = body.encode() if isinstance(body, str) else body
                got, _, answer = self.complete_raw("rules", upload_id, body)
                self.assertEqual((got, code_of(answer)), (status, code), answer)
        # Every refusal left the upload open; a list repeating part 1 completes with it.
        listed = ("<CompleteMultipartUpload>"
                  "<Part><PartNumber>1</PartNumber><ETag>wrong</ETag></Part>"
                  "<Part><PartNumber> 1 </PartNumber><ETag>%s</ETag></Part>"
                  "<Part><PartNumber>2</PartNumber><ETag>%s</ETag></Part>"
                  "</CompleteMultipartUpload>") % (etags[0], etags[1])
        got, _, answer = self.complete_raw("rules", upload_id, listed.encode())
        self.assertEqual(got, 200, answer)
        stored = self.server.bucket_path(BUCKET) / "0" / "rules"
        self.assertEqual(stored.read_bytes(), b"".join(bodies))

    def test_etags_in_entity_form(self):
        # The JavaScript SDK sends &quot;...&quot;, the Go SDKs &#34;...&#34;.
        for form in ("&quot;%s&quot;", "&#34;%s&#34;", "&#x22;%s&#x22;", "\n  %s  \n"):
            with self.subTest(form):
                key = "entities-%d" % len(form)
                upload_id = self.start(key)
                etag = self.part(key, upload_id, 1, b"entity body").strip('"')
                listed = ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>"
                          "<ETag>%s</ETag></Part></CompleteMultipartUpload>") % (form % etag)
                got, _, answer = self.complete_raw(key, upload_id, listed.encode())
                self.assertEqual(got, 200, answer)
                want = hashlib.md5(bytes.fromhex(etag)).hexdigest() + "-1"
                self.assertIn(('<ETag>"%s"</ETag>' % want).encode(), answer)

    def test_announced_object_checksums(self):
        body = os.urandom(5 * MIB) + b"tail"
        halves = [body[:5 * MIB], body[5 * MIB:]]
        part_crcs = [zlib.crc32(h).to_bytes(4, "big") for h in halves]
        composite = base64.b64encode(
            zlib.crc32(b"".join(part_crcs)).to_bytes(4, "big")).decode() + "-2"
        cases = [
            ("full object, right", "FULL_OBJECT", crc32_b64(body), 200),
            ("full object, wrong", "FULL_OBJECT", crc32_b64(b"other"), 400),
            ("composite, right", "COMPOSITE", composite, 200),
            ("composite, wrong", "COMPOSITE", "AAAAAA==-2", 400),
        ]
        for name, kind, announced, status in cases:
            with self.subTest(name):
                key = "checksums-" + name.replace(" ", "").replace(",", "-")
                upload_id = self.start(key, ChecksumAlgorithm="CRC32")
                listed = ""
                for number, half in enumerate(halves, 1):
                    answer = self.s3.upload_part(
                        Bucket=BUCKET, Key=key, UploadId=upload_id, PartNumber=number,
                        Body=half, ChecksumAlgorithm="CRC32")
                    listed += ("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag>"
                               "<ChecksumCRC32>%s</ChecksumCRC32></Part>") % (
                                   number, answer["ETag"], answer["ChecksumCRC32"])
                got, _, answer = self.complete_raw(
                    key, upload_id,
                    ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % listed).encode(),
                    headers={"x-amz-checksum-type": kind, "x-amz-checksum-crc32": announced})
                self.assertEqual(got, status, answer)
                if status == 200:
                    self.assertIn(("<ChecksumType>%s</ChecksumType>" % kind).encode(), answer)
                    self.assertIn(("<ChecksumCRC32>%s</ChecksumCRC32>" % announced).encode(),
                                  answer)
                else:
                    self.assertEqual(code_of(answer), "BadDigest")
                    # The upload stays open for another try, without assembly files.
                    folder = self.server.bucket_path(BUCKET) / "tmp_multi" / upload_id
                    self.assertEqual(sorted(p.name for p in folder.iterdir()),
                                     ["1", "2", "info"])

    def test_store_keys_cannot_be_set_on_an_upload(self):
        upload_id = self.start("forged", Metadata={"x": "y"})
        status, _, body = self.server.request(
            "POST", "/%s/forged?uploads" % BUCKET,
            headers={"x-amz-hollin-multi": "99999x1", "x-amz-etag": "forged",
                     "x-amz-hollin-upload": upload_id})
        self.assertEqual(status, 200, body)
        forged_id = re.search(rb"<UploadId>([0-9a-f]+)</UploadId>", body).group(1).decode()
        etag = self.part("forged", forged_id, 1, b"five bytes")
        self.s3.complete_multipart_upload(
            Bucket=BUCKET, Key="forged", UploadId=forged_id,
            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": etag}]})
        head = self.s3.head_object(Bucket=BUCKET, Key="forged")
        self.assertTrue(head["ETag"].endswith('-1"'), head["ETag"])
        attributes = self.s3.get_object_attributes(
            Bucket=BUCKET, Key="forged", ObjectAttributes=["ObjectParts"])
        self.assertEqual(attributes["ObjectParts"]["TotalPartsCount"], 1)
        # The other upload of the key was never completed: completing it is no repeat.
        self.s3.abort_multipart_upload(Bucket=BUCKET, Key="forged", UploadId=upload_id)

    def test_empty_upload_lists_no_parts(self):
        upload_id = self.start("empty")
        parts = self.s3.list_parts(Bucket=BUCKET, Key="empty", UploadId=upload_id)
        self.assertEqual(parts.get("Parts", []), [])
        self.assertFalse(parts["IsTruncated"])
        got, _, body = self.server.request(
            "GET", "/%s/empty?uploadId=%s" % (BUCKET, "f" * 64))
        self.assertEqual((got, code_of(body)), (404, "NoSuchUpload"))


if __name__ == "__main__":
    unittest.main()
