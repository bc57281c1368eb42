#!/usr/bin/env python3
"""bundlezip on one CPU and on every CPU: the same archives, output, errors and status.

Usage: parallel_run_test.py BUNDLEZIP

The command compresses a bundle's files on as many threads as it has CPUs. It is run twice
on the same working folder, pinned to one CPU with taskset and unpinned; everything it
writes must be identical. The machine must have at least two CPUs (the test fails
otherwise), and taskset and unzip must be installed.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BUNDLEZIP = ""


def text(size, seed):
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"<key>", b"</string>", b"\n", b"0x1F"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
    return bytes(out[:size])


class ParallelRunTest(unittest.TestCase):
    def setUp(self):
        for tool in ("taskset", "unzip"):
            self.assertIsNotNone(shutil.which(tool), f"{tool} is missing")
        self.assertGreaterEqual(len(os.sched_getaffinity(0)), 2, "needs two CPUs")
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        rng = random.Random(5)
        many = os.path.join(self.work, "Many.app")
        os.mkdir(many)
        for i in range(400):
            name = f"file{i:03d}" + [".plist", ".png", ".gz", "", ".strings"][i % 5]
            data = text(rng.randrange(0, 30000), i) if i % 7 else os.urandom(5000)
            with open(os.path.join(many, name), "wb") as f:
                f.write(data)
        mixed = os.path.join(self.work, "Mixed.app")
        os.mkdir(mixed)
        os.mkdir(os.path.join(mixed, "Sub"))
        os.mkfifo(os.path.join(mixed, "pipe"))
        for name, size in (("Exec", 6 << 20), ("Lib.dylib", 2 << 20), (".DS_Store", 0),
                           ("Info.plist", 1500), ("Data.zip", 300000)):
            with open(os.path.join(mixed, name), "wb") as f:
                f.write(text(size, size))
        # Files changed in the last two seconds are compressed at their turn only; let them
        # age, and read them once so that their access times settle.
        time.sleep(2.2)
        for folder in (many, mixed):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        f.read()

    def run_tool(self, pinned):
        one_cpu = str(min(os.sched_getaffinity(0)))  # a CPU this process may run on
        command = (["taskset", "-c", one_cpu] if pinned else []) + [BUNDLEZIP]
        result = subprocess.run(command, cwd=self.work, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=300)
        archives = {}
        for name in sorted(os.listdir(self.work)):
            if name.endswith((".zip", ".zip.tmp")):
                with open(os.path.join(self.work, name), "rb") as f:
                    archives[name] = f.read()
        return result.returncode, result.stdout, result.stderr, archives

    def test_one_cpu_and_every_cpu_write_the_same(self):
        one = self.run_tool(pinned=True)
        every = self.run_tool(pinned=False)
        self.assertEqual(one[0], every[0])
        self.assertEqual(one[1], every[1])
        self.assertEqual(one[2], every[2])
        self.assertEqual(sorted(one[3]), ["Many.zip", "Many.zip.tmp", "Mixed.zip", "Mixed.zip.tmp"])
        for name in one[3]:
            self.assertTrue(one[3][name] == every[3][name], name)
        test = subprocess.run(["unzip", "-tq", os.path.join(self.work, "Mixed.zip")],
                              capture_output=True)
        self.assertEqual(test.returncode, 0, test.stdout)


if __name__ == "__main__":
    BUNDLEZIP = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]])
