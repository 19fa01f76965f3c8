#!/usr/bin/env python3
"""The tests' own servers under concurrent requests: the stand-in timestamp authority grants
every one of many requests sent at once, each with a serial number of its own, as a real
one would on a busy machine."""

import concurrent.futures
import os
import subprocess
import unittest
import urllib.request

import release_support as support
import signing_support as signing


class TimestampServerUnderLoad(unittest.TestCase):
    def test_many_requests_at_once_are_all_granted(self):
        work = support.fresh_work_dir()
        pki = signing.Pki(work / "pki", "Pw-" + os.urandom(6).hex())
        (work / "data").write_bytes(b"what is timestamped")
        signing.openssl("ts", "-query", "-data", "data", "-sha256", "-cert", "-out", "query",
                        cwd=work)
        query = (work / "query").read_bytes()

        def ask(index):
            request = urllib.request.Request(timestamps.url, data=query, headers={
                "Content-Type": "application/timestamp-query"})
            with urllib.request.urlopen(request, timeout=300) as response:
                reply = work / f"reply-{index}"
                reply.write_bytes(response.read())
            result = subprocess.run(["openssl", "ts", "-reply", "-in", reply, "-text"],
                                    capture_output=True, text=True)
            return result.stdout

        with signing.TimestampServer(pki) as timestamps:
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                replies = list(pool.map(ask, range(32)))
        serials = set()
        for text in replies:
            self.assertIn("Status: Granted.", text)
            serials.add(next(line for line in text.splitlines() if line.startswith("Serial number")))
        self.assertEqual(len(serials), 32)
        self.assertEqual(timestamps.requests, 32)


if __name__ == "__main__":
    unittest.main(verbosity=2)
