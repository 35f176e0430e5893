"""The common harness of the hostile-client attacks.

It starts a lantrel server built with test settings (the `lantrel_hostile`
target: fixed port, document root and key files under its build folder),
gives it a fresh key pair and a small tree, and while one attack runs it
samples the server from /proc and keeps a well-behaved client fetching a
1 KiB file every 0.5 s. See README.md for how an attack plugs in.

Everything here talks to 127.0.0.1 only.
"""
import json
import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import hpack
import hyperframe.frame as hf

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


class ServerConfig:
    """What CMake wrote beside the lantrel_hostile binary (server.json)."""

    def __init__(self, path):
        with open(path) as f:
            c = json.load(f)
        self.binary = c["binary"]
        self.port = int(c["port"])
        self.root = c["root"]
        self.cert = c["cert"]
        self.key = c["key"]
        self.build_type = c.get("build_type", "")


class Server:
    """One lantrel process with a fresh tree and key pair; its log (stderr)
    goes to a file that attacks may read. nofile: a descriptor limit (soft
    and hard) for the server, in place of the inherited one."""

    def __init__(self, config, log_path, nofile=None):
        self.config = config
        self.log_path = log_path
        self.nofile = nofile
        self.proc = None

    def prepare(self):
        c = self.config
        shutil.rmtree(c.root, ignore_errors=True)
        os.makedirs(c.root)
        with open(os.path.join(c.root, "1k.txt"), "wb") as f:
            f.write(b"x" * 1023 + b"\n")
        with open(os.path.join(c.root, "64k.bin"), "wb") as f:
            f.write(os.urandom(65536))
        if not (os.path.exists(c.cert) and os.path.exists(c.key)):
            os.makedirs(os.path.dirname(c.cert), exist_ok=True)
            os.makedirs(os.path.dirname(c.key), exist_ok=True)
            subprocess.run(
                ["openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                 "-addext", "subjectAltName=DNS:localhost", "-newkey", "ec",
                 "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", c.key, "-out", c.cert],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        if port_open(self.config.port):
            raise RuntimeError(f"port {self.config.port} is taken by another program")
        self.prepare()
        log = open(self.log_path, "wb")
        # The sanitizers' own reports go to the same log; a report ends the
        # process, which the runner notices. AddressSanitizer's quarantine
        # would keep up to 256 MiB of freed memory resident, which reads as
        # growth; a small one keeps RSS close to what is live.
        env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "quarantine_size_mb=16"]))
        limit = None
        if self.nofile:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))
        self.proc = subprocess.Popen([self.config.binary], stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=log, env=env, preexec_fn=limit)
        log.close()
        deadline = time.monotonic() + 30
        while not port_open(self.config.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("server did not start:\n" + self.log_text())
            time.sleep(0.02)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def proc_cpu_ticks(pid):
    """utime + stime of a process, in clock ticks (/proc/<pid>/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields after the command name start at field 3 (state): utime is 14, stime 15.
    return int(fields[11]) + int(fields[12])


def proc_rss(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * PAGE


def proc_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Monitor(threading.Thread):
    """Samples the server's RSS and descriptor count every 50 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stop_flag = threading.Event()
        self.rss_base = proc_rss(pid)
        self.fds_base = proc_fds(pid)
        self.rss_peak = self.rss_base
        self.fds_peak = self.fds_base
        self.ticks0 = proc_cpu_ticks(pid)
        self.t0 = time.monotonic()

    def run(self):
        while not self.stop_flag.wait(0.05):
            try:
                self.rss_peak = max(self.rss_peak, proc_rss(self.pid))
                self.fds_peak = max(self.fds_peak, proc_fds(self.pid))
            except OSError:
                return

    def finish(self):
        self.stop_flag.set()
        self.join()
        try:
            self.cpu = (proc_cpu_ticks(self.pid) - self.ticks0) / CLK_TCK
            self.rss_end = proc_rss(self.pid)
            self.fds_end = proc_fds(self.pid)
        except OSError:
            self.cpu, self.rss_end, self.fds_end = float("nan"), 0, 0
        self.elapsed = time.monotonic() - self.t0


class Watcher(threading.Thread):
    """The concurrent, well-behaved client: a fresh TLS connection and an
    HTTP/1.1 GET of the 1 KiB file every 0.5 s, 5 s allowed for each."""

    def __init__(self, port, cafile):
        super().__init__(daemon=True)
        self.port = port
        self.ctx = client_context(cafile, ["http/1.1"])
        self.stop_flag = threading.Event()
        self.tries = 0
        self.served = 0
        self.worst = 0.0
        self.errors = []

    def fetch(self):
        t = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as raw:
            with self.ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"GET /1k.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                got = b""
                while True:
                    part = tls.recv(4096)
                    if not part:
                        break
                    got += part
        if not got.startswith(b"HTTP/1.1 200") or not got.endswith(b"x" * 16 + b"\n"):
            raise RuntimeError("unexpected reply: " + repr(got[:40]))
        return time.monotonic() - t

    def run(self):
        while not self.stop_flag.is_set():
            self.tries += 1
            try:
                self.worst = max(self.worst, self.fetch())
                self.served += 1
            except (OSError, RuntimeError) as e:
                if len(self.errors) < 5:
                    self.errors.append(str(e))
            self.stop_flag.wait(0.5)

    def finish(self):
        self.stop_flag.set()
        self.join()

    def all_served(self):
        return self.tries > 0 and self.served == self.tries


def client_context(cafile, alpn):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.set_alpn_protocols(alpn)
    return ctx


class Outcome:
    """What an attack reports: whether the server held (the attack's own
    criterion; the runner adds that the server stayed up and the watcher was
    served) and a short text of what happened, e.g. "closed after 212
    frames"."""

    def __init__(self, held, detail):
        self.held = held
        self.detail = detail


class Attack:
    """What an attack's run(h) receives."""

    def __init__(self, config, server, monitor, seconds):
        self.config = config
        self.server = server
        self.monitor = monitor
        self.port = config.port
        self.cafile = config.cert
        self.seconds = seconds
        self.start = time.monotonic()

    def remaining(self):
        return self.seconds - (time.monotonic() - self.start)

    def over(self):
        return self.remaining() <= 0

    def tls(self, alpn=("h2",), timeout=5, rcvbuf=0):
        """A TLS connection with a finished handshake; `rcvbuf` sets a small
        receive buffer before connecting, for a client that reads little."""
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            raw.settimeout(timeout)
            if rcvbuf:
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            raw.connect(("127.0.0.1", self.port))
        except BaseException:
            raw.close()
            raise
        try:
            return client_context(self.cafile, list(alpn)).wrap_socket(raw, server_hostname="localhost")
        except BaseException:
            raw.close()
            raise

    def h2(self, timeout=5, rcvbuf=0):
        """An HTTP/2 connection with the preface and our SETTINGS sent."""
        return H2(self.tls(timeout=timeout, rcvbuf=rcvbuf))


class H2:
    """A raw HTTP/2 client connection: frames are built with hyperframe and
    header blocks with hpack, so an attack can send what no real client
    would."""

    def __init__(self, tls):
        self.sock = tls
        self.encoder = hpack.Encoder()
        self.inbox = b""
        self.goaway = None  # error code of the server's GOAWAY
        self.closed = False
        self.next_stream = 1
        tls.sendall(PREFACE + hf.SettingsFrame(0).serialize())

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        """Sends bytes; False once the server has closed or reset."""
        try:
            self.sock.sendall(data)
            return True
        except (OSError, ssl.SSLError):
            self.closed = True
            return False

    def headers_block(self, path="/1k.txt", extra=()):
        return self.encoder.encode([(":method", "GET"), (":scheme", "https"), (":path", path),
                                    (":authority", "localhost")] + list(extra))

    def new_stream(self):
        sid = self.next_stream
        self.next_stream += 2
        return sid

    def request(self, path="/1k.txt", end_stream=True):
        sid = self.new_stream()
        f = hf.HeadersFrame(sid, self.headers_block(path))
        f.flags.add("END_HEADERS")
        if end_stream:
            f.flags.add("END_STREAM")
        return sid, f.serialize()

    def poll(self, wait=0.0):
        """Reads what has arrived (waiting up to `wait` s for something) and
        returns the frames; notes a GOAWAY and the end of the connection."""
        frames = []
        self.sock.settimeout(wait if wait > 0 else 0.000001)
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    self.closed = True
                    break
                self.inbox += data
                if not self.sock.pending():
                    break
                self.sock.settimeout(0.000001)
        except (socket.timeout, ssl.SSLWantReadError, BlockingIOError):
            pass
        except (OSError, ssl.SSLError):
            self.closed = True
        finally:
            self.sock.settimeout(5)
        while len(self.inbox) >= 9:
            length = int.from_bytes(self.inbox[:3], "big")
            if len(self.inbox) < 9 + length:
                break
            f, _ = hf.Frame.parse_frame_header(memoryview(self.inbox[:9]))
            f.parse_body(memoryview(self.inbox[9:9 + length]))
            self.inbox = self.inbox[9 + length:]
            if isinstance(f, hf.GoAwayFrame):
                self.goaway = f.error_code
            frames.append(f)
        return frames

    def server_unread(self, server_port):
        """Bytes of ours the server has not read from its socket yet (the
        receive queue of its end in /proc/net/tcp*), or None once gone."""
        mine = self.sock.getsockname()[1]
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                cols = row.split()
                local, remote, queues = cols[1], cols[2], cols[4]
                if int(local.rsplit(":", 1)[1], 16) == server_port and int(remote.rsplit(":", 1)[1], 16) == mine:
                    return int(queues.split(":")[1], 16)
        return None

    def wait_read_by_server(self, server_port, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            left = self.server_unread(server_port)
            if not left:
                return
            time.sleep(0.002)

    def drain_until_closed(self, seconds):
        """Reads until the server closes (True) or `seconds` pass (False)."""
        end = time.monotonic() + seconds
        while not self.closed and time.monotonic() < end:
            self.poll(0.1)
        return self.closed


def flood(h, conn, frame_bytes, batch=4096):
    """Sends one frame over and over until the server ends the connection or
    the attack's time is up, reading what arrives every few batches; returns
    the number of frames sent."""
    block = frame_bytes * batch
    sent = 0
    while not h.over():
        for _ in range(8):
            if not conn.send(block):
                return sent
            sent += batch
        conn.poll()
        if conn.closed or conn.goaway is not None:
            break
    return sent


def mib(n):
    return f"{n / (1 << 20):.1f} MiB"


def counted_flood(h, conn, frame_bytes, limit, batch=500, pause=0.02):
    """Sends a frame that changes nothing, over and over, in two phases.

    Counting: batches of `batch` frames, each followed by a short read, up
    to twice `limit` frames, so that a close is seen within about one batch
    of the frame that caused it. Load: when the connection is still open,
    unpaced batches until the attack's time is up, to show what the frames
    cost the server.

    Returns (closed, frames sent when the close was seen, frames sent in all).
    """
    block = frame_bytes * batch
    sent = 0
    while sent < 2 * limit and not h.over():
        if not conn.send(block):
            break
        sent += batch
        # However slow the server (a sanitizer build), the next batch waits
        # until it has read this one.
        conn.wait_read_by_server(h.port, 2.0)
        conn.poll(pause)
        if conn.closed or conn.goaway is not None:
            break
    if conn.closed or conn.goaway is not None:
        return True, sent, sent
    total = sent + flood(h, conn, frame_bytes)
    closed = conn.closed or conn.goaway is not None
    return closed, None, total


def goaway_name(code):
    names = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR",
             6: "FRAME_SIZE_ERROR", 9: "COMPRESSION_ERROR", 11: "ENHANCE_YOUR_CALM"}
    return names.get(code, str(code)) if code is not None else "no GOAWAY"


def describe_counted(name, result, limit, seconds):
    closed, at, total = result
    if at is not None:
        return at <= limit, f"{name}: closed after at most {at:,} frames"
    if closed:
        return False, f"{name}: closed only after {total:,} frames"
    return False, f"{name}: {total:,} frames in {seconds:.0f} s, connection never ended"



def counted_flood_outcome(h, conn, frame_bytes, name, limit):
    """Floods `conn` with `frame_bytes` as counted_flood does, closes it and
    tells whether the server ended it within `limit` frames, and how."""
    result = counted_flood(h, conn, frame_bytes, limit)
    held, detail = describe_counted(name, result, limit, h.seconds)
    conn.close()
    return Outcome(held, detail + f" ({goaway_name(conn.goaway)})")

def unread_flood(h, frame_bytes, batch=1000):
    """Sends `frame_bytes` over and over and never reads, with a small
    receive buffer so the server's answers back up at once. Returns (how the
    connection ended, frames sent, seconds until then)."""
    conn = h.h2(rcvbuf=4096)
    conn.sock.settimeout(2)
    block = frame_bytes * batch
    sent = 0
    end = "open at the end"
    while not h.over():
        try:
            conn.sock.sendall(block)
            sent += batch
        except socket.timeout:
            end = "server stopped reading"
            break
        except (OSError, ssl.SSLError):
            end = "closed by the server"
            break
    took = h.seconds - h.remaining()
    conn.close()
    return end, sent, took
