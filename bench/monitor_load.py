#!/usr/bin/env python3
"""velmar-monitor under big requests: 16 clients each send an 8 MB request of about 4
million array elements while 30 Cursor hooks run at once and ctl makes a round trip.

usage: bench/monitor_load.py [--rounds N] [--big N] [--json] HOOK MONITOR [MONITOR...]

Each round runs every MONITOR once, in turn (old and new alternate, so that the load of
the machine falls on both alike). Per monitor it prints the ctl round trip time (median and
worst), how many Cursor hooks got the monitor's deny and how many their fallback (allow),
how many big requests were answered, and the monitor's peak resident memory (VmHWM).
"""
import argparse
import os
import socket
import statistics
import subprocess
import tempfile
import threading
import time

CURSOR_EVENT = b'{"hook_event_name":"beforeShellExecution","command":"rm -rf build","cwd":"/p"}'


def big_request():
    return (b'{"v":1,"app":"claude","hook":{"hook_event_name":"Stop","a":[0' +
            b',0' * 3_989_999 + b']}}\n')


def wait_for(path, seconds=10):
    end = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise SystemExit("the monitor did not start")
        time.sleep(0.02)


def one_run(hook, monitor, big_count, json_mode, request):
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "m.sock")
        args = [monitor, "--socket", sock, "--reply", '{"permission":"deny"}']
        if json_mode:
            args.append("--json")
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            wait_for(sock)
            env = dict(os.environ, VELMAR_SOCKET=sock, TERM_PROGRAM="vscode")
            answered = []

            def send_big():
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(sock)
                    s.sendall(request)
                    reply = s.makefile("rb").read()
                    answered.append(reply.startswith(b'{"output"'))
                except OSError:
                    answered.append(False)
                finally:
                    s.close()

            senders = [threading.Thread(target=send_big) for _ in range(big_count)]
            for t in senders:
                t.start()
            time.sleep(0.3)  # the big requests are on their way
            hooks = [subprocess.Popen([hook, "cursor", "beforeShellExecution"], env=env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                     for _ in range(30)]
            for h in hooks:
                h.stdin.write(CURSOR_EVENT)
                h.stdin.close()
            start = time.monotonic()
            subprocess.run([hook, "ctl", "snapshot"], env=env, stdout=subprocess.DEVNULL)
            ctl = time.monotonic() - start
            outs = [h.stdout.read() for h in hooks]
            for h in hooks:
                h.wait()
            for t in senders:
                t.join()
            deny = sum(1 for o in outs if b'"deny"' in o)
            with open(f"/proc/{proc.pid}/status") as f:
                hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))
            return ctl, deny, 30 - deny, sum(answered), hwm
        finally:
            proc.terminate()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--big", type=int, default=16)
    parser.add_argument("--json", action="store_true")
    parser.add_argument("hook")
    parser.add_argument("monitors", nargs="+")
    a = parser.parse_args()
    request = big_request()
    results = {m: [] for m in a.monitors}
    for _ in range(a.rounds):
        for m in a.monitors:
            results[m].append(one_run(a.hook, m, a.big, a.json, request))
    mode = "--json" if a.json else "text"
    print(f"{a.big} big requests ({len(request)} bytes each), 30 Cursor hooks, one ctl "
          f"round trip; {mode}; {a.rounds} rounds")
    for m, runs in results.items():
        ctl = [r[0] * 1000 for r in runs]
        print(f"{m}\n  ctl round trip ms: median {statistics.median(ctl):.0f}, worst "
              f"{max(ctl):.0f}\n  Cursor hooks deny/fallback per round: "
              f"{', '.join(f'{r[1]}/{r[2]}' for r in runs)}\n  big requests answered per "
              f"round: {', '.join(str(r[3]) for r in runs)} of {a.big}\n  peak RSS MB: "
              f"{', '.join(str(r[4] // 1024) for r in runs)}")


if __name__ == "__main__":
    main()
