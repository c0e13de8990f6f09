#!/usr/bin/env python3
"""Soak of one `hollin serve` (not part of the test run): mixed S3 load for a while with
idle keep-alive connections and slow clients around it, then the server's resident memory and
open descriptors compared with their level after a warm-up (taken before the load, once every
event loop and blocking thread has made the descriptors it keeps), and the latency of a probe
request (a signed GET of a small object, on a fresh connection, once a second) throughout.

Idle connections each make one request and then wait; those the server closes (its idle
time-out) are reopened, so their number stays. Slow clients come in three kinds, a third each: a head sent one byte a second, a body trickled
one byte a second after a whole head, and a reader that asks for a large object and never
reads. Well-behaved clients (the load and the probe) must see no error.

Usage: bench/soak.sh [seconds] [idle connections] [slow clients]  (default 1800 1000 100)"""

import hashlib
import http.client
import multiprocessing
import os
import random
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "e2e"))
import hollin_e2e  # noqa: E402

BUCKET = "soak"


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100.0))]


def probe_process(endpoint, port, keys, stop, results):
    """The probe runs in a process of its own: in the driver's process it would wait for the
    interpreter lock behind a hundred client threads, and measure that instead of the server."""
    path = "/%s/probe" % BUCKET
    while not stop.is_set():
        # Signing is the client's work, not the server's: it stays out of the time measured.
        headers = hollin_e2e.signed_headers(endpoint, "GET", path, {}, b"", keys)
        started = time.monotonic()
        error = None
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                connection.request("GET", path, headers=headers)
                response = connection.getresponse()
                body = response.read()
                if response.status != 200 or body != b"probe":
                    error = "probe answered %d" % response.status
            finally:
                connection.close()
        except Exception as e:
            error = "probe: %r" % e
        results.put(((time.monotonic() - started) * 1000.0, error))
        stop.wait(max(0.0, 1.0 - (time.monotonic() - started)))


