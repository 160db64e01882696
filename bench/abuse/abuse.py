#!/usr/bin/python3
"""Adversarial benchmark: runs hostile clients against the real server binary, one case
at a time on a fresh server, and prints per case the server's peak RSS, peak threads and
peak open descriptors, the CPU it spent during the attack (in cores), whether a normal
client's ping still answers over HTTP/1.1 and HTTP/2 (and its worst latency) during the
attack, and the RSS a while after the attack; some cases add a line of their own (frames
sent and the GOAWAY codes seen, statuses, uploads completed). Loopback only. Prints
figures; never fails on a time. See bench/README.md."""

import argparse
import asyncio
import json
import os
import re
import resource
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

import hpack

MIB = 1024 * 1024


_ctxs = {}


def tls_ctx(alpn):
    """One client context per protocol (a context per connection costs megabytes)."""
    if alpn not in _ctxs:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols([alpn])
        _ctxs[alpn] = ctx
    return _ctxs[alpn]


def tls_connect(port, alpn, source="127.0.0.1", timeout=10):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return tls_ctx(alpn).wrap_socket(raw, server_hostname="localhost")


# --- the server under test and its figures ----------------------------------------------


class Server:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="tarrow-abuse.")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.proc = subprocess.Popen(
            [os.path.abspath(binary), "-data", os.path.join(self.dir, "data"), "-addr", f"127.0.0.1:{self.port}", "-no-discovery"],
            stdout=self.log, stderr=self.log, cwd=self.dir)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("server did not start")
        # The administrator's password and a technician's code, for the monitor's login
        # and image list.
        ok, _, hdrs, _ = curl_call(self.port, "POST", "/api/v1/auth/setup", json.dumps({"password": ADMIN_PASSWORD}))
        cookie = re.search(r"ostrevaine_session=[0-9a-f]+", hdrs)
        _, _, _, body = curl_call(self.port, "POST", "/api/v1/techs", json.dumps({"name": "bench"}),
                                  [f"Cookie: {cookie.group(0) if cookie else ''}"])
        code = re.search(r"VSQ-[A-Z0-9]*-[A-Z0-9]*", body)
        if not ok or not code:
            raise RuntimeError("server setup failed")
        self.code = code.group(0)

    def status(self):
        rss = threads = 0
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1]) // 1024
                    elif line.startswith("Threads:"):
                        threads = int(line.split()[1])
            fds = len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return None
        return rss, threads, fds

    def cpu_seconds(self):
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime
        except (OSError, IndexError, ValueError):
            return 0.0

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()
        warnings = [l.strip() for l in open(os.path.join(self.dir, "server.log")) if "WARNING" in l]
        shutil.rmtree(self.dir, ignore_errors=True)
        return warnings


class Monitor(threading.Thread):
    """Samples the server's figures and pings it over both protocols."""

    def __init__(self, srv):
        super().__init__(daemon=True)
        self.srv = srv
        self.stop = threading.Event()
        self.peak = [0, 0, 0]
        self.ping = {"h1": [0, 0, 0.0], "h2": [0, 0, 0.0]}  # answered, failed, worst seconds
        self.login = [0, 0, 0.0]  # the administrator's login: the same
        self.images = [0, 0, 0.0]  # a technician's image list: the same

    def run(self):
        while not self.stop.is_set():
            st = self.srv.status()
            if st:
                self.peak = [max(a, b) for a, b in zip(self.peak, st)]
            for proto, flag in (("h1", "--http1.1"), ("h2", "--http2")):
                ok, dt = curl_ping(self.srv.port, flag)
                rec = self.ping[proto]
                rec[0 if ok else 1] += 1
                rec[2] = max(rec[2], dt)
            for rec, call in ((self.login, ("POST", "/api/v1/auth/login", json.dumps({"password": ADMIN_PASSWORD}))),
                              (self.images, ("GET", "/api/v1/images", None, [f"Authorization: Bearer {self.srv.code}"]))):
                ok, dt, _, _ = curl_call(self.srv.port, *call, source="127.0.0.250")
                rec[0 if ok else 1] += 1
                rec[2] = max(rec[2], dt)
            time.sleep(0.2)


