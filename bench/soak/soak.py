#!/usr/bin/env python3
"""Soak benchmark: many captures of ordinary and hostile pages, with worker browsers killed on the
way, against the built service in each capture mode, and whether the service comes back to where it
started.

For each mode (`browser`, `context`, `page`) a service instance of its own runs on a free loopback
port, with its own TMPDIR and HOME under a temporary folder, and captures pages this program serves
on 127.0.0.1: an ordinary page (text and an image) and hostile ones (dialogs and a beforeunload
prompt, 50 windows, an endless script once loaded, a page 200,000 px wide, a subresource that is
held open past the capture limit, a reload loop, a download). While the captures run, a few of the
service's own Chromium processes (its direct children, by pid) are killed with SIGKILL. Before and
after (once the service is idle again and its levels have settled, within a bounded wait) it reads
the service's open descriptors, threads and RSS, the Chromium processes in its process tree and the
profile directories in its TMPDIR, and it counts every request's outcome per page kind.

Goal per mode: every request answered (no client time-out, no connection error), the service still
running, and every level back to its starting one (RSS within 10 %). The exit status is 0 when
every mode meets it, 1 when one does not, 2 on a setup error.

Everything runs on loopback; only processes this program started are stopped (by pid), and the
temporary folder is removed at the end. Usage: see --help (or bench/soak/run.sh).
"""

import argparse
import collections
import concurrent.futures
import ctypes
import http.client
import http.server
import json
import os
import queue
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib

MODES = ("browser", "context", "page")
PROFILE_PREFIX = "glimpsor-chromium-"

# ------------------------------------------------------------------------------------------------
# Pages


