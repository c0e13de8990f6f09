"""Object and bucket tags: aws-cli copies and moves of large objects between buckets (which read
the source's tags first), boto3's tagging calls, tags given with PutObject, multipart uploads,
copies and form uploads, S3's limits and errors, the tag count on reads, and tags that stay with
their object when a write races a tag change."""

import hashlib
import os
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

import requests

import hollin_e2e

BUCKET = "tags"
OTHER = "tags-copies"
NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"


def tag_set(tags):
    return {"TagSet": [{"Key": k, "Value": v} for k, v in tags.items()]}


def as_dict(answer):
    return {t["Key"]: t["Value"] for t in answer["TagSet"]}


def tagging_document(pairs):
    tags = "".join("<Tag><Key>%s</Key><Value>%s</Value></Tag>" % (escape(k), escape(v))
                   for k, v in pairs)
    return ("<Tagging><TagSet>%s</TagSet></Tagging>" % tags).encode()


def code_of(body):
    return ET.fromstring(body).findtext("Code")


def attribute_room(folder):
    """Whether a file in folder keeps a user attribute of 9000 bytes (True), only small ones
    (False: ext4 without ea_inode keeps all of a file's attributes in one 4 KiB block), or none
    (None)."""
    with tempfile.NamedTemporaryFile(dir=folder) as probe:
        try:
            os.setxattr(probe.name, "user.probe", b"x")
        except OSError:
            return None
        try:
            os.setxattr(probe.name, "user.probe", b"x" * 9000)
            return True
        except OSError:
            return False


