"""Website publications: the `www` command, pages and the read-only S3 view, without keys."""

import http.client
import json
import subprocess
import unittest

from hollin_e2e import HollinServer, hollin_binary, wait_until

NOT_FOUND = ("<!DOCTYPE html><html><head><title>Hollin</title><style>body{text-align:center;}"
             "</style></head><body><h1>404 Not Found</h1><p>Website content <b>%s</b> was not "
             "found</p><p>The provided website folder was <b>%s</b></p><p><em>-- Hollin 0.6.5"
             "</em></p></body></html>")


def raw_get(port, target, method="GET"):
    """One request sent byte for byte as given (no client-side path cleaning)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.putrequest(method, target, skip_accept_encoding=True)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
    finally:
        connection.close()


class WwwTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = HollinServer().start()
        cls.web = cls.server.root / "site"
        (cls.web / "css").mkdir(parents=True)
        (cls.web / "sub").mkdir()
        (cls.web / "index.html").write_text("<h1>home</h1>")
        (cls.web / "css" / "style.css").write_text("body{color:red}")
        (cls.web / "app.js").write_text("let a=1;")
        (cls.web / "icon.svg").write_text("<svg/>")
        (cls.web / "favicon.ico").write_bytes(b"\x00\x00\x01\x00" + bytes(range(40)))
        (cls.web / "text.ico").write_text("<svg xmlns='http://www.w3.org/2000/svg'></svg>")
        (cls.web / "notes.txt").write_text("plain")
        (cls.server.root / "secret.txt").write_text("outside")
        (cls.web / "escape.html").symlink_to(cls.server.root / "secret.txt")
        cls.blog = cls.server.root / "blog"
        cls.blog.mkdir()
        (cls.blog / "index.html").write_text("<h1>blog</h1>")
        cls.other_secret = cls.server.create_account("other-www")
        cls.www("set", cls.server.access, "--web-folder", str(cls.web) + "/./")
        cls.www("set", cls.server.access, "--path", "blog/", "--web-folder", str(cls.blog),
                "--bucket", "pics")
        s3 = cls.server.boto3()
        for bucket in ("docs", "pics"):
            s3.create_bucket(Bucket=bucket)
        s3.put_object(Bucket="docs", Key="2024/a.txt", Body=b"alpha")
        s3.put_object(Bucket="docs", Key="2024/b.txt", Body=b"beta")
        s3.put_object(Bucket="pics", Key="cat.jpg", Body=b"\xff\xd8meow")
        cls.invalidate()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    @classmethod
    def www(cls, *args, check=True):
        done = subprocess.run([hollin_binary(), "www"] + list(args) +
                              ["--folder", str(cls.server.store)],
                              capture_output=True, text=True, timeout=60)
        if check and done.returncode != 0:
            raise AssertionError("www %s: %s%s" % (args, done.stdout, done.stderr))
        return done

    @classmethod
    def invalidate(cls):
        status, _, _ = cls.server.request("POST", "/", headers={"larder-action": "invalidate"},
                                          sign=False)
        assert status == 200, status

    def get(self, path, method="GET"):
        return raw_get(self.server.port, path, method)

    # -- the www command -------------------------------------------------------------
    def test_commands_print_exact_results(self):
        access = self.server.access
        cases = [
            (("get", access), 0, "ACCESS      %s\nPATH        /\nWEB-FOLDER  %s\n" %
             (access, self.web)),
            (("get", access, "--path", "/blog"), 0,
             "ACCESS      %s\nBUCKET      pics\nPATH        /blog\nWEB-FOLDER  %s\n" %
             (access, self.blog)),
            (("get", access, "--path", "nothing"), 1,
             'Could not find publication for access key "%s" under the path /nothing\n' % access),
            (("set", access, "--path", "s3", "--web-folder", "/srv/none"), 1,
             "Error: /s3 is a reserved --path name\n"),
            (("set", access, "--path", "/s3/", "--web-folder", "/srv/none"), 1,
             "Error: /s3 is a reserved --path name\n"),
            (("set", access, "--path", "x", "--web-folder", "www"), 1,
             "--web-folder must be provided with an absolute path\n"),
            (("set", "other-www", "--path", "/blog", "--web-folder", "/srv/none"), 1,
             'Error: there already exists a publication with the path /blog belonging to '
             '"%s"\n' % access),
            (("remove", access, "--path", "/nope"), 1,
             'Publication under --path "/nope" was not found in "%s"\n' % access),
            (("get", ""), 1, "Access key was not provided\n"),
            (("set", access, "--path", "x", "--web-folder", str(self.server.root)), 1,
             "--web-folder %s must not be the store, lie inside it or contain it\n" %
             self.server.root),
            (("set", access, "--path", "x", "--web-folder", str(self.server.store)), 1,
             "--web-folder %s must not be the store, lie inside it or contain it\n" %
             self.server.store),
        ]
        for args, code, out in cases:
            with self.subTest(args=args):
                done = self.www(*args, check=False)
                self.assertEqual((done.returncode, done.stdout), (code, out))

    def test_list_table_and_json(self):
        access = self.server.access
        done = self.www("list")
        self.assertEqual(done.stdout,
                         "PATH   ACCESS      BUCKET  WEB-FOLDER\n"
                         "/      %s          %s\n"
                         "/blog  %s  pics    %s\n" % (access, self.web, access, self.blog))
        listed = json.loads(self.www("list", "--json").stdout)
        self.assertCountEqual(listed, [
            {"access": access, "bucket": "", "path": "/", "web-folder": str(self.web)},
            {"access": access, "bucket": "pics", "path": "/blog", "web-folder": str(self.blog)}])

    def test_set_replaces_in_place_and_remove_leaves_empty_list(self):
        access = "other-www"
        folder = str(self.server.root / "o1")
        done = self.www("set", access, "--path", "o", "--web-folder", folder)
        self.assertEqual(done.stdout, "ACCESS      other-www\nBUCKET      \nPATH        /o\n"
                         "WEB-FOLDER  %s\n" % folder)
        self.www("set", access, "--path", "/o/", "--web-folder", folder + "2", "--bucket", "b")
        records = json.loads((self.server.store / "hollin" / "hollin-keys.json").read_text())
        record = next(r for r in records.values() if r["access"] == access)
        self.assertEqual(record["publications"],
                         [{"bucket": "b", "path": "/o", "web-folder": folder + "2"}])
        self.assertEqual(self.www("remove", access, "--path", "o").stdout, "")
        records = json.loads((self.server.store / "hollin" / "hollin-keys.json").read_text())
        record = next(r for r in records.values() if r["access"] == access)
        self.assertEqual(record["publications"], [])

    def test_running_server_picks_changes_up_on_invalidate(self):
        site = self.server.root / "live"
        site.mkdir()
        (site / "index.html").write_text("live page")
        self.www("set", self.server.access, "--path", "live", "--web-folder", str(site))
        self.invalidate()
        self.assertEqual(self.get("/live/")[::2], (200, b"live page"))
        self.www("remove", self.server.access, "--path", "/live/")
        self.invalidate()
        status, _, body = self.get("/live/index.html")
        self.assertEqual((status, body.decode()),
                         (404, NOT_FOUND % ("live/index.html", self.web)))

    def keys_file(self):
        return self.server.store / "hollin" / "hollin-keys.json"

    def test_web_folder_inside_the_store_is_refused(self):
        store = self.server.store
        into_store = self.server.root / "into-store"
        into_store.symlink_to(store / "hollin")
        folders = [
            store / "hollin",
            store / "hollin" / self.server.access / "docs" / "0",
            store / "not-yet-made",
            into_store,
            into_store / self.server.access,
        ]
        before = self.keys_file().read_text()
        for folder in folders:
            with self.subTest(folder=folder):
                done = self.www("set", self.server.access, "--path", "leak", "--web-folder",
                                str(folder), check=False)
                self.assertEqual((done.returncode, done.stdout), (
                    1, "--web-folder %s must not be the store, lie inside it or contain it\n" %
                    folder))
                self.assertEqual(self.keys_file().read_text(), before)

    def test_a_publication_of_the_store_in_the_file_is_never_served(self):
        # As an earlier version of the command could file it.
        records = json.loads(self.keys_file().read_text())
        record = next(r for r in records.values() if r["access"] == "other-www")
        record["publications"] = [{"path": "/leak", "bucket": "",
                                   "web-folder": str(self.server.store / "hollin")}]
        self.keys_file().write_text(json.dumps(records))
        self.invalidate()
        try:
            for target in ("/leak/hollin-keys.json", "/leak/" + self.server.access + "/docs/0/"
                           "2024/a.txt"):
                with self.subTest(target=target):
                    status, _, body = self.get(target)
                    self.assertEqual(status, 404)
                    self.assertNotIn(self.server.secret.encode(), body)
                    self.assertNotIn(b"alpha", body)
            self.assertTrue(wait_until(
                lambda: 'The publication "/leak" of the account "other-www" is not served'
                in self.server.output()))
        finally:
            record["publications"] = []
            self.keys_file().write_text(json.dumps(records))
            self.invalidate()

    def test_a_web_folder_turned_into_a_link_to_the_store_serves_nothing_of_it(self):
        site = self.server.root / "turned"
        site.mkdir()
        (site / "index.html").write_text("turned page")
        self.www("set", self.server.access, "--path", "turned", "--web-folder", str(site))
        self.invalidate()
        self.assertEqual(self.get("/turned/")[::2], (200, b"turned page"))
        try:
            (site / "index.html").unlink()
            site.rmdir()
            site.symlink_to(self.server.store / "hollin")
            status, _, body = self.get("/turned/hollin-keys.json")
            self.assertEqual(status, 404)
            self.assertNotIn(self.server.secret.encode(), body)
        finally:
            site.unlink()
            self.www("remove", self.server.access, "--path", "turned")
            self.invalidate()

    # -- pages -------------------------------------------------------------------------
    def test_pages_and_content_types(self):
        cases = [
            ("/", 200, "text/html", b"<h1>home</h1>"),
            ("/index.html", 200, "text/html", b"<h1>home</h1>"),
            ("/css/style.css", 200, "text/css", b"body{color:red}"),
            ("/app.js", 200, "text/javascript", b"let a=1;"),
            ("/icon.svg", 200, "image/svg+xml", b"<svg/>"),
            ("/text.ico", 200, "image/svg+xml", None),
            ("/blog", 200, "text/html", b"<h1>blog</h1>"),
            ("/blog/", 200, "text/html", b"<h1>blog</h1>"),
        ]
        for path, status, content_type, body in cases:
            with self.subTest(path=path):
                got_status, headers, got = self.get(path)
                self.assertEqual(got_status, status)
                self.assertEqual(headers.get("content-type"), content_type)
                self.assertTrue(headers.get("x-amz-request-id"))
                if body is not None:
                    self.assertEqual(got, body)
        status, headers, body = self.get("/favicon.ico")
        self.assertEqual((status, len(body)), (200, 44))
        self.assertNotEqual(headers.get("content-type"), "image/svg+xml")

    def test_head_has_length_and_no_body(self):
        status, headers, body = self.get("/css/style.css", "HEAD")
        self.assertEqual((status, headers["content-length"], body), (200, "15", b""))
        status, headers, body = self.get("/missing.html", "HEAD")
        self.assertEqual((status, body), (404, b""))

    def test_missing_page_is_the_exact_not_found_page(self):
        status, headers, body = self.get("/missing.html")
        self.assertEqual(status, 404)
        self.assertEqual(headers["content-type"], "text/html")
        self.assertEqual(body.decode(), NOT_FOUND % ("missing.html", self.web))
        status, _, body = self.get("/blog/a<b>.html")
        self.assertEqual(body.decode(), NOT_FOUND % ("a&lt;b&gt;.html", self.blog))

    def test_curl_fetches_pages(self):
        base = self.server.endpoint
        done = subprocess.run(["curl", "-s", "-w", "%{http_code} %{content_type}",
                               base + "/css/style.css"], capture_output=True, text=True)
        self.assertEqual(done.stdout, "body{color:red}200 text/css")
        done = subprocess.run(["curl", "-s", "-w", "%{http_code}", base + "/"],
                              capture_output=True, text=True)
        self.assertEqual(done.stdout, "<h1>home</h1>200")
        done = subprocess.run(["curl", "-s", "-w", "%{http_code}", base + "/gone.html"],
                              capture_output=True, text=True)
        self.assertEqual(done.stdout, NOT_FOUND % ("gone.html", self.web) + "404")

    def test_traversal_is_refused(self):
        cases = [
            "/../secret.txt",
            "/blog/../../secret.txt",
            "/%2e%2e/secret.txt",
            "/%2E%2E/%2e%2e/etc/passwd",
            "/blog/%2e%2e/%2e%2e/secret.txt",
            "/..%2fsecret.txt",
            "/..%5csecret.txt",
            "/%5c..%5csecret.txt",
            "/index.html%00.css",
            "/escape.html",
            "/sub",
            "/sub/",
            "/css",
            "/s3/docs/..%2f..%2fhollin-keys.json",
            "/s3/docs/%2e%2e/pics/cat.jpg",
            "/s3/docs/./2024/a.txt",
            "/blog/s3/pics/../docs/2024/a.txt",
            "/blog/s3/pics/%2e%2e/docs/2024/a.txt",
            "/s3/%2e%2e/%2e%2e/hollin-keys.json",
        ]
        for target in cases:
            with self.subTest(target=target):
                status, _, body = self.get(target)
                self.assertIn(status, (403, 404))
                self.assertNotIn(b"outside", body)
                self.assertNotIn(b"secret", body.lower().replace(b"secret.txt", b""))
                self.assertNotIn(b"alpha", body)
                self.assertNotIn(b"meow", body)

    # -- the S3 area -----------------------------------------------------------------------
    def test_s3_area_lists_and_reads(self):
        status, _, body = self.get("/s3/docs?prefix=2024/&delimiter=/")
        self.assertEqual(status, 200)
        self.assertIn(b"<Key>2024/a.txt</Key>", body)
        self.assertIn(b"<Key>2024/b.txt</Key>", body)
        status, _, body = self.get("/s3/docs?prefix=2024/b")
        self.assertNotIn(b"a.txt", body)
        self.assertEqual(self.get("/s3/docs/2024/a.txt")[::2], (200, b"alpha"))
        status, headers, body = self.get("/s3/docs/2024/a.txt", "HEAD")
        self.assertEqual((status, headers["content-length"], body), (200, "5", b""))
        status, _, body = self.get("/s3/")
        self.assertIn(b"<Name>docs</Name>", body)
        self.assertEqual(self.get("/blog/s3/pics/cat.jpg")[::2], (200, b"\xff\xd8meow"))
        # The blog publication only shows its bucket.
        self.assertEqual(self.get("/blog/s3/docs/2024/a.txt")[0], 403)
        self.assertEqual(self.get("/blog/s3")[0], 403)

    def test_aws_cli_without_signature(self):
        done = self.server._run(["aws", "--endpoint-url", self.server.endpoint + "/s3",
                                 "--no-sign-request", "s3", "ls", "s3://docs/2024/"], True)
        self.assertIn("a.txt", done.stdout)
        done = self.server._run(["aws", "--endpoint-url", self.server.endpoint + "/s3",
                                 "--no-sign-request", "s3", "cp", "s3://docs/2024/b.txt", "-"],
                                True)
        self.assertEqual(done.stdout, "beta")

    def test_writes_through_the_publication_are_refused(self):
        for method, target in [("PUT", "/s3/docs/new.txt"), ("DELETE", "/s3/docs/2024/a.txt"),
                               ("PUT", "/index.html"), ("POST", "/s3/docs?delete")]:
            with self.subTest(method=method, target=target):
                status, _, _ = self.server.request(method, target, body=b"x", sign=False)
                self.assertEqual(status, 403)
        self.assertEqual(self.get("/s3/docs/2024/a.txt")[2], b"alpha")
        self.assertEqual(self.get("/s3/docs/new.txt")[0], 404)
        done = self.server._run(["aws", "--endpoint-url", self.server.endpoint + "/s3",
                                 "--no-sign-request", "s3", "cp", "-", "s3://docs/x.txt"],
                                False, input_bytes=b"x")
        self.assertNotEqual(done.returncode, 0)


if __name__ == "__main__":
    unittest.main()
