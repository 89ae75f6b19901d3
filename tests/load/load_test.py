#!/usr/bin/env python3
"""Many hooks at once: starts N hook processes concurrently against (a) no application,
(b) a fast application and (c) an application that holds every connection without
answering, all on a Unix socket in a fresh temporary directory (loopback only).

Every process must exit 0 with nothing on standard error, within its bound; in (b) the
application must see exactly one well-formed request per process and each process must
print its own answer. Prints the wall time of each case and its slowest process; exits 1
when any check fails.

Usage: tests/load/load_test.py [--bin build/velmar-hook] [--count 200] [--slack 2.0]
"""

import argparse
import json
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOOK_DEADLINE = 1.0  # the hook's reply deadline
CONNECT_WAIT = 0.3  # the hook's connect wait
FALLBACK = b'{"permission":"allow"}\n'
CURSOR_EVENT = b'{"hook_event_name":"beforeShellExecution","command":"ls"}'
REQUEST_KEYS = ["v", "app", "ppids", "parent_names", "env", "hook"]
CASE_TIMEOUT = 60.0  # a process still running after this is killed and counted as failed


class App:
    """A fake application on its own thread: reads each connection's request line and
    either answers it at once (fast) or never (holding), then waits for the hook to hang
    up. Records every request line and anything sent after it."""

    def __init__(self, path, answer):
        self.answer = answer
        self.requests = []  # the first line of each connection
        self.extra = []  # bytes that followed a request line on the same connection
        self.connections = 0
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(1024)
        self.sock.setblocking(False)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.sock, selectors.EVENT_READ, None)
        self.wake_r, self.wake_w = socket.socketpair()
        self.sel.register(self.wake_r, selectors.EVENT_READ, "wake")
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def stop(self):
        self.wake_w.send(b"x")
        self.thread.join(10)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()
        self.wake_w.close()

    def serve(self):
        while True:
            for key, _ in self.sel.select():
                if key.data == "wake":
                    return
                if key.data is None:
                    self.accept()
                else:
                    self.read(key.fileobj, key.data)

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return
            conn.setblocking(False)
            self.connections += 1
            self.sel.register(conn, selectors.EVENT_READ, {"buf": b"", "done": False})

    def read(self, conn, state):
        try:
            data = conn.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            if not state["done"]:
                self.requests.append(state["buf"])  # no line feed: recorded as it is
            elif state["buf"]:
                self.extra.append(state["buf"])
            self.sel.unregister(conn)
            conn.close()
            return
        state["buf"] += data
        if state["done"] or b"\n" not in state["buf"]:
            return
        line, _, rest = state["buf"].partition(b"\n")
        self.requests.append(line + b"\n")
        state["buf"] = rest
        state["done"] = True
        if self.answer is not None:
            try:
                conn.sendall(self.answer(line))
            except OSError:
                pass


def fast_answer(line):
    """Answers with the sequence number the event carries, so that each process can be
    checked to print its own answer."""
    try:
        seq = json.loads(line)["hook"]["seq"]
    except (ValueError, KeyError, TypeError):
        seq = None
    return json.dumps({"output": {"seq": seq}}, separators=(",", ":")).encode() + b"\n"


def run_processes(binary, socket_path, count, agent, events):
    """Starts count hooks, each waiting on its standard input, then hands all of them their
    event at once, so that they run concurrently. Returns a list of (exit status, out, err,
    seconds from its event to its exit, killed) and the wall time from the first event to
    the last exit."""
    env = dict(os.environ, VELMAR_SOCKET=socket_path)
    procs = [subprocess.Popen([binary, agent], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env) for _ in range(count)]
    released = [0.0] * count
    ended = [0.0] * count
    outputs = [None] * count
    killed = set()

    def collect(i, proc):
        out = proc.stdout.read()
        err = proc.stderr.read()
        proc.wait()
        ended[i] = time.monotonic()
        outputs[i] = (proc.returncode, out, err)

    threads = [threading.Thread(target=collect, args=(i, p)) for i, p in enumerate(procs)]
    for t in threads:
        t.start()

    def kill_stragglers():
        for i, p in enumerate(procs):
            if p.poll() is None:
                killed.add(i)
                p.kill()

    watchdog = threading.Timer(CASE_TIMEOUT, kill_stragglers)
    watchdog.start()
    wall_start = time.monotonic()
    for i, p in enumerate(procs):
        released[i] = time.monotonic()
        try:
            p.stdin.write(events[i])
            p.stdin.close()
        except OSError:
            pass
    for t in threads:
        t.join()
    wall = time.monotonic() - wall_start
    watchdog.cancel()
    # A process that ended before its event was written shows a negative time.
    results = [outputs[i] + (ended[i] - released[i], i in killed) for i in range(count)]
    return results, wall


