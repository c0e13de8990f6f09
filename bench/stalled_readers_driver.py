#!/usr/bin/env python3
"""Memory of one `hollin serve` under clients that ask for a large object and never read it
(not part of the test run): resident memory and descriptors idle, while the stalled clients
hold their answers, and a while after they left; and the latency of a well-behaved probe (a
signed GET of a 4 KiB object on a fresh connection, ten a second) while they stall.

Modes: plain (HTTP/1.1), tls (HTTP/1.1 over TLS), h2 (HTTP/2 over TLS, 100 streams on each
connection).

Usage: stalled_readers_driver.py [clients] [mode] [object-MiB] [settle-seconds]
       (default 2000 plain 100 60)"""

import http.client
import multiprocessing
import os
import resource
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "e2e"))
import hollin_e2e  # noqa: E402

BUCKET = "stall"
GOAL_PEAK_MIB = 512
GOAL_SETTLED_MIB = 64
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


def tls_context(alpn=None):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


def head_text(method, path, headers):
    return ("%s %s HTTP/1.1\r\n" % (method, path) +
            "".join("%s: %s\r\n" % item for item in headers.items()) + "\r\n").encode()


def stalled_socket(port, tls, alpn=None):
    """A connection with a small receive buffer that is never read."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(30)
    raw.connect(("127.0.0.1", port))
    if not tls:
        return raw
    return tls_context(alpn).wrap_socket(raw, server_hostname="127.0.0.1")


def open_stalled_http1(server, count, tls, head):
    held = []
    for _ in range(count):
        sock = stalled_socket(server.port, tls)
        sock.sendall(head)
        held.append(sock)
    return held


def open_stalled_h2(server, count, headers, path):
    import h2.config
    import h2.connection
    import h2.settings
    held = []
    fields = [(":method", "GET"), (":path", path), (":scheme", "https"),
              (":authority", "127.0.0.1:%d" % server.port)]
    fields += [(k.lower(), v) for k, v in headers.items() if k.lower() != "host"]
    left = count
    while left > 0:
        streams = min(100, left)
        sock = stalled_socket(server.port, True, ["h2"])
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
        conn.increment_flow_control_window(2**31 - 1 - 65535)
        for _ in range(streams):
            conn.send_headers(conn.get_next_available_stream_id(), fields, end_stream=True)
        sock.sendall(conn.data_to_send())
        held.append((sock, conn))
        left -= streams
    return held


def probe_process(port, tls, keys, endpoint, stop, results):
    """The probe runs in a process of its own, so it waits on the server and not on this
    interpreter."""
    path = "/%s/small" % BUCKET
    context = tls_context() if tls else None
    while not stop.is_set():
        headers = hollin_e2e.signed_headers(endpoint, "GET", path, {}, b"", keys)
        started = time.monotonic()
        error = None
        try:
            if tls:
                connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                                         context=context)
            else:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                connection.request("GET", path, headers=headers)
                response = connection.getresponse()
                body = response.read()
                if response.status != 200 or len(body) != 4096:
                    error = "probe answered %d" % response.status
            finally:
                connection.close()
        except Exception as e:  # every failure of the probe counts
            error = "probe: %r" % e
        results.put(((time.monotonic() - started) * 1000.0, error))
        stop.wait(max(0.0, 0.1 - (time.monotonic() - started)))


def warm_up(server, tls, keys, rounds=4):
    """Connections open side by side, so each of the server's event loops (given connections
    in turn) serves GETs and makes the descriptors it keeps for good (its poller, the store's
    folder handle of its thread)."""
    connections = []
    for _ in range(2 * os.cpu_count()):
        if tls:
            connections.append(http.client.HTTPSConnection("127.0.0.1", server.port,
                                                           timeout=60, context=tls_context()))
        else:
            connections.append(http.client.HTTPConnection("127.0.0.1", server.port, timeout=60))
        connections[-1].connect()
    path = "/%s/small" % BUCKET
    for _ in range(rounds):
        for connection in connections:
            headers = hollin_e2e.signed_headers(server.endpoint, "GET", path, {}, b"", keys)
            connection.request("GET", path, headers=headers)
            connection.getresponse().read()
    for connection in connections:
        connection.close()


class TlsHollin(hollin_e2e.HollinServer):
    def start(self):
        self._cert_dir = subprocess.check_output(["mktemp", "-d"], text=True).strip()
        cert, key = self._cert_dir + "/cert.pem", self._cert_dir + "/key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.serve_args += ["--cert-file", cert, "--key-file", key]
        return super().start()

    def stop(self):
        super().stop()
        subprocess.run(["rm", "-rf", self._cert_dir])


def settle(pid, seconds):
    """Waits until resident memory stops moving (or the time is up); returns the peak seen."""
    peak, last, steady = 0.0, -1.0, 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and steady < 3:
        time.sleep(1)
        now = rss_mib(pid)
        peak = max(peak, now)
        steady = steady + 1 if abs(now - last) < max(1.0, last * 0.01) else 0
        last = now
    return peak


def main():
    args = sys.argv[1:]
    clients = int(args[0]) if len(args) > 0 else 2000
    mode = args[1] if len(args) > 1 else "plain"
    size_mib = int(args[2]) if len(args) > 2 else 100
    settle_seconds = int(args[3]) if len(args) > 3 else 60
    if mode not in ("plain", "tls", "h2"):
        sys.exit("mode must be plain, tls or h2")
    tls = mode != "plain"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    server = (TlsHollin() if tls else hollin_e2e.HollinServer()).start()
    pid = server._process.pid
    keys = (server.access, server.secret)
    try:
        put = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=600,
                                          context=tls_context()) if tls else \
            http.client.HTTPConnection("127.0.0.1", server.port, timeout=600)

        def exchange(method, path, body=b"", extra=None):
            headers = hollin_e2e.signed_headers(server.endpoint, method, path, dict(extra or {}),
                                                body, keys)
            put.request(method, path, body=body, headers=headers)
            response = put.getresponse()
            data = response.read()
            assert response.status == 200, (method, path, response.status, data[:200])
            return data

        exchange("PUT", "/" + BUCKET)
        exchange("PUT", "/%s/small" % BUCKET, os.urandom(4096))
        exchange("PUT", "/%s/big" % BUCKET, os.urandom(size_mib << 20),
                 {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"})
        exchange("GET", "/%s/big" % BUCKET)
        put.close()
        warm_up(server, tls, keys)
        time.sleep(3)
        idle_rss, idle_fds = rss_mib(pid), open_fds(pid)
        print("idle:     %7.1f MiB resident, %5d descriptors" % (idle_rss, idle_fds), flush=True)

        path = "/%s/big" % BUCKET
        headers = hollin_e2e.signed_headers(server.endpoint, "GET", path, {}, b"", keys)
        headers.setdefault("Host", "127.0.0.1:%d" % server.port)
        started = time.monotonic()
        if mode == "h2":
            held = open_stalled_h2(server, clients, headers, path)
        else:
            held = open_stalled_http1(server, clients, tls, head_text("GET", path, headers))
        print("%d stalled %s readers of a %d MiB object opened in %.1f s" % (
            clients, mode, size_mib, time.monotonic() - started), flush=True)

        context = multiprocessing.get_context("spawn")
        stop, results = context.Event(), context.Queue()
        prober = context.Process(target=probe_process, args=(
            server.port, tls, keys, server.endpoint, stop, results), daemon=True)
        prober.start()
        peak = settle(pid, 30)
        time.sleep(10)  # probes beside the stalled answers
        peak = max(peak, rss_mib(pid))
        held_rss, held_fds = rss_mib(pid), open_fds(pid)
        stop.set()
        prober.join(60)
        latencies, errors = [], []
        while not results.empty():
            latency, error = results.get()
            latencies.append(latency)
            if error:
                errors.append(error)
        print("stalled:  %7.1f MiB resident (peak %.1f), %5d descriptors" % (
            held_rss, peak, held_fds), flush=True)
        print("probe:    %d GETs of 4 KiB, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d errors" % (
            len(latencies), percentile(latencies, 50), percentile(latencies, 99),
            max(latencies or [0]), len(errors)), flush=True)
        for error in errors[:5]:
            print("  " + error)

        for item in held:
            (item[0] if isinstance(item, tuple) else item).close()
        time.sleep(settle_seconds)
        after_rss, after_fds = rss_mib(pid), open_fds(pid)
        print("%3d s after they left: %7.1f MiB resident, %5d descriptors" % (
            settle_seconds, after_rss, after_fds), flush=True)

        verdicts = {
            "peak under %d MiB resident" % GOAL_PEAK_MIB: peak < GOAL_PEAK_MIB,
            "within %d MiB of idle after they left" % GOAL_SETTLED_MIB:
                after_rss - idle_rss < GOAL_SETTLED_MIB,
            "descriptors back to the idle level": after_fds <= idle_fds + 2,
            "probe p99 under %d ms" % GOAL_P99_MS: percentile(latencies, 99) < GOAL_P99_MS,
            "no probe errors": not errors and bool(latencies),
        }
        for what, ok in verdicts.items():
            print("%s: %s" % ("ok" if ok else "FAILED", what))
        return all(verdicts.values())
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
