"""Sustained mixed load on a durable database, as an application would put it: kv 50%, JSON documents 15%,
events 10%, vectors 10%, reads 15%, one command at a time through Handle.execute, for `--seconds` at each memory
budget. Every engine runs in its own process, so resident memory is that engine's alone.

Printed per 15 s window: commands per second, resident memory, table objects, directory bytes beside the bytes the
database references (live tables, the log, snapshots, timeline segments) and the longest command of the window;
at the end, what the process still holds after the database is closed.
rocksdict (RocksDB, default options, WAL on) runs the same kv puts for the same time in the same run, for reference.

Goals: the last window at least half the first; resident memory at most the budget + 96 MiB above what the process
held before the open (the interpreter and the loaded module, printed as the baseline; the resident column stays the
whole process); no command over 1 s; directory bytes at most 1.5 x referenced bytes at every sample after the first
minute.

    python3 bench/sustained_load.py                      # 5 minutes at 4 MiB and at 64 MiB
    python3 bench/sustained_load.py --seconds 60         # a shorter run while developing
    python3 bench/sustained_load.py --handles 4 --budgets 4   # 4 databases at 4 MiB each, one thread each, in one
                                                              # process, rocksdict running at the same time;
                                                              # goal: peak resident <= 4 x (budget + 96 MiB)
    python3 bench/sustained_load.py --reopen 1000000     # also: reopen after N puts, N overwrites, N/2 deletes
    python3 bench/sustained_load.py --retained-history-window 100000   # keep only that many versions of history
    python3 bench/sustained_load.py --sample-rss /tmp/rss  # diagnosis: resident memory by kind every 100 ms,
                                                           # written to /tmp/rss-<budget MiB>.tsv
    python3 bench/sustained_load.py --command-times /tmp/ct  # diagnosis: per window and command type, the count,
                                                             # mean latency and mean CPU of the calling thread,
                                                             # written to /tmp/ct-<budget MiB>.tsv
"""

import argparse
import base64
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def rss_split():
    """Resident kB by kind: anonymous memory, file pages mapped in, shared memory."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:", "RssShmem:")):
                name, value = line.split(":")
                fields[name] = int(value.split()[0])
    return fields.get("RssAnon", 0), fields.get("RssFile", 0), fields.get("RssShmem", 0)


class RssSampler(threading.Thread):
    """Writes `monotonic seconds, RssAnon kB, RssFile kB, RssShmem kB, phase` every `interval` to `path`; the phase
    tells the bench's own window work (the directory walk and the audit) from the commands."""

    def __init__(self, path, interval=0.1):
        super().__init__(daemon=True)
        self.out = open(path, "w")
        self.interval = interval
        self.phase = "commands"
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(self.interval):
            anon, file, shmem = rss_split()
            self.out.write(f"{time.monotonic():.3f}\t{anon}\t{file}\t{shmem}\t{self.phase}\n")
        self.out.close()


class CommandTimes:
    """Per command type within a window: count, wall time and CPU time of the calling thread (the command's own
    work, without the background threads), written as one line per type when the window ends."""

    def __init__(self, path):
        self.out = open(path, "w")
        self.out.write("t\ttype\tcount\tmean_us\tmean_cpu_us\tmax_us\n")
        self.reset()

    def reset(self):
        self.sums = {}

    def add(self, kind, wall, cpu):
        entry = self.sums.setdefault(kind, [0, 0.0, 0.0, 0.0])
        entry[0] += 1
        entry[1] += wall
        entry[2] += cpu
        entry[3] = max(entry[3], wall)

    def flush(self, t):
        for kind, (count, wall, cpu, longest) in sorted(self.sums.items()):
            self.out.write(f"{t}\t{kind}\t{count}\t{wall / count * 1e6:.1f}\t{cpu / count * 1e6:.1f}\t"
                           f"{longest * 1e6:.0f}\n")
        self.out.flush()
        self.reset()

    def close(self):
        self.out.close()


def tree_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.stat(os.path.join(root, name)).st_size
            except FileNotFoundError:
                pass
    return total


def table_objects(path):
    return sum(len([f for f in files if f.endswith(".object@")]) for _, _, files in os.walk(os.path.join(path, "tables")))


def disk_low(path):
    """Whether the disk holding `path` has less than 2 GiB left: the run stops rather than fill a shared disk."""
    return shutil.disk_usage(path).free < 2 * 1024 * MIB


