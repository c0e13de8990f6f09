#!/usr/bin/env python3
"""Kills `hollin serve` with SIGKILL at random moments of a mixed load and checks what each
restart finds. Workers own disjoint keys and run one operation at a time, so each key has one
acknowledged state and at most one operation in flight; after a kill every key must hold one of
those two states, byte-exact, with the metadata record written with it. The load: PUTs small,
large and with a chunked body, multipart uploads completed, copies, renames, DeleteObjects,
and `account create`/`account update` run (and killed) beside the server.

After the last round every temporary file the kills left is aged past the sweep's limit and
one more restart must remove all of them.

Script form (outside the test run):
    HOLLIN_BINARY=build/hollin python3 tests/e2e/crash_harness.py --kills 60 [--seed N]
test_kill_and_restart.py runs a short form."""

import argparse
import hashlib
import http.client
import json
import os
import random
import subprocess
import sys
import threading
import time

import hollin_e2e

BUCKET = "crash"
MIB = 1024 * 1024
GONE = None  # the state of a key that holds no object


def md5(data):
    return hashlib.md5(data).hexdigest()


class Stopped(Exception):
    pass


class Worker(threading.Thread):
    """One client owning the keys "w<n>/..."; runs random operations until told to stop or
    until the server is gone."""

    KEYS = 4

    def __init__(self, harness, number, rng):
        super().__init__(daemon=True)
        self.harness = harness
        self.server = harness.server
        self.prefix = "w%d/" % number
        self.rng = rng
        self.stop = threading.Event()
        self.s3 = None
        self.ops = 0

    def keys(self):
        return [self.prefix + "k%d" % i for i in range(self.KEYS)]

    def run(self):
        self.s3 = self.server.boto3()
        try:
            while not self.stop.is_set():
                self.one_operation()
                self.ops += 1
        except Exception:  # the server was killed under us: what was in flight stays open
            pass

    def body(self, size):
        data = os.urandom(size)
        return data

    def begin(self, changes):
        """changes: key -> the state the operation leaves (md5 or GONE)."""
        for key, state in changes.items():
            self.harness.inflight[key] = state

    def commit(self, changes):
        for key, state in changes.items():
            self.harness.acked[key] = state
            self.harness.inflight.pop(key, None)

    def put(self, key, data, chunked=False):
        changes = {key: md5(data)}
        self.begin(changes)
        if chunked:
            status = self.put_chunked(key, data)
            if status != 200:
                raise Stopped("chunked PUT answered %s" % status)
        else:
            self.s3.put_object(Bucket=BUCKET, Key=key, Body=data, Metadata={"md5": md5(data)})
        self.commit(changes)

    def put_chunked(self, key, data):
        path = "/%s/%s" % (BUCKET, key)
        headers = {"x-amz-content-sha256": "UNSIGNED-PAYLOAD", "x-amz-meta-md5": md5(data)}
        headers = self.server._signed_headers("PUT", path, headers, None,
                                              (self.server.access, self.server.secret))
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        try:
            pieces = (data[i:i + 65536] for i in range(0, len(data), 65536))
            connection.request("PUT", path, body=pieces, headers=headers, encode_chunked=True)
            response = connection.getresponse()
            response.read()
            return response.status
        finally:
            connection.close()

    def one_operation(self):
        rng = self.rng
        key = rng.choice(self.keys())
        other = rng.choice([k for k in self.keys() if k != key])
        acked = self.harness.acked
        choice = rng.random()
        if choice < 0.3:
            self.put(key, self.body(rng.randint(1, 64 * 1024)))
        elif choice < 0.4:
            self.put(key, self.body(rng.randint(4, 12) * MIB))
        elif choice < 0.5:
            self.put(key, self.body(rng.randint(100 * 1024, 3 * MIB)), chunked=True)
        elif choice < 0.6:
            parts = [self.body(5 * MIB), self.body(rng.randint(1, 3 * MIB))]
            data = b"".join(parts)
            upload = self.s3.create_multipart_upload(Bucket=BUCKET, Key=key,
                                                     Metadata={"md5": md5(data)})["UploadId"]
            done = []
            for number, part in enumerate(parts, 1):
                etag = self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload,
                                           PartNumber=number, Body=part)["ETag"]
                done.append({"PartNumber": number, "ETag": etag})
            changes = {key: md5(data)}
            self.begin(changes)
            self.s3.complete_multipart_upload(Bucket=BUCKET, Key=key, UploadId=upload,
                                              MultipartUpload={"Parts": done})
            self.commit(changes)
        elif choice < 0.7 and acked.get(other) is not GONE:
            changes = {key: acked[other]}
            self.begin(changes)
            self.s3.copy_object(Bucket=BUCKET, Key=key, CopySource="%s/%s" % (BUCKET, other))
            self.commit(changes)
        elif choice < 0.8 and acked.get(other) is not GONE:
            changes = {key: acked[other], other: GONE}
            self.begin(changes)
            status, _, answer = self.server.request(
                "PUT", "/%s/%s?renameObject" % (BUCKET, key),
                headers={"x-amz-rename-source": other})
            if status != 200:
                raise Stopped("rename answered %d %s" % (status, answer[:200]))
            self.commit(changes)
        elif choice < 0.9:
            victims = rng.sample(self.keys(), 2)
            changes = {k: GONE for k in victims}
            self.begin(changes)
            self.s3.delete_objects(Bucket=BUCKET, Delete={
                "Objects": [{"Key": k} for k in victims], "Quiet": True})
            self.commit(changes)
        else:
            self.put(key, b"")


