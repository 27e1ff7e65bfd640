#!/usr/bin/env python3
# Where a typed key's echo spends its time, lumvane's client beside tmux's
# (a hand tool, not run by make bench; needs perf and root): runs
# `bench_attach echo` under a scheduler and syscall trace and splits each
# echo into its hops (the reads and writes of the tasks on its path) and
# into the time those tasks were woken but not yet running (run-queue wait).
# usage: echo_trace.py BENCH_ATTACH [--pin CPUS] [--runs N]
#   BENCH_ATTACH  build/release/bench/bench_attach; LUMVANE_BIN is passed on
import argparse, bisect, collections, os, re, subprocess, sys, tempfile

WARM = 20  # the keys bench_attach does not count
# tmux reads and writes through readv and writev.
EVENTS = ["sched:sched_waking", "sched:sched_switch", "syscalls:sys_enter_write", "syscalls:sys_enter_writev",
          "syscalls:sys_enter_read", "syscalls:sys_exit_read", "syscalls:sys_exit_readv"]
LINE = re.compile(r"^\s*(.+?)\s+(\d+)/(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$")


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def union(intervals):
    total, end = 0.0, None
    for a, b in sorted(intervals):
        if end is None or a > end:
            total += b - a
            end = b
        elif b > end:
            total += b - end
            end = b
    return total


def parse(path):
    ev, comm = [], {}
    for line in open(path, errors="replace"):
        m = LINE.match(line)
        if not m or m.group(1) == "perf":
            continue
        c, pid, tid, _, t, e, rest = m.groups()
        tid = int(tid)
        comm[tid] = c  # the last: a child changes its name when it execs
        ev.append((float(t) * 1000, tid, e, rest))
    ev.sort(key=lambda x: x[0])
    return ev, comm


def fd_of(rest):
    return int(rest.split(",")[0].split()[1], 16)


def analyse(path):
    ev, comm = parse(path)
    # The bench's own thread (not the children it forks before they exec):
    # the one that types.
    typed = collections.Counter(tid for t, tid, e, rest in ev
                                if comm[tid] == "bench_attach" and e == "syscalls:sys_enter_write")
    bench = typed.most_common(1)[0][0]
    # Key windows: a one-byte write to a client's terminal until the first
    # read from it that brings something.
    keys, rfd = collections.defaultdict(list), None
    last = {}
    for t, tid, e, rest in ev:
        if tid != bench:
            continue
        if e == "syscalls:sys_enter_write" and rest.endswith("count: 0x00000001"):
            fd = fd_of(rest)
            last[fd] = [t, None]
            keys[fd].append(last[fd])
        elif e == "syscalls:sys_enter_read":
            rfd = fd_of(rest)
        elif e == "syscalls:sys_exit_read":
            r = int(rest.strip(), 16)
            if 0 < r < 1 << 63 and rfd in last and last[rfd][1] is None:
                last[rfd][1] = t
    # Run-queue waits of every task: woken (or preempted) until it runs.
    waits, since = collections.defaultdict(list), {}
    for t, tid, e, rest in ev:
        if e == "sched:sched_waking":
            since.setdefault(int(re.search(r" pid=(\d+)", rest).group(1)), t)
        elif e == "sched:sched_switch":
            nxt = int(re.search(r"next_pid=(\d+)", rest).group(1))
            if nxt in since:
                waits[nxt].append((since.pop(nxt), t))
            m = re.search(r"prev_pid=(\d+) prev_prio=\d+ prev_state=(\S+)", rest)
            if m and m.group(2).startswith("R"):
                since[int(m.group(1))] = t
    out = {}
    for fd, ks in keys.items():
        ks = [k for k in ks if k[1] is not None][WARM:]
        if len(ks) < 100:
            continue
        starts = [k[0] for k in ks]
        seen = collections.defaultdict(set)
        steps = [[] for _ in ks]
        for t, tid, e, rest in ev:
            i = bisect.bisect_right(starts, t) - 1
            if i < 0 or t >= ks[i][1]:
                continue
            if tid == bench or comm[tid].startswith("kworker"):
                continue
            if e in ("syscalls:sys_exit_read", "syscalls:sys_exit_readv"):
                r = int(rest.strip(), 16)
                if not 0 < r < 1 << 63:
                    continue
                steps[i].append((t, tid, "read"))
            elif e in ("syscalls:sys_enter_write", "syscalls:sys_enter_writev"):
                steps[i].append((t, tid, "write"))
            else:
                continue
            seen[tid].add(i)
        # The path: the tasks that read or write in nine keys out of ten.
        path = sorted((tid for tid, s in seen.items() if len(s) >= 0.9 * len(ks)), key=lambda x: (comm[x], x))
        side = "lumvane" if any(comm[p].startswith("lumvane") for p in path) else "tmux"
        short = {p: comm[p].split(" ")[-1] if comm[p].startswith("tmux") else comm[p].split(".")[0] for p in path}
        clash = collections.Counter(short.values())
        names = {p: short[p] if clash[short[p]] == 1 else "%s/%d" % (short[p], p) for p in path}
        hops = collections.defaultdict(list)
        rows = []
        for (t0, t1), st in zip(ks, steps):
            prev, pn = t0, "key"
            for t, tid, kind in st:
                if tid not in names:
                    continue
                n = "%s %s" % (names[tid], kind)
                hops["%s -> %s" % (pn, n)].append(t - prev)
                prev, pn = t, n
            hops["%s -> echo read" % pn].append(t1 - prev)
            clip = lambda tids: [(max(a, t0), min(b, t1)) for x in tids for a, b in waits.get(x, []) if b > t0 and a < t1]
            per = {names[p]: union(clip([p])) for p in path}
            kw = [x for x in waits if comm.get(x, "").startswith("kworker/u")]
            rows.append((t1 - t0, union(clip(path + [bench])), union(clip([bench])), union(clip(kw)), per))
        out[side] = (rows, hops, [names[p] for p in path])
    return out


