#!/usr/bin/env python3
"""Whole runs of the bundlezip program where the file system is the independent judge.

Usage: scan_safety_test.py BUNDLEZIP

- A symbolic link to a file outside the working folder under the archive name, the temp
  name or the named copy's name is removed or left alone, never written through: the
  outside files keep their bytes, and the run prints and writes what a run without the
  links does.
- Bundles and their files come in byte order of their names (not ignoring case, and with
  bytes of 0x80 and above after every ASCII byte), on standard output and in the archive.
- Each archive is named from its own bundle and holds only that bundle's files.
"""

import os
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testsupport"))
import testsupport  # noqa: E402

BUNDLEZIP = ""
FIXED_ATTRIBUTES = 0x81ED0000


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Workspace(testsupport.Workspace):
    """The shared scratch folder (self.dir), plus a second one (self.outside) standing for
    a place outside the working folder."""

    def setUp(self):
        super().setUp()
        self.outside = tempfile.mkdtemp(prefix="bundlezip-outside-")

    def tearDown(self):
        shutil.rmtree(self.outside)
        super().tearDown()

    def path(self, *parts):
        return os.path.join(os.fsencode(self.dir), *parts)

    def run_tool(self):
        done = self.run_program([BUNDLEZIP], cwd=self.dir, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def archive(self, name):
        return zipfile.ZipFile(os.fsdecode(self.path(name)))

    def names(self, name):
        """Entry names as raw bytes (the writer sets no UTF-8 flag)."""
        with self.archive(name) as z:
            self.assertIsNone(z.testzip())
            return [i.orig_filename.encode("cp437") for i in z.infolist()]


class OldArchiveTest(Workspace):
    def test_symbolic_links_in_place_of_the_command_s_files_are_replaced_not_followed(self):
        write(self.path(b"Foo.app", b"Info.plist"), b"<plist/>")
        # An access time after the change time, which reading the file leaves as it is
        # (relatime), so that both runs archive the same times.
        now = time.time()
        os.utime(self.path(b"Foo.app", b"Info.plist"), (now + 3600, now - 120))
        rc, clean_out, err = self.run_tool()
        self.assertEqual((rc, err), (0, b""))
        clean = {name: read(self.path(name)) for name in (b"Foo.zip", b"Foo.zip.tmp")}

        victims = {}
        for name in (b"Foo.zip", b"Foo.zip.tmp", b"Foo.zip.new"):
            victims[name] = os.path.join(os.fsencode(self.outside), name + b" victim")
            write(victims[name], b"outside the working folder")
            if os.path.lexists(self.path(name)):
                os.unlink(self.path(name))
            os.symlink(victims[name], self.path(name))
        rc, out, err = self.run_tool()
        self.assertEqual((rc, out, err), (0, clean_out, b""))
        for name, victim in victims.items():
            self.assertEqual(read(victim), b"outside the working folder",
                             f"the archive was written through a symbolic link under {name}")
        for name, data in clean.items():
            self.assertFalse(os.path.islink(self.path(name)), f"{name} is still a link")
            self.assertEqual(read(self.path(name)), data, f"{name} differs from a clean run's")
        self.assertEqual(self.names(b"Foo.zip"), [b"Foo.app/Info.plist"])

    def test_old_archive_contents_do_not_survive(self):
        write(self.path(b"Foo.app", b"new.txt"), b"new")
        write(self.path(b"Foo.zip"), b"old archive bytes " * 5000)
        write(self.path(b"Foo.zip.tmp"), b"old temp bytes " * 5000)
        rc, _, _ = self.run_tool()
        self.assertEqual(rc, 0)
        self.assertEqual(self.names(b"Foo.zip"), [b"Foo.app/new.txt"])
        with self.archive(b"Foo.zip") as z:
            self.assertEqual(z.read("Foo.app/new.txt"), b"new")
            self.assertEqual([i.external_attr for i in z.infolist()], [FIXED_ATTRIBUTES])


class OrderTest(Workspace):
    # Byte order: "B" (0x42) < "_" (0x5F) < "a" (0x61) < "b" < 0xE3. Ignoring case would put
    # "a" before "B"; comparing signed bytes would put 0xE3 first.
    BUNDLES = [b"B.app", b"_.app", b"a.app", b"b.app", b"\xe3\x81\x82.app"]
    FILES = [b"Zeta", b"_under", b"alpha", b"beta", b"\xc3\xa9t\xc3\xa9"]

    def test_bundles_and_files_come_in_byte_order(self):
        for bundle in reversed(self.BUNDLES):
            for leaf in reversed(self.FILES):
                write(self.path(bundle, leaf), bundle + b"/" + leaf)
        rc, out, err = self.run_tool()
        self.assertEqual((rc, err), (0, b""))
        lines = out.split(b"\n")
        zip_lines = [line for line in lines if line.endswith(b".zip")]
        self.assertEqual(len(zip_lines), len(self.BUNDLES), out)
        file_lines = [line.split(b": ", 1)[1] for line in lines if line.startswith(b" File: ")]
        expected = [b + b"/" + f for b in self.BUNDLES for f in self.FILES]
        self.assertEqual(file_lines, expected, "items are not in byte order of their names")
        for bundle in self.BUNDLES:
            archive = bundle.replace(b".app", b".zip", 1)
            with self.archive(archive) as z:
                infos = z.infolist()
                self.assertEqual([i.orig_filename.encode("cp437") for i in infos],
                                 [bundle + b"/" + f for f in self.FILES],
                                 f"{archive} holds the wrong entries or order")
                for i in infos:
                    self.assertEqual(z.read(i), i.orig_filename.encode("cp437"))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUNDLEZIP = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