def png(width, height):
    """A small RGB PNG of coloured blocks."""

    def row(y):
        return b"\x00" + b"".join(
            bytes((x * 8 // width * 32, y * 8 // height * 32, 160)) for x in range(width))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    idat = zlib.compress(b"".join(row(y) for y in range(height)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", idat) +
            chunk(b"IEND", b""))


def page(title, body, script=""):
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>%s</title>"
            "<style>body{font-family:sans-serif;margin:20px}</style></head>"
            "<body>%s%s</body></html>" %
            (title, body, "<script>%s</script>" % script if script else "")).encode()


TEXT = ("<h1>Soak page</h1><p>A short paragraph of text, so that the page has something to draw: "
        "the quick brown fox jumps over the lazy dog.</p>")
IMAGE = '<img src="%s" width="240" height="140">'

# Each kind: the path it is served at and its document. Every capture adds a query of its own to
# the address, so that no two requests are identical (the service shares one job among identical
# requests in flight).
PAGES = {
    "ordinary": ("/ordinary.html", page("ordinary", TEXT + IMAGE % "/image.png")),
    # Dialogs while the page parses and once it has loaded, then a navigation away from a page
    # whose beforeunload handler asks to stay.
    "dialogs": ("/dialogs.html", page(
        "dialogs", TEXT,
        "addEventListener('beforeunload', function (e) {"
        " e.preventDefault(); e.returnValue = 'stay'; return 'stay'; });"
        "alert('soak: alert');"
        "var c = confirm('soak: confirm'), p = prompt('soak: prompt', 'x');"
        "document.body.appendChild(document.createTextNode('confirm=' + c + ' prompt=' + p));"
        "addEventListener('load', function () {"
        " alert('soak: alert after load'); location.href = '/ordinary.html?after-dialogs'; });")),
    "windows": ("/windows.html", page(
        "windows", TEXT,
        "for (var i = 0; i < 50; i++) window.open('/popup.html?w=' + i, '_blank');")),
    "endless": ("/endless.html", page(
        "endless", TEXT,
        "addEventListener('load', function () { setTimeout(function () { for (;;) {} }); });")),
    "wide": ("/wide.html", page(
        "wide", TEXT + '<div style="width:200000px;height:120px;'
        'background:linear-gradient(90deg,#c33,#33c)">200,000 px wide</div>')),
    "stalled": ("/stalled.html", page("stalled", TEXT + IMAGE % "/stalled.png")),
    "reload": ("/reload.html", page(
        "reload", TEXT, "addEventListener('load', function () { location.reload(); });")),
    "download": ("/download.html", page(
        "download", TEXT + '<a id="d" href="/download.bin">download</a>',
        "document.getElementById('d').click();")),
}
HOSTILE = [k for k in PAGES if k != "ordinary"]
DOWNLOAD_NAME = "glimpsor-soak-download.bin"


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the pages on 127.0.0.1. /stalled.png sends its headers and part of its body, then
    holds the connection until the browser closes it, `hold` seconds pass or the server stops."""

    daemon_threads = True
    request_queue_size = 128

    def __init__(self, hold):
        super().__init__(("127.0.0.1", 0), Handler)
        self.hold = hold
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.hits = collections.Counter()
        self.held = collections.Counter()  # how each held response ended
        html = "text/html; charset=utf-8"
        self.files = {path: (html, body, {}) for path, body in PAGES.values()}
        self.files["/popup.html"] = (html, page("popup", "<p>a window opened by a page</p>"), {})
        self.files["/image.png"] = ("image/png", png(240, 140), {})
        self.files["/download.bin"] = (
            "application/octet-stream", os.urandom(64 * 1024),
            {"Content-Disposition": "attachment; filename=\"%s\"" % DOWNLOAD_NAME})

    def base(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def count(self, what, counter=None):
        with self.lock:
            (self.hits if counter is None else counter)[what] += 1

    def handle_error(self, request, client_address):
        # A browser that goes away mid-answer (killed, or its capture ended) is expected here.
        self.count("(connection errors)")

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request per connection: a held answer blocks nothing else

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        self.server.count(path)
        if path == "/stalled.png":
            return self.stall()
        entry = self.server.files.get(path)
        if entry is None:
            return self.answer(404, "text/plain", b"not found", {})
        self.answer(200, *entry)

    def answer(self, status, content_type, body, headers):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def stall(self):
        srv = self.server
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", "100000")
        self.end_headers()
        self.wfile.write(png(240, 140)[:64])
        self.wfile.flush()
        deadline = time.monotonic() + srv.hold
        how = "held to the limit"
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if srv.stopping.is_set():
                how = "ended by the stop"
                break
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.5))
            if readable:
                try:
                    closed = not self.connection.recv(1, socket.MSG_PEEK)
                except OSError:
                    closed = True
                if closed:
                    how = "closed by the browser"
                    break
                srv.stopping.wait(min(left, 0.5))  # unexpected bytes: keep holding
        srv.count(how, srv.held)
        self.close_connection = True


# ------------------------------------------------------------------------------------------------
# The service's process tree and levels


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


Proc = collections.namedtuple("Proc", "ppid state comm cmdline")


def processes():
    """pid -> Proc of every process in /proc (one that ends meanwhile is left out). Chromium's
    helper processes rewrite their command line into one string, so `cmdline` is the arguments
    joined by blanks and the process name (`comm`) tells what runs."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = read("/proc/%s/stat" % name)
            argv = read("/proc/%s/cmdline" % name, "rb")
        except OSError:
            continue
        rest = stat[stat.rindex(")") + 2:].split()  # the name, field 2, may hold blanks
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        cmdline = argv.replace(b"\0", b" ").decode("utf-8", "replace").strip()
        out[int(name)] = Proc(int(rest[1]), rest[0], comm, cmdline)
    return out


def descendants(root, procs):
    children = collections.defaultdict(list)
    for pid, proc in procs.items():
        children[proc.ppid].append(pid)
    tree = list(children[root])
    i = 0
    while i < len(tree):
        tree.extend(children[tree[i]])
        i += 1
    return tree


def status_field(pid, name):
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith(name + ":"):
            return int(line.split()[1])
    return 0


def levels(svc):
    """The service's figures now, or None when it is gone."""
    try:
        fds = len(os.listdir("/proc/%d/fd" % svc.pid))
        threads = status_field(svc.pid, "Threads")
        rss = status_field(svc.pid, "VmRSS")
    except OSError:
        return None
    procs = processes()
    tree = descendants(svc.pid, procs)
    inside = set(tree) | {svc.pid}
    try:
        entries = os.listdir(svc.tmpdir)
    except OSError:
        entries = []
    return {
        "fds": fds,
        "threads": threads,
        "rss_kib": rss,
        # Chromium and its crash handler (chrome_crashpad_handler).
        "chromium": sum(1 for p in tree if procs[p].comm.startswith("chrom")),
        "zombies": sum(1 for p in tree if procs[p].state == "Z"),
        # Chromium's crash handlers detach from the tree (their parent becomes init); they and
        # anything else that does are found by the service's folder in their command line.
        "outside": sum(1 for p, proc in procs.items()
                       if p not in inside and svc.dir in proc.cmdline),
        "profiles": sum(1 for e in entries if e.startswith(PROFILE_PREFIX)),
        "tmp_other": sum(1 for e in entries if not e.startswith(PROFILE_PREFIX)),
    }


# Levels that must come back to at most their starting value; RSS has a tolerance of its own.
COUNTED = ("fds", "threads", "chromium", "outside", "zombies", "profiles", "tmp_other")
LABELS = {
    "fds": "open descriptors",
    "threads": "threads",
    "chromium": "Chromium processes in tree",
    "outside": "detached, with its folder",
    "zombies": "zombies in tree",
    "profiles": "profile directories",
    "tmp_other": "other entries in TMPDIR",
}


def not_back(before, after, rss_tolerance):
    """The levels that did not come back, as text ([] when all did)."""
    if after is None:
        return ["the service is gone"]
    bad = ["%s %d -> %d" % (LABELS[k], before[k], after[k])
           for k in COUNTED if after[k] > before[k]]
    if after["rss_kib"] > before["rss_kib"] * (1 + rss_tolerance):
        bad.append("RSS %.1f -> %.1f MiB (%+.1f %%)" %
                   (before["rss_kib"] / 1024, after["rss_kib"] / 1024,
                    100.0 * (after["rss_kib"] / before["rss_kib"] - 1)))
    return bad


def chromium_children(pid):
    """The service's direct children that are Chromium browsers (not zombies)."""
    return [p for p, proc in processes().items()
            if proc.ppid == pid and proc.state != "Z" and proc.comm == "chromium" and
            "--type=" not in proc.cmdline]


def kill_if(pid, still_ours):
    """SIGKILL to `pid` if `still_ours(Proc)` holds for it. The pid is pinned through a pidfd
    first and checked after, so a pid reused in between is never signalled."""
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        proc = processes().get(pid)
        if proc is None or not still_ours(proc):
            return False
        signal.pidfd_send_signal(fd, signal.SIGKILL)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


# ------------------------------------------------------------------------------------------------
# HTTP client


def get(port, target, limit):
    """GET target from the service within `limit` seconds in all: (status, content type, body).
    Raises socket.timeout past the limit, OSError or HTTPException on a connection failure."""
    deadline = time.monotonic() + limit
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit)
    try:
        conn.request("GET", target)
        # The response reads from this socket even after the connection lets go of it (an answer
        # with "Connection: close"), until the response itself is closed (its body read).
        sock = conn.sock
        sock.settimeout(max(0.05, deadline - time.monotonic()))
        resp = conn.getresponse()
        chunks = []
        while not resp.isclosed():
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("over the time limit")
            sock.settimeout(left)
            chunk = resp.read1(1 << 16)  # what one receive brings, so the deadline is checked
            if not chunk:
                break
            chunks.append(chunk)
        return resp.status, resp.getheader("Content-Type", ""), b"".join(chunks)
    finally:
        conn.close()


