"""Object keys are never cleaned as paths. a//b, a/./b, a/x/../b and /a/b are keys of their own
in S3, which the store, keeping keys as paths, cannot tell from a/b: every way a key enters
(PUT, GET, HEAD, DELETE, DeleteObjects, copy source and destination, rename, multipart
creation and completion, form uploads, the in-process client) refuses them with 400
InvalidArgument saying why, and a/b stays as it was. Keys over S3's 1,024 bytes, or with a part
over the file system's 255 bytes, are KeyTooLongError before anything is written; a key to be
written that is not UTF-8 is InvalidURI. What is accepted reads back, lists and deletes."""

import subprocess
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

import requests

import hollin_e2e

BUCKET = "keys"
ORIGINAL = b"the object a/b"
ALIASES = ["a//b", "a/./b", "a/x/../b", "/a/b", "./a/b", "a/b/.", "a/b//", "a/../a/b"]


def path_of(key, query=""):
    return "/%s/%s%s" % (BUCKET, urllib.parse.quote(key, safe="/"), query)


def code_of(body):
    if not body:
        return None
    node = ET.fromstring(body).find("Code")
    return None if node is None else node.text


def message_of(body):
    node = ET.fromstring(body).find("Message")
    return "" if node is None else node.text


class ObjectKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.s3.put_object(Bucket=BUCKET, Key="a/b", Body=ORIGINAL)

    def tearDown(self):
        for item in self.s3.list_objects_v2(Bucket=BUCKET).get("Contents", []):
            self.s3.delete_object(Bucket=BUCKET, Key=item["Key"])

    def listed(self):
        return sorted(item["Key"] for item in
                      self.s3.list_objects_v2(Bucket=BUCKET).get("Contents", []))

    def assertUntouched(self):
        self.assertEqual(self.s3.get_object(Bucket=BUCKET, Key="a/b")["Body"].read(), ORIGINAL)
        self.assertEqual(self.listed(), ["a/b"])
        staging = self.server.bucket_path(BUCKET) / "staging"
        self.assertEqual(list(staging.iterdir()) if staging.exists() else [], [])

    def assertRefused(self, answer, code="InvalidArgument", says="keys are kept as paths"):
        status, _, body = answer
        self.assertEqual((status, code_of(body)), (400, code), body)
        self.assertIn(says, message_of(body))

    def test_aliases_are_refused_by_every_operation(self):
        upload = self.s3.create_multipart_upload(Bucket=BUCKET, Key="a/b")["UploadId"]
        part = self.s3.upload_part(Bucket=BUCKET, Key="a/b", UploadId=upload, PartNumber=1,
                                   Body=b"part")["ETag"]
        complete = ("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%s</ETag>"
                    "</Part></CompleteMultipartUpload>" % part).encode()
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for alias in ALIASES:
                requests_to_send = [
                    ("PutObject", "PUT", path_of(alias), {}, b"overwritten"),
                    ("GetObject", "GET", path_of(alias), {}, b""),
                    ("DeleteObject", "DELETE", path_of(alias), {}, b""),
                    ("CopyObject to it", "PUT", path_of(alias),
                     {"x-amz-copy-source": "%s/a/b" % BUCKET}, b""),
                    ("CopyObject from it", "PUT", path_of("copied"),
                     {"x-amz-copy-source": "%s/%s" % (BUCKET, urllib.parse.quote(alias))}, b""),
                    ("RenameObject to it", "PUT", path_of(alias), {"x-amz-rename-source": "a/b"},
                     b""),
                    ("RenameObject from it", "PUT", path_of("renamed"),
                     {"x-amz-rename-source": urllib.parse.quote(alias)}, b""),
                    ("CreateMultipartUpload", "POST", path_of(alias, "?uploads"), {}, b""),
                    ("CompleteMultipartUpload", "POST", path_of(alias, "?uploadId=" + upload), {},
                     complete),
                ]
                for what, method, path, headers, body in requests_to_send:
                    with self.subTest(alias=alias, operation=what):
                        self.assertRefused(connection.request(method, path, headers, body))
                with self.subTest(alias=alias, operation="HeadObject"):
                    status, _, body = connection.request("HEAD", path_of(alias))
                    self.assertEqual((status, body), (400, b""))
        self.s3.abort_multipart_upload(Bucket=BUCKET, Key="a/b", UploadId=upload)
        self.assertUntouched()

    def test_delete_objects_answers_each_alias_with_its_reason(self):
        keys = "".join("<Object><Key>%s</Key></Object>" % alias for alias in ALIASES)
        body = ("<Delete>%s<Object><Key>missing</Key></Object></Delete>" % keys).encode()
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            status, _, answer = connection.request("POST", "/%s?delete" % BUCKET, {}, body)
            self.assertEqual(status, 200, answer)
            self.assertEqual(connection.request("GET", path_of("a/b"))[2], ORIGINAL)
        ns = {"s3": "http://s3.amazonaws.com/doc/2006-03-01/"}
        root = ET.fromstring(answer)
        errors = root.findall("s3:Error", ns) or root.findall("Error")
        deleted = root.findall("s3:Deleted", ns) or root.findall("Deleted")
        self.assertEqual([e.findtext("s3:Key", None, ns) or e.findtext("Key") for e in errors],
                         ALIASES)
        for error in errors:
            self.assertEqual(error.findtext("s3:Code", None, ns) or error.findtext("Code"),
                             "InvalidArgument")
            self.assertIn("keys are kept as paths",
                          error.findtext("s3:Message", None, ns) or error.findtext("Message"))
        self.assertEqual(len(deleted), 1)
        self.assertUntouched()

    def test_form_upload_refuses_an_alias(self):
        presigned = self.s3.generate_presigned_post(Bucket=BUCKET, Key="a/./b", ExpiresIn=300)
        answer = requests.post(presigned["url"], data=presigned["fields"],
                               files={"file": ("f.txt", b"overwritten")}, timeout=60)
        self.assertEqual((answer.status_code, code_of(answer.content)),
                         (400, "InvalidArgument"), answer.content)
        self.assertUntouched()

    def test_in_process_client_refuses_an_alias(self):
        common = ["--folder", str(self.server.store), "--access", self.server.access,
                  "--secret", self.server.secret]
        # A HEAD answer has no document: its status is all there is.
        for action, says in (("GetObject", b"Error 400 InvalidArgument"),
                             ("DeleteObject", b"Error 400 InvalidArgument"),
                             ("HeadObject", b"Error 400 ")):
            with self.subTest(action=action):
                done = subprocess.run([self.server.hollin, "s3", action, "/%s/a/./b" % BUCKET]
                                      + common, env=self.server.client_env(),
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertTrue(done.stdout.startswith(says), done.stdout)
        self.assertUntouched()

    def test_key_lengths(self):
        longest = "/".join(["k" * 200] * 5) + "/" + "k" * 19  # 1,024 bytes
        longest_part = "p/" + "n" * 255
        self.assertEqual(len(longest.encode()), 1024)
        for key in (longest, longest_part, "f/" + "/".join(["n" * 255] * 3) + "/"):
            with self.subTest(accepted=key[:20]):
                body = b"" if key.endswith("/") else b"long " + key[-3:].encode()
                self.s3.put_object(Bucket=BUCKET, Key=key, Body=body)
                self.assertEqual(self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read(), body)
                listed = self.s3.list_objects_v2(Bucket=BUCKET, Prefix=key[:300])
                self.assertEqual(len(listed.get("Contents", [])), 1)
                self.s3.delete_object(Bucket=BUCKET, Key=key)
                self.assertEqual(self.s3.list_objects_v2(Bucket=BUCKET, Prefix=key[:300])
                                 .get("KeyCount"), 0)
        too_long = longest + "k"
        part_too_long = "p/" + "n" * 256
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for key, says in ((too_long, "1025 bytes, at most 1024"), ("x" * 4200, "4200 bytes"),
                              (part_too_long, "256 bytes, at most 255")):
                for what, method, path, headers, body in [
                        ("PutObject", "PUT", path_of(key), {}, b"x" * 1000),
                        ("CopyObject", "PUT", path_of(key),
                         {"x-amz-copy-source": "%s/a/b" % BUCKET}, b""),
                        ("CreateMultipartUpload", "POST", path_of(key, "?uploads"), {}, b""),
                        ("GetObject", "GET", path_of(key), {}, b"")]:
                    with self.subTest(refused=key[:20], operation=what):
                        self.assertRefused(connection.request(method, path, headers, body),
                                           "KeyTooLongError", says)
        uploads = self.s3.list_multipart_uploads(Bucket=BUCKET).get("Uploads", [])
        self.assertEqual(uploads, [])
        self.assertUntouched()

    def test_keys_to_be_written_must_be_utf8(self):
        with hollin_e2e.KeptAliveConnection(self.server) as connection:
            for key in ("caf%E9", "a/%C0%AF", "%FF/x"):
                with self.subTest(key=key):
                    self.assertRefused(connection.request(
                        "PUT", "/%s/%s" % (BUCKET, key), {}, b"bytes"), "InvalidURI", "UTF-8")
                    self.assertRefused(connection.request(
                        "POST", "/%s/%s?uploads" % (BUCKET, key)), "InvalidURI", "UTF-8")
                    # Reads and deletions still look: an older store may hold such a key.
                    self.assertEqual(connection.request("GET", "/%s/%s" % (BUCKET, key))[0], 404)
                    self.assertEqual(connection.request("DELETE", "/%s/%s" % (BUCKET, key))[0],
                                     204)
            # Control characters are valid UTF-8 and stay keys like any other.
            status, _, body = connection.request("PUT", "/%s/ctl%%01x" % BUCKET, {}, b"ctl")
            self.assertEqual(status, 200, body)
            self.assertEqual(connection.request("GET", "/%s/ctl%%01x" % BUCKET)[2], b"ctl")
            self.assertEqual(connection.request("DELETE", "/%s/ctl%%01x" % BUCKET)[0], 204)
        self.assertUntouched()


if __name__ == "__main__":
    unittest.main()
