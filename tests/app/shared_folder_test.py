#!/usr/bin/env python3
"""bundlezip in a working folder that another process writes to at the same time.

Usage: shared_folder_test.py BUNDLEZIP

A helper process plants symbolic links and hard links under the three names the command
creates, Foo.zip, Foo.zip.tmp and Foo.zip.new, each pointing at a file outside the working
folder, in a tight loop, while the command runs RACE_RUNS times on a small bundle. Whatever a
run says or leaves, it must not write into the outside files: their bytes and their
modification times stay as they were. Nor may it read one of them back as its own temp file
and copy it into the archive it writes (the bytes of an outside file in a Foo.zip that is
not a planted link). Its status and messages must be those of a clean run, of a run whose
temp file cannot be created, or of a clean run up to the fix-up with the message that the
archive name could not be written. The failure message counts the runs that did otherwise.
Once the helper has stopped, with its links still in place under some of the names, a run
prints what a run in a clean folder prints and writes a correct archive (unzip -t, Python's zipfile: the entries,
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


FIXUP_START = sj("--- Zipファイルの修正を開始します\n")
NOT_FOUND = sj("Error: ファイルが見つかりません\n")
KEY_PROMPT = sj("[ 何かキーを押して下さい ]\n")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def plant_links(folder, outside, stop, planted):
    """The other process: puts a symbolic link or a hard link to an outside file of its own
    under each of the command's names whenever the name is free, until `stop` is set, and
    counts the links it planted under each name in `planted`."""
    names = [(os.path.join(folder, n), victim_path(outside, n, "symlink"),
              victim_path(outside, n, "hard link")) for n in NAMES]
    turn = 0
    counts = [0] * len(names)
    while not stop.is_set():
        for _ in range(200):
            turn += 1
            for i, (name, symlinked, hard_linked) in enumerate(names):
                try:
                    if turn & 1:
                        os.symlink(symlinked, name)
                    else:
                        os.link(hard_linked, name)
                    counts[i] += 1
                except OSError:
                    pass
        planted[:] = counts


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

    def outcome(self, run, clean, no_temp):
        """What a run under the race came to, by its status and messages: those of a clean
        run; those of a run whose temp file cannot be created (`no_temp`, a folder in its
        place); or a clean run's up to the fix-up with the message that the archive name
        could not be written. None for anything else."""
        if run == clean:
            return "written"
        if run == no_temp:
            return "cannot create Foo.zip.tmp"
        rc, out, err = run
        fixup_at = clean[1].index(FIXUP_START) + len(FIXUP_START)
        if rc == 1 and out == clean[1][:fixup_at] and \
                err.startswith(b"bundlezip: cannot open Foo.zip for writing: ") and err.count(b"\n") == 1:
            return "cannot write Foo.zip"
        return None

    def planted_links(self):
        """The names that hold a link the helper planted."""
        planted = {os.stat(p).st_ino for p in self.victims}
        return [n for n in NAMES if os.path.islink(self.path(n)) or
                (os.path.lexists(self.path(n)) and os.lstat(self.path(n)).st_ino in planted)]

    def test_links_planted_during_runs_are_never_written_through(self):
        clean = self.run_tool()
        self.assertEqual((clean[0], clean[2]), (0, b""))
        os.unlink(self.path("Foo.zip.tmp"))
        os.mkdir(self.path("Foo.zip.tmp"))
        no_temp = self.run_tool()
        self.assertEqual(no_temp[:2], (1, clean[1][:clean[1].index(FIXUP_START)] + FIXUP_START
                                       + NOT_FOUND + KEY_PROMPT))
        os.rmdir(self.path("Foo.zip.tmp"))  # and the run has deleted Foo.zip

        stop = multiprocessing.Event()
        planted = multiprocessing.Array("q", len(NAMES))
        helper = multiprocessing.Process(target=plant_links,
                                         args=(self.dir, self.outside, stop, planted))
        helper.start()
        faults = []
        outcomes = {}
        try:
            for run in range(RACE_RUNS):
                run = self.run_tool()
                outcome = self.outcome(run, clean, no_temp)
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                harm = ([f"written through the {v}" for v in self.harmed_victims()]
                        + [f"copied the file of the {v}" for v in self.leaked_victims()])
                if outcome is None:
                    harm.append(f"status {run[0]}, output {run[1]!r}, errors {run[2]!r}")
                if harm:
                    faults.append((run, harm))
        finally:
            stop.set()
            helper.join(10)
            if helper.is_alive():
                helper.kill()
        tally = {}
        for _, harm in faults:
            for what in harm:
                what = what if what.startswith(("written", "copied")) else "unexpected output"
                tally[what] = tally.get(what, 0) + 1
        planted = dict(zip(NAMES, planted[:]))
        print(f"{RACE_RUNS} runs under the race: {outcomes}; links planted: {planted}",
              file=sys.stderr)
        self.maxDiff = 3000
        self.assertEqual(faults, [], f"{len(faults)} of {RACE_RUNS} runs harmed a file outside"
                         f" the working folder or said something else ({tally}; outcomes {outcomes})")
        # The temp name is free only between the command's delete and its create, unless a
        # run could not create it: a link planted there is one planted during a run.
        self.assertGreater(planted["Foo.zip.tmp"], 0, "the race never took place")

        # The helper's last links are still under some of the names: a run replaces them.
        self.assertNotEqual(self.planted_links(), [])
        self.assertEqual(self.run_tool(), clean)
        self.assertEqual(self.harmed_victims(), [])
        self.check_archive()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUNDLEZIP = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
