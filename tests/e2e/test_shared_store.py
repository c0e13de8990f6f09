"""Three servers on one folder store, as several hosts sharing one network file system would
run: a mixed load on colliding keys through all three never shows a torn object or one
without its metadata record, an account created while they run works on all three, and a
bucket deleted through one is gone for the others.

HOLLIN_SHARED_MOUNTS (colon-separated folders that are one file system mounted several times,
as scripts/shared-store-gluster.sh sets up) puts the store there, server i on mount i."""

import hashlib
import os
import pathlib
import random
import subprocess
import uuid
import threading
import unittest

from botocore.exceptions import ClientError

import hollin_e2e

BUCKET = "shared"
KEYS = ["a", "a/b", "a/", "a/b/c", "b", "b/"]


def code_of(error):
    return error.response["Error"]["Code"]


class SharedStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mounts = [pathlib.Path(m) for m in os.environ.get("HOLLIN_SHARED_MOUNTS", "").split(":")
                  if m]
        stores = []
        if mounts:
            name = "hollin-shared-" + uuid.uuid4().hex[:8]
            stores = [m / name for m in mounts]
            stores[0].mkdir()

        def on_mount(store):
            store.rmdir()
            store.symlink_to(stores[0])

        cls.first = hollin_e2e.HollinServer(store_setup=on_mount if stores else None).start()
        if not stores:
            stores = [cls.first.store]
        cls.servers = [cls.first] + [hollin_e2e.OtherServer(cls.first, stores[i % len(stores)])
                                     for i in (1, 2)]
        cls.clients = [s.boto3() for s in cls.servers]
        cls.clients[0].create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        for server in reversed(cls.servers):
            server.stop()

    def test_mixed_load_on_colliding_keys_through_three_servers(self):
        failures = []
        counts = {"put": 0, "get": 0, "delete": 0, "list": 0}
        lock = threading.Lock()

        def work(seed):
            rng = random.Random(seed)
            clients = [s.boto3() for s in self.servers]
            for _ in range(60):
                s3 = rng.choice(clients)
                key = rng.choice(KEYS)
                op = rng.choice(["put", "put", "get", "get", "delete", "list"])
                try:
                    if op == "put":
                        data = b"" if key.endswith("/") else os.urandom(rng.randint(0, 300000))
                        s3.put_object(Bucket=BUCKET, Key=key, Body=data,
                                      Metadata={"md5": hashlib.md5(data).hexdigest()})
                    elif op == "get":
                        got = s3.get_object(Bucket=BUCKET, Key=key)
                        data = got["Body"].read()
                        if got["Metadata"].get("md5") != hashlib.md5(data).hexdigest() and \
                                not key.endswith("/"):
                            failures.append("%s: torn or without its record: %r" % (
                                key, got["Metadata"]))
                    elif op == "delete":
                        s3.delete_object(Bucket=BUCKET, Key=key)
                    else:
                        s3.list_objects_v2(Bucket=BUCKET, Prefix=rng.choice(["", "a", "a/"]))
                    with lock:
                        counts[op] += 1
                except ClientError as e:
                    # A key deleted by another writer in the meantime is normal; a 5xx is not.
                    if e.response["ResponseMetadata"]["HTTPStatusCode"] >= 500 or \
                            code_of(e) not in ("NoSuchKey",):
                        failures.append("%s %s: %s" % (op, key, e))
                except Exception as e:  # a broken connection or body
                    failures.append("%s %s: %r" % (op, key, e))

        threads = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [], "\n".join(failures))
        self.assertGreater(counts["put"], 50)
        # Afterwards all three agree on what is there.
        views = [sorted(o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET).get("Contents", []))
                 for s3 in self.clients]
        self.assertEqual(views[0], views[1])
        self.assertEqual(views[0], views[2])

    def test_account_created_while_running_works_on_all_three(self):
        secret = self.first.create_account("joined-later")
        for server in self.servers:
            status, _, body = server.request("GET", "/", keys=("joined-later", secret))
            self.assertEqual(status, 200, body)
        # A revoked one stops working on each server once that server reloads its caches
        # (a known key is served from the cache until then).
        subprocess.run([self.first.hollin, "account", "revoke", "--folder", str(self.first.store),
                        "joined-later", secret], check=True, capture_output=True, timeout=60)
        # A network file system may show the old file for its attribute cache time, so the
        # reload is asked for again until it takes.
        def revoked(server):
            server.request("POST", "/", headers={"larder-action": "invalidate"}, sign=False)
            return server.request("GET", "/", keys=("joined-later", secret))[0] == 403

        for server in self.servers:
            self.assertTrue(hollin_e2e.wait_until(lambda: revoked(server), timeout=10,
                                                  interval=0.5),
                            "port %d still takes the revoked key" % server.port)

    def test_bucket_deleted_through_one_is_gone_on_the_others(self):
        self.clients[1].create_bucket(Bucket="short-lived")
        self.clients[2].put_object(Bucket="short-lived", Key="k", Body=b"v")
        self.clients[0].delete_object(Bucket="short-lived", Key="k")
        self.clients[0].delete_bucket(Bucket="short-lived")
        for s3 in self.clients[1:]:
            with self.assertRaises(ClientError) as caught:
                s3.put_object(Bucket="short-lived", Key="k", Body=b"again")
            self.assertEqual(code_of(caught.exception), "NoSuchBucket", caught.exception)
            with self.assertRaises(ClientError) as caught:
                s3.list_objects_v2(Bucket="short-lived")
            self.assertEqual(code_of(caught.exception), "NoSuchBucket")
        self.assertFalse(self.first.bucket_path("short-lived").exists())


if __name__ == "__main__":
    unittest.main()
