"""Multipart uploads through exact requests: how part numbers, upload ids and completion
bodies are refused, the entity forms SDKs send ETags in, announced object checksums, and
what the upload folder holds afterwards."""

import base64
import hashlib
import json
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

    def test_abort_answers_no_content_and_the_upload_is_gone(self):
        upload_id = self.start("aborted")
        status, _, body = self.server.request(
            "DELETE", "/%s/aborted?uploadId=%s" % (BUCKET, upload_id))
        self.assertEqual((status, body), (204, b""))
        status, _, body = self.server.request(
            "DELETE", "/%s/aborted?uploadId=%s" % (BUCKET, upload_id))
        self.assertEqual((status, code_of(body)), (404, "NoSuchUpload"))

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
            ("part 3 never uploaded", "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber>"
             "</Part><Part><PartNumber>3</PartNumber></Part></CompleteMultipartUpload>", 400,
             "InvalidPart"),
            ("descending", "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber></Part>"
             "<Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>", 400,
             "InvalidPartOrder"),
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

    def listing(self, parts):
        return ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>" % "".join(
            "<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>" % (p["PartNumber"],
                                                                         p["ETag"])
            for p in parts)).encode()

    def test_part_lists_with_gaps(self):
        # Parts numbered 1, 3 and 5, as clients that number parts by offset send them.
        key = "gaps"
        bodies = {1: os.urandom(5 * MIB), 3: os.urandom(5 * MIB), 5: b"the tail"}
        upload_id = self.start(key, ChecksumAlgorithm="CRC32")
        parts = []
        for number, body in bodies.items():
            answer = self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload_id,
                                         PartNumber=number, Body=body, ChecksumAlgorithm="CRC32")
            parts.append({"PartNumber": number, "ETag": answer["ETag"]})
        part_crcs = [crc32_b64(body) for body in bodies.values()]
        composite = base64.b64encode(zlib.crc32(b"".join(
            base64.b64decode(crc) for crc in part_crcs)).to_bytes(4, "big")).decode() + "-3"
        etag = '"%s-3"' % hashlib.md5(b"".join(
            bytes.fromhex(p["ETag"].strip('"')) for p in parts)).hexdigest()
        path = "/%s/%s?uploadId=%s" % (BUCKET, key, upload_id)
        refusals = [
            ("out of order", [parts[1], parts[0], parts[2]], "InvalidPartOrder"),
            ("part never uploaded", [parts[0], {"PartNumber": 2, "ETag": parts[0]["ETag"]}],
             "InvalidPart"),
            ("another part's etag", [parts[0], dict(parts[1], ETag=parts[0]["ETag"])],
             "InvalidPart"),
        ]
        completion = {"x-amz-checksum-type": "COMPOSITE", "x-amz-checksum-crc32": composite}
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for name, listed, code in refusals:
                with self.subTest(name):
                    status, _, answer = connection.request("POST", path, completion,
                                                           self.listing(listed))
                    self.assertEqual((status, code_of(answer)), (400, code), answer)
            # A retried completion (an answer lost on the way) gets the same answer.
            for attempt in ("first", "retried"):
                with self.subTest(attempt):
                    status, _, answer = connection.request("POST", path, completion,
                                                           self.listing(parts))
                    self.assertEqual(status, 200, answer)
                    self.assertIn(("<ETag>%s</ETag>" % etag).encode(), answer)
                    self.assertIn(b"<ChecksumType>COMPOSITE</ChecksumType>", answer)
                    self.assertIn(("<ChecksumCRC32>%s</ChecksumCRC32>" % composite).encode(),
                                  answer)
            # A part read names the whole object's ETag and the count of parts.
            status, headers, body = connection.request("GET", "/%s/%s?partNumber=2" % (BUCKET,
                                                                                          key))
            self.assertEqual((status, body), (200, bodies[3]))
            self.assertEqual(headers.get("etag"), etag)
            self.assertEqual(headers.get("x-amz-mp-parts-count"), "3")
            self.assertNotIn("x-amz-etag", headers)

        stored = self.server.bucket_path(BUCKET) / "0" / key
        self.assertEqual(stored.read_bytes(), b"".join(bodies.values()))
        record = json.loads(os.getxattr(stored, "user.larder-meta"))
        self.assertEqual(record["hollin-multi"], "2x%d,1x8" % (5 * MIB))
        # The object's parts are numbered in order, each with its own checksum.
        attributes = self.s3.get_object_attributes(
            Bucket=BUCKET, Key=key, ObjectAttributes=["ObjectParts", "Checksum"])
        self.assertEqual(attributes["Checksum"]["ChecksumCRC32"], composite)
        self.assertEqual([(p["PartNumber"], p["Size"], p.get("ChecksumCRC32"))
                          for p in attributes["ObjectParts"]["Parts"]],
                         [(1, 5 * MIB, part_crcs[0]), (2, 5 * MIB, part_crcs[1]),
                          (3, 8, part_crcs[2])])
        head = self.s3.head_object(Bucket=BUCKET, Key=key, PartNumber=3)
        self.assertEqual((head["ETag"], head["PartsCount"], head["ContentLength"]), (etag, 3, 8))
        # An object that was not made of parts lists none.
        self.s3.put_object(Bucket=BUCKET, Key="whole", Body=b"one piece")
        attributes = self.s3.get_object_attributes(
            Bucket=BUCKET, Key="whole", ObjectAttributes=["ObjectParts", "ObjectSize"])
        self.assertNotIn("ObjectParts", attributes)
        self.assertEqual(attributes["ObjectSize"], 9)

    def test_parts_but_the_last_hold_at_least_5_mib(self):
        key = "small-parts"
        upload_id = self.start(key)
        parts = [{"PartNumber": 1, "ETag": self.part(key, upload_id, 1, os.urandom(5 * MIB - 1))},
                 {"PartNumber": 2, "ETag": self.part(key, upload_id, 2, b"last")}]
        path = "/%s/%s?uploadId=%s" % (BUCKET, key, upload_id)
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            status, _, answer = connection.request("POST", path, body=self.listing(parts))
            self.assertEqual((status, code_of(answer)), (400, "EntityTooSmall"), answer)
            # The upload stays open: part 1 sent again at exactly 5 MiB completes it.
            parts[0]["ETag"] = self.part(key, upload_id, 1, os.urandom(5 * MIB))
            status, _, answer = connection.request("POST", path, body=self.listing(parts))
            self.assertEqual(status, 200, answer)
        self.assertEqual((self.server.bucket_path(BUCKET) / "0" / key).stat().st_size,
                         5 * MIB + 4)

    def test_upload_part_copy_ranges(self):
        source = os.urandom(100)
        self.s3.put_object(Bucket=BUCKET, Key="copy-source", Body=source)
        upload_id = self.start("copied-parts")
        cases = [
            ("past the end", "bytes=0-100", 416, "InvalidRange"),
            ("starts past the end", "bytes=100-199", 416, "InvalidRange"),
            ("no bytes= prefix", "0-9", 400, "InvalidArgument"),
            ("several ranges", "bytes=0-9,20-29", 400, "InvalidArgument"),
            ("last before first", "bytes=9-0", 400, "InvalidArgument"),
            ("whole source", "bytes=0-99", 200, None),
        ]
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for name, header, status, code in cases:
                with self.subTest(name):
                    got, _, answer = connection.request(
                        "PUT", "/%s/copied-parts?partNumber=1&uploadId=%s" % (BUCKET, upload_id),
                        {"x-amz-copy-source": "/%s/copy-source" % BUCKET,
                         "x-amz-copy-source-range": header})
                    self.assertEqual((got, code_of(answer)), (status, code), answer)
        parts = self.s3.list_parts(Bucket=BUCKET, Key="copied-parts", UploadId=upload_id)
        self.assertEqual([p["Size"] for p in parts["Parts"]], [100])
        self.s3.abort_multipart_upload(Bucket=BUCKET, Key="copied-parts", UploadId=upload_id)

    def test_version_2_signed_multipart_upload(self):
        # A version-2 signature covers uploadId and partNumber, and the SDK signs the
        # operation's own sub-resource (?attributes) as part of the path. (This botocore signs
        # CreateMultipartUpload's "?uploads" twice, which S3 refuses too: a version-4 client
        # opens the upload.)
        v2 = self.server.boto3(signature="s3")
        bodies = [os.urandom(5 * MIB), b"rest"]
        upload_id = self.start("v2")
        parts = [{"PartNumber": n, "ETag": v2.upload_part(Bucket=BUCKET, Key="v2", Body=body,
                                                          UploadId=upload_id,
                                                          PartNumber=n)["ETag"]}
                 for n, body in enumerate(bodies, 1)]
        listed = v2.list_parts(Bucket=BUCKET, Key="v2", UploadId=upload_id)
        self.assertEqual([p["PartNumber"] for p in listed["Parts"]], [1, 2])
        v2.complete_multipart_upload(Bucket=BUCKET, Key="v2", UploadId=upload_id,
                                     MultipartUpload={"Parts": parts})
        self.assertEqual(v2.get_object(Bucket=BUCKET, Key="v2", PartNumber=2)["Body"].read(),
                         b"rest")
        attributes = v2.get_object_attributes(Bucket=BUCKET, Key="v2",
                                              ObjectAttributes=["ObjectSize"])
        self.assertEqual(attributes["ObjectSize"], 5 * MIB + 4)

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
