#!/usr/bin/env python3
"""Connections held open under a low descriptor limit (not part of the test run): the server
starts under `ulimit -n LIMIT` (soft and hard), clients open more idle keep-alive connections
than the limit allows, and a probe (a /-/healthz and a signed GET of a 4 KiB object, each on a
fresh connection, ten a second) must still be answered. Prints the server's descriptors and
resident memory, how many held connections the server closed, and the probe's latency.

Usage: held_connections_driver.py [limit] [held-connections] [probe-seconds]
       (default 1024 1100 10)"""

import http.client
import os
import resource
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "e2e"))
import hollin_e2e  # noqa: E402

BUCKET = "held"
GOAL_P99_MS = 100


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100.0))]


class LimitedServer(hollin_e2e.HollinServer):
    def __init__(self, limit):
        super().__init__()
        self.limit = limit

    def _launch(self):
        self.port = None
        self._output = []
        self._process = subprocess.Popen(
            ["prlimit", "--nofile=%d:%d" % (self.limit, self.limit), "--", self.hollin, "serve",
             "--folder", str(self.store), "--ip", "127.0.0.1", "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ready = threading.Event()
        threading.Thread(target=self._drain, args=(ready,), daemon=True).start()
        if not ready.wait(hollin_e2e.START_TIMEOUT) or self.port is None:
            raise RuntimeError("server did not start: " + "".join(self._output))
        self.endpoint = "http://127.0.0.1:%d" % self.port


def probe(server, path, sign):
    """(milliseconds, error or None) of one GET on a fresh connection."""
    headers = hollin_e2e.signed_headers(server.endpoint, "GET", path, {}, b"",
                                        (server.access, server.secret)) if sign else {}
    started = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        try:
            connection.request("GET", path, headers=headers)
            response = connection.getresponse()
            response.read()
            error = None if response.status == 200 else "answered %d" % response.status
        finally:
            connection.close()
    except Exception as e:  # a time-out or a refusal is what is measured
        error = repr(e)
    return (time.monotonic() - started) * 1000.0, error


def main():
    args = [int(a) for a in sys.argv[1:]]
    limit, held_count, seconds = (args + [1024, 1100, 10][len(args):])[:3]
    resource.setrlimit(resource.RLIMIT_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE)[1:] * 2)
    server = LimitedServer(limit).start()
    pid = server._process.pid
    try:
        assert server.request("PUT", "/" + BUCKET)[0] == 200
        assert server.request("PUT", "/%s/small" % BUCKET, body=os.urandom(4096))[0] == 200
        for line in server.output().splitlines():
            print("server: " + line)
        print("idle: %d descriptors, %.1f MiB resident" % (open_fds(pid), rss_mib(pid)))

        held = []
        request = b"GET /-/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for _ in range(held_count):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            sock.sendall(request)
            held.append(sock)
        time.sleep(1)
        print("%d idle connections held: %d descriptors, %.1f MiB resident" % (
            held_count, open_fds(pid), rss_mib(pid)))

        results = {"/-/healthz": [], "GET 4 KiB": []}
        errors = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name, path, sign in (("/-/healthz", "/-/healthz", False),
                                     ("GET 4 KiB", "/%s/small" % BUCKET, True)):
                latency, error = probe(server, path, sign)
                results[name].append(latency)
                if error:
                    errors.append("%s: %s" % (name, error))
            time.sleep(0.1)
        for name, latencies in results.items():
            print("probe %-10s %d requests, p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
                name, len(latencies), percentile(latencies, 50), percentile(latencies, 99),
                max(latencies)))
        print("probe errors: %d%s" % (len(errors), "".join("\n  " + e for e in errors[:5])))

        closed = 0
        for sock in held:
            sock.settimeout(0.01)
            try:
                data = sock.recv(65536)
                while data:
                    data = sock.recv(65536)
                closed += 1
            except socket.timeout:
                pass
            except OSError:
                closed += 1
        print("held connections the server closed: %d of %d" % (closed, held_count))
        for sock in held:
            sock.close()
        verdicts = {
            "every probe answered": not errors,
            "probe p99 under %d ms" % GOAL_P99_MS: all(
                percentile(v, 99) < GOAL_P99_MS for v in results.values()),
        }
        for what, ok in verdicts.items():
            print("%s: %s" % ("ok" if ok else "FAILED", what))
        return all(verdicts.values())
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
