#!/usr/bin/env python3
# Hand measurements of the daemon under hostile clients, for comparing two
# builds of lumvane on one machine (not run by make bench):
#   lines [SECONDS]  six clients stream endless request lines: peak and later
#                    memory, CPU, ping latency, and how long stop takes
#   bigreq           one valid request holding a 32 MiB string
#   halfopen         2000 clients that send one byte and wait
#   stalled N        a 100 MB flood in a pane with N attached viewers that
#                    stopped reading, as seen by one viewer that reads
# usage: daemon_floods.py LUMVANE_BINARY WHAT
import json, os, shutil, socket, struct, subprocess, sys, tempfile, threading, time

BIN = sys.argv[1]
WHAT = sys.argv[2]

def status(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return line.split()[1]
def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")

home = tempfile.mkdtemp(prefix="lvm", dir="/tmp")
env = dict(os.environ, LUMVANE_HOME=home, HOME=home, LUMVANE_SOCKET="", LUMVANE_HISTORY_OFF="1",
           SHELL="/bin/bash", LUMVANE_SKIP_SYSRC="1", HISTFILE="/dev/null")
env.pop("LUMVANE_PANE_ID", None)
import resource
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
log = open(home + "/daemon.log", "ab")
d = subprocess.Popen([BIN, "serve"], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
sock = home + "/control.sock"
while not os.path.exists(sock): time.sleep(0.02)

def conn():
    s = socket.socket(socket.AF_UNIX); s.connect(sock); return s
def req(obj, timeout=120):
    s = conn(); s.settimeout(timeout); s.sendall((json.dumps(obj) + "\n").encode())
    out = b""
    while not out.endswith(b"\n"):
        b = s.recv(65536)
        if not b: break
        out += b
    s.close(); return out.decode().strip()
def timed(f):
    t = time.monotonic(); r = f(); return time.monotonic() - t, r

req({"cmd": "ping"})
rss0 = int(status(d.pid, "VmRSS"))
print(f"idle: rss {rss0/1024:.1f} MiB, threads {status(d.pid, 'Threads')}")

if WHAT == "lines":
    secs = float(sys.argv[3]) if len(sys.argv) > 3 else 25
    stop = time.monotonic() + secs
    def flood():
        while time.monotonic() < stop:
            try:
                s = conn(); s.sendall(b'{"cmd":"ping","x":"')
                chunk = b"a" * 65536
                while time.monotonic() < stop: s.sendall(chunk)
            except OSError: pass
            finally: s.close()
    ts = [threading.Thread(target=flood) for _ in range(6)]
    c0 = cpu(d.pid)
    for t in ts: t.start()
    peak = 0; pings = []
    while time.monotonic() < stop:
        peak = max(peak, int(status(d.pid, "VmRSS")))
        pings.append(timed(lambda: req({"cmd": "ping"}, 60))[0])
        time.sleep(0.2)
    for t in ts: t.join()
    time.sleep(1)
    r1 = int(status(d.pid,'VmRSS'))
    time.sleep(5)
    print(f"6 endless lines for {secs:.0f} s: peak rss {peak/1024:.0f} MiB, cpu {cpu(d.pid)-c0:.1f} s, "
          f"rss 1 s after {r1/1024:.0f} MiB, 6 s after {int(status(d.pid,'VmRSS'))/1024:.0f} MiB, ping max {max(pings)*1000:.0f} ms")
    # stop while floods run
    stop = time.monotonic() + 1e9
    ts = [threading.Thread(target=flood, daemon=True) for _ in range(6)]
    for t in ts: t.start()
    time.sleep(3)
    dt, r = timed(lambda: subprocess.run([BIN, "stop"], env=env, capture_output=True, timeout=600))
    print(f"stop during the flood: answered in {dt:.2f} s (exit {r.returncode})")
    dt2, _ = timed(lambda: d.wait(600))
    print(f"daemon gone {dt2:.2f} s later")
    os._exit(0)
elif WHAT == "bigreq":
    line = ('{"cmd":"nope","x":"' + "b" * (32 << 20) + '"}\n').encode()
    def go():
        s = conn(); threading.Thread(target=lambda: s.sendall(line)).start()
        out = b""
        while not out.endswith(b"\n"):
            b = s.recv(65536)
            if not b: break
            out += b
        return out
    dt, out = timed(go)
    print(f"32 MiB request: answered in {dt:.2f} s: {out[:60]}")
elif WHAT == "halfopen":
    c0 = cpu(d.pid)
    socks = []
    for i in range(2000):
        s = conn(); s.send(b"{"); socks.append(s)
    dt, _ = timed(lambda: req({"cmd": "ping"}, 120))
    time.sleep(0.5)
    print(f"2000 half-open clients: threads {status(d.pid,'Threads')}, rss +{(int(status(d.pid,'VmRSS'))-rss0)/1024:.0f} MiB, "
          f"ping {dt*1000:.0f} ms")
    for s in socks: s.close()
elif WHAT == "stalled":
    n = int(sys.argv[3])
    out = subprocess.run([BIN, "new", "-d", "flood"], env=env, capture_output=True, text=True)
    tree = json.loads(req({"cmd": "layout", "op": "tree"}))
    panes = []
    def walk(v):
        if isinstance(v, dict):
            if "pane" in v and isinstance(v["pane"], dict) and "id" in v["pane"]: panes.append(v["pane"]["id"])
            for x in v.values(): walk(x)
        elif isinstance(v, list):
            for x in v: walk(x)
    walk(tree)
    pane = int(out.stdout.strip())
    def attach():
        s = conn(); s.sendall((json.dumps({"cmd": "attach", "pane": pane}) + "\n").encode())
        b = b""
        while not b.endswith(b"\n"): b += s.recv(1)
        return s
    stalled = [attach() for _ in range(n)]
    for s in stalled: s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    healthy = attach()
    time.sleep(0.5)
    cmd = "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 100000000; echo DONE-$((6*7))\r"
    t0 = time.monotonic()
    healthy.sendall(b"i" + struct.pack(">I", len(cmd)) + cmd.encode())
    seen = b""
    while b"DONE-42" not in seen:
        b = healthy.recv(1 << 20)
        if not b: break
        seen = seen[-64:] + b
    print(f"100 MB flood with {n} stalled viewers: {time.monotonic()-t0:.1f} s")
subprocess.run([BIN, "stop"], env=env, capture_output=True, timeout=600)
d.wait(600)
shutil.rmtree(home, ignore_errors=True)
