"""What load balancers, orchestrators and scrapers see: liveness, readiness and Prometheus
metrics at reserved paths, without S3 signatures."""

import os
import re
import subprocess
import unittest

import hollin_e2e

TOKEN = "scrape-token-for-tests"
BUCKET = "metered"


def curl(server, path, *extra):
    """(status, body) of an unsigned request made by curl."""
    done = subprocess.run(
        ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", *extra, server.endpoint + path],
        capture_output=True, text=True, timeout=60, check=True)
    body, _, status = done.stdout.rpartition("\n")
    return int(status), body


def samples(text):
    """Metric lines as {name{labels}: value}."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            found[name] = float(value)
    return found


class Health(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_reserved_paths_answer_without_signatures(self):
        cases = [
            ("liveness", "/-/healthz", (), 200, "ok\n"),
            ("readiness", "/-/readyz", (), 200, "ready\n"),
            ("liveness by HEAD", "/-/healthz", ("-I",), 200, None),
            ("metrics are off by default", "/-/metrics", (), 404, None),
            ("unknown reserved path", "/-/status", (), 404, None),
            ("writes refused", "/-/healthz", ("-X", "POST"), 405, None),
        ]
        for name, path, extra, status, body in cases:
            with self.subTest(name):
                got_status, got_body = curl(self.server, path, *extra)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)

    def test_readiness_follows_the_store(self):
        top = self.server.store / "hollin"
        moved = self.server.store / "moved-away"
        os.rename(top, moved)
        try:
            status, body = curl(self.server, "/-/readyz")
            self.assertEqual(status, 503)
            self.assertTrue(body.startswith("not ready"), body)
            # Alive all the same: the process still serves.
            self.assertEqual(curl(self.server, "/-/healthz")[0], 200)
        finally:
            os.rename(moved, top)
        self.assertEqual(curl(self.server, "/-/readyz")[0], 200)
        # The probe leaves no file behind.
        self.assertEqual(sorted(p.name for p in top.iterdir()),
                         sorted([self.server.access, "hollin-keys.json"]))

    def test_s3_still_answers_beside_them(self):
        s3 = self.server.boto3()
        s3.create_bucket(Bucket="beside")
        self.assertIn("beside", [b["Name"] for b in s3.list_buckets()["Buckets"]])


class Metrics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer(serve_env={"HOLLIN_METRICS_TOKEN": TOKEN}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def scrape(self):
        status, body = curl(self.server, "/-/metrics", "-H", "Authorization: Bearer " + TOKEN)
        self.assertEqual(status, 200, body)
        return body

    def test_scrape_needs_the_token(self):
        cases = [
            ("no token", ()),
            ("wrong token", ("-H", "Authorization: Bearer wrong")),
            ("token as basic", ("-H", "Authorization: Basic " + TOKEN)),
            ("token in query", ()),
        ]
        for name, extra in cases:
            with self.subTest(name):
                path = "/-/metrics?token=" + TOKEN if name == "token in query" else "/-/metrics"
                status, body = curl(self.server, path, *extra)
                self.assertEqual(status, 401)
                self.assertNotIn("hollin_", body)

    def test_counts_operations_bytes_and_credentials(self):
        s3 = self.server.boto3()
        s3.create_bucket(Bucket=BUCKET)
        payload = b"m" * 4096
        s3.put_object(Bucket=BUCKET, Key="secret-key-name.bin", Body=payload)
        for _ in range(3):
            self.assertEqual(s3.get_object(Bucket=BUCKET, Key="secret-key-name.bin")["Body"].read(),
                             payload)
        with self.assertRaises(s3.exceptions.NoSuchKey):
            s3.get_object(Bucket=BUCKET, Key="missing")
        self.server.aws("s3", "ls", "s3://" + BUCKET)
        self.server.request("GET", "/" + BUCKET, keys=(self.server.access, "wrong-secret"))

        text = self.scrape()
        got = samples(text)
        self.assertGreaterEqual(
            got['hollin_requests_total{operation="GetObject",status="2xx"}'], 3)
        self.assertGreaterEqual(
            got['hollin_requests_total{operation="GetObject",status="4xx"}'], 1)
        self.assertGreaterEqual(
            got['hollin_requests_total{operation="PutObject",status="2xx"}'], 1)
        self.assertGreaterEqual(
            got['hollin_requests_total{operation="ListObjects",status="2xx"}'], 1)
        self.assertGreaterEqual(
            got['hollin_requests_total{operation="Unauthenticated",status="4xx"}'], 1)
        self.assertGreaterEqual(
            got['hollin_request_duration_seconds_count{operation="GetObject"}'], 4)
        self.assertEqual(got['hollin_request_duration_seconds_bucket{operation="GetObject",le="+Inf"}'],
                         got['hollin_request_duration_seconds_count{operation="GetObject"}'])
        self.assertGreaterEqual(got["hollin_received_bytes_total"], 4096)
        self.assertGreaterEqual(got["hollin_sent_bytes_total"], 3 * 4096)
        self.assertGreaterEqual(got["hollin_open_connections"], 1)
        self.assertEqual(got["hollin_requests_in_flight"], 0)
        self.assertGreaterEqual(got["hollin_credential_cache_reloads_total"], 1)
        hits = (got['hollin_credential_cache_hits_total{cache="worker"}'] +
                got['hollin_credential_cache_hits_total{cache="main"}'])
        self.assertGreaterEqual(hits, 5)
        # Labels never carry what users named or the keys they sign with.
        for private in (BUCKET, "secret-key-name", "missing", self.server.access):
            with self.subTest(private):
                self.assertNotIn(private, text)
        # Operator requests are not S3 requests.
        self.assertIsNone(re.search(r'operation="[^"]*(healthz|metrics)', text))

    def test_invalidate_is_counted_and_reloads(self):
        before = samples(self.scrape())
        status, _, _ = self.server.request("POST", "/", headers={"larder-action": "invalidate"},
                                           sign=False)
        self.assertEqual(status, 200)
        after = samples(self.scrape())
        self.assertEqual(
            after.get('hollin_requests_total{operation="Invalidate",status="2xx"}', 0) -
            before.get('hollin_requests_total{operation="Invalidate",status="2xx"}', 0), 1)


if __name__ == "__main__":
    unittest.main()
