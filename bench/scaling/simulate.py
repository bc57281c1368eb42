#!/usr/bin/env python3
"""Projects bundlezip's wall time on N CPUs from two traces of one run each.

The traces come from a build with -DBUNDLEZIP_TRACE=ON and BUNDLEZIP_TRACE_FILE set
(jobs/trace.h): one of the command on one CPU (no pool: the writer's thread does all the
work) and one on several CPUs (the job pool). One CPU's wall time is the one-thread trace's
CPU time. For N CPUs the pool trace's costs, which are thread CPU times, are replayed on N
virtual CPUs with the writer's thread and N workers, as the command starts one worker for
each CPU beside the writer's thread (the writer's thread mostly waits; while it works with
every CPU busy, it takes a busy worker's CPU, whose job ends later by as much), with the
pool's rules as the code has them:
  - one queue with three lanes, `urgent` (a chunked entry's blocks), `now` (its parses) and
    `ahead` (entries compressed ahead), each in queueing order and taken in that order; an
    idle worker takes the first job (the lanes, the constants and the slot and ring sizes
    below come from model.json, which tests/deflate/scaling_model_test.cpp holds against
    the code);
  - the writer's thread runs queued jobs whenever it waits: first the job it waits for if no
    one has taken it, then `urgent` and `now` jobs while it waits for a parse or a block,
    and only `urgent` ones while it waits for an entry compressed ahead (the files are the
    workers' to open, read and compress); on a pool of 8 threads or more (JobPool::WIDE_POOL)
    or with more threads than CPUs, which the command's pool of N + 1 always has, only
    `urgent` ones besides the one it waits for;
  - a chunked entry, on the pool's T = N + 1 threads: 2T + 1 parse slots and a ring of
    2T + 2 chunks and its margins (ParallelCompressor's constructor); the writer queues
    parses as slots and ring allow (the ring as if every chunk were whole: the last round's
    chunks, half as long where the entry's size is known, take less of it than modelled,
    which only matters where the ring and not the slots bounds the queue), pulling each
    chunk's input first (about one read a
    chunk; its CRC is made in the parse job, so it is in the job's traced CPU time, and the
    writer's combining of the chunks' CRCs is in its walk), waits for parse k, walks chunk
    k's part up to the chunk's end, waits for parse k + 1, joins (re-parsing on its own
    thread when the two did not meet) and walks the rest of chunk k's part. The walk queues
    an `urgent` job for every block it ends, in the trace's places; T + 1 block slots: once
    T + 1 blocks are queued and not sent, the writer waits for the oldest one's job and sends
    it (its sending cost as traced), and at the entry's end it sends the rest in order;
  - entries compressed ahead: queued in announcement order while the budget (3 MiB per
    worker) holds their reservation, input size + 1/1024 + 4 KiB, until their job ends and
    then what their result keeps, until they are taken; queueing resumes only at an
    announcement or a take. At its add, an entry whose job has not started is cancelled and
    compressed by the writer itself; one whose job started is waited for, and if it is still
    running, so are the jobs of the next entries up to `take_batch` in all that are queued
    or running then, up to the first not compressed ahead or whose file needs more than
    `ahead_reservation` (the workers run them; the writer's thread runs only urgent jobs).
  - the command's copy of the archive behind the writer: each of its jobs, queued where the
    trace has it, is an `ahead` job of the pool, as the command queues it (one at a time: a
    job is queued only once the one before has ended, so it does not start before that end
    here); the finish waits for the last one, running no job of its own meanwhile.
The writer's own work between its marks is replayed where it happened; an entry compressed
ahead costs its job's CPU time wherever it runs (the add's own compression where the trace
has only that).

Usage: simulate.py ONE_THREAD_TRACE POOL_TRACE [N ...] [--explain]
Prints one line per N: "N wall_seconds speedup", then "serial SHARE" and "cpu1 SECONDS".
With --explain, a line after each N > 1 says where the writer's thread spent the time and
how busy the workers were.
"""
import collections
import heapq
import json
import os
import sys