def curl_ping(port, proto):
    """A normal client's ping in a process of its own (so that the attackers' threads do
    not slow it down): whether it answered 200, and curl's own time for it."""
    try:
        out = subprocess.run(["curl", "-sk", "-o", "/dev/null", "--max-time", "5", proto,
                              "-w", "%{http_code} %{time_total}", f"https://127.0.0.1:{port}/api/v1/ping"],
                             capture_output=True, text=True, timeout=10).stdout.split()
        return out[0] == "200", float(out[1])
    except (subprocess.SubprocessError, IndexError, ValueError):
        return False, 5.0


ADMIN_PASSWORD = "abuse bench password 1"


def curl_call(port, method, path, body=None, headers=(), source=None):
    """One API request with curl over HTTP/1.1: whether it answered 2xx, curl's time for
    it, the reply's header and body."""
    args = ["curl", "-sk", "-D", "-", "--max-time", "5", "--http1.1", "-X", method, "-w", "\n%{http_code} %{time_total}"]
    if source:
        args += ["--interface", source]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", body]
    for h in headers:
        args += ["-H", h]
    try:
        out = subprocess.run(args + [f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                             timeout=10).stdout
        rest, last = out.rsplit("\n", 1)
        code, secs = last.split()
        head, _, reply = rest.partition("\n\n")  # text mode reads CR LF as LF
        return code.startswith("2"), float(secs), head, reply
    except (subprocess.SubprocessError, IndexError, ValueError):
        return False, 5.0, "", ""


# --- the attacks ----------------------------------------------------------------------------


def h2_frame(ftype, flags, stream, payload):
    n = len(payload)
    return bytes([n >> 16, (n >> 8) & 255, n & 255, ftype, flags]) + stream.to_bytes(4, "big") + payload


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"")
REQ_BLOCK = hpack.Encoder().encode([(":method", "POST"), (":path", "/api/v1/auth/login"), (":scheme", "https"),
                                    (":authority", "localhost")])


def hpack_int(v):
    """An HPACK string length (7-bit prefix, no Huffman)."""
    if v < 127:
        return bytes([v])
    out, v = [127], v - 127
    while v >= 128:
        out.append((v & 127) | 128)
        v >>= 7
    return bytes(out + [v])


def header_frames(stream, block, end_stream):
    out, first = b"", True
    while True:
        part, block = block[:16384], block[16384:]
        flags = (4 if not block else 0) | (1 if first and end_stream else 0)
        out += h2_frame(1 if first else 9, flags, stream, part)
        first = False
        if not block:
            return out


def repeat_until(deadline, fn):
    while time.monotonic() < deadline:
        try:
            fn()
        except OSError:
            time.sleep(0.01)


def in_threads(n, deadline, fn):
    ts = [threading.Thread(target=repeat_until, args=(deadline, fn), daemon=True) for _ in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def big_header(port, deadline):
    req = b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 65534 + b"\r\n\r\n"
    trailer = (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
               + b"a" * 65534 + b": 1\r\n\r\n")

    def once():
        for r in (req, trailer):
            s = tls_connect(port, "http/1.1")
            s.sendall(r)
            s.recv(4096)
            s.close()
    in_threads(4, deadline, once)


def hpack_bomb(port, deadline):
    # One 4,000-byte field into the dynamic table, then 130,000 one-byte references to
    # it: ~140 KB of header block that decodes to ~520 MB.
    block = REQ_BLOCK + b"\x40\x03x-a" + hpack_int(4000) + b"v" * 4000 + b"\xbe" * 130000

    def once():
        s = tls_connect(port, "h2")
        s.sendall(PREFACE)
        sid = 1
        while time.monotonic() < deadline and sid < 200:
            s.sendall(header_frames(sid, block, False))  # held open: no END_STREAM
            sid += 2
            s.settimeout(0.05)
            try:
                if not s.recv(65536):
                    break
            except socket.timeout:
                pass
            s.settimeout(10)
        s.close()
    in_threads(4, deadline, once)


def rapid_reset(port, deadline):
    def once():
        s = tls_connect(port, "h2")
        s.sendall(PREFACE)
        sid = 1
        while time.monotonic() < deadline:
            burst = b"".join(header_frames(i, REQ_BLOCK, False) + h2_frame(3, 0, i, (8).to_bytes(4, "big"))
                             for i in range(sid, sid + 200, 2))
            sid += 200
            s.sendall(burst)
        s.close()
    in_threads(4, deadline, once)


def smuggle(port, deadline):
    req = (b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
           b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n")

    def once():
        s = tls_connect(port, "http/1.1")
        s.sendall(req)
        while s.recv(4096):
            pass
        s.close()
    in_threads(4, deadline, once)


def stalled_streams(port, deadline, upload):
    """4 connections x 100 streams: uploads that stop after some body, or downloads with a
    zero window."""
    conns = []
    for _ in range(4):
        s = tls_connect(port, "h2")
        settings = b"" if upload else (4).to_bytes(2, "big") + (0).to_bytes(4, "big")  # INITIAL_WINDOW_SIZE 0
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, settings))
        enc = hpack.Encoder()
        for i in range(100):
            sid = 1 + 2 * i
            if upload:
                s.sendall(header_frames(sid, enc.encode([(":method", "POST"), (":path", "/api/v1/auth/login"),
                                                          (":scheme", "https"), (":authority", "localhost"),
                                                          ("content-length", "100000000")]), False)
                          + h2_frame(0, 0, sid, b"x" * 16384))
            else:
                s.sendall(header_frames(sid, enc.encode([(":method", "GET"), (":path", "/"), (":scheme", "https"),
                                                          (":authority", "localhost")]), True))
        conns.append(s)
    while time.monotonic() < deadline:
        time.sleep(0.5)
    for s in conns:
        s.close()


