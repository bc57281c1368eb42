#!/usr/bin/env python3
"""Whole runs of the bundlezip program in fresh temporary folders.

Usage: run_test.py BUNDLEZIP VERSION [TestClass ...]

Each test lays out a working folder, runs the built program there with standard input
from /dev/null, and compares its standard output byte for byte with the expected
Shift-JIS text. Archives are checked with unzip, zipinfo, 7z, bsdtar and Python's
zipfile; a missing tool fails the test.
"""

import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testsupport"))
import testsupport  # noqa: E402

BUNDLEZIP = ""
VERSION = ""
FIXED_ATTRIBUTES = 0x81ED0000
FIXUP_LIMIT = 64 * 1024 * 1024
YAUZL_ORACLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                            "testsupport", "yauzl_oracle.js")


def sj(text):
    return text.encode("cp932")


def banner():
    return f"bundlezip {VERSION}\n\n".encode()


NO_BUNDLES = sj("iPhoneアプリケーションのフォルダ(.app)が見つかりませんでした\n")
FIXUP_START = sj("--- Zipファイルの修正を開始します\n")
FIXUP_DONE = sj("Zipファイルを修正しました\n")
NOT_FOUND = sj("Error: ファイルが見つかりません\n")
KEY_PROMPT = sj("[ 何かキーを押して下さい ]\n")


def folder_line(name):
    return sj(f"--- Folder ({name})をZip形式で圧縮します\n")


def zip_line(name):
    return sj(f"Zipファイル: {name}\n")


def file_line(path):
    return sj(f" File: {path}\n")


def sub_folder_line(name):
    return sj(f"Sub-Folder ({name})が見つかりましたが、Zipに入れませんでした\n")


def bundle_block(folder, archive, items=()):
    """Expected output for one bundle whose fix-up runs cleanly; items are pre-rendered."""
    return folder_line(folder) + zip_line(archive) + b"".join(items) + FIXUP_START + FIXUP_DONE


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def deterministic_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def central_header_offsets(data):
    """Offsets of the central headers, found from the end record (and from the ZIP64 end
    record that its locator points to, when one comes before it)."""
    end = data.rindex(b"PK\x05\x06")
    count, _, cd_offset = struct.unpack_from("<HII", data, end + 10)
    if data[end - 20:end - 16] == b"PK\x06\x07":
        (record,) = struct.unpack_from("<Q", data, end - 12)
        assert data[record:record + 4] == b"PK\x06\x06", "no ZIP64 end record"
        count, _, cd_offset = struct.unpack_from("<QQQ", data, record + 32)
    offsets, pos = [], cd_offset
    for _ in range(count):
        assert data[pos:pos + 4] == b"PK\x01\x02", f"no central header at {pos}"
        offsets.append(pos)
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, pos + 28)
        pos += 46 + name_len + extra_len + comment_len
    return offsets


def patched_bytes(offsets):
    """Offsets of the bytes the fix-up may change in the central headers at `offsets`: the
    host byte of version made by and the external attributes."""
    return {o + 5 for o in offsets} | {o + 38 + i for o in offsets for i in range(4)}


class Workspace(testsupport.Workspace):
    """A fresh working folder per test, and a way to run the program in it."""

    PREFIX = "bundlezip-run-"

    def run_tool(self, command=None):
        done = self.run_program(command or [BUNDLEZIP], cwd=self.dir, timeout=120)
        return done.returncode, done.stdout, done.stderr.decode(errors="replace")

    def listing(self):
        return sorted(os.listdir(self.dir))

    def entries(self, archive):
        with zipfile.ZipFile(self.path(archive)) as z:
            return [(i.filename, z.read(i)) for i in z.infolist()]