def report(out):
    for side in ("lumvane", "tmux"):
        if side not in out:
            continue
        rows, hops, path = out[side]
        n = len(rows)
        e = [r[0] for r in rows]
        top = sorted(rows, key=lambda r: r[0])[-max(1, n // 100):]
        avg = lambda xs: sum(xs) / len(xs)
        print("  %s (path: %s): %d keys, p50 %.3f ms, p99 %.3f ms" % (side, ", ".join(path), n, pct(e, 0.5), pct(e, 0.99)))
        print("    keys whose path waited in a run queue over 0.5 ms: %d; over 1 ms: %d" %
              (sum(r[1] > 0.5 for r in rows), sum(r[1] > 1 for r in rows)))
        print("    slowest 1%%: echo %.3f ms, of it run-queue wait %.3f ms (the bench itself %.3f; pty kworkers, any, %.3f)" %
              (avg([r[0] for r in top]), avg([r[1] for r in top]), avg([r[2] for r in top]), avg([r[3] for r in top])))
        print("    slowest 1% run-queue wait by task: " + ", ".join("%s %.3f" % (p, avg([r[4][p] for r in top])) for p in path))
        for h, v in hops.items():
            if len(v) < 0.9 * n:
                continue
            print("    hop %-32s p50 %.3f  p99 %.3f  over 0.5 ms: %3d  over 1 ms: %3d" %
                  (h, pct(v, 0.5), pct(v, 0.99), sum(x > 0.5 for x in v), sum(x > 1 for x in v)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench")
    ap.add_argument("--pin", default="")
    ap.add_argument("--runs", type=int, default=1)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="echotrace") as d:
        for run in range(a.runs):
            data, text = os.path.join(d, "perf.data"), os.path.join(d, "perf.txt")
            cmd = ["perf", "record", "-a", "-q", "-o", data]
            for e in EVENTS:
                cmd += ["-e", e]
            cmd += ["--"] + (["taskset", "-c", a.pin] if a.pin else []) + [a.bench, "echo"]
            res = subprocess.run(cmd, capture_output=True, text=True)
            if res.returncode != 0:
                sys.exit("perf record failed: " + res.stderr.strip())
            with open(text, "w") as f:
                subprocess.run(["perf", "script", "-i", data, "-F", "comm,pid,tid,cpu,time,event,trace"],
                               stdout=f, stderr=subprocess.DEVNULL, check=True)
            print("run %d%s; bench_attach said:" % (run + 1, " pinned to " + a.pin if a.pin else ""))
            for line in res.stdout.splitlines():
                if line.startswith(("  lumvane:", "  tmux:")):
                    print("  " + line.strip())
            report(analyse(text))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
