"""The server under crashes, concurrent writers and request floods: what a crash leaves is
swept on the next start, create-only writes have exactly one winner, and unauthenticated
cache reloads cannot be turned into a stream of credential-file parses."""

import ctypes
import os
import socket
import threading
import time
import unittest

import hollin_e2e

IN_OPEN = 0x20


class CreateOnlyRace(unittest.TestCase):
    WRITERS = 20
    ROUNDS = 100

    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()
        cls.server.boto3().create_bucket(Bucket="race")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_exactly_one_of_many_create_only_writers_wins(self):
        for round_number in range(self.ROUNDS):
            key = "/race/key-%d" % round_number
            # Signed up front so that all writers reach the server together.
            signed = [self.server._signed_headers(
                "PUT", key, {"If-None-Match": "*"}, b"writer %d" % i,
                (self.server.access, self.server.secret)) for i in range(self.WRITERS)]
            start = threading.Barrier(self.WRITERS)
            statuses = [None] * self.WRITERS

            def write(i):
                connection = socket.create_connection(("127.0.0.1", self.server.port), 30)
                body = b"writer %d" % i
                head = "PUT %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n" % (
                    key, self.server.port, len(body))
                head += "".join("%s: %s\r\n" % kv for kv in signed[i].items()) + "\r\n"
                start.wait()
                connection.sendall(head.encode() + body)
                statuses[i] = int(connection.makefile("rb").readline().split()[1])
                connection.close()

            threads = [threading.Thread(target=write, args=(i,)) for i in range(self.WRITERS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(sorted(statuses), [200] + [412] * (self.WRITERS - 1),
                             "round %d" % round_number)
            stored = (self.server.bucket_path("race") / "0" / key.rsplit("/", 1)[1]).read_bytes()
            self.assertEqual(stored, b"writer %d" % statuses.index(200))


class CrashRecovery(unittest.TestCase):
    UPLOADS = 6

    def test_staging_files_of_a_crashed_server_are_swept_on_restart(self):
        server = hollin_e2e.HollinServer().start()
        try:
            server.boto3().create_bucket(Bucket="crash")
            staging = server.bucket_path("crash") / "staging"
            # Uploads that have sent part of their body when the server dies.
            sockets = []
            for i in range(self.UPLOADS):
                key = "/crash/big-%d" % i
                headers = server._signed_headers(
                    "PUT", key, {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, None,
                    (server.access, server.secret))
                head = "PUT %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n" % (
                    key, server.port, 64 << 20)
                head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
                connection = socket.create_connection(("127.0.0.1", server.port), 30)
                connection.sendall(head.encode() + b"x" * (1 << 20))
                sockets.append(connection)
            self.assertTrue(hollin_e2e.wait_until(
                lambda: staging.exists() and len(os.listdir(staging)) == self.UPLOADS, 30))
            server.crash()
            for connection in sockets:
                connection.close()
            left = sorted(os.listdir(staging))
            self.assertEqual(len(left), self.UPLOADS)

            # Files older than the safe age are a crashed writer's; a fresh one may belong to
            # another server sharing the store and stays.
            two_hours_ago = time.time() - 7200
            for name in left:
                os.utime(staging / name, (two_hours_ago, two_hours_ago))
            (staging / ("f" * 64)).write_bytes(b"another server's upload in progress")

            server.restart()
            self.assertIn("Removed %d stale temporary files" % self.UPLOADS, server.output())
            self.assertEqual(os.listdir(staging), ["f" * 64])
            s3 = server.boto3()
            s3.put_object(Bucket="crash", Key="after", Body=b"still serving")
            self.assertEqual(s3.get_object(Bucket="crash", Key="after")["Body"].read(),
                             b"still serving")
            self.assertEqual([o["Key"] for o in s3.list_objects_v2(Bucket="crash")["Contents"]],
                             ["after"])
        finally:
            server.stop()


class InvalidationFlood(unittest.TestCase):
    BURST = 300

    @classmethod
    def setUpClass(cls):
        cls.server = hollin_e2e.HollinServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def invalidate(self, connection):
        connection.request("POST", "/", headers={"larder-action": "invalidate"})
        response = connection.getresponse()
        response.read()
        return response.status

    def test_a_burst_of_invalidations_reads_the_credential_file_rarely(self):
        import http.client
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        watch = libc.inotify_init1(os.O_NONBLOCK)
        self.assertGreaterEqual(watch, 0)
        keys_file = self.server.store / "hollin" / "hollin-keys.json"
        self.assertGreaterEqual(libc.inotify_add_watch(watch, str(keys_file).encode(), IN_OPEN),
                                0)
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        started = time.monotonic()
        for _ in range(self.BURST):
            self.assertEqual(self.invalidate(connection), 200)
        seconds = time.monotonic() - started
        opens = 0
        try:
            while True:
                opens += len(os.read(watch, 65536)) // 16  # file watches carry no name
        except BlockingIOError:
            pass
        os.close(watch)
        # One reload a second at most while the file stays the same.
        self.assertLessEqual(opens, 2 * (int(seconds) + 2), "%d requests in %.1f s" % (self.BURST,
                                                                                 seconds))

        # A changed file is read at once, however recent the last reload.
        self.assertEqual(self.invalidate(connection), 200)
        secret = self.server.create_account("late-account")
        self.assertEqual(self.invalidate(connection), 200)
        connection.close()
        status, _, _ = self.server.request("GET", "/", keys=("late-account", secret))
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
