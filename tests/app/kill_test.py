#!/usr/bin/env python3
"""bundlezip stopped part way: the archive name never holds part of an archive.

Usage: kill_test.py BUNDLEZIP [unnamed|named]

The command is run on a bundle of about 23 MB (a run takes a moment) and stopped at
moments spread over a whole run, 18 times on one CPU and 18 times on two (CPUs taken from
this process's own affinity set), each time with SIGKILL, SIGTERM or SIGINT in turn. The
working folder is kept from one run to the next, as a user running it again would. After
each stop, Foo.zip is absent or complete: unzip -t passes, every entry's mode is 0100755,
and its bytes are those of an uninterrupted run. After SIGTERM and SIGINT, which the
command catches, Foo.zip.tmp is absent or complete as well, and the stopped run has left no
Foo.zip.new of its own (one a SIGKILL left may stay until a run reaches the fix-up again). A run after the stops writes
both files as an uninterrupted run does, and a SIGINT the command was started with ignored
does not stop it. Every stop is checked and the faulty ones are
counted in the failure message. The machine must have at least two CPUs (the test fails
otherwise), and unzip must be installed.

The second argument says how the build writes the archive name: through a file without a
name (`unnamed`, the default), or through the named copy Foo.zip.new renamed into place
(`named`, a build without unnamed files). With `named`, the stops spread over a run seldom
meet the few milliseconds of the copy, so 8 more stops are aimed at it: each SIGINT or
SIGTERM is sent within 3 ms of Foo.zip.new appearing, and the copy must be gone after it.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testsupport"))
import testsupport  # noqa: E402

BUNDLEZIP = ""
NAMED_COPY = False  # the build writes the archive name through Foo.zip.new
MB = 1000000
STOPS_PER_CPU_COUNT = 18
AIMED_STOPS = 8
SIGNALS = (signal.SIGKILL, signal.SIGTERM, signal.SIGINT)
CAUGHT = (signal.SIGTERM, signal.SIGINT)
# What a stop may leave in the working folder: the bundle, the two files of the run, and
# the partial copy written where the folder cannot hold an unnamed file.
ALLOWED = {"Foo.app", "Foo.zip", "Foo.zip.tmp", "Foo.zip.new"}


def text(size, seed):
    """Property-list-like text with long repeats, so that deflate has work to do."""
    rng = random.Random(seed)
    words = [b"<key>", b"</key>", b"<string>", b"</string>", b"CFBundle", b"\n", b"0x1F"]
    words += [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(3, 9)))
              for _ in range(300)]
    block = b" ".join(rng.choices(words, k=20000))
    out = bytearray()
    while len(out) < size:
        out += block[rng.randrange(len(block) // 2):] + rng.randbytes(16)
    return bytes(out[:size])


def binary(size, seed):
    """Machine-code-like bytes: pieces of one 64 KiB block, and noise."""
    rng = random.Random(seed)
    base = rng.randbytes(1 << 16)
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.3:
            out += rng.randbytes(rng.randrange(64, 4096))
        else:
            at = rng.randrange(len(base) - 4096)
            out += base[at:at + rng.randrange(64, 4096)]
    return bytes(out[:size])


def noise(size, seed):
    return random.Random(seed).randbytes(size)


BUNDLE = ([("Exec", binary, 8 * MB), ("Lib0.dylib", binary, 3 * MB),
           ("Lib1.dylib", binary, 3 * MB)]
          + [(f"Strings{i}.strings", text, MB) for i in range(6)]
          + [(f"Icon{i}.png", noise, 200000) for i in range(10)]
          + [("Payload.gz", noise, 2 * MB), ("Info.plist", text, 5000)])


def read(path):
    with open(path, "rb") as f:
        return f.read()


def identity(path):
    """What tells one file of that name from another written later; None when there is none."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