# The code's constants and lane rules, from the one file a test holds against the code
# (tests/deflate/scaling_model_test.cpp).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "model.json")) as f:
    MODEL = json.load(f)
CHUNK = MODEL["chunk"]  # DEFAULT_CHUNK_SIZE
OVERLAP = MODEL["overlap"]  # DEFAULT_OVERLAP
PARSE_TAIL = MODEL["parse_tail"]  # PARSE_TAIL
WINDOW_SIZE = MODEL["window_size"]  # WINDOW_SIZE
PIECE = MODEL["piece"]  # InputRing::PIECE
BUDGET_PER_WORKER = MODEL["budget_per_worker"]  # kBudgetPerWorker
MAX_PREPARED_INPUT = MODEL["max_prepared_input"]  # kMaxPreparedInput
RESERVE_SLACK = MODEL["reserve_slack"]  # kReserveSlack
WIDE_POOL = MODEL["wide_pool"]  # JobPool::WIDE_POOL
TAKE_BATCH = MODEL["take_batch"]  # kTakeBatch
AHEAD_RESERVATION = MODEL["ahead_reservation"]  # kAheadReservation
LANES = tuple(MODEL["lanes"])  # JobPool::Lane, in the order they are taken
PARSE_LANE = MODEL["parse_lane"]  # PARSE_LANE
BLOCK_LANE = MODEL["block_lane"]  # BLOCK_LANE
# CHUNK_WAIT_RUNS: a wait for a parse or a block runs jobs of the lanes up to this one.
CHUNK_WAIT_LANES = LANES[: LANES.index(MODEL["chunk_wait_runs"]) + 1]


def linear(name, n):
    """parse_slots, block_slots, ring_chunks: a * n + b for n threads."""
    a, b = MODEL[name]
    return a * n + b


def reserved_bytes(size):
    return size + size // 1024 + RESERVE_SLACK


def round_up(x, step):
    return (x + step - 1) // step * step


def read_trace(path):
    marks, jobs, end_own, end_wall = [], [], None, None
    with open(path) as f:
        for line in f:
            p = line.split()
            if not p or p[0] == "#":
                continue
            if p[0] == "mark":
                marks.append((p[1], int(p[2]), int(p[3]), int(p[4]), int(p[5]) / 1e9))
            elif p[0] == "wait":  # wait begin|end WHAT which own wall
                marks.append((f"wait_{p[1]}", p[2], int(p[3]), 0, int(p[4]) / 1e9))
            elif p[0] == "job":
                jobs.append((p[1], int(p[2]), int(p[3]), int(p[4]), int(p[8]) / 1e9, p[9] == "1"))
            elif p[0] == "end":
                end_own, end_wall = int(p[1]) / 1e9, int(p[2]) / 1e9
    if end_own is None:
        sys.exit(f"{path}: no end record (did the process end normally?)")
    return marks, jobs, end_own, end_wall


class Entry:
    """An announced entry: what compressing it ahead takes."""

    def __init__(self):
        self.eligible = False  # small enough to be compressed ahead
        self.reserve = 0  # bytes reserved while its job is queued or running
        self.kept = 0  # bytes its result holds once its job ended
        self.cost = None  # CPU seconds to read and compress it
        self.size = 0  # bytes of its file, as its job read them