def capture_target(url):
    return "/?url=" + urllib.parse.quote(url, safe="")


def normalize(text, base):
    """An error text with the pages' address and numbers taken out, so that equal failures group."""
    return re.sub(r"\d+", "#", text.replace(base, "<pages>"))


def outcome(status, content_type, body, base):
    """What one answer was, as the key its count is kept under."""
    if status == 200:
        if body.startswith(b"\x89PNG\r\n\x1a\n") and body[12:16] == b"IHDR":
            return "200 png"
        return "200 %s, not a PNG" % content_type
    try:
        doc = json.loads(body)
        text = "%s: %s" % (doc.get("code", {}).get("name", "?"), doc.get("message", ""))
        cause = doc.get("error", {}).get("message")
        if cause:
            text += " (%s)" % cause
    except (ValueError, AttributeError):
        text = body[:120].decode("utf-8", "replace")
    return "%d %s" % (status, normalize(text, base))


# ------------------------------------------------------------------------------------------------
# One mode


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def end_with_parent():
    # In the service, before it runs: SIGKILL when this program's main thread ends, so that even a
    # soak run killed outright leaves no service behind (its browsers follow it).
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Service:
    """The built service in one capture mode, in a folder of its own."""

    def __init__(self, args, mode, root):
        self.mode = mode
        self.port = free_port()
        self.dir = os.path.join(root, mode)
        # Short names: Chromium's profile lock is a Unix socket below its TMPDIR, and a socket path
        # holds at most 107 bytes.
        self.tmpdir = os.path.join(self.dir, "t")
        self.home = os.path.join(self.dir, "h")
        os.makedirs(self.tmpdir)
        os.makedirs(self.home)
        self.log_path = os.path.join(self.dir, "glimpsor.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith("GLIMPSOR_")}
        env.update({
            "TMPDIR": self.tmpdir,
            "HOME": self.home,
            "GLIMPSOR_SERVER_ADDRESS": "127.0.0.1:%d" % self.port,
            "GLIMPSOR_LOG_PATH": self.log_path,
            "GLIMPSOR_CAPTURE_MODE": mode,
            "GLIMPSOR_WORKERS": str(args.workers),
            "GLIMPSOR_CHROMIUM_TIMEOUT": "%dms" % (args.capture_limit * 1000),
            "GLIMPSOR_SERVER_TIMEOUT": "%dms" % (args.request_limit * 1000),
            # No broker runs (the client retries in the background, at a loopback port where
            # nothing listens) and nothing is published, so no publishing queue fills up with
            # memory that the RSS comparison would count.
            "GLIMPSOR_RILL_HOST": "127.0.0.1",
            "GLIMPSOR_RILL_PORT": str(free_port()),
            "GLIMPSOR_LOG_WORKERS": "0",
            "GLIMPSOR_TRACE_WORKERS": "0",
        })
        with open(os.path.join(self.dir, "service.out"), "wb") as out:
            self.proc = subprocess.Popen([args.binary], env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT,
                                         preexec_fn=end_with_parent)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def load(self):
        """The /ready document, or None."""
        try:
            _, _, body = get(self.port, "/ready", 2)
            return json.loads(body)
        except (OSError, ValueError, http.client.HTTPException):
            return None

    def wait_until(self, cond, limit, poll=0.2):
        """Polls cond(/ready document) for `limit` seconds at most, while the service runs."""
        deadline = time.monotonic() + limit
        while self.alive():
            if cond(self.load() or {}):
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(poll)
        return False

    def stop(self, limit):
        """SIGTERM, then SIGKILL after `limit` seconds; returns how it ended."""
        if not self.alive():
            return "had exited with status %s" % self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return "stopped, exit status %d" % self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "did not stop within %gs, killed" % limit


def settle(svc, want, limit, poll=0.5):
    """Samples the levels every `poll` seconds for `limit` seconds at most; returns the first
    sample for which want(sample, history) holds, or the last one when time runs out."""
    deadline = time.monotonic() + limit
    history = []
    while True:
        sample = levels(svc)
        history.append(sample)
        if sample is None or want(sample, history) or time.monotonic() >= deadline:
            return sample
        time.sleep(poll)


def steady(sample, history, runs=4):
    """The counted levels have not moved over the last `runs` samples."""
    last = history[-runs:]
    return len(last) == runs and all(
        s is not None and all(s[k] == sample[k] for k in COUNTED) for s in last)


def schedule(count, rng):
    """`count` page kinds: half ordinary, the rest evenly over the hostile kinds, shuffled."""
    pattern = [k for h in HOSTILE for k in ("ordinary", h)]
    kinds = [pattern[i % len(pattern)] for i in range(count)]
    rng.shuffle(kinds)
    return kinds


def run_mode(args, mode, root, pages):
    svc = Service(args, mode, root)
    result = {"mode": mode, "workers": args.workers, "captures": args.captures,
              "concurrency": args.concurrency, "pid": svc.pid}
    try:
        measure(args, svc, random.Random(args.seed), pages.base(), result)
    finally:
        result["stop"] = svc.stop(args.stop_limit)
        result["left_after_stop"] = leftovers(svc)
        result["downloads"] = downloads(svc.dir)
        result["log_levels"], result["log_problems"] = read_log(svc.log_path, pages.base())
        problems = result.setdefault("problems", [])
        if result["left_after_stop"]:
            problems.append("%d processes left after the stop" % result["left_after_stop"])
        if result["downloads"]:
            problems.append("%d downloaded files" % result["downloads"])
        result["goal_met"] = not problems
    return result


def measure(args, svc, rng, base, result):
    problems = result.setdefault("problems", [])
    every_worker = lambda load: load.get("workers", 0) >= args.workers
    if not svc.wait_until(lambda load: load.get("ready") and every_worker(load), args.start_limit):
        problems.append("the service was not ready within %gs (%s)" % (
            args.start_limit,
            "running" if svc.alive() else "exited with status %s" % svc.proc.returncode))
        return
    idle = lambda load: load.get("busy") == 0 and load.get("queued") == 0 and every_worker(load)

    # A few ordinary captures first, so that the starting levels include what the first captures
    # set up once (allocator arenas of the threads, the first browser context of a warm worker).
    def warm(i):
        try:
            get(svc.port, capture_target(base + PAGES["ordinary"][0] + "?warmup=%d" % i),
                args.client_limit)
        except (OSError, http.client.HTTPException):
            pass

    with concurrent.futures.ThreadPoolExecutor(args.concurrency) as warmers:
        list(warmers.map(warm, range(args.warmup)))
    svc.wait_until(idle, args.settle_limit)
    before = settle(svc, steady, args.settle_limit)
    result["before"] = before
    if before is None:
        problems.append("the service exited before the run (status %s)" % svc.proc.returncode)
        return

    work = queue.Queue()
    for i, kind in enumerate(schedule(args.captures, rng)):
        work.put((i, kind))
    kill_at = {args.captures * k // (args.kills + 1) for k in range(1, args.kills + 1)}
    kill_requests = queue.Queue()
    lock = threading.Lock()
    outcomes = collections.defaultdict(collections.Counter)
    failures = collections.Counter()
    kills = []
    done = [0]
    clients_done = threading.Event()
    started = time.monotonic()

    def client():
        while True:
            try:
                i, kind = work.get_nowait()
            except queue.Empty:
                return
            if i in kill_at:
                kill_requests.put(i)
            failure = None
            try:
                key = outcome(*get(svc.port, capture_target(base + PAGES[kind][0] + "?n=%d" % i),
                                   args.client_limit), base)
            except socket.timeout:
                failure, key = "time-out", "client: no answer within %gs" % args.client_limit
            except (OSError, http.client.HTTPException) as e:
                failure, key = "connection error", "client: connection error (%s)" % e
            except Exception as e:  # counted, so that no capture goes missing from the tally
                failure, key = "client error", "client: %s: %s" % (type(e).__name__, e)
            with lock:
                outcomes[kind][key] += 1
                if failure:
                    failures[failure] += 1
                done[0] += 1
                if done[0] % max(1, args.captures // 10) == 0:
                    print("soak: %s: %d/%d done, %.0f s" % (svc.mode, done[0], args.captures,
                                                           time.monotonic() - started),
                          file=sys.stderr, flush=True)

    def is_browser_of_service(proc):
        return proc.ppid == svc.pid and proc.comm == "chromium"

    def killer():
        # One kill per request, each retried for a bounded time until a browser is there to kill;
        # it ends when every kill is done or the clients have finished.
        while len(kills) < len(kill_at):
            try:
                i = kill_requests.get(timeout=0.5)
            except queue.Empty:
                if clients_done.is_set():
                    return
                continue
            victim = None
            for _ in range(40):
                candidates = chromium_children(svc.pid)
                rng.shuffle(candidates)
                victim = next((p for p in candidates if kill_if(p, is_browser_of_service)), None)
                if victim or not svc.alive():
                    break
                time.sleep(0.25)
            with lock:
                kills.append({"at": i, "pid": victim})

    clients = [threading.Thread(target=client, daemon=True) for _ in range(args.concurrency)]
    kill_thread = threading.Thread(target=killer, daemon=True)
    kill_thread.start()
    for t in clients:
        t.start()
    for t in clients:
        t.join()  # each client ends when the work runs out, and every request is bounded
    clients_done.set()
    kill_thread.join()
    result["elapsed_s"] = round(time.monotonic() - started, 1)
    result["answered"] = args.captures - sum(failures.values())
    result["client_failures"] = dict(failures)
    result["outcomes"] = {k: dict(outcomes[k]) for k in PAGES if k in outcomes}
    result["kills"] = sorted(kills, key=lambda k: k["at"])

    # After: idle again, then a bounded wait for every level to come back to its starting one.
    svc.wait_until(idle, args.settle_limit)
    after = settle(svc, lambda s, h: not not_back(before, s, args.rss_tolerance),
                   args.settle_limit)
    result["after"] = after
    if failures:
        problems.append("unanswered requests: %s" % dict(failures))
    if not svc.alive():
        problems.append("the service exited (status %s)" % svc.proc.returncode)
    problems.extend(not_back(before, after, args.rss_tolerance))


def leftovers(svc):
    """Processes still running with the mode's folder in their command line after the service
    stopped (its browsers carry their profile path there); they are ours, so they are killed."""
    holds_folder = lambda proc: proc.state != "Z" and svc.dir in proc.cmdline
    left = [p for p, proc in processes().items() if holds_folder(proc)]
    for p in left:
        kill_if(p, holds_folder)
    return len(left)


def downloads(folder):
    """Files saved from the download page anywhere under the mode's folder (a bounded walk)."""
    found = 0
    for n, (_, _, files) in enumerate(os.walk(folder)):
        if n > 100000:
            break
        found += sum(1 for f in files if f.startswith(DOWNLOAD_NAME))
    return found


def log_text(rest):
    """The text of one log entry (after its time and level): the message and its error, which is
    plain text or a JSON error record ending in a cause, without the entry's fields."""
    brace = rest.find(" {")
    if brace < 0:
        return rest
    text = rest[:brace]
    try:
        record, _ = json.JSONDecoder().raw_decode(rest[brace + 1:])
    except ValueError:
        return text
    cause = record.get("error", {}).get("message") if "code" in record else None
    return "%s (%s)" % (text, cause) if cause else text


def read_log(path, base):
    """Lines per level in the service's log, and the ERROR and WARN lines grouped by their text
    (addresses and numbers taken out)."""
    seen = collections.Counter()
    problems = collections.Counter()
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = re.match(r"\S+ \[(\w+)\s*\] (.*)$", line.rstrip("\n"))
                if not m:
                    continue
                seen[m.group(1)] += 1
                if m.group(1) in ("ERROR", "WARN"):
                    text = normalize(log_text(m.group(2)), base)[:200]
                    problems["%s %s" % (m.group(1), text)] += 1
    except OSError:
        pass
    return dict(seen), dict(problems.most_common(12))


# ------------------------------------------------------------------------------------------------
# Report


def print_mode(r, out):
    def p(text=""):
        print(text, file=out)

    p("== mode %s: %d captures, concurrency %d, %d workers (service pid %d)" %
      (r["mode"], r["captures"], r["concurrency"], r["workers"], r["pid"]))
    if "elapsed_s" in r:
        p("   %d answered in %.1f s; client failures: %s" %
          (r["answered"], r["elapsed_s"], r["client_failures"] or "none"))
        p("   outcomes per page kind:")
        for kind, counts in r["outcomes"].items():
            total = sum(counts.values())
            for n, (key, count) in enumerate(sorted(counts.items(), key=lambda kv: -kv[1])):
                p("     %-9s %4s  %4d  %s" % (kind if n == 0 else "", total if n == 0 else "",
                                             count, key))
        p("   kills: " + (", ".join(
            "at capture %d: %s" % (k["at"], "pid %d" % k["pid"] if k["pid"] else "no browser")
            for k in r["kills"]) or "none"))
    b, a = r.get("before"), r.get("after")
    if b:
        p("   %-28s %10s %10s" % ("level", "before", "after"))
        for k in COUNTED:
            p("   %-28s %10d %10s" % (LABELS[k], b[k], a[k] if a else "-"))
        p("   %-28s %10.1f %10s%s" % (
            "RSS (MiB)", b["rss_kib"] / 1024, "%.1f" % (a["rss_kib"] / 1024) if a else "-",
            " (%+.1f %%)" % (100.0 * (a["rss_kib"] / b["rss_kib"] - 1)) if a else ""))
    p("   downloaded files found: %d; processes left after the stop: %d; stop: %s" %
      (r["downloads"], r["left_after_stop"], r["stop"]))
    p("   log lines per level: %s" % r["log_levels"])
    for text, n in r["log_problems"].items():
        p("     %4d  %s" % (n, text))
    p("   goal: %s" % ("met" if r["goal_met"] else "NOT met: " + "; ".join(r["problems"])))
    p()


def count_arg(low):
    def parse(text):
        n = int(text)
        if n < low or n > 1000000:
            raise argparse.ArgumentTypeError("must be between %d and 1000000" % low)
        return n
    return parse


def seconds_arg(text):
    s = float(text)
    if not 0 < s <= 3600:
        raise argparse.ArgumentTypeError("must be above 0 and at most 3600")
    return s


def main():
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    ap.add_argument("--binary", default=os.path.join(repo, "build", "cmd", "glimpsor", "glimpsor"))
    ap.add_argument("--modes", default=",".join(MODES), help="comma-separated capture modes")
    ap.add_argument("--captures", type=count_arg(0), default=1000, help="captures per mode")
    ap.add_argument("--concurrency", type=count_arg(1), default=4, help="requests in flight")
    ap.add_argument("--workers", type=count_arg(1), default=4, help="the service's workers")
    ap.add_argument("--kills", type=count_arg(0), default=5,
                    help="worker browsers killed per mode, spread over the run")
    ap.add_argument("--capture-limit", type=seconds_arg, default=10,
                    help="GLIMPSOR_CHROMIUM_TIMEOUT, seconds")
    ap.add_argument("--request-limit", type=seconds_arg, default=30,
                    help="GLIMPSOR_SERVER_TIMEOUT, seconds")
    ap.add_argument("--client-limit", type=seconds_arg, default=None,
                    help="the client's limit per request, seconds (default: request limit + 15)")
    ap.add_argument("--warmup", type=count_arg(0), default=8,
                    help="ordinary captures before the starting levels are read")
    ap.add_argument("--settle-limit", type=seconds_arg, default=60,
                    help="seconds to wait for idle, and then for the levels, each time")
    ap.add_argument("--rss-tolerance", type=float, default=0.10,
                    help="allowed RSS growth, a fraction")
    ap.add_argument("--start-limit", type=seconds_arg, default=60,
                    help="seconds for the service to become ready")
    ap.add_argument("--stop-limit", type=seconds_arg, default=20,
                    help="seconds for the service to stop on SIGTERM before it is killed")
    ap.add_argument("--seed", type=int, default=1,
                    help="order of the pages and choice of the browsers killed")
    ap.add_argument("--json", default="", help="also write the results to this file")
    ap.add_argument("--keep", action="store_true",
                    help="keep the temporary folder (logs) and print its path")
    args = ap.parse_args()
    modes = [m for m in args.modes.split(",") if m]
    for m in modes:
        if m not in MODES:
            ap.error("unknown mode %s (one of %s)" % (m, ", ".join(MODES)))
    if args.client_limit is None:
        args.client_limit = args.request_limit + 15
    if not os.access(args.binary, os.X_OK):
        print("soak: no executable at %s: build it first (scripts/build)" % args.binary,
              file=sys.stderr)
        return 2

    def interrupted(signum, frame):
        raise KeyboardInterrupt("signal %d" % signum)

    # A stop request unwinds through the clean-up below: services stopped, folder removed.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    # Under /tmp whatever TMPDIR says, so that the paths below it stay short (see Service).
    root = tempfile.mkdtemp(prefix="gsoak-", dir="/tmp")
    # The stalled subresource is held past the capture limit; the browser normally closes it
    # first, when the capture ends.
    pages = PageServer(hold=args.capture_limit + 5)
    threading.Thread(target=pages.serve_forever, daemon=True).start()
    results = []
    try:
        print("soak: pages on %s, folder %s, capture limit %gs, client limit %gs" %
              (pages.base(), root, args.capture_limit, args.client_limit), flush=True)
        for mode in modes:
            results.append(run_mode(args, mode, root, pages))
            print_mode(results[-1], sys.stdout)
            sys.stdout.flush()
    finally:
        pages.stop()
        if args.keep:
            print("soak: kept %s" % root)
        else:
            shutil.rmtree(root, ignore_errors=True)
    print("pages served: %s" % dict(sorted(pages.hits.items())))
    print("stalled subresource responses: %s" % dict(pages.held))
    met = all(r["goal_met"] for r in results)
    print("soak: goal %s (%s)" % ("met" if met else "NOT met", ", ".join(
        "%s %s" % (r["mode"], "met" if r["goal_met"] else "not met") for r in results)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"pages_served": dict(pages.hits), "stalled_responses": dict(pages.held),
                       "modes": results}, f, indent=1)
    return 0 if met else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt as e:
        print("soak: interrupted (%s)" % (e or "Ctrl-C"), file=sys.stderr)
        sys.exit(130)