class ScanTest(Workspace):
    def test_no_bundle_folder(self):
        layouts = {
            "empty folder": {},
            "only files": {"X.app": b"not a folder", "notes.txt": b"x"},
        }
        for label, files in layouts.items():
            with self.subTest(label):
                self.tearDown()
                self.setUp()
                for name, data in files.items():
                    write(self.path(name), data)
                os.mkdir(self.path("X.APP"))  # the marker is case-sensitive
                before = self.listing()
                rc, out, err = self.run_tool()
                self.assertEqual(out, banner() + NO_BUNDLES)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(self.listing(), before)

    def test_archive_names_come_from_the_first_marker(self):
        write(self.path("Notes.apple", "n.txt"), "notes")
        write(self.path("A.app.app", "a.txt"), "a")
        write(self.path(".app", "d.txt"), "dot")
        rc, out, err = self.run_tool()
        # Items come in byte order of their names: ".app", "A.app.app", "Notes.apple".
        self.assertEqual(out, banner()
                         + bundle_block(".app", ".zip", [file_line(".app/d.txt")])
                         + bundle_block("A.app.app", "A.zip.app", [file_line("A.app.app/a.txt")])
                         + bundle_block("Notes.apple", "Notes.ziple",
                                        [file_line("Notes.apple/n.txt")]))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.entries(".zip"), [(".app/d.txt", b"dot")])
        self.assertEqual(self.entries("A.zip.app"), [("A.app.app/a.txt", b"a")])
        self.assertEqual(self.entries("Notes.ziple"), [("Notes.apple/n.txt", b"notes")])
        for name in (".zip", "A.zip.app", "Notes.ziple"):
            self.assertTrue(os.path.isfile(self.path(name + ".tmp")), name)

    def test_files_sub_folders_and_dot_items(self):
        write(self.path("Foo.app", ".DS_Store"), b"\0\0\0\1Bud1")
        write(self.path("Foo.app", "Info.plist"), "<plist/>")
        write(self.path("Foo.app", "PkgInfo"), "APPL????")
        write(self.path("Foo.app", "Resources", "icon.png"), b"\x89PNG")
        write(self.path("Foo.app", ".svn", "entries"), "10")
        os.mkdir(self.path("Foo.app", "Empty"))
        rc, out, err = self.run_tool()
        self.assertEqual(out, banner() + bundle_block("Foo.app", "Foo.zip", [
            file_line("Foo.app/.DS_Store"),
            sub_folder_line("Empty"),
            file_line("Foo.app/Info.plist"),
            file_line("Foo.app/PkgInfo"),
            sub_folder_line("Resources"),
        ]))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.entries("Foo.zip"), [
            ("Foo.app/.DS_Store", b"\0\0\0\1Bud1"),
            ("Foo.app/Info.plist", b"<plist/>"),
            ("Foo.app/PkgInfo", b"APPL????"),
        ])

    def test_bundle_with_only_sub_folders_gives_an_empty_archive(self):
        os.makedirs(self.path("Foo.app", "Frameworks"))
        os.makedirs(self.path("Foo.app", ".git"))
        rc, out, err = self.run_tool()
        self.assertEqual(out, banner() + bundle_block("Foo.app", "Foo.zip",
                                                      [sub_folder_line("Frameworks")]))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(read(self.path("Foo.zip")), b"PK\x05\x06" + bytes(18))
        self.assertEqual(read(self.path("Foo.zip.tmp")), read(self.path("Foo.zip")))

    def test_second_run_archives_the_new_contents(self):
        write(self.path("Foo.app", "keep"), "old")
        write(self.path("Foo.app", "gone"), "bye")
        self.assertEqual(self.run_tool()[0], 0)
        os.remove(self.path("Foo.app", "gone"))
        write(self.path("Foo.app", "keep"), "new contents")
        write(self.path("Foo.app", "added"), "hello")
        rc, out, _ = self.run_tool()
        self.assertEqual(rc, 0)
        self.assertEqual(out, banner() + bundle_block("Foo.app", "Foo.zip", [
            file_line("Foo.app/added"), file_line("Foo.app/keep")]))
        expected = [("Foo.app/added", b"hello"), ("Foo.app/keep", b"new contents")]
        self.assertEqual(self.entries("Foo.zip"), expected)
        self.assertEqual(self.entries("Foo.zip.tmp"), expected)