async def hold_connections(port, n, sources, deadline, tls, partial):
    sem = asyncio.Semaphore(200)
    held = []

    async def one(i):
        async with sem:
            try:
                r, w = await asyncio.open_connection(
                    "127.0.0.1", port, ssl=tls_ctx("http/1.1") if tls else None,
                    server_hostname="localhost" if tls else None, local_addr=(sources[i % len(sources)], 0))
                if partial:
                    w.write(b"GET /api/v1/ping HTTP/1.1\r\nHost: x\r\nX-Half: " + b"h" * 1000)
                held.append(w)
            except OSError:
                pass
    await asyncio.gather(*(one(i) for i in range(n)))
    print(f"    {len(held)} of {n} connections open", file=sys.stderr)
    while time.monotonic() < deadline:
        await asyncio.sleep(0.5)
    for w in held:
        w.transport.abort()


def idle(port, deadline, tls, partial, n=10000):
    sources = [f"127.0.1.{i}" for i in range(1, 41)]  # the per-address cap is 256
    asyncio.run(hold_connections(port, n, sources, deadline, tls, partial))


def goaway_code(data):
    """The error code of the first GOAWAY in a run of HTTP/2 frames, or None."""
    while len(data) >= 9:
        n = int.from_bytes(data[:3], "big")
        if len(data) < 9 + n:
            break
        if data[3] == 7 and n >= 8:
            return int.from_bytes(data[13:17], "big")
        data = data[9 + n:]
    return None


class Tally:
    """Counts shared by the attacking threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def __str__(self):
        return ", ".join(f"{k} {v}" for k, v in sorted(self.counts.items()))


def frame_flood(port, deadline, frame, setup=b"", per_burst=1000, conns=8):
    """Frames that make no progress, sent in bursts on `conns` connections at once, each
    reconnecting when the server ends it: frames sent, and the GOAWAY codes seen."""
    tally = Tally()
    burst = frame * per_burst

    def once():
        s = tls_connect(port, "h2")
        s.sendall(PREFACE + setup)
        tally.add("connections")
        got = b""
        try:
            while time.monotonic() < deadline and goaway_code(got) is None:
                s.sendall(burst)
                tally.add("frames", per_burst)
                if per_burst < 100:
                    time.sleep(0.001)  # slow enough that the acks never pile up
                while s.pending() or select.select([s], [], [], 0)[0]:
                    more = s.recv(65536)
                    if not more:
                        raise EOFError
                    got += more
        except (OSError, EOFError):
            pass
        tally_goaway(s, got, 2, tally)
    in_threads(conns, deadline, once)
    c = tally.counts
    ended = ", ".join(f"{k} {v}" for k, v in sorted(c.items()) if k.startswith(("GOAWAY", "no GOAWAY")))
    return (f"{c.get('connections', 0)} connections ({ended}); {c.get('frames', 0) // max(c.get('connections', 1), 1)} "
            f"frames sent per connection before it ended (most never read by the server)")


def tally_goaway(s, got, wait, tally):
    """Reads until the server's GOAWAY (or the close), closes, and counts its code."""
    s.settimeout(wait)
    try:
        while goaway_code(got) is None:
            more = s.recv(65536)
            if not more:
                break
            got += more
    except OSError:
        pass
    s.close()
    code = goaway_code(got)
    tally.add(f"GOAWAY({code})" if code is not None else "no GOAWAY")