def build_program(marks, jobs):
    """The writer's ordered work, as operations, from the pool trace's marks."""
    parse_cost = {(a, b): cpu for kind, a, b, _, cpu, _ in jobs if kind == "parse"}
    block_cost = {(a, b): cpu for kind, a, b, _, cpu, _ in jobs if kind == "block"}
    copy_cost = {a: cpu for kind, a, b, _, cpu, _ in jobs if kind == "copy_behind"}
    ahead_cost = {}
    for kind, a, b, _, cpu, _ in jobs:
        if kind == "ahead":
            ahead_cost[a] = cpu
    entries = collections.defaultdict(Entry)
    ops = []
    prev = 0.0  # the writer's own CPU time at the last mark (0 at its start)
    pending = 0.0  # writer work not yet placed in an operation
    chunked = None  # the chunked entry being read
    take_serial = None  # the announced entry the current add took
    took_result = False  # and its job had run
    inline_size = 0
    for name, a, b, c, own in marks:
        cost = own - prev
        prev = own
        if chunked is not None:
            seq = chunked["seq"]
            if name == "queued":
                chunked["pull"][a] = cost
            elif name in ("queue_begin", "queue_end", "ring_full"):
                chunked["misc"] += cost
            elif name == "wait_end" and chunked["waiting"] == "block":
                chunked["misc"] += cost  # the writer's own time in the wait itself
            elif name == "block_written":
                chunked["write"][a] = cost
            else:
                seq.append(("work", cost))
            if name == "wait_begin":
                chunked["waiting"] = "block" if a == "block" else "other"
            elif name == "block_queued":
                seq.append(("block", a))
            elif name == "coded":
                chunked["A" if b == 0 else "B"][a] = seq
                chunked["seq"] = []
            if name == "chunked_end":
                chunked["K"] = a
                chunked["tail"] = seq
                ops.append(("chunked", chunked))
                chunked = None
            continue
        pending += cost
        if name == "announce":
            ops.append(("work", pending))
            pending = 0.0
            ops.append(("announce", a))
            entries[a]
        elif name == "ahead_size":
            entries[a].size = b
        elif name == "queue_ahead":
            entries[a].eligible = True
            entries[a].reserve = b
        elif name == "take":
            ops.append(("work", pending))
            pending = 0.0
            take_serial = a
            took_result = b == 1
            e = entries[a]
            if took_result:  # its job ran: its cost and what it kept are the job's
                e.cost = ahead_cost.get(a)
                e.kept = c
            ops.append(("take", a, took_result))
        elif name == "entry_begin":
            take_serial = None
        elif name == "inline_begin":
            ops.append(("work", pending))
            pending = 0.0
            inline_size = a
        elif name == "inline_end":
            inline_cost = pending
            pending = 0.0
            if take_serial is not None and not took_result and inline_size <= MAX_PREPARED_INPUT:
                e = entries[take_serial]
                e.eligible = True
                e.reserve = reserved_bytes(inline_size)
                e.kept = min(e.reserve, a)
                e.cost = inline_cost
                ops.append(("inline", take_serial, inline_cost))
            else:
                ops.append(("work", inline_cost))
        elif name == "copy_queued":
            ops.append(("work", pending))
            pending = 0.0
            ops.append(("copy", copy_cost.get(a, 0.0)))
        elif name == "copy_wait":
            ops.append(("work", pending))
            pending = 0.0
            ops.append(("copy_wait",))
        elif name == "chunked_begin":
            ops.append(("work", pending))
            pending = 0.0
            chunked = {"entry": a, "pull": {}, "A": {}, "B": {}, "misc": 0.0, "parse": {},
                       "seq": [], "write": {}, "waiting": None, "tail": []}
    ops.append(("work", pending))
    for op in ops:
        if op[0] == "chunked":
            ch = op[1]
            ch["parse"] = {k: parse_cost.get((ch["entry"], k), 0.0) for k in range(ch["K"])}
            ch["block"] = {b: cpu for (e, b), cpu in block_cost.items() if e == ch["entry"]}
    for e in entries.values():
        if e.eligible and e.cost is None:
            e.eligible = False  # never compressed in the trace: its cost is unknown
    return ops, entries


class Job:
    def __init__(self, cost, lane, serial=None):
        self.cost = cost
        self.lane = lane  # "urgent", "now" or "ahead"
        self.serial = serial
        self.queued = None
        self.start = None
        self.end = None


