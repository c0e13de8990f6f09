"""The server killed with SIGKILL at random moments of a mixed load (PUTs, multipart
completions, copies, renames, DeleteObjects, account changes), ten times: every key holds its
old or its new version with its own metadata, the credential file parses, and what the kills
left in temporary folders is swept once it is old. crash_harness.py runs the long form."""

import os
import random
import unittest

import crash_harness


class KillAndRestart(unittest.TestCase):
    def test_ten_kills_lose_nothing(self):
        seed = int(os.environ.get("HOLLIN_CRASH_SEED", random.randrange(1 << 30)))
        harness = crash_harness.Harness(random.Random(seed), workers=3, log=lambda _: None)
        failures = harness.run(10)
        self.assertEqual(failures, [], "seed %d" % seed)
        self.assertEqual(harness.kills, 10)
        self.assertGreater(harness.operations, 10)


if __name__ == "__main__":
    unittest.main()