def well_formed(line, agent):
    """The request's event, or None when the line is not a well-formed request."""
    if not line.endswith(b"\n") or line.count(b"\n") != 1:
        return None
    try:
        req = json.loads(line)
    except ValueError:
        return None
    if not isinstance(req, dict) or list(req.keys()) != REQUEST_KEYS:
        return None
    if req["v"] != 1 or req["app"] != agent:
        return None
    if not all(isinstance(p, int) for p in req["ppids"]):
        return None
    if not all(isinstance(n, str) for n in req["parent_names"]):
        return None
    if not (isinstance(req["ppids"], list) and len(req["ppids"]) == len(req["parent_names"])):
        return None
    if not all(isinstance(v, str) for v in req["env"].values()):
        return None
    return req["hook"]


def run_case(label, binary, count, bound, min_elapsed, agent, events, expected_out, app=None,
             socket_path=None):
    results, wall = run_processes(binary, socket_path, count, agent, events)
    problems = []
    slowest_i = max(range(count), key=lambda i: results[i][3])
    fastest_i = min(range(count), key=lambda i: results[i][3])
    for i, (status, out, err, elapsed, timed_out) in enumerate(results):
        what = []
        if timed_out:
            what.append("killed after %.0f s" % CASE_TIMEOUT)
        if status != 0:
            what.append("exit status %s" % status)
        if err:
            what.append("stderr %r" % err[:200])
        if out != expected_out(i):
            what.append("stdout %r, wanted %r" % (out[:200], expected_out(i)))
        if elapsed > bound:
            what.append("took %.3f s, bound %.3f s" % (elapsed, bound))
        if elapsed < 0:
            what.append("ended before its event was written")
        elif elapsed < min_elapsed:
            what.append("took %.3f s, less than %.3f s" % (elapsed, min_elapsed))
        if what:
            problems.append("process %d: %s" % (i, "; ".join(what)))
    if app is not None:
        problems += app_problems(app, count, agent, events)
    print("case %s: %d processes, wall %.3f s, slowest %.3f s (process %d), fastest %.3f s, "
          "bound %.3f s: %s" % (label, count, wall, results[slowest_i][3], slowest_i,
                                results[fastest_i][3], bound, "ok" if not problems else "FAILED"))
    for p in problems[:20]:
        print("  " + p)
    if len(problems) > 20:
        print("  ... and %d more" % (len(problems) - 20))
    return not problems


def app_problems(app, count, agent, events):
    problems = []
    if app.connections != count:
        problems.append("application: %d connections, wanted %d" % (app.connections, count))
    if app.extra:
        problems.append("application: %d connections sent more after the request line: %r"
                        % (len(app.extra), app.extra[0][:100]))
    seen = {}
    for line in app.requests:
        hook = well_formed(line, agent)
        if hook is None:
            problems.append("application: malformed request %r" % line[:200])
            continue
        seq = hook.get("seq") if isinstance(hook, dict) else None
        if seq is None or not 0 <= seq < count or json.dumps(hook).encode() != \
                json.dumps(json.loads(events[seq])).encode():
            problems.append("application: request with an unexpected event %r" % line[:200])
            continue
        seen[seq] = seen.get(seq, 0) + 1
    for i in range(count):
        if seen.get(i, 0) != 1:
            problems.append("application: %d requests from process %d" % (seen.get(i, 0), i))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "velmar-hook"))
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--slack", type=float, default=2.0,
                        help="seconds allowed beyond each bound for start-up on a loaded machine")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    if not os.access(binary, os.X_OK):
        print("no executable at %s" % binary)
        return 2

    count = args.count
    cursor_events = [CURSOR_EVENT] * count
    codex_events = [b'{"hook_event_name":"PreToolUse","tool_name":"Bash","seq":%d}' % i
                    for i in range(count)]
    ok = True
    tmp = tempfile.mkdtemp(prefix="vh-load-", dir="/tmp")
    try:
        path = os.path.join(tmp, "velmar.sock")

        # (a) nothing at the socket path: the permission fallback at once.
        ok &= run_case("a (no application)", binary, count, CONNECT_WAIT + args.slack, 0.0,
                       "cursor", cursor_events, lambda i: FALLBACK, socket_path=path)

        # (b) an application that answers every request at once.
        app = App(path, fast_answer)
        try:
            ok &= run_case("b (fast application)", binary, count, HOOK_DEADLINE + args.slack,
                           0.0, "codex", codex_events,
                           lambda i: b'{"seq":%d}\n' % i, app=app, socket_path=path)
        finally:
            app.stop()
            os.unlink(path)

        # (c) an application that takes every request and never answers: each hook gives
        # up at its deadline, about 1 s after it started connecting.
        app = App(path, None)
        try:
            ok &= run_case("c (holding application)", binary, count,
                           HOOK_DEADLINE + args.slack, HOOK_DEADLINE - 0.05, "cursor",
                           cursor_events, lambda i: FALLBACK, socket_path=path)
        finally:
            app.stop()
            os.unlink(path)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print("load test: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
