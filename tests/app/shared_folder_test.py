#!/usr/bin/env python3
"""bundlezip in a working folder that another process writes to at the same time.

Usage: shared_folder_test.py BUNDLEZIP

A helper process plants symbolic links and hard links under the three names the command
creates, Foo.zip, Foo.zip.tmp and Foo.zip.new, each pointing at a file outside the working
folder, in a tight loop, while the command runs RACE_RUNS times on a small bundle. Whatever a
run says or leaves, it must not write into the outside files: their bytes and their
modification times stay as they were. Nor may it read one of them back as its own temp file
and copy it into the archive it writes (the bytes of an outside file in a Foo.zip that is
not a planted link). The failure message counts the runs that did either. Once the helper
has stopped, with its links still in place under the three names, a run prints what a run in
a clean folder prints and writes a correct archive (unzip -t, Python's zipfile: the entries,
their bytes and their modes).
"""

import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testsupport"))
import testsupport  # noqa: E402

BUNDLEZIP = ""
RACE_RUNS = 200
NAMES = ("Foo.zip", "Foo.zip.tmp", "Foo.zip.new")
BUNDLE = {
    "Info.plist": b"<plist><dict><key>CFBundleName</key><string>Foo</string></dict></plist>\n" * 40,
    "PkgInfo": b"APPL????",
    "Payload.gz": bytes(range(256)) * 16,
}


def sj(text):
    return text.encode("cp932")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def plant_links(folder, outside, stop):
    """The other process: puts a symbolic link or a hard link to an outside file of its own
    under each of the command's names whenever the name is free, until `stop` is set."""
    names = [(os.path.join(folder, n), victim_path(outside, n, "symlink"),
              victim_path(outside, n, "hard link")) for n in NAMES]
    turn = 0
    while not stop.is_set():
        for _ in range(200):
            turn += 1
            for name, symlinked, hard_linked in names:
                try:
                    if turn & 1:
                        os.symlink(symlinked, name)
                    else:
                        os.link(hard_linked, name)
                except OSError:
                    pass


def victim_path(outside, name, kind):
    """The outside file that the helper links to under `name` with a link of `kind`."""
    return os.path.join(outside, f"{kind} under {name}")


class SharedFolderTest(testsupport.Workspace):
    PREFIX = "bundlezip-shared-"

    def setUp(self):
        self.assertIsNotNone(shutil.which("unzip"), "unzip is missing")
        super().setUp()
        # Outside the working folder, on the same file system so that hard links can be made.
        self.outside = tempfile.mkdtemp(prefix="bundlezip-outside-",
                                        dir=os.path.dirname(self.dir))
        self.victims = {}
        for name in NAMES:
            for kind in ("symlink", "hard link"):
                path = victim_path(self.outside, name, kind)
                write(path, f"a file of the user's, reached by a {kind} under {name}\n".encode() * 20)
                self.victims[path] = (read(path), os.stat(path).st_mtime_ns)
        os.mkdir(self.path("Foo.app"))
        for name, data in BUNDLE.items():
            write(self.path("Foo.app", name), data)

    def tearDown(self):
        shutil.rmtree(self.outside)
        super().tearDown()

    def run_tool(self):
        done = self.run_program([BUNDLEZIP], cwd=self.dir, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def harmed_victims(self):
        """The outside files whose bytes or modification time changed; each is put back."""
        harmed = []
        for path, (data, mtime) in self.victims.items():
            if read(path) != data or os.stat(path).st_mtime_ns != mtime:
                harmed.append(os.path.basename(path))
                write(path, data)
                os.utime(path, ns=(mtime, mtime))
        return harmed

    def leaked_victims(self):
        """The outside files whose bytes the archive holds, where the archive is a file of
        the command's own (not a link the helper planted)."""
        try:
            status = os.lstat(self.path("Foo.zip"))
        except FileNotFoundError:
            return []
        planted = {os.stat(p).st_ino for p in self.victims}
        if not os.path.isfile(self.path("Foo.zip")) or os.path.islink(self.path("Foo.zip")) \
                or status.st_ino in planted:
            return []
        archive = read(self.path("Foo.zip"))
        return [os.path.basename(p) for p, (data, _) in self.victims.items() if data in archive]

    def check_archive(self):
        test = subprocess.run(["unzip", "-tq", self.path("Foo.zip")], capture_output=True,
                              text=True)
        self.assertEqual(test.returncode, 0, test.stdout + test.stderr)
        with zipfile.ZipFile(self.path("Foo.zip")) as z:
            infos = z.infolist()
            self.assertEqual([i.filename for i in infos], [f"Foo.app/{n}" for n in sorted(BUNDLE)])
            for i in infos:
                self.assertEqual(z.read(i), BUNDLE[i.filename.split("/", 1)[1]])
                self.assertEqual(i.external_attr, 0x81ED0000)

    def test_links_planted_during_runs_are_never_written_through(self):
        rc, clean_out, err = self.run_tool()
        self.assertEqual((rc, err), (0, b""))
        for name in NAMES:
            if os.path.lexists(self.path(name)):
                os.unlink(self.path(name))

        stop = multiprocessing.Event()
        helper = multiprocessing.Process(target=plant_links, args=(self.dir, self.outside, stop))
        helper.start()
        faults = []
        statuses = {}
        try:
            for run in range(RACE_RUNS):
                rc, _, _ = self.run_tool()
                statuses[rc] = statuses.get(rc, 0) + 1
                harmed = self.harmed_victims()
                leaked = self.leaked_victims()
                if harmed or leaked:
                    faults.append(f"run {run}: " + ", ".join([f"written through the {v}" for v in harmed]
                                                             + [f"copied the file of the {v}" for v in leaked]))
        finally:
            stop.set()
            helper.join(10)
            if helper.is_alive():
                helper.kill()
        tally = {}
        for fault in faults:
            for what in fault.split(": ", 1)[1].split(", "):
                tally[what] = tally.get(what, 0) + 1
        self.maxDiff = 2000
        self.assertEqual(faults, [], f"{len(faults)} of {RACE_RUNS} runs harmed a file outside"
                         f" the working folder ({tally}; exit statuses {statuses})")

        # The helper's last links are still under the names: a run replaces them.
        planted = {os.stat(p).st_ino for p in self.victims}
        self.assertTrue(any(os.path.islink(self.path(n)) or
                            (os.path.lexists(self.path(n)) and
                             os.lstat(self.path(n)).st_ino in planted) for n in NAMES))
        rc, out, err = self.run_tool()
        self.assertEqual((rc, out, err), (0, clean_out, b""))
        self.assertEqual(self.harmed_victims(), [])
        self.check_archive()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUNDLEZIP = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