class KillTest(testsupport.Workspace):
    PREFIX = "bundlezip-kill-"

    def setUp(self):
        self.assertIsNotNone(shutil.which("unzip"), "unzip is missing")
        cpus = sorted(os.sched_getaffinity(0))
        self.assertGreaterEqual(len(cpus), 2, "needs two CPUs")
        self.cpu_sets = [{cpus[0]}, {cpus[0], cpus[1]}]
        super().setUp()
        os.mkdir(self.path("Foo.app"))
        for seed, (name, make, size) in enumerate(BUNDLE):
            with open(self.path("Foo.app", name), "wb") as f:
                f.write(make(size, seed))
        # Files changed in the last two seconds are compressed at their turn only; let them
        # age, and read them once so that their access times settle.
        time.sleep(2.2)
        for name in os.listdir(self.path("Foo.app")):
            read(self.path("Foo.app", name))

    def start(self, cpus, output=subprocess.DEVNULL, ignored=None):
        """Starts the command on `cpus`, with SIGINT and SIGTERM at their default (but
        `ignored`, ignored) and unblocked, whatever this process inherited."""
        def in_child():
            os.sched_setaffinity(0, cpus)
            for s in CAUGHT:
                signal.signal(s, signal.SIG_IGN if s == ignored else signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, CAUGHT)
        return subprocess.Popen([BUNDLEZIP], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=output, stderr=output, preexec_fn=in_child)

    def whole_run(self, cpus):
        began = time.monotonic()
        process = self.start(cpus, subprocess.PIPE)
        out, err = process.communicate(timeout=120)
        took = time.monotonic() - began
        self.assertEqual((process.returncode, err), (0, b""), out[-300:])
        self.assertTrue(out.endswith("Zipファイルを修正しました\n".encode("cp932")), out[-300:])
        return took, out

    def check_complete(self, name):
        """Fails unless `name` is a complete archive: unzip -t passes and, for the fixed-up
        archive, every entry's mode is 0100755."""
        test = subprocess.run(["unzip", "-tq", self.path(name)], capture_output=True, text=True)
        self.assertEqual(test.returncode, 0, test.stdout)
        if name == "Foo.zip":
            with zipfile.ZipFile(self.path(name)) as z:
                self.assertEqual({i.external_attr >> 16 for i in z.infolist()}, {0o100755})

    def complaint(self, name, reference):
        """None when the file `name` is absent or holds the bytes of an uninterrupted run
        (checked once with check_complete); else what it holds."""
        path = self.path(name)
        if not os.path.exists(path) or read(path) == reference:
            return None
        test = subprocess.run(["unzip", "-tq", path], capture_output=True)
        said = (f"unzip -t fails with status {test.returncode}" if test.returncode
                else "unzip -t passes, but the bytes differ from an uninterrupted run's")
        return f"{name} of {os.path.getsize(path)} bytes: {said}"

    def copy_left(self, before):
        """A complaint when the run just stopped left a Foo.zip.new of its own (`before` is
        the identity of the one an earlier SIGKILL may have left, which the run may keep)."""
        now = identity(self.path("Foo.zip.new"))
        return "Foo.zip.new left behind" if now is not None and now != before else None

    def stop_at_named_copy(self, sig, delay):
        """Starts the command on the first CPU and sends `sig` `delay` seconds after
        Foo.zip.new appears, watching for it from the second CPU every 0.2 ms (on a CPU of
        its own, and sleeping between looks, so that the scheduler wakes the watch at once
        rather than keep it waiting through the whole copy); returns the exit status,
        whether the copy was seen, and what the stop left wrong."""
        new = self.path("Foo.zip.new")
        before = identity(new)
        mine = os.sched_getaffinity(0)
        process = self.start(self.cpu_sets[0])
        os.sched_setaffinity(0, self.cpu_sets[1] - self.cpu_sets[0])
        seen = False
        try:
            while process.poll() is None:
                if identity(new) not in (None, before):
                    seen = True
                    time.sleep(delay)
                    process.send_signal(sig)
                    break
                time.sleep(0.0002)
        finally:
            os.sched_setaffinity(0, mine)
        rc = process.wait(timeout=120)
        return rc, seen, [p for p in (self.complaint("Foo.zip", self.archive),
                                      self.complaint("Foo.zip.tmp", self.temp),
                                      self.copy_left(before)) if p]

    def test_a_stopped_run_leaves_no_partial_archive(self):
        took = {}
        for cpus in self.cpu_sets:
            took[len(cpus)], out = self.whole_run(cpus)
            if len(cpus) == 1:
                expected_out = out
                archive, temp = read(self.path("Foo.zip")), read(self.path("Foo.zip.tmp"))
            self.assertEqual(out, expected_out)
            self.assertTrue(read(self.path("Foo.zip")) == archive, "1 and 2 CPUs differ")
            self.assertTrue(read(self.path("Foo.zip.tmp")) == temp, "1 and 2 CPUs differ")
        self.check_complete("Foo.zip")
        self.check_complete("Foo.zip.tmp")

        rng = random.Random(27)
        stopped, finished, faults = 0, 0, []
        for cpus in self.cpu_sets:
            for i in range(STOPS_PER_CPU_COUNT):
                # One moment in each of 18 equal slices of an uninterrupted run, the signals
                # taking turns, so that each signal meets every part of the run.
                moment = took[len(cpus)] * (i + rng.random()) / STOPS_PER_CPU_COUNT
                sig = SIGNALS[i % len(SIGNALS)]
                began = time.monotonic()
                copy_before = identity(self.path("Foo.zip.new"))
                process = self.start(cpus)
                time.sleep(moment)
                process.send_signal(sig)
                rc = process.wait(timeout=120)
                if rc == 0:
                    # Later moments are spread over the shorter run, the machine's load
                    # having changed.
                    took[len(cpus)] = min(took[len(cpus)], time.monotonic() - began)
                    finished += 1
                else:
                    self.assertEqual(rc, -sig, "the command ended otherwise than by the signal")
                    stopped += 1
                where = f"{sig.name} at {moment * 1000:.0f} ms on {len(cpus)} CPU(s)"
                problems = [self.complaint("Foo.zip", archive)]
                if sig in CAUGHT:
                    problems.append(self.complaint("Foo.zip.tmp", temp))
                    problems.append(self.copy_left(copy_before))
                strays = set(os.listdir(self.dir)) - ALLOWED
                if strays:
                    problems.append(f"left {sorted(strays)}")
                faults += [f"{where}: {p}" for p in problems if p]
        total = len(self.cpu_sets) * STOPS_PER_CPU_COUNT
        partial = sum(": Foo.zip of" in f for f in faults)
        if faults:
            self.fail(f"{partial} of {total} stops left a partial Foo.zip, {len(faults)} "
                      f"faults in all ({stopped} stopped the command, {finished} came after "
                      f"its end):\n" + "\n".join(faults))
        # Stops that all come after the command's end test nothing.
        self.assertGreaterEqual(stopped, total // 2,
                                f"only {stopped} of {total} stops met a running command")

        _, out = self.whole_run(self.cpu_sets[-1])
        self.assertEqual(out, expected_out)
        self.assertTrue(read(self.path("Foo.zip")) == archive, "the run after the stops")
        self.assertTrue(read(self.path("Foo.zip.tmp")) == temp, "the run after the stops")
        self.assertEqual(sorted(os.listdir(self.dir)), ["Foo.app", "Foo.zip", "Foo.zip.tmp"])

        if NAMED_COPY:
            self.archive, self.temp = archive, temp
            # A run whose copy the watch missed (a busy machine) is tried again, up to twice
            # as many runs in all.
            aimed, met, missed = [], 0, 0
            for i in range(2 * AIMED_STOPS):
                if i - missed == AIMED_STOPS:
                    break
                sig = CAUGHT[i % len(CAUGHT)]
                delay = rng.random() * 0.003
                rc, seen, problems = self.stop_at_named_copy(sig, delay)
                where = f"{sig.name} {delay * 1000:.1f} ms into the named copy"
                self.assertIn(rc, (0, -sig), f"{where}: the command ended otherwise")
                missed += not seen
                met += seen and rc == -sig
                aimed += [f"{where}: {p}" for p in problems]
            self.assertLessEqual(missed, AIMED_STOPS, "the watch missed Foo.zip.new too often")
            if aimed:
                self.fail(f"{len(aimed)} faults in {AIMED_STOPS} stops at the named copy:\n"
                          + "\n".join(aimed))
            self.assertGreaterEqual(met, AIMED_STOPS // 2,
                                    f"only {met} of {AIMED_STOPS} stops met the named copy")
            print(f"{AIMED_STOPS} stops at the named copy: {met} stopped the command there "
                  f"({missed} more runs whose copy the watch missed)", file=sys.stderr)

        # Started with SIGINT ignored (nohup, a background job), the command keeps ignoring it.
        process = self.start(self.cpu_sets[0], ignored=signal.SIGINT)
        time.sleep(took[1] / 2)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=120), 0, "an ignored SIGINT stopped the command")
        self.assertTrue(read(self.path("Foo.zip")) == archive, "the run with SIGINT ignored")
        print(f"{total} stops: {stopped} stopped the command, {finished} came after its end; "
              f"the shortest uninterrupted run took {took[1]:.2f} s on 1 CPU, "
              f"{took[2]:.2f} s on 2", file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUNDLEZIP = os.path.abspath(sys.argv[1])
    way = sys.argv[2] if len(sys.argv) > 2 else "unnamed"
    if way not in ("unnamed", "named"):
        sys.exit(__doc__)
    NAMED_COPY = way == "named"
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
