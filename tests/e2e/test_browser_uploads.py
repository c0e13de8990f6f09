"""A real headless browser (Debian's chromium) loads a page from another origin that uploads to
the server: a presigned PUT (with a CORS preflight, as its method and headers demand) and a
form POST built from boto3's generate_presigned_post; a bucket without CORS rules stays closed
to the page. Skipped when no chromium can run headless here."""

import hashlib
import http.server
import json
import pathlib
import shutil
import subprocess
import tempfile
import threading
import unittest

import hollin_e2e

BUCKET = "browser"
CLOSED_BUCKET = "closed"

PAGE = """<!doctype html>
<html><body><script>
const plan = %s;
async function attempt(name, run) {
  try {
    const answer = await run();
    return {name, status: answer.status, etag: answer.headers.get("ETag"),
            body: await answer.text()};
  } catch (err) {
    return {name, error: String(err)};
  }
}
(async () => {
  const results = [];
  results.push(await attempt("put", () => fetch(plan.putUrl, {
    method: "PUT", body: "uploaded by the browser",
    headers: {"Content-Type": "text/plain", "x-amz-meta-from": "browser"}})));
  const form = new FormData();
  for (const [name, value] of Object.entries(plan.post.fields)) form.append(name, value);
  form.append("file", new Blob(["posted by the browser"], {type: "text/plain"}), "posted.txt");
  results.push(await attempt("post", () => fetch(plan.post.url, {method: "POST", body: form})));
  results.push(await attempt("closed", () => fetch(plan.closedUrl, {
    method: "PUT", body: "must not arrive", headers: {"Content-Type": "text/plain"}})));
  await fetch("/report", {method: "POST", body: JSON.stringify(results)});
})();
</script></body></html>
"""


def find_chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the page at / and takes the page's report at /report."""

    def __init__(self, page):
        self.page = page.encode()
        self.report = None
        self.reported = threading.Event()
        super().__init__(("127.0.0.1", 0), PageHandler)


class PageHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.server.page)))
        self.end_headers()
        self.wfile.write(self.server.page)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(204)
        self.end_headers()
        if self.path == "/report":
            self.server.report = json.loads(body)
            self.server.reported.set()


@unittest.skipUnless(find_chromium(), "chromium is not installed")
class BrowserUploads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.s3 = cls.server.boto3()
        cls.s3.create_bucket(Bucket=BUCKET)
        cls.s3.create_bucket(Bucket=CLOSED_BUCKET)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def run_page(self, page):
        pages = PageServer(page)
        threading.Thread(target=pages.serve_forever, daemon=True).start()
        profile = tempfile.mkdtemp(prefix="hollin-chromium-")
        # As root the browser's own sandbox cannot start; the page is the test's own.
        browser = subprocess.Popen(
            [find_chromium(), "--headless=new", "--no-sandbox", "--disable-gpu",
             "--disable-dev-shm-usage", "--no-first-run", "--user-data-dir=" + profile,
             "http://127.0.0.1:%d/" % pages.server_address[1]],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            reported = pages.reported.wait(90)
        finally:
            browser.kill()
            _, errors = browser.communicate()
            pages.shutdown()
            pages.server_close()
            shutil.rmtree(profile, ignore_errors=True)
        if not reported:
            self.skipTest("headless chromium did not run the page: " + errors.decode()[-500:])
        return pages.server_address[1], pages.report

    def test_presigned_put_and_form_post_from_another_origin(self):
        # Any port of the loopback address: the page server takes a free one.
        self.s3.put_bucket_cors(Bucket=BUCKET, CORSConfiguration={"CORSRules": [{
            "AllowedOrigins": ["http://127.0.0.1:*"], "AllowedMethods": ["PUT", "POST"],
            "AllowedHeaders": ["*"], "ExposeHeaders": ["ETag"]}]})
        plan = {
            "putUrl": self.s3.generate_presigned_url(
                "put_object", Params={"Bucket": BUCKET, "Key": "put.txt",
                                      "ContentType": "text/plain",
                                      "Metadata": {"from": "browser"}}, ExpiresIn=300),
            "post": self.s3.generate_presigned_post(
                BUCKET, "forms/${filename}", Fields={"success_action_status": "201"},
                Conditions=[{"success_action_status": "201"}], ExpiresIn=300),
            "closedUrl": self.s3.generate_presigned_url(
                "put_object", Params={"Bucket": CLOSED_BUCKET, "Key": "closed.txt",
                                      "ContentType": "text/plain"}, ExpiresIn=300),
        }
        _, report = self.run_page(PAGE % json.dumps(plan))
        results = {entry["name"]: entry for entry in report}
        self.assertEqual(results["put"].get("status"), 200, results["put"])
        self.assertEqual(results["put"]["etag"],
                         '"%s"' % hashlib.md5(b"uploaded by the browser").hexdigest())
        self.assertEqual(results["post"].get("status"), 201, results["post"])
        self.assertIn("<Key>forms/posted.txt</Key>", results["post"]["body"])
        self.assertIn("error", results["closed"], results["closed"])

        objects = self.server.bucket_path(BUCKET).joinpath("0")
        self.assertEqual(objects.joinpath("put.txt").read_bytes(), b"uploaded by the browser")
        self.assertEqual(objects.joinpath("forms", "posted.txt").read_bytes(),
                         b"posted by the browser")
        head = self.s3.head_object(Bucket=BUCKET, Key="put.txt")
        self.assertEqual(head["Metadata"], {"from": "browser"})
        self.assertFalse(self.server.bucket_path(CLOSED_BUCKET).joinpath("0", "closed.txt")
                         .exists())


if __name__ == "__main__":
    unittest.main()