def continuation_flood(port, deadline):
    block = REQ_BLOCK
    return frame_flood(port, deadline, h2_frame(9, 0, 1, b""), setup=h2_frame(1, 0, 1, block), per_burst=100)


def lower_stream_id(port, deadline):
    """A request on stream 5, then one on stream 3: a connection error each time."""
    tally = Tally()
    ping = hpack.Encoder().encode([(":method", "GET"), (":path", "/api/v1/ping"), (":scheme", "https"),
                                   (":authority", "localhost")])

    def once():
        s = tls_connect(port, "h2")
        s.sendall(PREFACE + header_frames(5, ping, True) + header_frames(3, ping, True))
        tally_goaway(s, b"", 5, tally)
    in_threads(4, deadline, once)
    return str(tally)


def huge_lengths(port, deadline):
    """Body lengths that do not fit in 63 bits, and bodies larger than a small route takes:
    replies by status, and the slowest of them (none waits for the body)."""
    tally = Tally()
    worst = [0.0]
    head = b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    reqs = [head + b"Content-Length: 9223372036854775808\r\n\r\n{}",
            head + b"Transfer-Encoding: chunked\r\n\r\n8000000000000000\r\n{}",
            head + b"Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n{}",
            head + b"Content-Length: 100000000\r\n\r\n{"]

    def once():
        for r in reqs:
            t = time.monotonic()
            s = tls_connect(port, "http/1.1", timeout=5)
            s.sendall(r)
            status = None
            try:
                status = s.recv(4096)[9:12].decode(errors="replace") or "none"
                while s.recv(4096):  # until the server closes
                    pass
            except socket.timeout:
                status = "no reply in 5 s" if status is None else status + " and left open"
            s.close()
            dt = time.monotonic() - t
            with tally.lock:
                worst[0] = max(worst[0], dt)
            tally.add(status)
    in_threads(4, deadline, once)
    return f"statuses: {tally}; slowest {worst[0] * 1000:.0f} ms"


def many_uploads(port, deadline, n=50, size=2 * MIB):
    """n uploads of `size` at once on one HTTP/2 connection (curl, multiplexed), round
    after round: how many complete and how long a round takes."""
    tmp = tempfile.mkdtemp(prefix="tarrow-uploads.")
    body = os.path.join(tmp, "body")
    with open(body, "wb") as f:
        f.write(os.urandom(size))
    jar = os.path.join(tmp, "cookies")
    base = f"https://127.0.0.1:{port}"
    subprocess.run(["curl", "-sk", "-o", "/dev/null", "-c", jar, "-H", "Content-Type: application/json",
                    "-d", json.dumps({"password": ADMIN_PASSWORD}), base + "/api/v1/auth/login"], check=True)
    rounds, times, created = 0, [], 0
    while time.monotonic() < deadline and rounds < 5:
        args = ["curl", "-sk", "--http2", "-Z", "--parallel-max", str(n), "-b", jar, "-w", "%{http_code}\n",
                "--data-binary", "@" + body]
        for i in range(n):
            args += ["-o", "/dev/null", f"{base}/api/v1/images?name=r{rounds}u{i}"]
        t = time.monotonic()
        try:
            out = subprocess.run(args, capture_output=True, text=True, timeout=120).stdout.split()
        except subprocess.TimeoutExpired as e:  # stalled: what had ended by then
            out = (e.stdout or b"").decode().split() + ["stalled"]
        times.append(time.monotonic() - t)
        created += out.count("201")
        rounds += 1
        if "stalled" in out:
            break
    shutil.rmtree(tmp, ignore_errors=True)
    return (f"{created} of {rounds * n} uploads of {size // MIB} MiB created in {rounds} rounds of {n}; "
            f"a round took {min(times):.1f}-{max(times):.1f} s")


SOURCES = [f"127.0.1.{i}" for i in range(1, 201)]  # 200 client addresses