class Tagging(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.s3.create_bucket(Bucket=OTHER)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def tags_of(self, key, bucket=BUCKET):
        return as_dict(self.s3.get_object_tagging(Bucket=bucket, Key=key))

    def aws_v2(self, *args):
        # Debian's aws-cli (version 2): it copies tags with the objects it copies.
        return self.server._run(["/usr/bin/aws", "--endpoint-url", self.server.endpoint] +
                                list(args), True)

    def test_aws_cli_copies_and_moves_a_large_object_between_buckets(self):
        # From 8 MiB on, aws-cli copies in parts and reads the source's tags first.
        body = bytes(range(256)) * (9 * 4096)
        self.s3.put_object(Bucket=BUCKET, Key="big.bin", Body=body, Tagging="team=ops&tier=cold")
        for command, source in (("cp", "big.bin"), ("mv", "big.bin")):
            with self.subTest(command):
                # The version the copy reads tags with.
                self.assertIn("aws-cli/2.", self.aws_v2("--version").stdout)
                target = "moved.bin" if command == "mv" else "copied.bin"
                self.aws_v2("s3", command, "s3://%s/%s" % (BUCKET, source),
                            "s3://%s/%s" % (OTHER, target))
                got = self.s3.get_object(Bucket=OTHER, Key=target)
                self.assertEqual(hashlib.md5(got["Body"].read()).hexdigest(),
                                 hashlib.md5(body).hexdigest())
                self.assertEqual(self.tags_of(target, OTHER), {"team": "ops", "tier": "cold"})
        with self.assertRaises(self.s3.exceptions.ClientError) as raised:
            self.s3.head_object(Bucket=BUCKET, Key="big.bin")
        self.assertEqual(raised.exception.response["Error"]["Code"], "404")

    def test_put_get_delete_object_tagging(self):
        put = self.s3.put_object(Bucket=BUCKET, Key="doc.txt", Body=b"document")
        before = self.s3.head_object(Bucket=BUCKET, Key="doc.txt")
        self.assertEqual(self.tags_of("doc.txt"), {})
        self.s3.put_object_tagging(Bucket=BUCKET, Key="doc.txt",
                                   Tagging=tag_set({"b": "2", "a": "1", "empty": ""}))
        # Listed in key order, as S3 lists them.
        got = self.s3.get_object_tagging(Bucket=BUCKET, Key="doc.txt")["TagSet"]
        self.assertEqual(got, [{"Key": "a", "Value": "1"}, {"Key": "b", "Value": "2"},
                               {"Key": "empty", "Value": ""}])
        # A new set replaces the old one whole.
        self.s3.put_object_tagging(Bucket=BUCKET, Key="doc.txt", Tagging=tag_set({"c": "3"}))
        self.assertEqual(self.tags_of("doc.txt"), {"c": "3"})
        # The object itself is untouched: bytes, ETag and time.
        after = self.s3.get_object(Bucket=BUCKET, Key="doc.txt")
        self.assertEqual(after["Body"].read(), b"document")
        self.assertEqual(after["ETag"], put["ETag"])
        self.assertEqual(after["LastModified"], before["LastModified"])
        deleted = self.s3.delete_object_tagging(Bucket=BUCKET, Key="doc.txt")
        self.assertEqual(deleted["ResponseMetadata"]["HTTPStatusCode"], 204)
        self.assertEqual(self.tags_of("doc.txt"), {})
        for call in (lambda: self.s3.get_object_tagging(Bucket=BUCKET, Key="missing"),
                     lambda: self.s3.put_object_tagging(Bucket=BUCKET, Key="missing",
                                                        Tagging=tag_set({"a": "1"}))):
            with self.assertRaises(self.s3.exceptions.ClientError) as raised:
                call()
            self.assertEqual(raised.exception.response["Error"]["Code"], "NoSuchKey")

    def test_exact_requests_on_one_connection(self):
        self.s3.put_object(Bucket=BUCKET, Key="wire", Body=b"w")
        path = "/%s/wire?tagging" % BUCKET
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            status, _, body = connection.request("PUT", path,
                                                 body=tagging_document([("k", "caf\u00e9 = 1+2")]))
            self.assertEqual(status, 200, body)
            status, headers, body = connection.request("GET", path)
            self.assertEqual(status, 200, body)
            self.assertEqual(headers["content-type"], "application/xml")
            root = ET.fromstring(body)
            self.assertEqual(root.tag, NS + "Tagging")
            self.assertEqual([(t.findtext(NS + "Key"), t.findtext(NS + "Value"))
                              for t in root.iter(NS + "Tag")], [("k", "caf\u00e9 = 1+2")])
            status, _, body = connection.request("PUT", path, body=b"<Tagging><TagSet>")
            self.assertEqual((status, code_of(body)), (400, "MalformedXML"))
            status, _, _ = connection.request("DELETE", path)
            self.assertEqual(status, 204)
            status, _, body = connection.request("GET", "/%s/wire" % BUCKET)
            self.assertEqual((status, body), (200, b"w"))
            # Keys are checked as every operation checks them.
            status, _, body = connection.request("GET", "/%s/a//wire?tagging" % BUCKET)
            self.assertEqual((status, code_of(body)), (400, "InvalidArgument"), body)

    def test_tags_with_writes(self):
        s3 = self.s3
        s3.put_object(Bucket=BUCKET, Key="put", Body=b"p", Tagging="a=1&b=two%20words&flag")
        self.assertEqual(self.tags_of("put"), {"a": "1", "b": "two words", "flag": ""})

        upload = s3.create_multipart_upload(Bucket=BUCKET, Key="multi", Tagging="m=1&n=2")
        part = s3.upload_part(Bucket=BUCKET, Key="multi", UploadId=upload["UploadId"],
                              PartNumber=1, Body=b"only part")
        s3.complete_multipart_upload(
            Bucket=BUCKET, Key="multi", UploadId=upload["UploadId"],
            MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": part["ETag"]}]})
        self.assertEqual(self.tags_of("multi"), {"m": "1", "n": "2"})

        source = {"Bucket": BUCKET, "Key": "put"}
        cases = [
            ("copy by default", {}, {"a": "1", "b": "two words", "flag": ""}),
            ("copy ignores the request's tags", {"TaggingDirective": "COPY", "Tagging": "x=1"},
             {"a": "1", "b": "two words", "flag": ""}),
            ("replace", {"TaggingDirective": "REPLACE", "Tagging": "x=1"}, {"x": "1"}),
            ("replace with none", {"TaggingDirective": "REPLACE"}, {}),
            ("metadata replaced, tags copied",
             {"MetadataDirective": "REPLACE", "Metadata": {"new": "yes"}},
             {"a": "1", "b": "two words", "flag": ""}),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                s3.copy_object(Bucket=OTHER, Key="copy", CopySource=source, **extra)
                self.assertEqual(self.tags_of("copy", OTHER), want)
                self.assertEqual(s3.get_object(Bucket=OTHER, Key="copy")["Body"].read(), b"p")

        # A copy onto itself that replaces the metadata keeps the tags unless told otherwise.
        s3.copy_object(Bucket=BUCKET, Key="put", CopySource=source, MetadataDirective="REPLACE",
                       ContentType="text/plain")
        self.assertEqual(self.tags_of("put"), {"a": "1", "b": "two words", "flag": ""})
        s3.copy_object(Bucket=BUCKET, Key="put", CopySource=source, MetadataDirective="REPLACE",
                       TaggingDirective="REPLACE", Tagging="only=this")
        self.assertEqual(self.tags_of("put"), {"only": "this"})

        status, _, body = self.server.request(
            "PUT", "/%s/copy" % OTHER,
            headers={"x-amz-copy-source": "/%s/put" % BUCKET, "x-amz-tagging-directive": "MOVE"})
        self.assertEqual((status, code_of(body)), (400, "InvalidArgument"), body)

    def test_tags_on_a_form_upload(self):
        document = tagging_document([("0", "zero"), ("1", "one")]).decode()
        presigned = self.s3.generate_presigned_post(
            BUCKET, "posted.txt", Fields={"tagging": document},
            Conditions=[{"tagging": document}], ExpiresIn=300)
        answer = requests.post(presigned["url"], data=presigned["fields"],
                               files={"file": ("posted.txt", b"posted")}, timeout=60)
        self.assertEqual(answer.status_code, 204, answer.text)
        self.assertEqual(self.tags_of("posted.txt"), {"0": "zero", "1": "one"})

        bad = tagging_document([("a", "1"), ("a", "2")]).decode()
        presigned = self.s3.generate_presigned_post(
            BUCKET, "refused.txt", Fields={"tagging": bad}, Conditions=[{"tagging": bad}],
            ExpiresIn=300)
        answer = requests.post(presigned["url"], data=presigned["fields"],
                               files={"file": ("refused.txt", b"refused")}, timeout=60)
        self.assertEqual((answer.status_code, code_of(answer.content)), (400, "InvalidTag"))
        with self.assertRaises(self.s3.exceptions.ClientError):
            self.s3.head_object(Bucket=BUCKET, Key="refused.txt")

    def test_limits_and_errors(self):
        self.s3.put_object(Bucket=BUCKET, Key="limits", Body=b"l")
        many = [(str(i), str(i)) for i in range(11)]
        cases = [
            ("ten tags", many[:10], 200, None),
            ("eleven tags", many, 400, "InvalidTag"),
            ("key of 128", [("k" * 128, "v")], 200, None),
            ("key of 129", [("k" * 129, "v")], 400, "InvalidTag"),
            ("value of 256", [("k", "v" * 256)], 200, None),
            ("value of 257", [("k", "v" * 257)], 400, "InvalidTag"),
            # Lengths count characters: 128 of them take 256 bytes here.
            ("key of 128 accented letters", [("\u00e9" * 128, "v")], 200, None),
            ("key of 129 accented letters", [("\u00e9" * 129, "v")], 400, "InvalidTag"),
            ("every allowed mark", [("a b_c.d:e/f=g+h-i@j", "\u65e5\u672c 1")], 200, None),
            ("repeated key", [("k", "1"), ("k", "2")], 400, "InvalidTag"),
            ("empty key", [("", "v")], 400, "InvalidTag"),
            ("key with a mark S3 refuses", [("k#", "v")], 400, "InvalidTag"),
            ("value with a mark S3 refuses", [("k", "a&b")], 400, "InvalidTag"),
        ]
        path = "/%s/limits?tagging" % BUCKET
        for name, pairs, status, code in cases:
            with self.subTest(name):
                got, _, body = self.server.request("PUT", path, body=tagging_document(pairs))
                self.assertEqual(got, status, body)
                if code:
                    self.assertEqual(code_of(body), code)
                else:
                    self.assertEqual(self.tags_of("limits"), dict(pairs))
        # A refused set left the last accepted one.
        self.assertEqual(self.tags_of("limits"), {"a b_c.d:e/f=g+h-i@j": "\u65e5\u672c 1"})

        documents = [
            ("not XML", b"tags", "MalformedXML"),
            ("a tag without a value", b"<Tagging><TagSet><Tag><Key>k</Key></Tag></TagSet>"
             b"</Tagging>", "MalformedXML"),
            ("no tag set", b"<Tagging></Tagging>", "MalformedXML"),
            ("another document", b"<CORSConfiguration/>", "MalformedXML"),
        ]
        for name, document, code in documents:
            with self.subTest(name):
                got, _, body = self.server.request("PUT", path, body=document)
                self.assertEqual((got, code_of(body)), (400, code), body)
        # boto3 writes an empty value as a self-closing element.
        self.s3.put_object_tagging(Bucket=BUCKET, Key="limits", Tagging=tag_set({"k": ""}))
        self.assertEqual(self.tags_of("limits"), {"k": ""})

        headers = [
            ("eleven tags", "&".join("%d=%d" % (i, i) for i in range(11)), "InvalidTag"),
            ("repeated key", "a=1&a=2", "InvalidArgument"),
            ("broken escape", "a=%zz", "InvalidArgument"),
            ("key too long", "k" * 129 + "=v", "InvalidTag"),
        ]
        for name, header, code in headers:
            with self.subTest("header " + name):
                got, _, body = self.server.request("PUT", "/%s/refused-put" % BUCKET,
                                                   headers={"x-amz-tagging": header}, body=b"x")
                self.assertEqual((got, code_of(body)), (400, code), body)
                with self.assertRaises(self.s3.exceptions.ClientError):
                    self.s3.head_object(Bucket=BUCKET, Key="refused-put")

    def test_tag_count_on_reads_and_store_only_keys(self):
        self.s3.put_object(Bucket=BUCKET, Key="counted", Body=b"c", Tagging="a=1&b=2&c=3")
        self.s3.put_object(Bucket=BUCKET, Key="plain", Body=b"p")
        for method in ("GET", "HEAD"):
            with self.subTest(method):
                _, headers, _ = self.server.request(method, "/%s/counted" % BUCKET)
                self.assertEqual(headers.get("x-amz-tagging-count"), "3")
                self.assertNotIn("x-amz-tagging", headers)
                _, headers, _ = self.server.request(method, "/%s/plain" % BUCKET)
                self.assertNotIn("x-amz-tagging-count", headers)
        head = self.s3.head_object(Bucket=BUCKET, Key="counted")
        self.assertEqual(head["ResponseMetadata"]["HTTPHeaders"]["x-amz-tagging-count"], "3")
        # No header sets the store's own record of tags.
        status, _, body = self.server.request(
            "PUT", "/%s/forged" % BUCKET, headers={"x-amz-hollin-tags": "a=1"}, body=b"f")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.tags_of("forged"), {})

    def test_bucket_tagging(self):
        s3 = self.s3
        with self.assertRaises(s3.exceptions.ClientError) as raised:
            s3.get_bucket_tagging(Bucket=BUCKET)
        self.assertEqual(raised.exception.response["Error"]["Code"], "NoSuchTagSet")
        self.assertEqual(raised.exception.response["ResponseMetadata"]["HTTPStatusCode"], 404)
        fifty = {"k%02d" % i: "v%d" % i for i in range(50)}
        s3.put_bucket_tagging(Bucket=BUCKET, Tagging=tag_set(fifty))
        self.assertEqual(as_dict(s3.get_bucket_tagging(Bucket=BUCKET)), fifty)
        self.assertTrue(self.server.bucket_path(BUCKET).joinpath("hollin-tagging.json").is_file())
        # The record is no object of the bucket.
        keys = [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", [])]
        self.assertNotIn("hollin-tagging.json", keys)
        status, _, body = self.server.request(
            "PUT", "/%s?tagging" % BUCKET,
            body=tagging_document([("k%02d" % i, "v") for i in range(51)]))
        self.assertEqual((status, code_of(body)), (400, "InvalidTag"), body)
        self.assertEqual(as_dict(s3.get_bucket_tagging(Bucket=BUCKET)), fifty)
        # aws-cli reads the same set.
        shown = self.server.aws("s3api", "get-bucket-tagging", "--bucket", BUCKET).stdout
        self.assertIn('"k49"', shown)
        deleted = s3.delete_bucket_tagging(Bucket=BUCKET)
        self.assertEqual(deleted["ResponseMetadata"]["HTTPStatusCode"], 204)
        with self.assertRaises(s3.exceptions.ClientError) as raised:
            s3.get_bucket_tagging(Bucket=BUCKET)
        self.assertEqual(raised.exception.response["Error"]["Code"], "NoSuchTagSet")
        # The bucket and its objects stay.
        self.assertIsNotNone(s3.head_bucket(Bucket=BUCKET))
        with self.assertRaises(s3.exceptions.ClientError) as raised:
            s3.get_bucket_tagging(Bucket="no-such-bucket")
        self.assertEqual(raised.exception.response["Error"]["Code"], "NoSuchBucket")

    def test_largest_tag_set(self):
        # Ten tags of the longest keys and values: with the rest of the record, more than 4 KiB.
        tags = {chr(ord("a") + i) * 128: chr(ord("A") + i) * 256 for i in range(10)}
        tried = 0
        for base in ("/dev/shm", tempfile.gettempdir()):
            room = attribute_room(base) if os.path.isdir(base) else None
            if room is None:
                continue
            tried += 1
            with self.subTest(base), hollin_e2e.HollinServer(base_dir=base) as server:
                s3 = server.boto3()
                s3.create_bucket(Bucket=BUCKET)
                s3.put_object(Bucket=BUCKET, Key="big-tags", Body=b"b", Tagging="kept=1")
                if room:
                    s3.put_object_tagging(Bucket=BUCKET, Key="big-tags", Tagging=tag_set(tags))
                    got = s3.get_object_tagging(Bucket=BUCKET, Key="big-tags")
                    self.assertEqual(as_dict(got), tags)
                    head = s3.head_object(Bucket=BUCKET, Key="big-tags")
                    self.assertEqual(
                        head["ResponseMetadata"]["HTTPHeaders"]["x-amz-tagging-count"], "10")
                else:
                    # Refused in words that say why; the object keeps what it had.
                    with self.assertRaises(s3.exceptions.ClientError) as raised:
                        s3.put_object_tagging(Bucket=BUCKET, Key="big-tags",
                                              Tagging=tag_set(tags))
                    error = raised.exception.response["Error"]
                    self.assertEqual(error["Code"], "InvalidArgument")
                    self.assertIn("does not fit", error["Message"])
                    got = s3.get_object_tagging(Bucket=BUCKET, Key="big-tags")
                    self.assertEqual(as_dict(got), {"kept": "1"})
                    self.assertEqual(s3.get_object(Bucket=BUCKET, Key="big-tags")["Body"].read(),
                                     b"b")
        if not tried:
            self.skipTest("no folder here keeps user extended attributes")

    def test_tag_changes_racing_overwrites(self):
        # Each overwrite brings its own bytes and tags; a tag change meanwhile lands on the
        # object it found, never bringing old bytes or an old record back.
        key = "raced"
        self.s3.put_object(Bucket=BUCKET, Key=key, Body=b"round -1", Tagging="round=-1")
        for round_ in range(20):
            body = b"round %d" % round_
            writer = threading.Thread(target=self.server.boto3().put_object,
                                      kwargs={"Bucket": BUCKET, "Key": key, "Body": body,
                                              "Tagging": "round=%d" % round_})
            writer.start()
            self.s3.put_object_tagging(Bucket=BUCKET, Key=key,
                                       Tagging=tag_set({"changed": str(round_)}))
            writer.join()
            got = self.s3.get_object(Bucket=BUCKET, Key=key)
            self.assertEqual(got["Body"].read(), body)
            self.assertEqual(got["ETag"], '"%s"' % hashlib.md5(body).hexdigest())
            self.assertIn(self.tags_of(key), ({"round": str(round_)}, {"changed": str(round_)}))


if __name__ == "__main__":
    unittest.main()
