#!/usr/bin/env python3
"""Soak benchmark: many captures of ordinary and hostile pages, with the service's Chromium
processes killed on the way, against the built service in each capture mode, and whether the
service stays flat and comes back to where it started.

For each mode (`page`, `context`, `browser`) a service instance of its own runs on a free loopback
port, with its own TMPDIR and HOME under a temporary folder, and captures pages this program serves
on 127.0.0.1, 63 in every 100 benign (a plain page, the same with other picture options, a page
9,000 px tall drawn whole, an application page the service waits for) and 37 hostile (dialogs and
beforeunload prompts, 50 windows at once or from a timer, endless scripts while loaded or once
left, a 1.8 MB document, a page 200,000 px wide, a subresource held open past the capture limit, a
reload loop, downloads, an error status, an answer cut short, a connection closed unanswered, a
loopback port where nothing listens). Every `--kill-every` captures one Chromium process below the
service's pid is killed with SIGKILL, a browser and a helper process (renderer, GPU, utility) in
turn.

It reads the service's open descriptors, threads and RSS, the Chromium processes in its process
tree and the profile directories in its TMPDIR at the start (after one capture per worker, once
idle), after the warm-up (the first `--warmup` captures, once idle) and at the end (once idle, within
a bounded wait), and samples the RSS every second meanwhile. Goals per mode, each printed PASS or
FAIL: every request answered and the service running; benign pages captured but for at most two
failures per kill; the idle RSS at the end, and under load the lowest RSS sample of each tenth of
the run after the warm-up (what stays resident between the images in flight; the medians and the
peak are shown too), within 10 % of the idle level after the warm-up; every count back to its
start; the service stopped on SIGTERM with nothing of it left behind.

The exit status is 0 when every mode passes, 1 when one does not, 2 on a setup error. Everything
runs on loopback; only processes this program started, and Chromium processes that descend from
them, are signalled (by pid, pinned through a pidfd), and the temporary folder is removed at the
end. Usage: see --help (or bench/soak/run.sh).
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
DEFAULT_CAPTURES = {"page": 5000, "context": 2000, "browser": 2000}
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

# An application page: the service waits for the flag below when the address names "graph", and
# captures the element ".page-content".
APP = ("<div class=\"page-content\" style=\"width:10px;height:10px;background:#a36\">content</div>")
APP_FLAG = "window.Quorvant = {graphs: {rendered: false}};"
APP_DONE = ("function done(w, h) { var e = document.querySelector('.page-content');"
            " e.style.width = w + 'px'; e.style.height = h + 'px';"
            " Quorvant.graphs.rendered = true; }")


def app(title, script):
    return page(title, APP, APP_FLAG + APP_DONE + script)


def big_document(rows):
    """A document of `rows` table rows (about 100 bytes each): a large DOM, taller than wide."""
    cells = "".join("<tr><td>%d</td><td>row %d of the large document</td><td>%x</td></tr>" %
                    (i, i, i * 7919) for i in range(rows))
    return page("huge", "<h1>A large document</h1><table>%s</table>" % cells)


TALL = page("tall", TEXT + '<div style="height:9000px;background:repeating-linear-gradient('
            '#fff 0,#fff 40px,#39c 40px,#39c 80px)">9,000 px tall</div>')

# Each kind: the path it is served at, its document (None for the kinds the server answers in its
# own way, see Handler), the query options of its capture, and whether it is benign (an ordinary
# page every capture of which should succeed, but those a browser kill ended). Every capture adds
# a query of its own to the address, so that no two requests are identical (the service shares
# one job among identical requests in flight).
Kind = collections.namedtuple("Kind", "path body options benign")
PAGES = {
    "plain": Kind("/plain.html", page("plain", TEXT + IMAGE % "/image.png"), "", True),
    # The same page with other picture options: formats, scale, transparency, media, a selector.
    "options": Kind("/options.html", page("options", TEXT + IMAGE % "/image.png"), None, True),
    "tall": Kind("/tall.html", TALL, "&full_page=true", True),
    "application": Kind("/app/graph", app(
        "application", "setTimeout(function () { done(320, 200); }, 50);"), "", True),
    # A large document, drawn whole: 25,000 rows (about 1.8 MB of HTML, cut at the height limit).
    "huge": Kind("/huge.html", big_document(25000), "&full_page=true", False),
    # Dialogs while the page parses and once it has loaded, and a beforeunload handler that asks
    # to stay when the page is left.
    "dialogs": Kind("/hostile/dialogs/graph", app(
        "dialogs",
        "addEventListener('beforeunload', function (e) { e.preventDefault(); e.returnValue = ''; });"
        "alert('loading'); var ok = confirm('proceed?'), name = prompt('name?', 'default');"
        "addEventListener('load', function () { setTimeout(function () { alert('loaded');"
        " done(ok ? 200 : 100, name === null ? 50 : 60); }, 0); });"), "", False),
    "beforeunload": Kind("/hostile/beforeunload", page(
        "beforeunload", TEXT,
        "addEventListener('beforeunload', function (e) { e.preventDefault();"
        " e.returnValue = 'stay'; return 'stay'; });"
        "addEventListener('load', function () { location.href = '/plain.html?left'; });"),
        "", False),
    # Fifty windows while loading, or from a timer once loaded and then one more every second.
    "windows": Kind("/hostile/windows/graph", app(
        "windows", "for (var i = 0; i < 50; i++) window.open('/popup.html?w=' + i, '_blank');"
        "done(120, 80);"), "", False),
    "windows-later": Kind("/hostile/windows-later/graph", app(
        "windows later",
        "addEventListener('load', function () { setTimeout(function () {"
        " for (var i = 0; i < 50; i++) window.open('/popup.html?l=' + i, '_blank');"
        " done(130, 80); setInterval(function () { window.open('/popup.html?more'); }, 1000);"
        " }, 0); });"), "", False),
    # A script that never yields once loaded (the flag stays unset), or once the page is left.
    "endless": Kind("/hostile/endless/graph", app(
        "endless", "addEventListener('load', function () { setTimeout(function () {"
        " for (;;) {} }, 0); });"), "", False),
    "endless-when-left": Kind("/hostile/endless-when-left/graph", app(
        "endless when left",
        "addEventListener('pagehide', function () { for (;;) {} }); done(70, 40);"), "", False),
    "wide": Kind("/hostile/wide.html", page(
        "wide", TEXT + '<div style="width:200000px;height:120px;'
        'background:linear-gradient(90deg,#c33,#33c)">200,000 px wide</div>'), "", False),
    # An image that is held open past the capture limit: the load event never fires.
    "stalled": Kind("/hostile/stalled.html", page("stalled", TEXT + IMAGE % "/stalled.png"),
                    "", False),
    "reload": Kind("/hostile/reload.html", page(
        "reload", TEXT, "addEventListener('load', function () {"
        " setTimeout(function () { location.reload(); }, 20); });"), "", False),
    "download": Kind("/hostile/download/graph", app(
        "download", "addEventListener('load', function () {"
        " var a = document.createElement('a'); a.href = '/download.bin';"
        " document.body.appendChild(a); a.click();"
        " setTimeout(function () { location.href = '/download.bin'; }, 200);"
        " setTimeout(function () { done(90, 60); }, 1000); });"), "", False),
    # Failing pages: an error status, an answer cut short, a connection closed without an answer,
    # and a loopback port where nothing listens (filled in by PageServer).
    "missing": Kind("/failing/missing.html", None, "", False),
    "error": Kind("/failing/error.html", None, "", False),
    "truncated": Kind("/failing/truncated.html", None, "", False),
    "reset": Kind("/failing/reset.html", None, "", False),
    "refused": Kind("/refused.html", None, "", False),
}
BENIGN = [k for k, v in PAGES.items() if v.benign]
HOSTILE = [k for k, v in PAGES.items() if not v.benign]
DOWNLOAD_NAME = "glimpsor-soak-download.bin"

# The picture options the "options" kind turns over, one per capture.
OPTIONS = ("&format=jpeg&quality=70", "&format=webp", "&scale=2", "&omit_background=true",
           "&media=print&color_scheme=dark", "&selector=h1", "&width=640&height=480",
           "&wait_for=img&delay=50")


def capture_options(kind, i):
    options = PAGES[kind].options
    return OPTIONS[i % len(OPTIONS)] if options is None else options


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
        self.files = {k.path: (html, k.body, {}) for k in PAGES.values() if k.body is not None}
        self.files["/popup.html"] = (html, page("popup", "<p>a window opened by a page</p>",
                                                "alert('popup');"), {})
        self.files["/image.png"] = ("image/png", png(240, 140), {})
        self.files["/download.bin"] = (
            "application/octet-stream", os.urandom(64 * 1024),
            {"Content-Disposition": "attachment; filename=\"%s\"" % DOWNLOAD_NAME})
        self.files[PAGES["error"].path] = (html, page("error", "<p>the server failed</p>"), {})
        # A loopback port where nothing listens, for the "refused" kind.
        self.refused_port = free_port()

    def address(self, kind):
        """The address of a kind's page, without the capture's own query."""
        if kind == "refused":
            return "http://127.0.0.1:%d%s" % (self.refused_port, PAGES[kind].path)
        return self.base() + PAGES[kind].path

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
        if path == PAGES["reset"].path:  # the connection closes without an answer
            self.close_connection = True
            return
        if path == PAGES["truncated"].path:  # half the announced body, then the end
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", "20000")
            self.end_headers()
            self.wfile.write(PAGES["plain"].body[:200])
            self.close_connection = True
            return
        entry = self.server.files.get(path)
        if entry is None:
            return self.answer(404, "text/html", page("missing", "<p>not found</p>"), {})
        self.answer(500 if path == PAGES["error"].path else 200, *entry)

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


ARENA_HEAP = 64 << 20  # a glibc malloc arena's heaps are reserved at this size and alignment


def memory_map(pid):
    """Where the service's resident memory is, from /proc/<pid>/smaps, in KiB: the main malloc
    heap, the heaps of the other malloc arenas (anonymous mappings at a 64 MiB boundary, the
    start of a 64 MiB reservation) and how many, thread stacks (an anonymous mapping right above a
    guard page) and how many, the other anonymous memory and the file-backed part. None when the
    process is gone."""
    out = collections.Counter()
    try:
        text = read("/proc/%d/smaps" % pid)
    except OSError:
        return None
    prev_end, prev_perms, head = None, "", None
    for line in text.splitlines():
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
            lo, hi = (int(x, 16) for x in fields[0].split("-"))
            perms, name = fields[1], fields[5] if len(fields) > 5 else ""
            if name == "[heap]":
                head = "heap"
            elif name.startswith("/"):
                head = "file"
            elif name:
                head = "other_anon"
            elif perms.startswith("rw") and lo % ARENA_HEAP == 0:
                head = "arenas"
                out["arena_count"] += 1
            elif perms.startswith("rw") and prev_end == lo and prev_perms.startswith("---"):
                head = "stacks"
                out["stack_count"] += 1
            else:
                head = "other_anon"
            prev_end, prev_perms = hi, perms
        elif fields[0] == "Rss:" and head:
            out[head] += int(fields[1])
    return {k: out[k] for k in ("heap", "arenas", "arena_count", "stacks", "stack_count",
                                "other_anon", "file")}


def mib(kib):
    return "%.1f" % (kib / 1024) if kib >= 0 else "?"


def levels(svc, detail=False):
    """The service's figures now, or None when it is gone; with `detail`, where its memory is
    (memory_map) too."""
    try:
        fds = len(os.listdir("/proc/%d/fd" % svc.pid))
        threads = status_field(svc.pid, "Threads")
        rss = status_field(svc.pid, "VmRSS")
        anon = status_field(svc.pid, "RssAnon")
    except OSError:
        return None
    procs = processes()
    tree = descendants(svc.pid, procs)
    inside = set(tree) | {svc.pid}
    try:
        entries = os.listdir(svc.tmpdir)
    except OSError:
        entries = []
    out = {
        "fds": fds,
        "threads": threads,
        "rss_kib": rss,
        "rss_anon_kib": anon,  # the rest is file-backed (the binary and its libraries) and shared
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
    if detail:
        out["memory"] = memory_map(svc.pid)
        if out["memory"] is not None:
            out["memory"]["in_use"] = svc.heap_in_use()
    return out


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


def counts_back(start, end):
    """Per counted level: (label, start, end, back) with back when end <= start."""
    return [(LABELS[k], start[k], end[k], end[k] <= start[k]) for k in COUNTED]


def chromium_tree(pid):
    """The Chromium processes that descend from `pid` (not zombies): pid -> Proc."""
    procs = processes()
    return {p: procs[p] for p in descendants(pid, procs)
            if procs[p].state != "Z" and procs[p].comm.startswith("chrom")}


def process_type(proc):
    """"browser" for a browser process, "crashpad-handler" for a crash handler, else its --type
    (renderer, gpu-process, utility, zygote, ...)."""
    if proc.comm.startswith("chrome_crashpad"):
        return "crashpad-handler"
    m = re.search(r"--type=(\S+)", proc.cmdline)
    return m.group(1) if m else "browser"


def kill_if(pid, still_ours, signum=signal.SIGKILL):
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
        signal.pidfd_send_signal(fd, signum)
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


IMAGE_FORMATS = (
    ("png", "image/png", lambda b: b.startswith(b"\x89PNG\r\n\x1a\n") and b[12:16] == b"IHDR"),
    ("jpeg", "image/jpeg", lambda b: b.startswith(b"\xff\xd8\xff") and b.endswith(b"\xff\xd9")),
    ("webp", "image/webp", lambda b: b[:4] == b"RIFF" and b[8:12] == b"WEBP"),
)


def outcome(status, content_type, body, base):
    """What one answer was, as the key its count is kept under."""
    if status == 200:
        for name, type_, ok in IMAGE_FORMATS:
            if content_type == type_:
                return "200 %s" % name if ok(body) else "200 %s, not one" % name
        return "200 %s, not an image" % content_type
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
        command = args.wrapper.split() + [args.binary] if args.wrapper else [args.binary]
        with open(os.path.join(self.dir, "service.out"), "wb") as out:
            self.proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT,
                                         preexec_fn=end_with_parent)
        self.pid = self.proc.pid
        if args.wrapper:
            self.pid = self.find_binary(os.path.realpath(args.binary), args.start_limit)

    def find_binary(self, binary, limit):
        """The pid of the service under a wrapper (a profiler that starts it as a child): the
        wrapper's descendant running `binary`, within `limit` seconds; the wrapper's own pid when
        none shows up."""
        deadline = time.monotonic() + limit
        while self.alive() and time.monotonic() < deadline:
            for p in descendants(self.proc.pid, processes()):
                try:
                    if os.readlink("/proc/%d/exe" % p) == binary:
                        return p
                except OSError:
                    pass
            time.sleep(0.1)
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def load(self):
        """The /ready document, or None."""
        try:
            _, _, body = get(self.port, "/ready", 2)
            return json.loads(body)
        except (OSError, ValueError, http.client.HTTPException):
            return None

    def heap_in_use(self):
        """KiB the service holds through operator new now, from its statistics (-1 when
        unknown): what is live, against what the malloc arenas keep resident."""
        try:
            _, _, body = get(self.port, "/stats", 5)
            for key, metric in json.loads(body).items():
                if key.startswith("alloc|"):
                    return int(metric["_value"]) // 1024
        except (OSError, ValueError, KeyError, TypeError, AttributeError,
                http.client.HTTPException):
            pass
        return -1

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
        if self.pid == self.proc.pid:
            self.proc.send_signal(signal.SIGTERM)
        else:  # under a wrapper: the service itself, whose end ends the wrapper
            kill_if(self.pid, lambda proc: True, signal.SIGTERM)
        try:
            return "stopped, exit status %d" % self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "did not stop within %gs, killed" % limit


def settle(svc, want, limit, poll=0.5):
    """Samples the levels every `poll` seconds for `limit` seconds at most; returns the first
    sample for which want(sample, history) holds, or the last one when time runs out, with where
    the memory is."""
    deadline = time.monotonic() + limit
    history = []
    while True:
        sample = levels(svc)
        history.append(sample)
        if sample is None or want(sample, history) or time.monotonic() >= deadline:
            return sample if sample is None else levels(svc, detail=True) or sample
        time.sleep(poll)


def steady(sample, history, runs=4):
    """The counted levels have not moved over the last `runs` samples."""
    last = history[-runs:]
    return len(last) == runs and all(
        s is not None and all(s[k] == sample[k] for k in COUNTED) for s in last)


# Out of every 100 captures, how many of each kind: 63 benign, 37 hostile or failing.
WEIGHTS = {"plain": 33, "options": 12, "tall": 6, "application": 12, "huge": 2, "dialogs": 3,
           "beforeunload": 2, "windows": 3, "windows-later": 3, "endless": 2,
           "endless-when-left": 3, "wide": 2, "stalled": 2, "reload": 2, "download": 3,
           "missing": 2, "error": 2, "truncated": 2, "reset": 2, "refused": 2}
assert sum(WEIGHTS.values()) == 100 and set(WEIGHTS) == set(PAGES)


def schedule(count, rng):
    """`count` page kinds in blocks of 100 with the mix of WEIGHTS, each block shuffled, so that
    every part of the run sees the same mix."""
    block = [k for k, n in WEIGHTS.items() for _ in range(n)]
    kinds = []
    while len(kinds) < count:
        b = list(block)
        rng.shuffle(b)
        kinds.extend(b)
    return kinds[:count]


def run_mode(args, mode, captures, root, pages):
    svc = Service(args, mode, root)
    result = {"mode": mode, "workers": args.workers, "captures": captures,
              "concurrency": args.concurrency, "pid": svc.pid, "goals": []}
    goals = result["goals"]
    try:
        measure(args, svc, captures, random.Random(args.order), pages, result)
    finally:
        result["stop"] = svc.stop(args.stop_limit)
        result["left_after_stop"] = leftovers(svc)
        result["downloads"] = downloads(svc.dir)
        result["log_levels"], result["log_problems"] = read_log(svc.log_path, pages.base())
        goals.append(("stopped on SIGTERM", result["stop"].startswith("stopped, exit status 0"),
                      result["stop"]))
        goals.append(("nothing left after the stop",
                      not result["left_after_stop"] and not result["downloads"],
                      "%d processes with the service's folder, %d downloaded files" %
                      (result["left_after_stop"], result["downloads"])))
        result["goal_met"] = all(ok for _, ok, _ in goals)
    return result


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if v else 0


def rss_under_load(samples, warm_done, captures, parts=10):
    """The service's RSS while the captures after the warm-up ran, per tenth of them (by captures
    done): the lowest sample of each (what stays resident between the images in flight) and the
    median, in KiB, and the peak; ([], [], 0) when there were none."""
    after = [(d, r) for _, d, r, _ in samples if d > warm_done]
    span = max(1, captures - warm_done)
    floors, medians = [], []
    for n in range(parts):
        low, high = warm_done + span * n // parts, warm_done + span * (n + 1) // parts
        part = [r for d, r in after if low < d <= high]
        if part:
            floors.append(min(part))
            medians.append(median(part))
    return floors, medians, max((r for _, r in after), default=0)


def measure(args, svc, captures, rng, pages, result):
    goals = result["goals"]
    every_worker = lambda load: load.get("workers", 0) >= args.workers
    if not svc.wait_until(lambda load: load.get("ready") and every_worker(load), args.start_limit):
        goals.append(("ready", False, "not ready within %gs (%s)" % (
            args.start_limit,
            "running" if svc.alive() else "exited with status %s" % svc.proc.returncode)))
        return
    idle = lambda load: load.get("busy") == 0 and load.get("queued") == 0 and every_worker(load)
    base = pages.base()

    # A capture per worker first, so that the starting counts include what a worker sets up once
    # for its first job (the page or context it keeps ready).
    def first(i):
        try:
            get(svc.port, capture_target(pages.address("plain") + "?first=%d" % i),
                args.client_limit)
        except (OSError, http.client.HTTPException):
            pass

    with concurrent.futures.ThreadPoolExecutor(args.concurrency) as firsts:
        list(firsts.map(first, range(args.workers)))
    svc.wait_until(idle, args.settle_limit)
    start = settle(svc, steady, args.settle_limit)
    result["start"] = start
    if start is None:
        goals.append(("ready", False, "exited before the run (status %s)" % svc.proc.returncode))
        return

    kinds = schedule(captures, rng)
    warm_done = min(args.warmup, captures)
    lock = threading.Lock()
    outcomes = collections.defaultdict(collections.Counter)
    failures = collections.Counter()
    benign_failed = [0]
    kills = []
    done = [0]
    samples = []  # (seconds, captures done, RSS KiB, Chromium processes)
    stop_sampling = threading.Event()
    started = time.monotonic()

    def sampler():
        while not stop_sampling.wait(args.sample_every):
            now = levels(svc)
            if now is None:
                return
            with lock:
                samples.append((round(time.monotonic() - started, 1), done[0], now["rss_kib"],
                                now["chromium"]))

    def kill(n):
        # Even kills end a browser (a child of the service), odd ones a helper process of one
        # (renderer, GPU, utility; zygotes and crash handlers are left alone): a Chromium process
        # below the service's pid, chosen at random, retried for a bounded time until there is one.
        want_browser = n % 2 == 0
        for _ in range(40):
            tree = chromium_tree(svc.pid)
            candidates = [p for p, proc in tree.items()
                          if (process_type(proc) == "browser") == want_browser and
                          process_type(proc) not in ("zygote", "crashpad-handler")]
            rng.shuffle(candidates)
            for p in candidates:
                kind = process_type(tree[p])
                if kill_if(p, lambda proc: p in chromium_tree(svc.pid)):
                    return {"at": done[0], "pid": p, "type": kind}
            if not svc.alive():
                break
            time.sleep(0.25)
        return {"at": done[0], "pid": None, "type": "none found"}

    def run(first_index, last_index):
        work = queue.Queue()
        for i in range(first_index, last_index):
            work.put(i)
        kill_requests = queue.Queue()
        clients_done = threading.Event()

        def client():
            while True:
                try:
                    i = work.get_nowait()
                except queue.Empty:
                    return
                if args.kill_every and i and i % args.kill_every == 0:
                    kill_requests.put(i)
                kind = kinds[i]
                failure = None
                target = capture_target(pages.address(kind) + "?n=%d" % i) + \
                    capture_options(kind, i)
                try:
                    key = outcome(*get(svc.port, target, args.client_limit), base)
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
                    if PAGES[kind].benign and not key.startswith("200 "):
                        benign_failed[0] += 1
                    done[0] += 1
                    if done[0] % max(1, captures // 20) == 0:
                        print("soak: %s: %d/%d done, %.0f s" % (
                            svc.mode, done[0], captures, time.monotonic() - started),
                            file=sys.stderr, flush=True)

        def killer():
            while True:
                try:
                    kill_requests.get(timeout=0.5)
                except queue.Empty:
                    if clients_done.is_set():
                        return
                    continue
                k = kill(len(kills))
                with lock:
                    kills.append(k)

        clients = [threading.Thread(target=client, daemon=True) for _ in range(args.concurrency)]
        kill_thread = threading.Thread(target=killer, daemon=True)
        kill_thread.start()
        for t in clients:
            t.start()
        for t in clients:
            t.join()  # each client ends when the work runs out, and every request is bounded
        clients_done.set()
        kill_thread.join()

    sampling = threading.Thread(target=sampler, daemon=True)
    sampling.start()
    # The warm-up: the first captures of the mix, then the service's idle level it is measured by.
    run(0, warm_done)
    svc.wait_until(idle, args.settle_limit)
    warm = settle(svc, steady, args.settle_limit)
    result["warm"] = warm
    run(warm_done, captures)
    stop_sampling.set()
    sampling.join()
    result["elapsed_s"] = round(time.monotonic() - started, 1)
    result["answered"] = captures - sum(failures.values())
    result["client_failures"] = dict(failures)
    result["outcomes"] = {k: dict(outcomes[k]) for k in PAGES if k in outcomes}
    result["kills"] = kills
    result["samples"] = samples

    # The end: idle again, then a bounded wait for every count to come back to its start and the
    # RSS to its level after the warm-up.
    svc.wait_until(idle, args.settle_limit)
    ref = warm["rss_kib"] if warm else start["rss_kib"]
    back = lambda s, h: (all(ok for *_, ok in counts_back(start, s)) and
                         s["rss_kib"] <= ref * (1 + args.rss_tolerance))
    end = settle(svc, back, args.settle_limit)
    result["end"] = end
    alive = end is not None and svc.alive()
    goals.append(("every request answered, the service running",
                  not failures and alive,
                  "%d of %d answered%s%s" % (result["answered"], captures,
                                             ", client failures %s" % dict(failures)
                                             if failures else "",
                                             "" if alive else ", the service exited (status %s)"
                                             % svc.proc.returncode)))
    allowed = 2 * len(kills)
    benign = sum(sum(outcomes[k].values()) for k in BENIGN)
    goals.append(("benign pages captured (at most 2 failures per kill)",
                  benign_failed[0] <= allowed,
                  "%d of %d not 200, %d allowed" % (benign_failed[0], benign, allowed)))
    if not alive or not warm:
        return
    tol = 100 * args.rss_tolerance
    dev = 100.0 * (end["rss_kib"] / ref - 1)
    result["rss_idle_deviation_pct"] = round(dev, 1)
    goals.append(("idle RSS within %g %% of its level after the warm-up" % tol, dev <= tol,
                  "%.1f MiB after %d captures, %.1f MiB at the end (%+.1f %%)" %
                  (ref / 1024, warm_done, end["rss_kib"] / 1024, dev)))
    floors, medians, peak = rss_under_load(samples, warm_done, captures)
    result["rss_load_floors_kib"], result["rss_load_medians_kib"] = floors, medians
    result["rss_load_peak_kib"] = peak
    if floors:
        devs = [100.0 * (f / ref - 1) for f in floors]
        worst = max(devs)
        result["rss_load_max_deviation_pct"] = round(worst, 1)
        goals.append(("RSS under load within %g %% of its level after the warm-up" % tol,
                      worst <= tol,
                      "lowest per tenth of the run (MiB): %s, at most %+.1f %%; medians %s; "
                      "peak %.1f MiB" % (" ".join("%.1f" % (f / 1024) for f in floors), worst,
                                         " ".join("%.1f" % (m / 1024) for m in medians),
                                         peak / 1024)))
    for label, a, b, ok in counts_back(start, end):
        goals.append(("%s back to the start" % label, ok, "%d -> %d" % (a, b)))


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
                p("     %-17s %5s  %5d  %s" % (kind if n == 0 else "", total if n == 0 else "",
                                               count, key))
        p("   kills: " + (", ".join(
            "%s %s at %d" % (k["type"], k["pid"] or "-", k["at"]) for k in r["kills"]) or "none"))
    levels_at = [(name, r.get(key)) for name, key in
                 (("start", "start"), ("after warm-up", "warm"), ("end", "end"))]
    if any(v for _, v in levels_at):
        p("   %-28s %14s %14s %14s" % ("level", *(name for name, _ in levels_at)))
        for k in COUNTED:
            p("   %-28s %14s %14s %14s" % (LABELS[k], *("%d" % v[k] if v else "-"
                                                      for _, v in levels_at)))
        for key, name in (("rss_kib", "RSS (MiB)"), ("rss_anon_kib", "  of it anonymous (MiB)")):
            p("   %-28s %14s %14s %14s" % (name, *("%.1f" % (v[key] / 1024) if v else "-"
                                                  for _, v in levels_at)))
    maps = [(v or {}).get("memory") for _, v in levels_at]
    if any(maps):
        for key, name in MEMORY_LABELS:
            p("   %-28s %14s %14s %14s" % (name, *(
                ("%d" % m[key] if key.endswith("_count") else mib(m[key]))
                if m else "-" for m in maps)))
    p("   processes left after the stop: %d; downloaded files: %d; stop: %s" %
      (r["left_after_stop"], r["downloads"], r["stop"]))
    p("   log lines per level: %s" % r["log_levels"])
    for text, n in r["log_problems"].items():
        p("     %5d  %s" % (n, text))
    for name, ok, detail in r["goals"]:
        p("   %s  %s: %s" % ("PASS" if ok else "FAIL", name, detail))
    p("   mode %s: %s" % (r["mode"], "PASS" if r["goal_met"] else "FAIL"))
    p()


MEMORY_LABELS = (("in_use", "  live (operator new, MiB)"), ("heap", "  main malloc heap (MiB)"), ("arenas", "  other malloc arenas (MiB)"),
                 ("arena_count", "    their heaps"), ("stacks", "  thread stacks (MiB)"),
                 ("stack_count", "    stacks"), ("other_anon", "  other anonymous (MiB)"),
                 ("file", "  file-backed (MiB)"))


def captures_arg(text):
    """N (every mode) or mode=N,... (the modes not named keep their default)."""
    out = dict(DEFAULT_CAPTURES)
    parse = count_arg(0)
    if "=" not in text:
        return {m: parse(text) for m in MODES}
    for item in text.split(","):
        mode, _, n = item.partition("=")
        if mode not in MODES:
            raise argparse.ArgumentTypeError("unknown mode %s" % mode)
        out[mode] = parse(n)
    return out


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
    ap.add_argument("--modes", default="page,context,browser", help="comma-separated capture modes")
    ap.add_argument("--captures", type=captures_arg, default=dict(DEFAULT_CAPTURES),
                    help="captures per mode: N for every mode, or mode=N,...")
    ap.add_argument("--concurrency", type=count_arg(1), default=10, help="requests in flight")
    ap.add_argument("--workers", type=count_arg(1), default=8, help="the service's workers")
    ap.add_argument("--kill-every", type=count_arg(0), default=250,
                    help="a Chromium process of the service killed every this many captures "
                    "(0: none)")
    ap.add_argument("--capture-limit", type=seconds_arg, default=5,
                    help="GLIMPSOR_CHROMIUM_TIMEOUT, seconds")
    ap.add_argument("--request-limit", type=seconds_arg, default=30,
                    help="GLIMPSOR_SERVER_TIMEOUT, seconds")
    ap.add_argument("--client-limit", type=seconds_arg, default=None,
                    help="the client's limit per request, seconds (default: request limit + 15)")
    ap.add_argument("--warmup", type=count_arg(0), default=500,
                    help="captures of the mix before the RSS level is read")
    ap.add_argument("--sample-every", type=seconds_arg, default=1,
                    help="seconds between two RSS samples during the run")
    ap.add_argument("--settle-limit", type=seconds_arg, default=60,
                    help="seconds to wait for idle, and then for the levels, each time")
    ap.add_argument("--rss-tolerance", type=float, default=0.10,
                    help="allowed RSS growth, a fraction")
    ap.add_argument("--start-limit", type=seconds_arg, default=60,
                    help="seconds for the service to become ready")
    ap.add_argument("--stop-limit", type=seconds_arg, default=20,
                    help="seconds for the service to stop on SIGTERM before it is killed")
    ap.add_argument("--order", type=int, default=1,
                    help="order of the pages and choice of the browsers killed")
    ap.add_argument("--wrapper", default="",
                    help="a command the service runs under (blank-separated), such as "
                    "'heaptrack -o FILE'; its levels are read from the binary's process")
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
            results.append(run_mode(args, mode, args.captures[mode], root, pages))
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
    print("soak: %s (%s)" % ("PASS" if met else "FAIL", ", ".join(
        "%s %s" % (r["mode"], "PASS" if r["goal_met"] else "FAIL") for r in results)))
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