def slow_uploads(port, deadline, n=200, burst=8 * MIB):
    """n authenticated image uploads over HTTP/1.1 from 200 addresses, each announcing
    1 GiB, sending `burst` at once and then trickling 1 KiB a second: how many were in
    progress together, and how many the server answered before the end."""
    _, _, hdrs, _ = curl_call(port, "POST", "/api/v1/auth/login", json.dumps({"password": ADMIN_PASSWORD}))
    cookie = re.search(r"ostrevaine_session=[0-9a-f]+", hdrs)
    if not cookie:
        return "login failed"
    head = (f"Cookie: {cookie.group(0)}\r\nContent-Type: application/octet-stream\r\n"
            f"Content-Length: {1 << 30}\r\n\r\n").encode()
    chunk = os.urandom(MIB)
    held, lock = [], threading.Lock()

    def start(i):
        try:
            s = tls_connect(port, "http/1.1", source=SOURCES[i % len(SOURCES)], timeout=30)
            s.sendall(f"POST /api/v1/images?name=slow{i} HTTP/1.1\r\nHost: x\r\n".encode() + head)
            for _ in range(burst // MIB):
                s.sendall(chunk)
            with lock:
                held.append(s)
        except OSError:
            pass
    ts = [threading.Thread(target=start, args=(i,), daemon=True) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    answered = set()
    while time.monotonic() < deadline:
        for s in held:
            if s in answered:
                continue
            try:
                s.sendall(chunk[:1024])
                s.setblocking(False)
                try:
                    if s.recv(4096):  # a reply (a session ticket alone reads as nothing)
                        answered.add(s)
                except ssl.SSLWantReadError:
                    pass
                s.setblocking(True)
            except OSError:
                answered.add(s)
        time.sleep(1)
    for s in held:
        s.close()
    return f"{len(held)} of {n} uploads in progress after their {burst // MIB} MiB, {len(answered)} answered or cut before the end"


def stalled_logins_h1(port, deadline, n=260):
    """Logins whose bodies stall: n HTTP/1.1 connections from 200 addresses, each sending
    10 of the 100 bytes it announced."""
    held = []
    for i in range(n):
        try:
            s = tls_connect(port, "http/1.1", source=SOURCES[i % len(SOURCES)])
            s.sendall(b"POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 100\r\n\r\n{\"password\"")
            held.append(s)
        except OSError:
            pass
    while time.monotonic() < deadline:
        time.sleep(0.5)
    for s in held:
        s.close()
    return f"{len(held)} of {n} stalled logins held"


def stalled_logins_h2(port, deadline, conns=3):
    """Logins whose bodies stall over HTTP/2: 100 streams on each of `conns` connections."""
    held = []
    for c in range(conns):
        s = tls_connect(port, "h2", source=SOURCES[c])
        enc = hpack.Encoder()
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"")
        for i in range(100):
            sid = 1 + 2 * i
            out += header_frames(sid, enc.encode([(":method", "POST"), (":path", "/api/v1/auth/login"),
                                                  (":scheme", "https"), (":authority", "localhost"),
                                                  ("content-type", "application/json"), ("content-length", "100")]),
                                 False) + h2_frame(0, 0, sid, b"{\"password\"")
        s.sendall(out)
        held.append(s)
    while time.monotonic() < deadline:
        time.sleep(0.5)
    for s in held:
        s.close()


async def half_hellos(port, n, size, deadline):
    """n connections from 200 addresses, each sending a ClientHello of `size` bytes less
    its last byte (announced whole, in full records)."""
    body_len = size - 4
    msg = b"\x01" + body_len.to_bytes(3, "big") + b"\0" * (body_len - 1)
    records = b""
    for off in range(0, len(msg), 16384):
        part = msg[off:off + 16384]
        records += b"\x16\x03\x01" + len(part).to_bytes(2, "big") + part
    sem = asyncio.Semaphore(200)
    held, cut = [], 0

    async def one(i):
        nonlocal cut
        async with sem:
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(SOURCES[i % len(SOURCES)], 0))
                w.write(records)
                await w.drain()
                held.append((r, w))
            except OSError:
                cut += 1
    await asyncio.gather(*(one(i) for i in range(n)))
    print(f"    {len(held)} of {n} half-sent hellos delivered, {cut} cut off while sending", file=sys.stderr)
    while time.monotonic() < deadline:
        await asyncio.sleep(0.5)
    for _, w in held:
        w.transport.abort()