class Soak:
    def __init__(self, seconds, idle, slow):
        self.seconds, self.idle, self.slow = seconds, idle, slow
        self.server = hollin_e2e.HollinServer().start()
        self.pid = self.server._process.pid
        self.stop = threading.Event()
        self.errors = []
        self.latencies = []
        self.operations = 0
        self.lock = threading.Lock()

    def sample(self):
        return rss_kib(self.pid), open_fds(self.pid)

    def warm_up(self):
        """Before the start level is taken, every event loop and every blocking thread makes
        the descriptors it keeps for good (a loop's poller, the store's folder handle of a
        thread): many connections at once (the server hands them to its loops in turn), each
        with a write, a read, a listing and a delete started together."""
        count = 2 * (os.cpu_count() or 1) + 64  # the loops twice over, and the blocking pool
        barrier = threading.Barrier(count)
        keys = (self.server.access, self.server.secret)
        failures = []

        def exchange(connection, method, path, body=b""):
            headers = hollin_e2e.signed_headers(self.server.endpoint, method, path, {}, body,
                                                keys)
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            response.read()
            if response.status >= 300:
                failures.append("warm-up %s %s: %d" % (method, path, response.status))

        def one(i):
            connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
            try:
                connection.connect()
                key = "/%s/warm/%d" % (BUCKET, i)
                for method, path, body in (("PUT", key, b"warm-up %d" % i), ("GET", key, b""),
                                           ("GET", "/%s?list-type=2&prefix=warm" % BUCKET, b""),
                                           ("DELETE", key, b"")):
                    barrier.wait(60)
                    exchange(connection, method, path, body)
            finally:
                connection.close()

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if failures:
            raise RuntimeError("warm-up failed: %s" % failures[:3])

    def load(self, seed):
        rng = random.Random(seed)
        s3 = self.server.boto3()
        while not self.stop.is_set():
            key = "load/%d" % rng.randrange(200)
            try:
                op = rng.random()
                if op < 0.4:
                    data = os.urandom(rng.choice([100, 4096, 65536, 1 << 20]))
                    s3.put_object(Bucket=BUCKET, Key=key, Body=data,
                                  Metadata={"md5": hashlib.md5(data).hexdigest()})
                elif op < 0.8:
                    try:
                        got = s3.get_object(Bucket=BUCKET, Key=key)
                        data = got["Body"].read()
                        if got["Metadata"]["md5"] != hashlib.md5(data).hexdigest():
                            self.errors.append("torn read of " + key)
                    except s3.exceptions.NoSuchKey:
                        pass
                elif op < 0.9:
                    s3.list_objects_v2(Bucket=BUCKET, Prefix="load/", MaxKeys=100)
                else:
                    s3.delete_object(Bucket=BUCKET, Key=key)
                with self.lock:
                    self.operations += 1
            except Exception as e:  # every failure of a well-behaved client counts
                self.errors.append("load: %r" % e)

    def collect_probes(self):
        while True:
            try:
                latency, error = self.probe_results.get_nowait()
            except Exception:
                return
            self.latencies.append(latency)
            if error:
                self.errors.append(error)

    def idle_connection(self):
        """A keep-alive connection that made one request and now waits."""
        connection = socket.create_connection(("127.0.0.1", self.server.port), 30)
        connection.sendall(b"GET /-/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            piece = connection.recv(4096)
            if not piece:
                return connection
            answer += piece
        head, _, body = answer.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            piece = connection.recv(4096)
            if not piece:
                break
            body += piece
        return connection

    def keep_idle(self, idle):
        """Replaces the idle connections the server closed (its idle time-out)."""
        poller = select.poll()
        by_fd = {c.fileno(): c for c in idle}
        for fd in by_fd:
            poller.register(fd, select.POLLIN)
        readable = [by_fd[fd] for fd, _ in poller.poll(0)]
        closed = set()
        for connection in readable:
            try:
                if connection.recv(4096) == b"":
                    closed.add(connection)
            except OSError:
                closed.add(connection)
        for connection in closed:
            connection.close()
        self.reopened += len(closed)
        return [c for c in idle if c not in closed] + [self.idle_connection() for _ in closed]

    def slow_client(self, kind):
        port = self.server.port
        big = "/%s/big" % BUCKET
        try:
            connection = socket.create_connection(("127.0.0.1", port), 30)
            if kind == 0:  # a head, one byte a second
                head = b"GET /%s/probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % BUCKET.encode()
                for byte in head:
                    if self.stop.wait(1.0):
                        break
                    connection.send(bytes([byte]))
            elif kind == 1:  # a whole head, then the body one byte a second
                headers = self.server._signed_headers(
                    "PUT", "/%s/trickle-%d" % (BUCKET, id(connection)),
                    {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}, None,
                    (self.server.access, self.server.secret))
                head = "PUT /%s/trickle-%d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " \
                    "100000\r\n" % (BUCKET, id(connection))
                head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
                connection.sendall(head.encode())
                while not self.stop.wait(1.0):
                    connection.send(b"x")
            else:  # asks for a large object and never reads it
                headers = self.server._signed_headers("GET", big, {}, b"",
                                                      (self.server.access, self.server.secret))
                head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % big
                head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                connection.sendall(head.encode())
                self.stop.wait()
        except OSError:
            pass  # the server may close a slow client: that is its right
        finally:
            try:
                connection.close()
            except Exception:
                pass

    def run(self):
        s3 = self.server.boto3()
        s3.create_bucket(Bucket=BUCKET)
        s3.put_object(Bucket=BUCKET, Key="probe", Body=b"probe")
        s3.put_object(Bucket=BUCKET, Key="big", Body=os.urandom(64 << 20))
        self.warm_up()
        time.sleep(1)
        start_rss, start_fds = self.sample()
        print("start (after a warm-up): rss %d KiB, %d descriptors" % (start_rss, start_fds))

        idle = [self.idle_connection() for _ in range(self.idle)]
        self.reopened = 0
        threads = [threading.Thread(target=self.slow_client, args=(i % 3,), daemon=True)
                   for i in range(self.slow)]
        threads += [threading.Thread(target=self.load, args=(i,), daemon=True) for i in range(4)]
        context = multiprocessing.get_context("spawn")
        probe_stop = context.Event()
        self.probe_results = context.Queue()
        prober = context.Process(target=probe_process, args=(
            self.server.endpoint, self.server.port, (self.server.access, self.server.secret),
            probe_stop, self.probe_results), daemon=True)
        prober.start()
        for thread in threads:
            thread.start()
        peak_rss, peak_fds = 0, 0
        worst_window = 0.0
        started = time.monotonic()
        while time.monotonic() - started < self.seconds:
            time.sleep(5)
            idle = self.keep_idle(idle)
            rss, fds = self.sample()
            self.collect_probes()
            peak_rss, peak_fds = max(peak_rss, rss), max(peak_fds, fds)
            window = percentile(self.latencies[-60:], 99)
            worst_window = max(worst_window, window if self.latencies else 0.0)
            print("%4.0f s: rss %d KiB, %d descriptors, %d operations, probe p99 %.1f ms, "
                  "%d idle connections reopened" % (
                      time.monotonic() - started, rss, fds, self.operations, window,
                      self.reopened), flush=True)
        self.stop.set()
        probe_stop.set()
        prober.join(30)
        self.collect_probes()
        for connection in idle:
            connection.close()
        for thread in threads:
            thread.join(30)
        time.sleep(3)
        end_rss, end_fds = self.sample()
        p99 = percentile(self.latencies, 99)
        print("end: rss %d KiB (peak %d), %d descriptors (peak %d)" % (
            end_rss, peak_rss, end_fds, peak_fds))
        print("probe: %d requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
            len(self.latencies), percentile(self.latencies, 50), p99,
            max(self.latencies or [0])))
        print("probe p99 of the worst minute: %.1f ms" % worst_window)
        print("load: %d operations, %d errors" % (self.operations, len(self.errors)))
        for error in self.errors[:10]:
            print("  " + error)
        verdicts = {
            "descriptors back to the start level": end_fds <= start_fds + 2,
            # Buffers pooled during the load stay; growth beyond the pool is a leak.
            "resident memory back near the start level": end_rss <= start_rss + 128 * 1024,
            "probe p99 under 100 ms throughout": worst_window < 100.0,
            "no errors for well-behaved clients": not self.errors,
        }
        for what, ok in verdicts.items():
            print("%s: %s" % ("ok" if ok else "FAILED", what))
        self.server.stop()
        return all(verdicts.values())


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:]]
    seconds, idle, slow = (args + [1800, 1000, 100][len(args):])[:3]
    sys.exit(0 if Soak(seconds, idle, slow).run() else 1)
