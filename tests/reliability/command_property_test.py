#!/usr/bin/env python3
"""Property test of the bundlezip command on random bundle trees, and its size limit.

Usage: command_property_test.py BUNDLEZIP [unittest arguments]

Each seed builds a working folder of random bundles (names with spaces, '%', a leading '-',
Shift-JIS bytes, names near the 255-byte limit; empty, read-only and ordinary files,
symbolic links to files and to nothing, FIFOs, nested folders) and runs the tool there with
standard input at its end, under a timeout. Whatever the tree, every top-level regular file
of a bundle must be in its archive with its exact bytes, or be named on standard error with
the run ending in status 1; and nothing outside the working folder may change.
"""
import hashlib
import os
import random
import shutil
import stat
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testsupport"))
import testsupport  # noqa: E402

BUNDLEZIP = None
SEEDS = range(1, 41)
RUN_TIMEOUT = 120
FIXUP_LIMIT = 64 * 1024 * 1024
SJIS_NAMES = [b"\x83e\x83X\x83g", b"\x93\xfa\x96{\x8c\xea", b"\x83\\\x83t\x83g"]  # テスト 日本語 ソフト


def random_bytes(rng, n):
    # Half text-like (compressible), half random.
    if rng.randrange(2):
        return bytes(rng.choice(b"abcde fghij\n") for _ in range(n))
    return rng.randbytes(n)


def random_name(rng, taken, near_limit_of=None):
    """A file or folder name (bytes) not yet in `taken`."""
    while True:
        kind = rng.randrange(8)
        if kind == 0:
            name = b"with space %d.txt" % rng.randrange(1000)
        elif kind == 1:
            name = b"100%% %d%%s%%d.bin" % rng.randrange(1000)
        elif kind == 2:
            name = b"-rf %d" % rng.randrange(1000)
        elif kind == 3:
            name = rng.choice(SJIS_NAMES) + b"%d.dat" % rng.randrange(100)
        elif kind == 4 and near_limit_of is not None:
            # Entry paths of 254 to 257 bytes: some fit the 255-byte limit, some do not.
            length = 254 - len(near_limit_of) - 1 + rng.randrange(4)
            name = b"L" * max(1, min(length, 255))
        elif kind == 5:
            name = b".hidden%d" % rng.randrange(100)
        else:
            name = b"file%d.%s" % (rng.randrange(10000), rng.choice([b"png", b"plist", b"gz", b""]))
        if name not in taken and name not in (b".", b".."):
            taken.add(name)
            return name