class ArchivesTest(Workspace):
    """A mixed bundle, checked with every reader, before and after the fix-up."""

    def setUp(self):
        super().setUp()
        text = "".join(f"<key>Item{i}</key><string>value {i * 7}</string>\n" for i in range(8000))
        self.files = {
            "Info.plist": text.encode(),
            "PkgInfo": b"APPL????",
            "Sample": deterministic_bytes(1, 40000),
            "Assets.gz": deterministic_bytes(2, 3000),  # stored by its suffix
            "Empty": b"",
        }
        for name, data in self.files.items():
            write(self.path("Foo.app", name), data)
        rc, self.out, err = self.run_tool()
        self.assertEqual((rc, err), (0, ""))

    def test_only_the_host_and_attribute_bytes_change(self):
        fixed, original = read(self.path("Foo.zip")), read(self.path("Foo.zip.tmp"))
        self.assertEqual(len(fixed), len(original))
        offsets = central_header_offsets(original)
        self.assertEqual(len(offsets), len(self.files))
        changed = {i for i in range(len(fixed)) if fixed[i] != original[i]}
        self.assertLessEqual(changed, patched_bytes(offsets))
        for o in offsets:
            self.assertEqual(fixed[o + 38:o + 42], b"\x00\x00\xED\x81")
            self.assertEqual(original[o + 4:o + 6], b"\x17\x0B")  # as the writer made it
            self.assertEqual(fixed[o + 4:o + 6], b"\x17\x03")  # host 3, format version kept
        with zipfile.ZipFile(self.path("Foo.zip")) as z:
            self.assertEqual({i.external_attr for i in z.infolist()}, {FIXED_ATTRIBUTES})

    def test_zipinfo_reports_the_fixed_mode(self):
        report = subprocess.run(["zipinfo", "-v", self.path("Foo.zip")], capture_output=True,
                                text=True, check=True).stdout
        lines = [" ".join(l.split()) for l in report.splitlines()]
        self.assertEqual(lines.count("file system or operating system of origin: Unix"),
                         len(self.files))
        self.assertEqual(lines.count("Unix file attributes (100755 octal): -rwxr-xr-x"),
                         len(self.files))
        self.assertEqual(lines.count("MS-DOS file attributes (00 hex): none"), len(self.files))

    def test_readers_accept_both_archives_and_extract_the_original_bytes(self):
        for archive in ("Foo.zip", "Foo.zip.tmp"):
            with self.subTest(archive):
                path = self.path(archive)
                subprocess.run(["unzip", "-tq", path], check=True, capture_output=True)
                subprocess.run(["7z", "t", "-tzip", path], check=True, capture_output=True)
                listed = subprocess.run(["bsdtar", "-tf", path], check=True, capture_output=True,
                                        text=True).stdout.split()
                self.assertEqual(sorted(listed), sorted("Foo.app/" + n for n in self.files))
                with zipfile.ZipFile(path) as z:
                    self.assertIsNone(z.testzip())
                    for name, data in self.files.items():
                        self.assertEqual(z.read("Foo.app/" + name), data, name)
                for tool in (["unzip", "-q", path, "-d"], ["7z", "x", "-tzip", path, "-o"],
                             ["bsdtar", "-xf", path, "-C"]):
                    out_dir = tempfile.mkdtemp(dir=self.dir)
                    command = tool[:-1] + [tool[-1] + out_dir] if tool[-1] == "-o" else tool + [out_dir]
                    subprocess.run(command, check=True, capture_output=True)
                    for name, data in self.files.items():
                        self.assertEqual(read(os.path.join(out_dir, "Foo.app", name)), data,
                                         f"{tool[0]} {name}")

    def test_stored_and_deflated_entries(self):
        with zipfile.ZipFile(self.path("Foo.zip")) as z:
            methods = {i.filename.split("/")[1]: i.compress_type for i in z.infolist()}
        self.assertEqual(methods["Assets.gz"], zipfile.ZIP_STORED)
        self.assertEqual(methods["Info.plist"], zipfile.ZIP_DEFLATED)
        self.assertLess(os.path.getsize(self.path("Foo.zip")),
                        sum(len(d) for d in self.files.values()))