class Machine:
    """N virtual CPUs: the writer's thread (the program's clock `t`) and N workers, as the
    command starts them. The writer's thread mostly waits; while it works, or runs a job
    itself, with every CPU taken by a worker, it takes the CPU of the busy worker that would
    be free last, whose job then ends later by as much."""

    def __init__(self, n):
        self.n = n
        self.threads = n + 1  # the pool's threads, the writer's own included
        # A waiter runs only urgent jobs besides the one it names on a wide pool and on one
        # with more threads than CPUs: the command's pool always has one more.
        self.urgent_only = self.threads >= WIDE_POOL or self.threads > n
        self.t = 0.0
        self.free_at = [0.0] * n  # when each worker is next free
        self.running = [None] * n  # the job each worker took last
        self.lanes = {lane: collections.deque() for lane in LANES}
        # Where the writer's thread spent its time, for --explain.
        self.spent = collections.Counter()
        self.worker_busy = 0.0  # seconds of jobs run by the workers
        self.ahead_ends = []  # heap of (end, serial) of the `ahead` jobs started so far
        self.last_copy = None  # the copy behind the writer's last job queued so far

    def started(self, job, at):
        job.start = at
        job.end = at + job.cost
        if job.serial is not None:
            heapq.heappush(self.ahead_ends, (job.end, job.serial))

    def pop(self, lanes):
        for lane in lanes:
            if self.lanes[lane]:
                return self.lanes[lane].popleft()
        return None

    def advance(self, until):
        """Lets the workers take queued jobs in order up to time `until`."""
        while self.free_at:
            w = min(range(len(self.free_at)), key=self.free_at.__getitem__)
            if self.free_at[w] > until:
                return
            job = self.pop(LANES)
            if job is None:
                return
            self.started(job, max(self.free_at[w], job.queued))
            self.free_at[w] = job.end
            self.running[w] = job
            self.worker_busy += job.cost

    def take_cpu(self, cost, at=None):
        """A thread beside the workers (the writer's, or the copy's) runs for `cost` from `at`
        (now by default): with every CPU busy, at a worker's expense."""
        at = self.t if at is None else at
        self.advance(at)
        busy = [w for w in range(len(self.free_at)) if self.free_at[w] > at]
        if len(busy) < self.n:
            return
        w = max(busy, key=self.free_at.__getitem__)
        job = self.running[w]
        job.end += cost
        self.free_at[w] += cost
        if job.serial is not None:
            heapq.heappush(self.ahead_ends, (job.end, job.serial))

    def copy_behind(self, cost):
        """A job of the copy behind the writer: an `ahead` job of the pool, which starts no
        earlier than the end of the one before."""
        job = Job(cost, "ahead")
        self.advance(self.t)
        job.queued = self.t
        before = self.last_copy
        if before is not None and before.end is not None:
            job.queued = max(job.queued, before.end)
        self.lanes[job.lane].append(job)
        self.last_copy = job
        self.advance(self.t)

    def wait_for_copy(self):
        """The finish's wait for the copy's last job: only urgent jobs run meanwhile."""
        job = self.last_copy
        if job is None:
            return
        idle = "idle, waiting for a ahead job"
        before = self.spent[idle]
        self.wait(job, LANES[:1], named=False)
        self.spent["idle, waiting for the copy behind the writer"] += self.spent[idle] - before
        self.spent[idle] = before

    def work(self, cost):
        self.take_cpu(cost)
        self.t += cost
        self.spent["own work"] += cost

    def submit(self, job):
        self.advance(self.t)
        job.queued = self.t
        self.lanes[job.lane].append(job)
        self.advance(self.t)

    def wait(self, job, lanes, named=True):
        """Waits for `job`, running queued jobs meanwhile as run_until does: the job itself
        first when `named` and no worker took it, then those of `lanes`."""
        while True:
            self.advance(self.t)
            if job.end is not None and job.end <= self.t:
                return
            if named and job.start is None and job in self.lanes[job.lane]:
                self.lanes[job.lane].remove(job)  # the job it waits for, run here
                other = job
            else:
                other = self.pop(LANES[:1] if self.urgent_only else lanes)
            if other is not None:
                self.take_cpu(other.cost)
                self.started(other, self.t)
                self.t = other.end
                self.spent[f"{other.lane} jobs run while waiting"] += other.cost
                continue
            # It runs, or is to run, on a worker: nothing else for this thread to do.
            until = job.end if job.start is not None else min(self.free_at)
            self.spent[f"idle, waiting for a {job.lane} job"] += until - self.t
            self.t = until


