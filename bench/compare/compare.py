#!/usr/bin/env python3
"""Runs the side-by-side workloads against Lantrel, nginx, h2o and lighttpd.

Started by run.sh, which installs the peers, generates the site and the
certificate and builds Lantrel. Every server is pinned to CPU 0 and every
load generator to CPU 1. Server CPU is the run time of all threads of the
server's process tree (/proc/<pid>/task/<tid>/schedstat, nanoseconds)
before and after a load; memory is the resident set of the same tree.
Repetitions are interleaved: each round runs every workload on every
server, one workload after the other, each on all servers in an order that
rotates with the round and the workload.
"""

import argparse
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402

SERVER_CPU = "0"
CLIENT_CPU = "1"
PORTS = {"nginx": 28441, "h2o": 28442, "lighttpd": 28443, "lantrel": 28444, "lantrel-base": 28445}
SERVERS = ["nginx", "h2o", "lighttpd", "lantrel"]
TLS_ARGS = ["--tls13-ciphers=TLS_AES_128_GCM_SHA256", "--groups=X25519"]

# name, title, unit, better ("lower" or "higher")
WORKLOADS = [
    ("h1_1k", "HTTP/1.1 keep-alive, 1 KiB, 64 connections", "µs CPU/req", "lower"),
    ("h2_1k", "HTTP/2, 1 KiB, 16 connections x 32 streams", "µs CPU/req", "lower"),
    ("h2_files", "HTTP/2 over 1,000 small files", "µs CPU/req", "lower"),
    ("h2_64k", "HTTP/2, 64 KiB, 16 connections x 8 streams", "µs CPU/req", "lower"),
    ("h1_100m", "100 MB over one HTTP/1.1 connection", "MB/s", "higher"),
    ("h2_100m", "100 MB over one HTTP/2 connection", "MB/s", "higher"),
    # Not a comparison: how busy the load generator's own CPU was during the
    # download. Near 100 %, the rate above is the client's limit, not the
    # server's.
    ("h1_100m_client", "load generator busy during the HTTP/1.1 download", "% CPU", "info"),
    ("h2_100m_client", "load generator busy during the HTTP/2 download", "% CPU", "info"),
    ("h1_p50", "p50 latency under the HTTP/1.1 load", "ms", "lower"),
    ("h1_p99", "p99 latency under the HTTP/1.1 load", "ms", "lower"),
    ("hs_full", "full TLS 1.3 handshake + 1 request", "µs CPU/conn", "lower"),
    ("hs_resumed", "resumed TLS 1.3 handshake + 1 request", "µs CPU/conn", "lower"),
]

SIZES = {
    "full": dict(rounds=3, h1_1k=60000, h2_1k=120000, h2_files=60000, h2_64k=12000, big=3,
                 hs_seconds=4, mem_counts=[5000, 19000]),
    "quick": dict(rounds=1, h1_1k=10000, h2_1k=20000, h2_files=10000, h2_64k=2000, big=1,
                  hs_seconds=2, mem_counts=[1000]),
}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --- Process-tree accounting -------------------------------------------------