class Harness:
    def __init__(self, rng, workers=4, log=print):
        self.rng = rng
        self.workers_count = workers
        self.log = log
        self.server = None
        self.acked = {}
        self.inflight = {}
        self.accounts = {}  # access -> secret acknowledged by `account create`
        self.account_process = None
        self.kills = 0
        self.operations = 0
        self.failures = []

    def start(self):
        self.server = hollin_e2e.HollinServer().start()
        self.server.boto3().create_bucket(Bucket=BUCKET)
        for n in range(self.workers_count):
            for i in range(Worker.KEYS):
                self.acked["w%d/k%d" % (n, i)] = GONE

    def stop(self):
        if self.server is not None:
            self.server.stop()

    def account_command(self, number):
        """Starts an `account create` or `account update` in its own process."""
        store = str(self.server.store)
        if number % 2 == 0:
            access = "extra-%d" % number
            args = [self.server.hollin, "account", "create", "--folder", store, access,
                    "--json"]
            self.pending_account = access
        else:
            args = [self.server.hollin, "account", "update", "--folder", store,
                    self.server.access, self.server.secret, "--log-errors",
                    str(self.server.root / ("errors-%d.log" % number))]
            self.pending_account = None
        env = dict(os.environ, HOME=str(self.server.home))
        self.account_process = subprocess.Popen(args, stdout=subprocess.PIPE,
                                                stderr=subprocess.STDOUT, env=env)

    def finish_account_command(self, kill):
        process, self.account_process = self.account_process, None
        if process is None:
            return
        if kill and process.poll() is None:
            process.kill()
        out, _ = process.communicate()
        if process.returncode == 0 and self.pending_account is not None:
            self.accounts[self.pending_account] = json.loads(out)["secret"]

    def round(self, number):
        workers = [Worker(self, n, random.Random(self.rng.random()))
                   for n in range(self.workers_count)]
        for worker in workers:
            worker.start()
        self.account_command(number)
        time.sleep(self.rng.uniform(0.2, 1.5))
        self.server.crash()
        self.finish_account_command(kill=True)
        self.kills += 1
        for worker in workers:
            worker.stop.set()
        for worker in workers:
            worker.join(60)
            self.operations += worker.ops
        self.server.restart()
        self.verify()

    def check(self, ok, message):
        if not ok:
            self.failures.append(message)
            self.log("FAILED: " + message)

    def verify(self):
        s3 = self.server.boto3()
        listed = {}
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET):
            for item in page.get("Contents", []):
                listed[item["Key"]] = item
        for key in sorted(self.acked):
            allowed = {self.acked[key]}
            if key in self.inflight:
                allowed.add(self.inflight[key])
            state = GONE
            if key in listed:
                got = s3.get_object(Bucket=BUCKET, Key=key)
                data = got["Body"].read()
                state = md5(data)
                self.check(got["Metadata"].get("md5") == state,
                           "%s: metadata %r does not belong to its content %s" % (
                               key, got["Metadata"], state))
                self.check(got["ETag"].strip('"') != "" and got["ContentLength"] == len(data),
                           "%s: no ETag or a wrong length" % key)
            self.check(state in allowed, "%s: holds %s, expected one of %s" % (
                key, state, sorted(str(a) for a in allowed)))
            self.acked[key] = state
        self.inflight.clear()
        # A kill between a deletion's removal of a file and of its emptied folder (or between
        # a PUT's making of the folder and its rename) leaves an empty folder, marked as one
        # that only holds other keys: it is no object and never listed.
        extra = set(listed) - set(self.acked)
        self.check(not extra, "objects nobody wrote: %s" % sorted(extra))
        keys_file = self.server.store / "hollin" / "hollin-keys.json"
        try:
            json.loads(keys_file.read_text())
        except ValueError as e:
            self.check(False, "the credential file does not parse: %s" % e)
        for access, secret in self.accounts.items():
            status, _, _ = self.server.request("GET", "/", keys=(access, secret))
            self.check(status == 200, "account %s created before the kill answers %d" % (
                access, status))

    def sweep_check(self):
        """Ages every temporary file past the sweep's limit; one restart must remove them."""
        bucket = self.server.bucket_path(BUCKET)
        old = time.time() - 7200
        temporary = []
        for folder in [bucket / "staging", bucket / "tmp_multi", self.server.store / "hollin"]:
            if not folder.exists():
                continue
            for path in folder.rglob("*"):
                # Placements stage the folders they make as well.
                if path.is_file() or (folder.name == "staging" and path.is_dir()):
                    os.utime(path, (old, old))
                    temporary.append(path)
        self.server.crash()
        self.server.restart()
        staging = bucket / "staging"
        left = list(staging.iterdir()) if staging.exists() else []
        self.check(left == [], "staging files survive the sweep: %s" % left)
        drafts = [p for p in (bucket / "tmp_multi").rglob("*")
                  if p.is_file() and (p.name.startswith("all-") or ".tmp-" in p.name)] \
            if (bucket / "tmp_multi").exists() else []
        self.check(drafts == [], "multipart drafts survive the sweep: %s" % drafts)
        tops = [p for p in (self.server.store / "hollin").iterdir() if ".tmp-" in p.name]
        self.check(tops == [], "record drafts survive the sweep: %s" % tops)
        self.verify()

    def run(self, kills):
        self.start()
        try:
            for number in range(kills):
                self.round(number)
            self.sweep_check()
        finally:
            self.stop()
        return self.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kills", type=int, default=60)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    print("seed %d" % args.seed)
    harness = Harness(random.Random(args.seed), args.workers)
    started = time.monotonic()
    failures = harness.run(args.kills)
    print("%d kills, %d operations acknowledged, %d accounts created, %.0f s, %d failures" % (
        harness.kills, harness.operations, len(harness.accounts),
        time.monotonic() - started, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