def idle_at_cap(port, deadline, n=19000):
    """Idle TCP connections from 200 addresses, as many as the server's connection cap."""
    asyncio.run(hold_connections(port, n, SOURCES, deadline, False, False))


CASES = {
    "big-header": big_header,
    "hpack-bomb": hpack_bomb,
    "rapid-reset": rapid_reset,
    "smuggle": smuggle,
    "stalled-upload": lambda p, d: stalled_streams(p, d, True),
    "zero-window": lambda p, d: stalled_streams(p, d, False),
    "idle-10k-tcp": lambda p, d: idle(p, d, False, False),
    "idle-10k-tls": lambda p, d: idle(p, d, True, False),
    "half-header-10k": lambda p, d: idle(p, d, True, True),
    "window-update": lambda p, d: frame_flood(p, d, h2_frame(8, 0, 0, (1).to_bytes(4, "big"))),
    "empty-data": lambda p, d: frame_flood(p, d, h2_frame(0, 0, 1, b""), setup=header_frames(1, REQ_BLOCK, False)),
    "priority": lambda p, d: frame_flood(p, d, h2_frame(2, 0, 3, (0).to_bytes(4, "big") + b"\x10")),
    "ping": lambda p, d: frame_flood(p, d, h2_frame(6, 0, 0, b"p" * 8)),
    "ping-slow": lambda p, d: frame_flood(p, d, h2_frame(6, 0, 0, b"p" * 8), per_burst=10),
    "settings": lambda p, d: frame_flood(p, d, h2_frame(4, 0, 0, b"")),
    "continuation": continuation_flood,
    "lower-stream-id": lower_stream_id,
    "huge-lengths": huge_lengths,
    "many-uploads": many_uploads,
    "slow-uploads": slow_uploads,
    "stalled-logins-h1": stalled_logins_h1,
    "stalled-logins-h2": stalled_logins_h2,
    "half-hello-120k": lambda p, d: asyncio.run(half_hellos(p, 19000, 120 * 1024, d)),
    "idle-at-cap": idle_at_cap,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seconds", type=float, default=20, help="length of each attack")
    ap.add_argument("--after", type=float, default=60, help="wait before the RSS after the attack")
    ap.add_argument("--cases", default=",".join(CASES))
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    print(f"{'case':18} {'alive':>5} {'peak RSS':>9} {'threads':>7} {'fds':>6} {'CPU':>5} {'h1 ping ok/fail':>15} "
          f"{'worst':>6} {'h2 ping ok/fail':>15} {'worst':>6} {'login ok/fail':>13} {'worst':>6} "
          f"{'list ok/fail':>12} {'worst':>6} {'idle RSS':>8} {'RSS after':>9}")
    for name in a.cases.split(","):
        srv = Server(a.bin)
        time.sleep(0.5)
        idle_rss = srv.status()[0]
        mon = Monitor(srv)
        mon.start()
        cpu0, t0 = srv.cpu_seconds(), time.monotonic()
        said = CASES[name](srv.port, time.monotonic() + a.seconds)
        cores = (srv.cpu_seconds() - cpu0) / max(time.monotonic() - t0, 1e-3)
        time.sleep(1)
        mon.stop.set()
        mon.join()
        time.sleep(a.after)
        after = srv.status()
        alive = srv.alive()
        warnings = srv.stop()
        h1, h2p = mon.ping["h1"], mon.ping["h2"]
        lg, im = mon.login, mon.images
        print(f"{name:18} {'yes' if alive else 'NO':>5} {mon.peak[0]:>6} MiB {mon.peak[1]:>7} {mon.peak[2]:>6} {cores:>5.2f} "
              f"{h1[0]:>7}/{h1[1]:<7} {h1[2] * 1000:>4.0f}ms {h2p[0]:>7}/{h2p[1]:<7} {h2p[2] * 1000:>4.0f}ms "
              f"{lg[0]:>6}/{lg[1]:<6} {lg[2] * 1000:>4.0f}ms {im[0]:>5}/{im[1]:<6} {im[2] * 1000:>4.0f}ms "
              f"{idle_rss:>4} MiB {after[0] if after else 0:>5} MiB", flush=True)
        if said:
            print(f"    {said}")
        for w in warnings[:4]:
            print(f"    log: {w}")


if __name__ == "__main__":
    main()
