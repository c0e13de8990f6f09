"""What each listing entry carries, with the clients that read it: ETags for s3cmd's sync and
recursive removal, one owner, the account's, in every answer that names one, and keys
holding control characters in documents that still parse."""

import json
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

import hollin_e2e


class ListingEntries(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_every_entry_has_its_etag_and_storage_class(self):
        self.s3.create_bucket(Bucket="tagged")
        etags = {"d/": '"d41d8cd98f00b204e9800998ecf8427e"'}  # a folder object's
        self.s3.put_object(Bucket="tagged", Key="d/", Body=b"")
        for key, body in (("a", b""), ("b/c", b"c"), ("big", b"x" * 5000)):
            etags[key] = self.s3.put_object(Bucket="tagged", Key=key, Body=body)["ETag"]
        for listing in (self.s3.list_objects(Bucket="tagged"),
                        self.s3.list_objects_v2(Bucket="tagged")):
            self.assertEqual({o["Key"]: o["ETag"] for o in listing["Contents"]}, etags)
            self.assertEqual({o["StorageClass"] for o in listing["Contents"]}, {"STANDARD"})

    def test_s3cmd_sync_and_recursive_remove(self):
        s = self.server
        self.s3.create_bucket(Bucket="synced")
        files = {"one.txt": b"1", "sub/two.txt": b"22", "sub/deeper/three.bin": b"\0" * 3000}
        for key, body in files.items():
            self.s3.put_object(Bucket="synced", Key=key, Body=body)
        target = s.root / "s3cmd-sync"
        target.mkdir()
        s.s3cmd("sync", "s3://synced/", str(target) + "/")
        for key, body in files.items():
            self.assertEqual((target / key).read_bytes(), body, key)
        # A second sync compares the ETags and leaves the copies alone.
        again = s.s3cmd("sync", "s3://synced/", str(target) + "/")
        self.assertNotIn("download:", again.stdout)
        s.s3cmd("rb", "--recursive", "--force", "s3://synced")
        self.assertEqual(s.request("HEAD", "/synced")[0], 404)

    def test_one_owner_everywhere(self):
        s3 = self.s3
        owner = {"ID": self.server.access, "DisplayName": self.server.access}
        s3.create_bucket(Bucket="owned")
        s3.put_object(Bucket="owned", Key="k", Body=b"v")
        upload = s3.create_multipart_upload(Bucket="owned", Key="big")["UploadId"]
        s3.upload_part(Bucket="owned", Key="big", UploadId=upload, PartNumber=1, Body=b"p")
        uploads = s3.list_multipart_uploads(Bucket="owned")["Uploads"]
        parts = s3.list_parts(Bucket="owned", Key="big", UploadId=upload)
        named = {
            "ListBuckets": s3.list_buckets()["Owner"],
            "GetBucketAcl": s3.get_bucket_acl(Bucket="owned")["Owner"],
            "GetBucketAcl grantee": {k: v for k, v in s3.get_bucket_acl(
                Bucket="owned")["Grants"][0]["Grantee"].items() if k != "Type"},
            "GetObjectAcl": s3.get_object_acl(Bucket="owned", Key="k")["Owner"],
            "ListObjects": s3.list_objects(Bucket="owned")["Contents"][0]["Owner"],
            "ListObjectsV2 fetch-owner": s3.list_objects_v2(
                Bucket="owned", FetchOwner=True)["Contents"][0]["Owner"],
            "ListObjectVersions": s3.list_object_versions(
                Bucket="owned")["Versions"][0]["Owner"],
            "ListMultipartUploads initiator": uploads[0]["Initiator"],
            "ListMultipartUploads owner": uploads[0]["Owner"],
            "ListParts initiator": parts["Initiator"],
            "ListParts owner": parts["Owner"],
        }
        for answer, named_owner in named.items():
            self.assertEqual(named_owner, owner, answer)
        self.assertNotIn("Owner", s3.list_objects_v2(Bucket="owned")["Contents"][0])
        s3.abort_multipart_upload(Bucket="owned", Key="big", UploadId=upload)

    def test_keys_with_control_characters_list_with_every_client(self):
        s, s3 = self.server, self.s3
        s3.create_bucket(Bucket="controls")
        keys = sorted(["a\x01b", "cr\rlf\n", "tab\tkey", "unit\x1fsep/x", "plain"])
        for key in keys:
            s3.put_object(Bucket="controls", Key=key, Body=b"x")
        # aws-cli asks for url encoding and pages with continuation tokens.
        listed = s.aws("s3api", "list-objects-v2", "--bucket", "controls", "--page-size", "1")
        self.assertEqual([o["Key"] for o in json.loads(listed.stdout)["Contents"]], keys)
        recursive = s.aws("s3", "ls", "--recursive", "s3://controls").stdout
        for key in keys:
            self.assertIn(" 1 " + key, recursive)
        paginator = s3.get_paginator("list_objects_v2")
        for delimiter in ("", "/"):
            got = [o["Key"] for page in paginator.paginate(
                Bucket="controls", Delimiter=delimiter, PaginationConfig={"PageSize": 1})
                for o in page.get("Contents", [])]
            self.assertEqual(got, [k for k in keys if not (delimiter and "/" in k)], delimiter)
        versions = s3.list_object_versions(Bucket="controls")["Versions"]
        self.assertEqual([v["Key"] for v in versions], keys)
        # Without url encoding, as S3: character references for what XML 1.0 cannot carry.
        status, _, body = s.request("GET", "/controls?prefix=" + urllib.parse.quote("a\x01"))
        self.assertEqual(status, 200)
        self.assertIn(b"<Key>a&#x1;b</Key>", body)
        self.assertIn(b"<Prefix>a&#x1;</Prefix>", body)
        status, _, body = s.request("GET", "/controls?prefix=cr")
        self.assertIn(b"<Key>cr&#xd;lf\n</Key>", body)

    def test_uploads_of_keys_with_control_characters(self):
        s = self.server
        self.s3.create_bucket(Bucket="ctlupload")
        key = "up\x01load/\x02part"
        path = "/ctlupload/" + urllib.parse.quote(key, safe="/")
        # Exact requests: an answer naming the key needs XML 1.1 readers, as from S3.
        status, _, body = s.request("POST", path + "?uploads")
        self.assertEqual(status, 200, body)
        self.assertIn(b"<Key>up&#x1;load/&#x2;part</Key>", body)
        upload = body.split(b"<UploadId>")[1].split(b"</UploadId>")[0].decode()
        status, _, body = s.request("PUT", path + "?partNumber=1&uploadId=" + upload, body=b"p")
        self.assertEqual(status, 200, body)
        for query, element in [("&delimiter=%2F", b"<Prefix>up%01load/</Prefix>"),
                               ("", b"<Key>up%01load/%02part</Key>")]:
            status, _, body = s.request("GET", "/ctlupload?uploads&encoding-type=url" + query)
            self.assertEqual(status, 200)
            self.assertIn(element, body)
            self.assertEqual(ElementTree.fromstring(body).tag, "ListMultipartUploadsResult")
        status, _, body = s.request("GET", "/ctlupload?uploads")
        self.assertIn(b"<Key>up&#x1;load/&#x2;part</Key>", body)
        status, _, body = s.request("GET", path + "?uploadId=" + upload)
        self.assertEqual(status, 200, body)
        self.assertIn(b"<Key>up&#x1;load/&#x2;part</Key>", body)
        self.assertLess(s.request("DELETE", path + "?uploadId=" + upload)[0], 300)

if __name__ == "__main__":
    unittest.main()