def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        ppid = int(s[s.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    return kids


def tree(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def cpu_ns(pid):
    total = 0
    for p in tree(pid):
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def rss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# --- Server configurations ---------------------------------------------------

def write_configs(work, site):
    cert, key = f"{work}/cert.pem", f"{work}/key.pem"
    os.makedirs(f"{work}/nginx", exist_ok=True)
    with open(f"{work}/nginx.conf", "w") as f:
        f.write(f"""
worker_processes 2;
worker_rlimit_nofile 100000;
daemon off;
master_process on;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/error.log warn;
events {{ worker_connections 50000; }}
http {{
  access_log off;
  gzip off;
  sendfile on;
  keepalive_timeout 3600s;
  keepalive_requests 100000000;
  client_body_temp_path {work}/nginx/body;
  proxy_temp_path {work}/nginx/proxy;
  types {{ text/plain txt; application/octet-stream bin; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{PORTS['nginx']} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ecdh_curve X25519;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    root {site};
  }}
}}
""")
    with open(f"{work}/h2o.conf", "w") as f:
        f.write(f"""
num-threads: 2
max-connections: 50000
http1-request-timeout: 3600
http2-idle-timeout: 3600
listen:
  host: 127.0.0.1
  port: {PORTS['h2o']}
  ssl:
    certificate-file: {cert}
    key-file: {key}
    minimum-version: TLSv1.2
    ocsp-update-interval: 0
hosts:
  default:
    paths:
      /:
        file.dir: {site}
file.mime.settypes:
  text/plain: .txt
  application/octet-stream: .bin
""")
    with open(f"{work}/lighttpd.conf", "w") as f:
        f.write(f"""
server.modules = ("mod_openssl")
server.document-root = "{site}"
server.bind = "127.0.0.1"
server.port = {PORTS['lighttpd']}
server.pid-file = "{work}/lighttpd.pid"
server.errorlog = "{work}/lighttpd-error.log"
server.max-worker = 2
server.max-fds = 100000
server.max-connections = 50000
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 3600
server.max-read-idle = 3600
server.feature-flags = ("server.h2proto" => "enable")
ssl.engine = "enable"
ssl.pemfile = "{cert}"
ssl.privkey = "{key}"
ssl.openssl.ssl-conf-cmd = ("MinProtocol" => "TLSv1.2", "Ciphersuites" => "TLS_AES_128_GCM_SHA256", "Groups" => "X25519")
mimetype.assign = (".txt" => "text/plain", ".bin" => "application/octet-stream")
""")


def server_command(name, work, binaries):
    return {
        "nginx": ["nginx", "-c", f"{work}/nginx.conf"],
        "h2o": ["h2o", "-c", f"{work}/h2o.conf"],
        "lighttpd": ["lighttpd", "-D", "-f", f"{work}/lighttpd.conf"],
    }.get(name) or [binaries[name]]


class Server:
    def __init__(self, name, work, binaries):
        self.name = name
        self.port = PORTS[name]
        self.url = f"https://127.0.0.1:{self.port}"
        if subprocess.run(["curl", "-sk", "-o", "/dev/null", f"{self.url}/"]).returncode != 7:
            raise RuntimeError(f"port {self.port} for {name} is already taken")
        cmd = ["taskset", "-c", SERVER_CPU] + server_command(name, work, binaries)
        self.log = open(f"{work}/{name}.out", "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        for _ in range(100):
            if self.proc.poll() is not None:
                raise RuntimeError(f"{name} exited at start; see {work}/{name}.out")
            r = subprocess.run(["curl", "-skf", "-o", "/dev/null", f"{self.url}/1k.txt"])
            if r.returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError(f"{name} does not answer on {self.port}")

    def cpu(self):
        return cpu_ns(self.proc.pid)

    def rss(self):
        return rss_kib(self.proc.pid)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()


# --- Load generators ---------------------------------------------------------

def client(cmd, timeout=600):
    return subprocess.run(["taskset", "-c", CLIENT_CPU] + cmd, capture_output=True, text=True, timeout=timeout)


def children_cpu_s():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def h2load(server, args, path="/1k.txt"):
    before, client_before, started = server.cpu(), children_cpu_s(), time.monotonic()
    r = client(["h2load"] + TLS_ARGS + args + ([server.url + path] if path else []))
    after, client_after, wall = server.cpu(), children_cpu_s(), time.monotonic() - started
    out = r.stdout + r.stderr
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", out)
    ok = int(m.group(1)) if m else 0
    fin = re.search(r"finished in ([0-9.]+)(m?s)", out)
    secs = float(fin.group(1)) / (1000 if fin and fin.group(2) == "ms" else 1) if fin else 0
    traffic = re.search(r"traffic: .*?\((\d+)\) total", out)
    if ok == 0:
        log(f"  {server.name}: h2load {' '.join(args)} failed:\n{out[-800:]}")
    return dict(ok=ok, cpu_ns=after - before, secs=secs, bytes=int(traffic.group(1)) if traffic else 0,
                client_busy=(client_after - client_before) / wall if wall > 0 else None)


def per_request_us(res):
    return res["cpu_ns"] / 1000 / res["ok"] if res["ok"] else None


def latency_percentiles(logfile):
    values = []
    with open(logfile) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "200":
                values.append(int(parts[2]))
    if not values:
        return None, None
    values.sort()
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))] / 1000  # noqa: E731
    return pick(0.50), pick(0.99)


def s_time(server, seconds, reuse):
    before = server.cpu()
    r = client(["openssl", "s_time", "-connect", f"127.0.0.1:{server.port}", "-tls1_3",
                "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-www", "/1k.txt", "-time", str(seconds),
                "-reuse" if reuse else "-new"])
    after = server.cpu()
    out = r.stdout + r.stderr
    m = re.search(r"(\d+) connections in [0-9.]+s", out)
    conns = int(m.group(1)) if m else 0
    if reuse:
        # s_time marks each connection: 'r' resumed, '*' full.
        marks = "".join(re.findall(r"^[r*]+$", out, re.M))
        if marks and marks.count("*") > 1:
            log(f"  {server.name}: {marks.count('*')} of {len(marks)} connections were not resumed")
            return None
    if conns == 0:
        log(f"  {server.name}: s_time failed:\n{out[-800:]}")
        return None
    return (after - before) / 1000 / conns


# --- The workloads, each a step run on one server ---------------------------

def h1_keep_alive(server, size, work):
    lat_log = f"{work}/latency-{server.name}.log"
    res = {"h1_1k": per_request_us(h2load(server, ["--h1", "-c", "64", "-n", str(size["h1_1k"]),
                                                   "--log-file", lat_log]))}
    res["h1_p50"], res["h1_p99"] = latency_percentiles(lat_log)
    os.unlink(lat_log)
    return res


def h2_small(server, size, work):
    return {"h2_1k": per_request_us(h2load(server, ["-c", "16", "-m", "32", "-n", str(size["h2_1k"])]))}


def h2_files(server, size, work):
    urls = f"{work}/urls-{server.name}.txt"
    with open(urls, "w") as f:
        for i in range(1000):
            f.write(f"{server.url}/small/{i}.txt\n")
    return {"h2_files": per_request_us(h2load(server, ["-c", "16", "-m", "32", "-n", str(size["h2_files"]),
                                                       "-i", urls], path=None))}


def h2_large(server, size, work):
    return {"h2_64k": per_request_us(h2load(server, ["-c", "16", "-m", "8", "-n", str(size["h2_64k"])],
                                            path="/64k.txt"))}


def downloads(server, size, work):
    res = {}
    for proto, extra in (("h1", ["--h1"]), ("h2", [])):
        big = h2load(server, extra + ["-c", "1", "-n", str(size["big"])], path="/100m.bin")
        whole = big["ok"] == size["big"] and big["secs"]
        res[f"{proto}_100m"] = big["bytes"] / big["secs"] / 1e6 if whole else None
        # Over the client's whole run, start-up included: the client is pinned
        # to one CPU, so the share is at most 100 %.
        res[f"{proto}_100m_client"] = 100 * big["client_busy"] if whole else None
    return res


def handshakes(server, size, work):
    return {"hs_full": s_time(server, size["hs_seconds"], reuse=False),
            "hs_resumed": s_time(server, size["hs_seconds"], reuse=True)}


# A round runs each step on every server before the next step, so the
# servers' figures for one workload are taken within a minute of each other:
# on a shared machine whole minutes run slower or faster, and a round of all
# workloads on one server after the other put that swing between servers.
STEPS = [h1_keep_alive, h2_small, h2_files, h2_large, downloads, handshakes]


def warm_up(server):
    """The first requests load tables and fill pools."""
    h2load(server, ["-c", "4", "-m", "8", "-n", "2000"])
    h2load(server, ["--h1", "-c", "4", "-n", "2000"])


def idle_memory(server, count, proto):
    """RSS per idle connection: count connections, each after one request."""
    time.sleep(0.5)
    before = server.rss()
    r = subprocess.Popen(["taskset", "-c", CLIENT_CPU, sys.executable, f"{HERE}/idle_conns.py",
                          "127.0.0.1", str(server.port), str(count), proto],
                         stdout=subprocess.PIPE, stdin=subprocess.PIPE, text=True)
    line = r.stdout.readline().strip()
    if line != f"open {count}":
        log(f"  {server.name}: idle connections: {line or 'client failed'}")
        r.kill()
        r.wait()
        return None
    time.sleep(1.0)
    after = server.rss()
    r.stdin.close()
    r.wait()
    time.sleep(1.0)
    return (after - before) / count


def write_report(out, samples, names, mode, rounds, mem_counts):
    workloads = list(WORKLOADS)
    for count in mem_counts:
        for proto, label in (("h1", "HTTP/1.1"), ("h2", "HTTP/2")):
            workloads.append((f"mem_{proto}_{count}", f"RSS per idle {label} connection, {count:,} connections",
                              "KiB", "lower"))
    workloads.append(("rss_rest", "RSS at rest (after warm-up)", "MiB", "lower"))
    medians = {}
    for n, w, _, v in samples:
        if v is not None:
            medians.setdefault((n, w), []).append(v)
    medians = {k: statistics.median(v) for k, v in medians.items()}
    table = report.markdown(workloads, names, medians, mode, rounds)
    with open(f"{out}/table.md", "w") as f:
        f.write(table)
    with open(f"{out}/chart.svg", "w") as f:
        f.write(report.svg(workloads, names, medians))
    print(table)
    log(f"compare: wrote {out}/table.md, {out}/chart.svg, {out}/samples.tsv")


def read_samples(path):
    samples = []
    with open(path) as f:
        next(f)
        for line in f:
            n, w, rnd, v = line.rstrip("\n").split("\t")
            samples.append((n, w, int(rnd), float(v) if v else None))
    return samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="full", choices=sorted(SIZES))
    ap.add_argument("--work", required=True)
    ap.add_argument("--site", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--lantrel", required=True)
    ap.add_argument("--baseline", help="a second Lantrel binary, run as lantrel-base")
    ap.add_argument("--mem-counts", help="comma-separated idle connection counts")
    ap.add_argument("--rounds", type=int, help="interleaved rounds (default: 3 in full mode, 1 in quick)")
    ap.add_argument("--servers", default=",".join(SERVERS))
    ap.add_argument("--report-only", action="store_true", help="redo table and chart from samples.tsv")
    a = ap.parse_args()
    # Stopped from outside, the run still stops the servers it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    size = dict(SIZES[a.mode])
    if a.rounds:
        size["rounds"] = a.rounds
    mem_counts = [int(c) for c in a.mem_counts.split(",")] if a.mem_counts else size["mem_counts"]
    names = a.servers.split(",") + (["lantrel-base"] if a.baseline else [])
    binaries = {"lantrel": a.lantrel, "lantrel-base": a.baseline}
    os.makedirs(a.out, exist_ok=True)
    if a.report_only:
        samples = read_samples(f"{a.out}/samples.tsv")
        names = list(dict.fromkeys(n for n, _, _, _ in samples))
        write_report(a.out, samples, names, a.mode, size["rounds"], mem_counts)
        return
    write_configs(a.work, a.site)

    started = time.time()
    servers = {}
    samples = []  # (server, workload, round, value)
    tsv = open(f"{a.out}/samples.tsv", "w")
    tsv.write("server\tworkload\tround\tvalue\n")

    def note(n, w, rnd, v):
        samples.append((n, w, rnd, v))
        tsv.write(f"{n}\t{w}\t{rnd}\t{'' if v is None else f'{v:.4f}'}\n")
        tsv.flush()

    try:
        for n in names:
            servers[n] = Server(n, a.work, binaries)
        rest = {}
        for n, s in servers.items():
            warm_up(s)
            time.sleep(0.5)
            rest[n] = s.rss()
        for n in names:
            note(n, "rss_rest", 0, rest[n] / 1024)
        for rnd in range(size["rounds"]):
            log(f"round {rnd + 1}/{size['rounds']}")
            for i, step in enumerate(STEPS):
                # The order rotates with the round and the step, so no server
                # always runs first or right after the same neighbour.
                k = (rnd + i) % len(names)
                for n in names[k:] + names[:k]:
                    for w, v in step(servers[n], size, a.work).items():
                        note(n, w, rnd, v)
        # Each idle-memory figure comes from a fresh, warmed-up process: a
        # server that has just closed thousands of connections of the other
        # protocol hands their freed memory to the new ones, and its figure
        # would show the reuse, not what a connection holds.
        for s in servers.values():
            s.stop()
        servers.clear()
        for count in mem_counts:
            for proto in ("h1", "h2"):
                for n in names:
                    log(f"idle memory: {count} {proto} connections on a fresh {n}")
                    servers[n] = Server(n, a.work, binaries)
                    warm_up(servers[n])
                    note(n, f"mem_{proto}_{count}", 0, idle_memory(servers[n], count, proto))
                    servers.pop(n).stop()
    finally:
        for s in servers.values():
            s.stop()
        tsv.close()
    log(f"compare: {time.time() - started:.0f} s")
    write_report(a.out, samples, names, a.mode, size["rounds"], mem_counts)


if __name__ == "__main__":
    main()