def simulate(ops, entries, n):
    m = Machine(n)
    budget_limit = BUDGET_PER_WORKER * n
    announced = []  # serials in announcement order
    position = {}  # serial -> its index in announced
    considered = 0  # announced[:considered] were queued or passed over
    ahead = {}  # serial -> its Job
    held = {}  # serial -> bytes of the budget its entry holds
    cancelled = set()  # serials whose job the add cancelled
    used = 0  # bytes held in all
    prepared = {}  # serial -> the add took its result

    def budget_used():
        # A job that ended holds what its result keeps (nothing when it was cancelled).
        nonlocal used
        while m.ahead_ends and m.ahead_ends[0][0] <= m.t:
            end, s = heapq.heappop(m.ahead_ends)
            if ahead[s].end != end:
                continue  # the job was held up by the writer's thread: it ends later
            if s in held:
                keep = 0 if s in cancelled else min(entries[s].kept, held[s])
                used -= held[s] - keep
                held[s] = keep
        return used

    def queue_ahead():
        nonlocal considered, used
        m.advance(m.t)
        while considered < len(announced):
            s = announced[considered]
            e = entries[s]
            if not e.eligible:
                considered += 1
                continue
            if budget_used() + e.reserve > budget_limit:
                return
            job = Job(e.cost, "ahead", s)
            ahead[s] = job
            held[s] = e.reserve
            used += e.reserve
            m.submit(job)
            considered += 1

    def take(s):
        nonlocal considered, used
        m.advance(m.t)
        job = ahead.get(s)
        started = job is not None and job.start is not None and job.start <= m.t
        if job is not None and not started:
            cancelled.add(s)
            job.cost = 0.0
        if started:
            # Still running: the wait lasts until the jobs of the next entries queued or
            # running have ended too, up to the first one not compressed ahead or larger
            # than a job's first reservation.
            batch = []
            if job.end > m.t and s in position:
                for later in announced[position[s] + 1 : position[s] + TAKE_BATCH]:
                    other = ahead.get(later)
                    if other is None or later in cancelled or entries[later].cost is None:
                        break
                    if other.end is not None and other.end <= m.t:
                        continue
                    if reserved_bytes(entries[later].size) > AHEAD_RESERVATION:
                        break
                    batch.append(other)
            m.wait(job, LANES[:1])  # only urgent jobs: the files are the workers'
            for other in batch:
                m.wait(other, LANES[:1], named=False)
            budget_used()
            used -= held.pop(s)
        if s in position:
            considered = max(considered, position[s] + 1)
        queue_ahead()
        prepared[s] = started
        return started

    for op in ops:
        kind = op[0]
        if kind == "work":
            m.work(op[1])
        elif kind == "announce":
            position[op[1]] = len(announced)
            announced.append(op[1])
            queue_ahead()
        elif kind == "take":
            s, traced_result = op[1], op[2]
            started = take(s)
            # The trace had the job's result; here the add compresses the entry itself.
            if traced_result and not started:
                m.work(entries[s].cost)
        elif kind == "inline":
            s, cost = op[1], op[2]
            if not prepared.get(s, False):
                m.work(cost)
        elif kind == "chunked":
            run_chunked(m, op[1], n)
        elif kind == "copy":
            m.copy_behind(op[1])
        elif kind == "copy_wait":
            m.wait_for_copy()
    m.advance(float("inf"))
    return m