def b64(raw):
    return base64.b64encode(raw).decode()


class Mix:
    """The command stream: the same seed gives the same commands, and the kv puts are what rocksdict replays."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.values = [self.rng.randbytes(n) for n in (100, 400, 1000, 2000, 4000) for _ in range(8)]
        self.sequence = 0

    def kv_put(self):
        return b"k%08d" % self.rng.randrange(200_000), self.rng.choice(self.values)

    def next_command(self):
        self.sequence += 1
        r = self.rng.random()
        if r < 0.50:
            key, value = self.kv_put()
            return {"type": "kv_put", "key": b64(key), "value": b64(value)}
        if r < 0.65:
            return {"type": "json_set", "key": f"d{self.rng.randrange(50_000)}", "path": "$",
                    "value": {"n": self.sequence, "score": self.rng.random(), "tags": ["a", "b"],
                              "text": "x" * self.rng.randrange(20, 400)}}
        if r < 0.75:
            return {"type": "event_append", "event_type": "click",
                    "payload": {"n": self.sequence, "user": self.rng.randrange(1000), "path": "/p/" + "y" * 40}}
        if r < 0.85:
            return {"type": "vector_upsert", "collection": "items", "key": f"v{self.rng.randrange(50_000)}",
                    "vector": [self.rng.random() for _ in range(64)]}
        return {"type": "kv_get", "key": b64(b"k%08d" % self.rng.randrange(200_000))}


def referenced_bytes(db):
    audit = json.loads(db.execute('{"type":"storage","audit":true}'))["data"]
    return (audit.get("live_table_bytes", 0) + audit.get("wal_retained_bytes", 0) + audit.get("snapshot_bytes", 0)
            + audit.get("timeline_segment_bytes", 0))


def velmor_worker(path, budget, seconds, window, retained_history_window, sample_rss=None, command_times=None):
    import _velmordb

    sampler = None
    if sample_rss:
        sampler = RssSampler(f"{sample_rss}-{budget // MIB}.tsv")
        sampler.start()
    times = CommandTimes(f"{command_times}-{budget // MIB}.tsv") if command_times else None

    # What the process holds before the database opens: the interpreter, the module and the libraries it loads.
    baseline = rss_bytes()
    # The window only when one is asked for, so the bench runs against builds from before the option too.
    options = {} if retained_history_window is None else {"retained_history_window": retained_history_window}
    db = _velmordb.Handle.open_durable(path, memory_budget=budget, **options)
    db.execute(json.dumps({"type": "vector_create_collection", "collection": "items", "dimension": 64,
                           "metric": "cosine"}))
    mix = Mix(17)
    start = time.perf_counter()
    window_end = start + window
    count = 0
    longest = 0.0
    while True:
        next_command = mix.next_command()
        command = json.dumps(next_command)
        cpu = time.thread_time() if times else 0.0
        t = time.perf_counter()
        try:
            db.execute(command)
        except Exception as error:  # noqa: BLE001 - reported, and the run ends
            print(json.dumps({"error": str(error)[:400]}), flush=True)
            break
        now = time.perf_counter()
        if times:
            times.add(next_command["type"], now - t, time.thread_time() - cpu)
        longest = max(longest, now - t)
        count += 1
        if now >= window_end:
            elapsed = now - (window_end - window)
            if sampler:
                sampler.phase = "window"
            print(json.dumps({"t": round(now - start), "rate": count / elapsed, "rss": rss_bytes(),
                              "baseline": baseline, "tables": table_objects(path), "dir": tree_bytes(path),
                              "referenced": referenced_bytes(db), "longest": longest}), flush=True)
            if sampler:
                sampler.phase = "commands"
            if times:
                times.flush(round(now - start))
            count, longest = 0, 0.0
            window_end = now + window
            if now - start >= seconds:
                break
            if disk_low(path):
                print(json.dumps({"error": "stopped: less than 2 GiB of disk left"}), flush=True)
                break
    db.close()
    if times:
        times.close()
    # What the process still holds once the database is closed: memory a closed database keeps is lost to the
    # application until the process ends.
    print(json.dumps({"closed_rss": rss_bytes(), "baseline": baseline}), flush=True)
    if sampler:
        sampler.done.set()
        sampler.join()


def velmor_handles_worker(path, budget, seconds, window, handles):
    """`handles` databases in one process, each driven by its own thread with its own command stream, each
    opened with `budget`: the resident memory printed is what all of them hold together."""
    import _velmordb

    baseline = rss_bytes()
    dbs = []
    for i in range(handles):
        db = _velmordb.Handle.open_durable(os.path.join(path, f"h{i}"), memory_budget=budget)
        db.execute(json.dumps({"type": "vector_create_collection", "collection": "items", "dimension": 64,
                               "metric": "cosine"}))
        dbs.append(db)
    lock = threading.Lock()
    counts = [0] * handles
    longest = [0.0] * handles
    longest_type = [""] * handles
    failures = []
    stop = threading.Event()

    def drive(i):
        mix = Mix(17 + i)
        db = dbs[i]
        while not stop.is_set():
            next_command = mix.next_command()
            command = json.dumps(next_command)
            t = time.perf_counter()
            try:
                db.execute(command)
            except Exception as error:  # noqa: BLE001 - reported, and the run ends
                failures.append(str(error)[:400])
                stop.set()
                return
            took = time.perf_counter() - t
            with lock:
                counts[i] += 1
                if took > longest[i]:
                    longest[i] = took
                    longest_type[i] = next_command["type"]

    threads = [threading.Thread(target=drive, args=(i,)) for i in range(handles)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    window_start = start
    peak = rss_bytes()
    while not stop.is_set():
        # Resident memory sampled every 100 ms: the peak of the window, not its last moment.
        time.sleep(0.1)
        peak = max(peak, rss_bytes())
        now = time.perf_counter()
        if now - window_start < window:
            continue
        with lock:
            rates = [c / (now - window_start) for c in counts]
            worst = max(longest)
            worst_type = longest_type[longest.index(worst)]
            counts[:] = [0] * handles
            longest[:] = [0.0] * handles
        print(json.dumps({"t": round(now - start), "rate": sum(rates), "rates": rates, "rss": peak,
                          "baseline": baseline, "tables": sum(table_objects(os.path.join(path, f"h{i}"))
                                                              for i in range(handles)),
                          "dir": tree_bytes(path), "referenced": sum(referenced_bytes(db) for db in dbs),
                          "longest": worst, "longest_type": worst_type, "rss_split": rss_split()}), flush=True)
        peak = rss_bytes()
        window_start = time.perf_counter()
        if now - start >= seconds:
            break
        if disk_low(path):
            failures.append("stopped: less than 2 GiB of disk left")
            break
    stop.set()
    for thread in threads:
        thread.join()
    for failure in failures:
        print(json.dumps({"error": failure}), flush=True)
    for db in dbs:
        db.close()
    print(json.dumps({"closed_rss": rss_bytes(), "baseline": baseline}), flush=True)


def rocksdict_worker(path, seconds, window):
    from rocksdict import Rdict

    baseline = rss_bytes()
    db = Rdict(path)
    mix = Mix(17)
    start = time.perf_counter()
    window_end = start + window
    count = 0
    while True:
        key, value = mix.kv_put()
        db[key] = value
        count += 1
        now = time.perf_counter()
        if now >= window_end:
            elapsed = now - (window_end - window)
            print(json.dumps({"t": round(now - start), "rate": count / elapsed, "rss": rss_bytes(),
                              "baseline": baseline, "dir": tree_bytes(path)}), flush=True)
            count = 0
            window_end = now + window
            if now - start >= seconds or disk_low(path):
                break
    db.close()


def reopen_worker(path, count):
    """`count` puts, `count` overwrites, `count // 2` deletes, close; then the time an open takes."""
    import _velmordb

    db = _velmordb.Handle.open_durable(path)
    value = b64(b"v" * 100)
    other = b64(b"w" * 100)
    for i in range(count):
        db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (b64(b"r%09d" % i), value))
    for i in range(count):
        db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (b64(b"r%09d" % i), other))
    for i in range(count // 2):
        db.execute('{"type":"kv_delete","key":"%s"}' % b64(b"r%09d" % i))
    db.close()
    start = time.perf_counter()
    db = _velmordb.Handle.open_durable(path)
    opened = time.perf_counter() - start
    db.close()
    print(json.dumps({"reopen_seconds": opened, "dir": tree_bytes(path)}), flush=True)


def run_worker(args, *extra):
    command = [sys.executable, os.path.abspath(__file__), *extra, "--seconds", str(args.seconds),
               "--window", str(args.window)]
    done = subprocess.run(command, capture_output=True, text=True)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    for line in lines:
        if "error" in line:
            print(f"  {extra[1]}: {line['error']}")
    if done.returncode != 0:
        print(f"  {extra[1]} exited with {done.returncode}: {done.stderr.strip()[-400:]}")
    return [line for line in lines if "error" not in line]


def start_worker(args, *extra):
    command = [sys.executable, os.path.abspath(__file__), *extra, "--seconds", str(args.seconds),
               "--window", str(args.window)]
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish_worker(process, name):
    out, err = process.communicate()
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    for line in lines:
        if "error" in line:
            print(f"  {name}: {line['error']}")
    if process.returncode != 0:
        print(f"  {name} exited with {process.returncode}: {err.strip()[-400:]}")
    return [line for line in lines if "error" not in line]


def run_handles(args, scratch, budget):
    """The handles' process and rocksdict's run at the same time, each in its own process."""
    path = os.path.join(scratch, f"handles{budget}")
    os.makedirs(path, exist_ok=True)
    velmor = start_worker(args, "--engine", "handles", "--path", path, "--budget", str(budget),
                          "--handles", str(args.handles))
    rocks = None if args.no_rocksdict else start_worker(args, "--engine", "rocksdict", "--path",
                                                        os.path.join(scratch, f"r{budget}"))
    lines = finish_worker(velmor, "velmor")
    rock_lines = [] if rocks is None else finish_worker(rocks, "rocksdict")
    shutil.rmtree(path, ignore_errors=True)
    shutil.rmtree(os.path.join(scratch, f"r{budget}"), ignore_errors=True)
    report_budget(budget, lines, rock_lines, args.window, args.handles)


def report_budget(budget, velmor, rocks, window, handles=1):
    if handles > 1:
        print(f"\n== {handles} handles, memory budget {budget // MIB} MiB each, {window} s windows, "
              f"rocksdict running at the same time ==")
    else:
        print(f"\n== memory budget {budget // MIB} MiB, {window} s windows ==")
    closed = [v for v in velmor if "closed_rss" in v]
    velmor = [v for v in velmor if "closed_rss" not in v]
    if not velmor:
        print("no window completed")
        return
    print(f"{'t':>5} {'velmor cmd/s':>13} {'rocksdict put/s':>16} {'rss MiB':>8} {'tables':>7} {'dir MiB':>8} "
          f"{'ref MiB':>8} {'dir/ref':>7} {'longest ms':>11}")
    for i, v in enumerate(velmor):
        r = rocks[i]["rate"] if i < len(rocks) else float("nan")
        ratio = v["dir"] / v["referenced"] if v["referenced"] else float("nan")
        print(f"{v['t']:>5} {v['rate']:>13.0f} {r:>16.0f} {v['rss'] / MIB:>8.1f} {v['tables']:>7} "
              f"{v['dir'] / MIB:>8.1f} {v['referenced'] / MIB:>8.1f} {ratio:>7.2f} {v['longest'] * 1000:>11.1f}"
              + (f" {v['longest_type']}" if v.get("longest_type") else ""))
    if velmor[-1].get("rss_split"):
        (a0, f0, s0), (a1, f1, s1) = velmor[0]["rss_split"], velmor[-1]["rss_split"]
        print(f"resident by kind, first and last window (MiB): anonymous {a0 / 1024:.1f} -> {a1 / 1024:.1f}, "
              f"file pages {f0 / 1024:.1f} -> {f1 / 1024:.1f}, shared {s0 / 1024:.1f} -> {s1 / 1024:.1f}")
    first, last = velmor[0]["rate"], velmor[-1]["rate"]
    peak_rss = max(v["rss"] for v in velmor)
    baseline = velmor[0]["baseline"]
    longest = max(v["longest"] for v in velmor)
    worst_dir = max((v["dir"] / v["referenced"] for v in velmor if v["t"] > 60 and v["referenced"]), default=0.0)
    print(f"last/first window: {last / first:.2f} (goal >= 0.5)")
    if handles > 1:
        first_rates, last_rates = velmor[0]["rates"], velmor[-1]["rates"]
        per = [last_rates[i] / first_rates[i] if first_rates[i] else float("nan") for i in range(handles)]
        print("last/first window by handle: " + " ".join(f"{x:.2f}" for x in per))
    print(f"peak resident: {peak_rss / MIB:.1f} MiB, {(peak_rss - baseline) / MIB:.1f} MiB above the "
          f"{baseline / MIB:.1f} MiB held before the open (goal <= {handles * (budget // MIB + 96)} MiB above it)")
    print(f"longest command: {longest * 1000:.1f} ms (goal <= 1000 ms)")
    print(f"worst directory / referenced after the first minute: {worst_dir:.2f} (goal <= 1.5)")
    if closed:
        print(f"resident after close: {(closed[0]['closed_rss'] - baseline) / MIB:.1f} MiB above the open's baseline")
    if rocks:
        print(f"rocksdict peak resident: {max(x['rss'] for x in rocks) / MIB:.1f} MiB "
              f"({(max(x['rss'] for x in rocks) - rocks[0]['baseline']) / MIB:.1f} MiB above its open); "
              f"velmor / rocksdict last window: {last / rocks[-1]['rate']:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=300)
    parser.add_argument("--window", type=int, default=15)
    parser.add_argument("--budgets", default="4,64", help="memory budgets in MiB, comma separated")
    parser.add_argument("--reopen", type=int, default=0, help="puts (and overwrites) before the reopen measurement")
    parser.add_argument("--retained-history-window", type=int,
                        help="commit versions of history kept readable (default: every version is kept)")
    parser.add_argument("--no-rocksdict", action="store_true", help="skip the rocksdict reference runs")
    parser.add_argument("--sample-rss", metavar="PREFIX",
                        help="diagnosis: write resident memory by kind every 100 ms to PREFIX-<budget MiB>.tsv")
    parser.add_argument("--command-times", metavar="PREFIX",
                        help="diagnosis: write per window and command type the count, mean latency and mean CPU "
                             "of the calling thread to PREFIX-<budget MiB>.tsv")
    parser.add_argument("--handles", type=int, default=1,
                        help="databases driven at once, each by its own thread in one process, each with the "
                             "budget; rocksdict runs at the same time in its own process")
    parser.add_argument("--engine", choices=["velmor", "rocksdict", "reopen", "handles"], help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--budget", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.engine == "velmor":
        return velmor_worker(args.path, args.budget, args.seconds, args.window, args.retained_history_window,
                             args.sample_rss, args.command_times)
    if args.engine == "handles":
        return velmor_handles_worker(args.path, args.budget, args.seconds, args.window, args.handles)
    if args.engine == "rocksdict":
        return rocksdict_worker(args.path, args.seconds, args.window)
    if args.engine == "reopen":
        return reopen_worker(args.path, args.budget)

    scratch = tempfile.mkdtemp(prefix="velmor-sustained-")
    try:
        for budget in (int(b) * MIB for b in args.budgets.split(",")):
            if args.handles > 1:
                run_handles(args, scratch, budget)
                continue
            window = ([] if args.retained_history_window is None
                      else ["--retained-history-window", str(args.retained_history_window)])
            sample = [] if args.sample_rss is None else ["--sample-rss", os.path.abspath(args.sample_rss)]
            if args.command_times is not None:
                sample += ["--command-times", os.path.abspath(args.command_times)]
            velmor = run_worker(args, "--engine", "velmor", "--path", os.path.join(scratch, f"v{budget}"),
                                "--budget", str(budget), *window, *sample)
            shutil.rmtree(os.path.join(scratch, f"v{budget}"), ignore_errors=True)
            if args.no_rocksdict:
                report_budget(budget, velmor, [], args.window)
                continue
            rocks = run_worker(args, "--engine", "rocksdict", "--path", os.path.join(scratch, f"r{budget}"))
            shutil.rmtree(os.path.join(scratch, f"r{budget}"), ignore_errors=True)
            report_budget(budget, velmor, rocks, args.window)
        if args.reopen:
            [result] = run_worker(args, "--engine", "reopen", "--path", os.path.join(scratch, "reopen"),
                                  "--budget", str(args.reopen))
            print(f"\nreopen after {args.reopen} puts, {args.reopen} overwrites, {args.reopen // 2} deletes: "
                  f"{result['reopen_seconds']:.3f} s (goal <= 0.3 s), directory {result['dir'] / MIB:.1f} MiB")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