class ModesTest(Workspace):
    """The readers people use apply the mode the fix-up writes: a bundle's files of any mode
    come out as executable regular files. The temp file keeps the writer's host byte."""

    MODES = {"Demo": 0o755, "Info.plist": 0o644, "Secret": 0o600}
    # Each reader's extraction of an archive into a folder, at umask 022.
    READERS = {
        "unzip": lambda archive, to: ["unzip", "-q", archive, "-d", to],
        "bsdtar": lambda archive, to: ["bsdtar", "-xf", archive, "-C", to],
        "7z": lambda archive, to: ["7z", "x", "-tzip", "-bd", archive, "-o" + to],
    }

    def test_readers_extract_every_file_as_mode_0755(self):
        files = {"Demo": deterministic_bytes(3, 30000), "Info.plist": b"<plist/>\n" * 500,
                 "Secret": b"s"}
        for name, data in files.items():
            write(self.path("Foo.app", name), data)
            os.chmod(self.path("Foo.app", name), self.MODES[name])
        rc, _, err = self.run_tool()
        self.assertEqual((rc, err), (0, ""))
        for reader, command in self.READERS.items():
            with self.subTest(reader):
                out_dir = tempfile.mkdtemp(dir=self.dir)
                done = subprocess.run(["sh", "-c", 'umask 022 && exec "$@"', "sh"]
                                      + command(self.path("Foo.zip"), out_dir),
                                      capture_output=True, text=True)
                said = done.stdout + done.stderr
                self.assertEqual((done.returncode, done.stderr), (0, ""), said)
                self.assertNotIn("warning", said.lower())
                for name, data in files.items():
                    extracted = os.path.join(out_dir, "Foo.app", name)
                    self.assertEqual(oct(stat.S_IMODE(os.stat(extracted).st_mode)), "0o755",
                                     f"{reader} {name}")
                    self.assertTrue(stat.S_ISREG(os.lstat(extracted).st_mode), name)
                    self.assertEqual(read(extracted), data, f"{reader} {name}")
        # The writer's bytes: host 11, and each source's own mode.
        temp = read(self.path("Foo.zip.tmp"))
        for o in central_header_offsets(temp):
            name_length = struct.unpack_from("<H", temp, o + 28)[0]
            name = temp[o + 46:o + 46 + name_length].decode().split("/")[1]
            self.assertEqual(temp[o + 4:o + 6], b"\x17\x0B", name)
            self.assertEqual(struct.unpack_from("<I", temp, o + 38)[0] >> 16,
                             0o100000 | self.MODES[name], name)


