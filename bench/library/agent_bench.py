#!/usr/bin/env python3
"""The agent server's tool calls side by side with a plain Python standard-library server doing the
same work on the same library file (agent_baseline_server.py), batch by batch, alternating which
goes first, every answer checked against the other side's:

  search_refs  {"query": "hover card"} on a library of 10,000 references: the total and page of 12;
  get_ref      a reference whose media is a 1 MB picture: its row, the file read and sent as Base64.

  agent_bench.py SEED PROGRAM [ARGS...]     (SEED: mcp_seed; PROGRAM ARGS: "sorvi mcp")

Libraries are kept under $SORVI_BENCH_HOME (default /tmp/sorvi-agent-bench)."""
import base64
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BATCHES = int(os.environ.get("SORVI_BENCH_BATCHES", "15"))
CALLS = int(os.environ.get("SORVI_BENCH_CALLS", "20"))
REFS = int(os.environ.get("SORVI_BENCH_REFS", "10000"))
PICTURE = 1_000_000


class Server:
    def __init__(self, command, home):
        self.p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=dict(os.environ, HOME=home))
        self.n = 0

    def call(self, tool, arguments):
        self.n += 1
        message = {"jsonrpc": "2.0", "id": self.n, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}
        self.p.stdin.write((json.dumps(message) + "\n").encode())
        self.p.stdin.flush()
        answer = json.loads(self.p.stdout.readline())
        assert answer["id"] == self.n and "isError" not in answer["result"], str(answer)[:300]
        return answer["result"]["content"]

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def library(seed, home, refs):
    root = os.path.join(home, ".sorvi")
    if not os.path.exists(os.path.join(root, "library.db")):
        print(f"writing a library to {root} ...", file=sys.stderr)
        ids = json.loads(subprocess.run([seed, root], check=True, capture_output=True).stdout)
        if refs:
            subprocess.run([seed, root, "--refs", str(refs)], check=True)
        with open(os.path.join(home, "ids.json"), "w") as f:
            json.dump(ids, f)
    with open(os.path.join(home, "ids.json")) as f:
        return root, json.load(f)


def side_by_side(name, ours, baseline):
    def batch(f):
        t0 = time.perf_counter()
        for _ in range(CALLS):
            f()
        return (time.perf_counter() - t0) * 1000 / CALLS

    batch(ours)
    batch(baseline)
    o, b, r = [], [], []
    for i in range(BATCHES):
        if i % 2 == 0:
            x, y = batch(ours), batch(baseline)
        else:
            y, x = batch(baseline), batch(ours)
        o.append(x)
        b.append(y)
        r.append(x / y)
    med = statistics.median
    print(f"{name:12} sorvi mcp {med(o):7.3f} ms  plain server {med(b):7.3f} ms  ratio {med(r):.2f}"
          f" ({min(r):.2f}-{max(r):.2f}), {BATCHES} batches of {CALLS}")


def main():
    seed, program = sys.argv[1], sys.argv[2:]
    base = os.environ.get("SORVI_BENCH_HOME", "/tmp/sorvi-agent-bench")
    baseline = [sys.executable, os.path.join(HERE, "agent_baseline_server.py")]

    # search_refs: the same page and total.
    home = os.path.join(base, f"search-{REFS}")
    root, _ = library(seed, home, REFS)
    ours, plain = Server(program, home), Server(baseline + [root], home)
    args = {"query": "hover card"}
    page = lambda content: (lambda a: ([r["id"] for r in a["results"]], a["total"]))(json.loads(content[0]["text"]))
    assert page(ours.call("search_refs", args)) == page(plain.call("search_refs", args)), "the pages differ"
    side_by_side("search_refs", lambda: ours.call("search_refs", args), lambda: plain.call("search_refs", args))
    ours.close()
    plain.close()

    # get_ref: a picture of 1 MB in place of the small library's image.
    home = os.path.join(base, "picture")
    root, ids = library(seed, home, 0)
    import sqlite3
    db = sqlite3.connect(os.path.join(root, "library.db"))
    media = os.path.join(root, "media", db.execute("SELECT media_path FROM refs WHERE id = ?", (ids["image"],)).fetchone()[0])
    db.close()
    if os.path.getsize(media) != PICTURE:
        with open(media, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(PICTURE - 8))
    with open(media, "rb") as f:
        want = base64.b64encode(f.read()).decode()
    ours, plain = Server(program, home), Server(baseline + [root], home)
    args = {"id": ids["image"]}
    for server in (ours, plain):
        images = [c for c in server.call("get_ref", args) if c["type"] == "image"]
        assert len(images) == 1 and images[0]["data"] == want, "the picture differs"
    side_by_side("get_ref 1 MB", lambda: ours.call("get_ref", args), lambda: plain.call("get_ref", args))
    ours.close()
    plain.close()


if __name__ == "__main__":
    main()