def run_chunked(m, ch, n):
    slots = linear("parse_slots", m.threads)
    block_slots = linear("block_slots", m.threads)
    ring = round_up(linear("ring_chunks", m.threads) * CHUNK + 2 * OVERLAP + 2 * WINDOW_SIZE + PIECE, PIECE)
    K = ch["K"]
    jobs = {}
    queued = consumed = 0
    blocks = {}  # block number -> its Job
    written = 0  # blocks numbered below this are sent

    def queue_jobs():
        nonlocal queued
        while queued < consumed + slots and queued < K:
            start = queued * CHUNK
            wanted = start + CHUNK + OVERLAP + PARSE_TAIL
            # The oldest parse's history, or the window the walk follows, whichever is lower.
            oldest = consumed * CHUNK
            low = oldest - min(oldest, WINDOW_SIZE)
            if round_up(wanted, PIECE) > low + ring:
                return
            m.work(ch["pull"].get(queued, 0.0))
            job = Job(ch["parse"][queued], PARSE_LANE)
            jobs[queued] = job
            m.submit(job)
            queued += 1

    def send_next():
        nonlocal written
        m.wait(blocks[written], CHUNK_WAIT_LANES)
        m.work(ch["write"].get(written, 0.0))
        written += 1

    def walk(seq):
        for op in seq:
            if op[0] == "work":
                m.work(op[1])
            else:
                b = op[1]
                job = Job(ch["block"].get(b, 0.0), BLOCK_LANE)
                blocks[b] = job
                m.submit(job)
                if len(blocks) - written == block_slots:
                    send_next()

    while True:
        queue_jobs()
        if consumed == queued:
            break
        k = consumed
        m.wait(jobs[k], CHUNK_WAIT_LANES)
        walk(ch["A"].get(k, []))
        if k == K - 1:
            consumed = k + 1
            break
        queue_jobs()
        m.wait(jobs[k + 1], CHUNK_WAIT_LANES)
        walk(ch["B"].get(k, []))
        consumed = k + 1
    walk(ch["tail"])
    while written < len(blocks):
        send_next()
    m.work(ch["misc"])


def serial_work(ops):
    """CPU seconds of the pool trace that only the writer's thread can do, by kind."""
    parts = collections.Counter()
    for op in ops:
        if op[0] == "work":
            parts["other (headers, writes, files, start and end)"] += op[1]
        elif op[0] == "chunked":
            ch = op[1]
            parts["chunk input pulls"] += sum(ch["pull"].values())
            walked = [op[1] for seq in list(ch["A"].values()) + list(ch["B"].values()) + [ch["tail"]]
                      for op in seq if op[0] == "work"]
            parts["chunk walk: joins, re-parses, block ends"] += sum(walked)
            parts["sending coded blocks in order"] += sum(ch["write"].values())
            parts["chunked entry start and end"] += ch["misc"]
    return parts


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    _, _, cpu1, _ = read_trace(sys.argv[1])
    marks, jobs, end_own, traced_wall = read_trace(sys.argv[2])
    marks.append(("end", 0, 0, 0, end_own))
    ops, entries = build_program(marks, jobs)
    explain = "--explain" in sys.argv[3:]
    counts = [int(x) for x in sys.argv[3:] if x != "--explain"] or [1, 2, 4, 8, 16, 32]
    for n in counts:
        m = simulate(ops, entries, n) if n > 1 else None
        wall = cpu1 if n == 1 else m.t
        print(f"{n} {wall:.4f} {cpu1 / wall:.3f}")
        if explain and m is not None:
            parts = ", ".join(f"{k} {v:.3f}" for k, v in sorted(m.spent.items()))
            print(f"#   writer's thread: {parts}; workers busy {m.worker_busy / (m.t * n):.0%}")
    parts = serial_work(ops)
    print(f"serial {sum(parts.values()) / cpu1:.4f}")
    if explain:
        for k, v in parts.most_common():
            print(f"#   serial: {k} {v:.3f} s, {v / cpu1:.1%}")
    print(f"cpu1 {cpu1:.4f}")
    if explain:
        threads = next((a for name, a, *_ in marks if name == "threads"), 1)
        print(f"#   the pool trace's own run: {threads} threads, {traced_wall:.4f} s from its "
              "first record to its end")


if __name__ == "__main__":
    main()