class FailuresTest(Workspace):
    def test_unreadable_and_special_items_are_reported_and_skipped(self):
        write(self.path("Foo.app", "a.txt"), "a")
        write(self.path("Foo.app", "z.txt"), "z")
        os.symlink("a.txt", self.path("Foo.app", "link"))
        os.symlink("missing", self.path("Foo.app", "dangling"))
        os.mkfifo(self.path("Foo.app", "pipe"))
        write(self.path("Later.app", "x"), "x")
        rc, out, err = self.run_tool()
        self.assertEqual(out, banner()
                         + bundle_block("Foo.app", "Foo.zip", [
                             file_line("Foo.app/a.txt"), file_line("Foo.app/dangling"),
                             file_line("Foo.app/link"), file_line("Foo.app/z.txt")])
                         + bundle_block("Later.app", "Later.zip", [file_line("Later.app/x")]))
        self.assertEqual(rc, 1)
        self.assertIn("Foo.app/dangling", err)
        self.assertIn("Foo.app/pipe", err)
        self.assertEqual(err.count("\n"), 2, err)
        self.assertEqual(self.entries("Foo.zip"), [
            ("Foo.app/a.txt", b"a"), ("Foo.app/link", b"a"), ("Foo.app/z.txt", b"z")])

    def test_archive_that_cannot_be_created_ends_the_run(self):
        write(self.path("Foo.app", "a.txt"), "a")
        os.mkdir(self.path("Foo.zip"))  # the archive name is taken by a folder
        write(self.path("Later.app", "x"), "x")
        rc, out, err = self.run_tool()
        self.assertEqual(out, banner() + folder_line("Foo.app") + zip_line("Foo.zip")
                         + file_line("Foo.app/a.txt") + FIXUP_START + NOT_FOUND + KEY_PROMPT)
        self.assertEqual(rc, 1)
        self.assertIn("Foo.zip", err)
        self.assertIn("Foo.app/a.txt", err)
        self.assertTrue(os.path.isdir(self.path("Foo.zip")))
        self.assertFalse(os.path.exists(self.path("Later.zip")))

    def test_disk_that_fills_part_way_is_reported_with_the_archive_name(self):
        # The working folder is a file system of 192 KiB in a mount namespace of the run's
        # own; the bundle's files are links to 600 KB of noise outside it, so the archive's
        # writes fail part way through the bundle (the writer gathers several entries per
        # write, so the add that meets the failure need not be the one whose bytes failed).
        for i in range(12):
            write(self.path("src", f"f{i:02}.bin"), deterministic_bytes(i, 50000))
        disk = self.path("disk")
        os.mkdir(disk)
        links = " && ".join(f'ln -s "{self.path("src", f"f{i:02}.bin")}" Foo.app/f{i:02}.bin'
                            for i in range(12))
        script = (f'mount -t tmpfs -o size=192k none "$1" && cd "$1" && mkdir Foo.app && '
                  f'{links} && exec "$2"')
        namespace = ["unshare", "--mount"] if os.geteuid() == 0 else [
            "unshare", "--mount", "--map-root-user"]
        rc, out, err = self.run_tool(namespace + ["sh", "-c", script, "sh", disk, BUNDLEZIP])
        self.assertIn(folder_line("Foo.app") + zip_line("Foo.zip") + file_line("Foo.app/f00.bin"),
                      out)
        self.assertEqual(rc, 1, err)
        failures = [line for line in err.splitlines()
                    if line.startswith("bundlezip: cannot add") or
                    line.startswith("bundlezip: cannot finish")]
        self.assertTrue(failures, err)
        # The writer writes under the temp name until the fix-up names the archive.
        for line in failures:
            self.assertTrue(" to Foo.zip.tmp: " in line or line.startswith(
                "bundlezip: cannot finish Foo.zip.tmp: "), line)
        self.assertIn("Error writing to file", failures[0])

    def test_bundle_that_cannot_be_read_gets_an_empty_archive(self):
        write(self.path("Locked.app", "secret"), "s")
        write(self.path("Open.app", "x"), "x")
        os.chmod(self.path("Locked.app"), 0)
        os.chmod(self.dir, 0o777)
        # Permissions do not stop root, so run as an unprivileged user there.
        command = None
        if os.geteuid() == 0:
            tool_copy = self.path("bundlezip-bin")  # a file: the scan passes over it
            shutil.copy(BUNDLEZIP, tool_copy)
            os.chmod(tool_copy, 0o755)
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", tool_copy]
        rc, out, err = self.run_tool(command)
        self.assertEqual(out, banner() + folder_line("Locked.app") + zip_line("Locked.zip")
                         + b"(Locked.app/*) Not Found\n"
                         + bundle_block("Open.app", "Open.zip", [file_line("Open.app/x")]))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(read(self.path("Locked.zip")), b"PK\x05\x06" + bytes(18))
        self.assertFalse(os.path.exists(self.path("Locked.zip.tmp")))

    def test_names_longer_than_255_bytes_are_skipped(self):
        longest = "b" * 247 + ".app"   # its temp name is exactly 255 bytes
        too_long = "c" * 248 + ".app"  # its temp name would be 256
        write(self.path(longest, "f"), "f")
        write(self.path(too_long, "f"), "f")
        write(self.path("D.app", "d" * 249), "long")  # "D.app/" + 249 = 255: fits
        write(self.path("E.app", "e" * 250), "long")  # "E.app/" + 250 = 256: skipped
        write(self.path("E.app", "ok"), "ok")
        rc, out, err = self.run_tool()
        longest_zip = longest[:-4] + ".zip"
        self.assertEqual(out, banner()
                         + bundle_block("D.app", "D.zip", [file_line("D.app/" + "d" * 249)])
                         + bundle_block("E.app", "E.zip", [file_line("E.app/ok")])
                         + bundle_block(longest, longest_zip, [file_line(longest + "/f")])
                         + folder_line(too_long))
        self.assertEqual(rc, 1)
        self.assertIn(too_long, err)
        self.assertIn("e" * 250, err)
        self.assertTrue(os.path.isfile(self.path(longest_zip + ".tmp")))
        self.assertFalse(any(n.startswith("c" * 248 + ".zip") for n in self.listing()))
        self.assertEqual(self.entries("E.zip"), [("E.app/ok", b"ok")])


