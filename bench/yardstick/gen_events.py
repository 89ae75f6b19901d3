# Event generator for the yardstick: writes hook events of exact sizes in three shapes.
#
# usage: /usr/bin/python3 gen_events.py OUTDIR NAME=SHAPE:BYTES [NAME=SHAPE:BYTES ...]
#
# Shapes (every file is one line of compact JSON and a final line feed, exactly BYTES long):
#   realistic  an agent's PostToolUse event (a small file written by the Write tool);
#   string     the Write tool's event whose bulk is one large "content" string in
#              tool_input: source code with quotes, backslashes, tabs, line feeds and
#              non-ASCII text of two, three and four UTF-8 bytes;
#   wide       an MCP query's event whose tool_response holds many small objects of
#              integers, doubles, booleans and short strings;
#   oversize   a Bash event whose bulk is in long strings of tool_input and tool_response,
#              with about 150 KB of short strings beside them (what remains after trimming).
# Strings are written in the form the relays write them again (escapes only where needed,
# non-ASCII as UTF-8, doubles with short exact binary fractions), so that a relay's request
# holds the event unchanged and requests of different relays can be compared byte for byte.
# The output is the same for the same arguments.
import json
import os
import random
import sys

SESSION = "3f6b2c1e-8d4a-4e7b-9a21-5c0d7e9f1a42"
HEAD = {
    "session_id": SESSION,
    "transcript_path": f"/home/user/.claude/projects/-home-user-project/{SESSION}.jsonl",
    "cwd": "/home/user/project",
    "permission_mode": "default",
}
FILLER = "PLACEHOLDER_FOR_BULK"


def dump(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def escaped(text):
    """The text as it stands between the quotes of a JSON string."""
    return dump(text)[1:-1]


def code_lines(rng):
    words = ["config", "request", "handler", "buffer", "résumé", "naïve", "données", "größe",
             "ключ", "значение", "設定", "読み込み", "🚀", "✓", "—"]
    while True:
        n = rng.randrange(1000)
        w = rng.choice(words)
        yield rng.choice([
            f"export function load_{n}(path: string): string {{",
            f"\tconst label = \"{w} #{n}\";",
            f"\tif (path.endsWith(\"\\\\\")) {{ return \"C:\\\\Users\\\\dev\\\\{w}\"; }}",
            f"  // {w}: {n} entries read, see \"notes/{w}.md\"",
            f"\tconsole.log(`{w} deployed ${{count}} services in {n} ms`);",
            f"    throw new Error(\"unexpected \\\"{w}\\\" at line {n}\");",
            "}",
            "",
            f"\tresult.push({{ id: {n}, name: '{w}', ok: true }});",
        ])


def fill_text(rng, budget):
    """Escaped string content of exactly budget bytes."""
    pieces, size = [], 0
    for line in code_lines(rng):
        piece = escaped(line + "\n")
        cost = len(piece.encode("utf-8"))
        if size + cost > budget:
            break
        pieces.append(piece)
        size += cost
    pieces.append("x" * (budget - size))
    return "".join(pieces)


def short_texts(rng, count):
    return [f"line {i}: {rng.choice(['ok', 'skipped', 'changed', 'ñ', 'ü'])} "
            f"src/module_{rng.randrange(10000)}/file_{i}.ts" for i in range(count)]


def with_bulk(template, bulks, size):
    """Writes the template with each FILLER string replaced by escaped text, the bulk
    shared out evenly, so that the whole line with its line feed is exactly size bytes."""
    text = dump(template)
    fixed = len(text.encode("utf-8")) - len(bulks) * len(FILLER) + 1
    budget = size - fixed
    if budget < 0:
        raise SystemExit(f"gen_events: {size} bytes is too small for this shape")
    parts = text.split(f"\"{FILLER}\"")
    out = [parts[0]]
    for i, rng in enumerate(bulks):
        share = budget // len(bulks) + (budget % len(bulks) if i == len(bulks) - 1 else 0)
        out.append("\"" + fill_text(rng, share) + "\"")
        out.append(parts[i + 1])
    return "".join(out)


def realistic(rng, size):
    event = dict(HEAD, prompt_id="7a1c9e20-4b3d-4f8e-a6c5-2d9b0e1f3c74",
                 hook_event_name="PostToolUse", tool_name="Write",
                 tool_input={"file_path": "/home/user/project/src/greeting.ts", "content": FILLER},
                 tool_response={"type": "create", "filePath": "/home/user/project/src/greeting.ts",
                                "success": True},
                 tool_use_id="toolu_01Hq7WcN4rJp9ZsKdT2mVxAe", duration_ms=14)
    return with_bulk(event, [rng], size)


def string_heavy(rng, size):
    event = dict(HEAD, hook_event_name="PreToolUse", tool_name="Write",
                 tool_input={"file_path": "/home/user/project/src/generated/big_module.ts",
                             "content": FILLER},
                 tool_use_id="toolu_01Hq7WcN4rJp9ZsKdT2mVxAe")
    return with_bulk(event, [rng], size)


def wide(rng, size):
    event = dict(HEAD, hook_event_name="PostToolUse", tool_name="mcp__warehouse__query",
                 tool_input={"sql": "SELECT id, score, ok, tag, dx FROM metrics"},
                 tool_response={"rows": [], "note": FILLER},
                 tool_use_id="toolu_01Hq7WcN4rJp9ZsKdT2mVxAe")
    rows = event["tool_response"]["rows"]
    # Each row is about 63 bytes; keep 512 bytes for the note that pads to the exact size.
    fixed = len(dump(event).encode("utf-8")) + 1
    budget, used = size - fixed - 512, 0
    while True:
        i = len(rows)
        row = {"id": 100000 + i, "score": rng.randrange(80000) / 8, "ok": rng.random() < 0.5,
               "tag": f"k{rng.randrange(4096):03x}", "dx": -rng.randrange(1, 5000)}
        cost = len(dump(row).encode("utf-8")) + 1
        if used + cost > budget:
            break
        rows.append(row)
        used += cost
    return with_bulk(event, [rng], size)


def oversize(rng, size):
    event = dict(HEAD, hook_event_name="PostToolUse", tool_name="Bash",
                 tool_input={"command": "./scripts/export.sh --all", "description": "Export data",
                             "stdin": FILLER},
                 tool_response={"stdout": FILLER, "stderr": "", "interrupted": False,
                                "summary": short_texts(rng, 3600)},
                 tool_use_id="toolu_01Hq7WcN4rJp9ZsKdT2mVxAe")
    return with_bulk(event, [random.Random(rng.random()), random.Random(rng.random())], size)


SHAPES = {"realistic": realistic, "string": string_heavy, "wide": wide, "oversize": oversize}


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__ or "usage: gen_events.py OUTDIR NAME=SHAPE:BYTES ...")
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for spec in sys.argv[2:]:
        name, _, rest = spec.partition("=")
        shape, _, size = rest.partition(":")
        size = int(size)
        line = SHAPES[shape](random.Random(f"{shape}:{size}"), size) + "\n"
        data = line.encode("utf-8")
        if len(data) != size:
            raise SystemExit(f"gen_events: {name} came out {len(data)} bytes, wanted {size}")
        json.loads(data)  # well-formed, or fail here rather than in the relays
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
