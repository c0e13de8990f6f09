"""Keys that share a path prefix (a, a/, a/b, a/b/c) written and deleted at random through the
real server, compared with a plain map. Sequentially every read and listing matches the map;
under concurrent load, on one server and on three serving one store, a read never gives a
state older than the last acknowledged write before it began (so never a deleted object),
and a listing never drops a key that existed throughout it nor shows one that never did."""

import random
import threading
import unittest

from botocore.exceptions import ClientError

import hollin_e2e

BUCKET = "model"
KEYS = ["a", "a/", "a/b", "a/b/c"]
SIZE = 16  # every file content has this length


def content(key, number):
    return ("%s#%d" % (key, number)).ljust(SIZE, ".").encode()


def read(s3, key):
    """The key's state as a read shows it: its bytes, b"/" for a folder object, None."""
    try:
        got = s3.get_object(Bucket=BUCKET, Key=key)
    except ClientError as e:
        if e.response["Error"]["Code"] == "NoSuchKey":
            return None
        raise
    data = got["Body"].read()
    return b"/" if key.endswith("/") else data


def listed(s3, prefix=""):
    """The keys of the model a listing shows: files by their size, folder objects by their
    "/"."""
    keys = set()
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=prefix):
        for item in page.get("Contents", []):
            if item["Key"].endswith("/") or item["Size"] == SIZE:
                keys.add(item["Key"])
    return keys


def write(s3, key, state):
    if state is None:
        s3.delete_object(Bucket=BUCKET, Key=key)
    else:
        s3.put_object(Bucket=BUCKET, Key=key, Body=b"" if key.endswith("/") else state)


class LayerModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.first = hollin_e2e.HollinServer().start()
        cls.servers = [cls.first] + [hollin_e2e.OtherServer(cls.first, cls.first.store)
                                     for _ in (1, 2)]

    @classmethod
    def tearDownClass(cls):
        for server in reversed(cls.servers):
            server.stop()

    def setUp(self):
        self.s3 = self.first.boto3()
        self.s3.create_bucket(Bucket=BUCKET)

    def tearDown(self):
        for key in KEYS:
            self.s3.delete_object(Bucket=BUCKET, Key=key)
        self.s3.delete_bucket(Bucket=BUCKET)

    def test_the_sequence_that_brought_a_deleted_object_back(self):
        with hollin_e2e.KeptAliveConnection(self.first) as connection:
            for method, key in [("PUT", "a/b"), ("PUT", "a/"), ("PUT", "a"), ("PUT", "a/b/c"),
                                ("DELETE", "a/b"), ("PUT", "a/"), ("DELETE", "a/b/c"),
                                ("DELETE", "a")]:
                body = b"" if method == "DELETE" or key.endswith("/") else content(key, 0)
                status, _, answer = connection.request(method, "/%s/%s" % (BUCKET, key), {},
                                                       body)
                self.assertIn(status, (200, 204), answer)
            for key, status in (("a", 404), ("a/b", 404), ("a/b/c", 404), ("a/", 200)):
                self.assertEqual(connection.request("GET", "/%s/%s" % (BUCKET, key))[0], status,
                                 key)
        self.assertEqual(listed(self.s3), {"a/"})

    def test_random_sequences_match_a_plain_map(self):
        for seed in range(12):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                model = {}
                history = []
                for step in range(25):
                    key = rng.choice(KEYS)
                    state = None if rng.random() < 0.4 else (
                        b"/" if key.endswith("/") else content(key, step))
                    write(self.s3, key, state)
                    history.append(("PUT " if state else "DELETE ") + key)
                    model[key] = state
                    for k in KEYS:
                        self.assertEqual(read(self.s3, k), model.get(k), "%s after %s" % (
                            k, ", ".join(history)))
                    present = {k for k in KEYS if model.get(k)}
                    self.assertEqual(listed(self.s3), present, ", ".join(history))
                    self.assertEqual(listed(self.s3, "a/b"),
                                     {k for k in present if k.startswith("a/b")})
                for key in KEYS:
                    write(self.s3, key, None)

    def check_concurrent_load(self, servers, seed):
        """One writer per key runs a planned sequence of writes and deletions; readers and
        listers check every answer against the states each key had while they ran."""
        rng = random.Random(seed)
        operations = 200
        plans = {}
        for key in KEYS:
            plans[key] = [None if rng.random() < 0.35 else
                          (b"/" if key.endswith("/") else content(key, j))
                          for j in range(operations)]
        acked = {key: -1 for key in KEYS}
        failures = []

        def state(key, j):
            return None if j < 0 else plans[key][min(j, operations - 1)]

        def window(key, lo, hi):
            return [state(key, j) for j in range(lo, hi + 1)]

        def writer(key, server):
            s3 = server.boto3()
            for j, next_state in enumerate(plans[key]):
                try:
                    write(s3, key, next_state)
                except Exception as e:  # noqa: BLE001 - any failure is one
                    failures.append("%s operation %d: %r" % (key, j, e))
                acked[key] = j

        done = threading.Event()

        def reader(number):
            pick = random.Random(seed * 100 + number)
            clients = [s.boto3() for s in servers]
            while not done.is_set():
                s3 = pick.choice(clients)
                if pick.random() < 0.7:
                    key = pick.choice(KEYS)
                    lo = acked[key]
                    got = read(s3, key)
                    hi = acked[key] + 1
                    if got not in window(key, lo, hi):
                        failures.append("%s read %r between operations %d and %d" % (
                            key, got, lo, hi))
                else:
                    prefix = pick.choice(["", "a/", "a/b"])
                    before = dict(acked)
                    keys = listed(s3, prefix)
                    for key in KEYS:
                        if not key.startswith(prefix):
                            continue
                        states = window(key, before[key], acked[key] + 1)
                        if all(states) and key not in keys:
                            failures.append("listing dropped %s, there throughout" % key)
                        if not any(states) and key in keys:
                            failures.append("listing showed %s, gone throughout" % key)

        writers = [threading.Thread(target=writer, args=(key, servers[i % len(servers)]))
                   for i, key in enumerate(KEYS)]
        readers = [threading.Thread(target=reader, args=(n,)) for n in range(4)]
        for thread in writers + readers:
            thread.start()
        for thread in writers:
            thread.join()
        done.set()
        for thread in readers:
            thread.join()
        self.assertEqual(failures, [], "\n".join(failures[:20]))
        for key in KEYS:
            for server in servers:
                self.assertEqual(read(server.boto3(), key), plans[key][-1], key)

    def test_concurrent_load_on_one_server(self):
        self.check_concurrent_load(self.servers[:1], seed=1)

    def test_concurrent_load_on_three_servers_sharing_the_store(self):
        self.check_concurrent_load(self.servers, seed=2)


if __name__ == "__main__":
    unittest.main()