class ManyFilesTest(Workspace):
    """A bundle of 70,000 files: more entries than the end record counts, so the archive
    ends with a ZIP64 end record and its locator, which the fix-up steps over."""

    COUNT = 70000

    def test_every_entry_gets_the_fixed_mode(self):
        os.makedirs(self.path("Foo.app"))
        for i in range(self.COUNT):
            with open(self.path("Foo.app", f"f{i}"), "wb") as f:
                f.write(b"%d\n" % i)
        rc, out, err = self.run_tool()
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(out.endswith(FIXUP_START + FIXUP_DONE), out[-200:])

        fixed, original = read(self.path("Foo.zip")), read(self.path("Foo.zip.tmp"))
        self.assertEqual(len(fixed), len(original))
        self.assertIn(b"PK\x06\x06", original[-200:])  # the ZIP64 end record, kept as it was
        offsets = central_header_offsets(original)
        self.assertEqual(len(offsets), self.COUNT)
        changed = {i for i in range(len(fixed)) if fixed[i] != original[i]}
        self.assertLessEqual(changed, patched_bytes(offsets))

        path = self.path("Foo.zip")
        with zipfile.ZipFile(path) as z:
            infos = z.infolist()
            self.assertEqual(len(infos), self.COUNT)
            for info in infos:
                # The mode, and host 3 (Unix) under which readers apply it.
                self.assertEqual((info.create_system, info.external_attr >> 16), (3, 0o100755),
                                 info.filename)
                i = int(info.filename.split("/f")[1])
                self.assertEqual(z.read(info), b"%d\n" % i)
        # yauzl takes the count from the (ZIP64) end record, not from the directory.
        yauzl = subprocess.run(["node", "--no-deprecation", YAUZL_ORACLE, path],
                               env=dict(os.environ, NODE_PATH="/usr/share/nodejs"),
                               capture_output=True, text=True)
        self.assertEqual(yauzl.returncode, 0, yauzl.stdout[-500:] + yauzl.stderr[-500:])
        lines = yauzl.stdout.splitlines()
        self.assertEqual(lines[0], f"entries\t{self.COUNT}")
        self.assertEqual(len(lines), self.COUNT + 1)
        self.assertEqual({line.split("\t")[5] for line in lines[1:]}, {"81ed0000"})
        subprocess.run(["unzip", "-tq", path], check=True, capture_output=True)
        subprocess.run(["7z", "t", "-tzip", path], check=True, capture_output=True)
        listed = subprocess.run(["bsdtar", "-tf", path], check=True, capture_output=True,
                                text=True).stdout.split()
        self.assertEqual(len(listed), self.COUNT)


class TooLargeTest(Workspace):
    def test_archive_over_64_mib_ends_the_run(self):
        # Stored by its suffix, so the archive is a little longer than the data.
        write(self.path("A.app", "big.gz"), os.urandom(FIXUP_LIMIT))
        write(self.path("B.app", "x"), "x")
        rc, out, err = self.run_tool()
        length = os.path.getsize(self.path("A.zip.tmp"))
        self.assertGreater(length, FIXUP_LIMIT)
        self.assertEqual(out, banner() + folder_line("A.app") + zip_line("A.zip")
                         + file_line("A.app/big.gz") + FIXUP_START
                         + sj(f"Error: ファイルが大き過ぎです ({length})\n") + KEY_PROMPT)
        self.assertEqual((rc, err), (1, ""))
        self.assertFalse(os.path.exists(self.path("A.zip")))
        self.assertFalse(os.path.exists(self.path("B.zip")))
        subprocess.run(["unzip", "-tq", self.path("A.zip.tmp")], check=True, capture_output=True)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUNDLEZIP = os.path.abspath(sys.argv[1])
    VERSION = sys.argv[2]
    for tool in ("unzip", "zipinfo", "7z", "bsdtar", "setpriv", "node"):
        if shutil.which(tool) is None:
            sys.exit(f"missing tool: {tool}")
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