def snapshot(folder):
    """Names, sizes and modification times of everything under `folder`."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for n in dirs + files:
            p = os.path.join(root, n)
            st = os.lstat(p)
            seen[p] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return seen


class Workspace(testsupport.Workspace):
    """A sandbox per test: the working folder the tool runs in, and a folder beside it
    that must stay as it is."""

    PREFIX = "bundlezip-prop-"

    def setUp(self):
        super().setUp()
        self.sandbox = self.dir
        self.outside = os.path.join(self.sandbox, "outside")
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "keep.txt"), "wb") as f:
            f.write(b"must stay as it is")
        self.work = os.path.join(self.sandbox, "work")
        os.mkdir(self.work)

    def run_tool(self):
        before = snapshot(self.outside)
        # Standard input at its end: a key wait returns at once instead of hanging.
        proc = self.run_program([BUNDLEZIP], cwd=self.work, timeout=RUN_TIMEOUT)
        self.assertEqual(snapshot(self.outside), before, "something outside the working folder changed")
        self.assertEqual(sorted(os.listdir(self.sandbox)), ["outside", "work"])
        return proc


class RandomTreesTest(Workspace):
    def build_tree(self, rng):
        """Makes the bundles; returns {bundle: {name: bytes or None}} of top-level files.

        None marks an item that cannot be archived (a FIFO or a dangling link)."""
        bundles = {}
        taken_bundles = set()
        for _ in range(rng.randrange(1, 4)):
            kind = rng.randrange(5)
            if kind == 0:
                bundle = b"My App %d.app" % rng.randrange(100)
            elif kind == 1:
                bundle = b"-%d%%d.app" % rng.randrange(100)
            elif kind == 2:
                bundle = rng.choice(SJIS_NAMES) + b"%d.app" % rng.randrange(100)
            elif kind == 3:
                # Long bundle names: the temp name (+4 bytes) may no longer fit.
                bundle = b"B" * (244 + rng.randrange(8)) + b".app"
            else:
                bundle = b"Plain%d.app" % rng.randrange(100)
            if bundle in taken_bundles:
                continue
            taken_bundles.add(bundle)
            root = os.path.join(os.fsencode(self.work), bundle)
            os.mkdir(root)
            files = {}
            taken = set()
            for _ in range(rng.randrange(0, 9)):
                name = random_name(rng, taken, near_limit_of=bundle)
                path = os.path.join(root, name)
                what = rng.randrange(12)
                if what <= 5:
                    data = random_bytes(rng, rng.choice([0, 1, 100, 5000, 70000]))
                    with open(path, "wb") as f:
                        f.write(data)
                    if what == 5:
                        os.chmod(path, 0o444)
                    files[name] = data
                elif what == 6:
                    target = os.path.join(self.outside, "keep.txt")
                    os.symlink(target, path)
                    files[name] = b"must stay as it is"
                elif what == 7:
                    os.symlink(b"/nonexistent/target", path)
                    files[name] = None
                elif what == 8:
                    os.mkfifo(path)
                    files[name] = None
                else:
                    sub = os.path.join(root, name)
                    os.mkdir(sub)
                    with open(os.path.join(sub, b"inner.txt"), "wb") as f:
                        f.write(b"not archived")
            bundles[bundle] = files
        return bundles

    def check_run(self, bundles, proc):
        failed = []
        for bundle, files in bundles.items():
            archive = os.path.join(os.fsencode(self.work), bundle.replace(b".app", b".zip", 1))
            members = {}
            if not os.path.exists(archive):
                # A bundle with no archive must have been reported as skipped.
                failed.append(bundle)
                self.assertIn(bundle, proc.stderr, b"bundle not reported: " + bundle)
            else:
                with open(archive, "rb") as f, zipfile.ZipFile(f) as z:
                    self.assertIsNone(z.testzip())
                    for info in z.infolist():
                        # zipfile decodes names without the UTF-8 flag as code page 437.
                        raw = info.filename.encode("cp437")
                        members[raw] = z.read(info)
            for name, data in files.items():
                entry = bundle + b"/" + name
                # Entry names keep '/' only: a 0x5C byte becomes 0x2F, also as the second
                # byte of a Shift-JIS character.
                stored = entry.replace(b"\\", b"/")
                if data is not None and stored in members:
                    self.assertEqual(members[stored], data, entry)
                    continue
                failed.append(entry)
                reported = entry in proc.stderr or name in proc.stderr or bundle in proc.stderr
                self.assertTrue(reported, b"not reported: " + entry + b"\n" + proc.stderr)
            expected = {(bundle + b"/" + n).replace(b"\\", b"/")
                        for n, d in files.items() if d is not None}
            self.assertLessEqual(set(members), expected, "unexpected entries")
        self.assertEqual(proc.returncode, 1 if failed else 0, proc.stderr)
        if os.environ.get("BUNDLEZIP_PROPERTY_STATS"):
            print(f"{len(bundles)} bundles, {sum(len(f) for f in bundles.values())} items, "
                  f"{len(failed)} reported, status {proc.returncode}", file=sys.stderr)

    def test_random_trees(self):
        for seed in SEEDS:
            with self.subTest(seed=seed):
                self.tearDown()
                self.setUp()
                rng = random.Random(seed)
                bundles = self.build_tree(rng)
                proc = self.run_tool()
                self.check_run(bundles, proc)


class SizeLimitTest(Workspace):
    """An archive of exactly 64 MiB is fixed up; one byte more ends the run with status 1."""

    def archive_of(self, data_size):
        bundle = os.path.join(self.work, "A.app")
        shutil.rmtree(bundle, ignore_errors=True)
        os.mkdir(bundle)
        with open(os.path.join(bundle, "data.gz"), "wb") as f:  # stored by its suffix
            f.truncate(data_size)
        return self.run_tool()

    def test_limit_is_inclusive(self):
        probe = self.archive_of(0)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        overhead = os.path.getsize(os.path.join(self.work, "A.zip.tmp"))

        at_limit = self.archive_of(FIXUP_LIMIT - overhead)
        self.assertEqual(at_limit.returncode, 0, at_limit.stderr)
        self.assertEqual(os.path.getsize(os.path.join(self.work, "A.zip.tmp")), FIXUP_LIMIT)
        self.assertEqual(os.path.getsize(os.path.join(self.work, "A.zip")), FIXUP_LIMIT)
        with zipfile.ZipFile(os.path.join(self.work, "A.zip")) as z:
            self.assertEqual(z.getinfo("A.app/data.gz").external_attr, 0x81ED0000)

        over = self.archive_of(FIXUP_LIMIT - overhead + 1)
        self.assertEqual(over.returncode, 1)
        self.assertIn("(67108865)\n".encode(), over.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.work, "A.zip")))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUNDLEZIP = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
