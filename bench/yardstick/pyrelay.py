# Peer relay in Python 3 with the json module: the hook relay path as a user would write it,
# for comparison only.
#
# usage: /usr/bin/python3 pyrelay.py AGENT [EVENT]   (the socket is $VELMAR_SOCKET)
#
# Same job as the hook: parse standard input, complete the event name, walk the ancestors in
# /proc, drop foreign events, gather the environment map, write the request as one compact
# line, trim long strings of the tool members once if it is over the frame limit, connect
# within 300 ms, send and receive the first frame within 1 s, wait once more after a hold
# frame, and print the output or the permission fallback. Depth limits are not checked:
# the generated events do not need them.
import json
import os
import socket
import sys
import time

MAX_FRAME_BYTES = 8388608
STRING_LIMIT = 4096
AGENTS = {"claude", "codex", "cursor", "gemini", "copilot", "opencode", "antigravity",
          "grok", "t3"}
ENV_NAMES = ["TERM_PROGRAM", "__CFBundleIdentifier", "CLAUDE_CODE_HOST_SESSION_ID",
             "CODEX_THREAD_ID", "CURSOR_PROJECT_DIR", "CLAUDE_CONFIG_DIR", "CODEX_HOME"]
FALLBACK_EVENTS = {"preToolUse", "beforeMCPExecution", "beforeShellExecution"}


def reject_constant(name):
    raise ValueError(name)


def parent_chain():
    pids, names = [], []
    current = os.getpid()
    for _ in range(8):
        try:
            with open(f"/proc/{current}/stat", "rb") as f:
                stat = f.read()
            parent = int(stat[stat.rindex(b")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            break
        if parent == 0 or parent == current:
            break
        try:
            with open(f"/proc/{parent}/comm", "rb") as f:
                name = f.read()
            if name.endswith(b"\n"):
                name = name[:-1]
            name = name.rstrip(b"\0").decode("utf-8")
            if name:
                pids.append(parent)
                names.append(name)
        except (OSError, UnicodeDecodeError):
            pass
        current = parent
    return pids, names


def is_foreign(app, names, event):
    if app != "claude":
        return False
    if isinstance(event, dict) and ("cursor_version" in event or "workspaceRoot" in event):
        return True
    if "CURSOR_VERSION" in os.environ or "GROK_SESSION_ID" in os.environ:
        return True
    return any(n in ("cursor-agent", "grok") for n in names)


def blank_large_strings(v):
    if isinstance(v, str):
        return "" if len(v.encode("utf-8")) > STRING_LIMIT else v
    if isinstance(v, list):
        for i, e in enumerate(v):
            v[i] = blank_large_strings(e)
    elif isinstance(v, dict):
        for k, e in v.items():
            v[k] = blank_large_strings(e)
    return v


def encode(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n"


def receive(sock, pending, deadline):
    """One line from the socket; returns (line, rest) or (None, b"")."""
    while b"\n" not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or len(pending) > MAX_FRAME_BYTES:
            return None, b""
        sock.settimeout(left)
        chunk = sock.recv(8192)
        if not chunk:
            return None, b""
        pending += chunk
    end = pending.index(b"\n") + 1
    if end > MAX_FRAME_BYTES:
        return None, b""
    return pending[:end], pending[end:]


def decode_frame(line):
    """("reply", output or None), ("hold", bool) or (None, None)."""
    try:
        frame = json.loads(line.decode("utf-8"), parse_constant=reject_constant)
    except ValueError:
        return None, None
    if isinstance(frame, dict):
        if isinstance(frame.get("hold"), bool):
            return "hold", frame["hold"]
        if "hold" not in frame and set(frame) <= {"output"}:
            return "reply", frame.get("output")
        return None, None
    if isinstance(frame, list) and len(frame) == 1:
        return "reply", frame[0]
    return None, None


def exchange(request_bytes):
    path = os.environ.get("VELMAR_SOCKET")
    if not path:
        return None, None
    deadline = time.monotonic() + 1.0
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.settimeout(0.3)
        sock.connect(path)
        sock.settimeout(max(deadline - time.monotonic(), 1e-6))
        sock.sendall(request_bytes)
        line, rest = receive(sock, b"", deadline)
        if line is None:
            return None, None
        kind, value = decode_frame(line)
        if kind == "hold" and value:
            line, rest = receive(sock, rest, time.monotonic() + 590.0)
            if line is None:
                return None, None
            kind, value = decode_frame(line)
        return kind, value
    except OSError:
        return None, None
    finally:
        sock.close()


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in AGENTS:
        return
    app = sys.argv[1]
    try:
        event = json.loads(sys.stdin.buffer.read().decode("utf-8"),
                           parse_constant=reject_constant)
    except ValueError:
        return
    if (len(sys.argv) > 2 and isinstance(event, dict) and "hook_event_name" not in event
            and "hookEventName" not in event):
        event["hook_event_name"] = sys.argv[2]
    pids, names = parent_chain()
    if is_foreign(app, names, event):
        return
    fallback = (app == "cursor" and isinstance(event, dict)
                and isinstance(event.get("hook_event_name"), str)
                and event["hook_event_name"] in FALLBACK_EVENTS)
    env = {}
    for name in ENV_NAMES:
        value = os.environb.get(name.encode())
        if value is not None:
            try:
                env[name] = value.decode("utf-8")
            except UnicodeDecodeError:
                pass
    request = {"v": 1, "app": app, "ppids": pids, "parent_names": names,
               "env": dict(sorted(env.items(), key=lambda kv: kv[0].encode())), "hook": event}
    try:
        data = encode(request)
        if len(data) > MAX_FRAME_BYTES:
            if isinstance(event, dict):
                for key in ("tool_input", "tool_response"):
                    if key in event:
                        event[key] = blank_large_strings(event[key])
                call = event.get("toolCall")
                if isinstance(call, dict) and "args" in call:
                    call["args"] = blank_large_strings(call["args"])
            data = encode(request)
    except UnicodeEncodeError:  # a lone surrogate from a \u escape
        return
    kind, output = (None, None) if len(data) > MAX_FRAME_BYTES else exchange(data)
    if kind == "reply":
        if output is not None:
            sys.stdout.buffer.write(encode(output))
    elif fallback:
        sys.stdout.buffer.write(encode({"permission": "allow"}))


if __name__ == "__main__":
    main()
