"""Helpers shared by the Python tests of the command: a fresh scratch folder per test,
removed afterwards, and a way to run a program in it.

The test scripts import this module by path (they live in tests/<suite>/ and put
testsupport/ on sys.path first).
"""

import os
import shutil
import subprocess
import tempfile
import unittest


class Workspace(unittest.TestCase):
    """A fresh scratch folder per test (self.dir), removed afterwards whatever the test did
    to the permissions of what it holds."""

    PREFIX = "bundlezip-"  # start of the folder's name, for finding leftovers

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.PREFIX)
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        # Tests take permissions away to provoke failures; give them back so that the
        # walk can enter every folder and removal works.
        for root, dirs, files in os.walk(self.dir):
            for n in dirs + files:
                p = os.path.join(root, n)
                if not os.path.islink(p):
                    os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)
        shutil.rmtree(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def run_program(self, command, cwd, timeout):
        """Runs `command` in `cwd` with standard input at its end (a key wait returns at
        once) and its output captured; returns the CompletedProcess."""
        return subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
