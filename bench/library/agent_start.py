#!/usr/bin/env python3
"""Agent server start and peak memory, side by side with a minimal Python standard-library MCP server,
the two started alternately, pair by pair, in one run.

  agent_start.py SEED PROGRAM [ARGS...]     (SEED: mcp_seed; PROGRAM ARGS: "sorvi mcp")

Each start: the process is spawned, "initialize" is sent, and the time to its answer is the start
time; then one tools/call (search_refs "hover card" on 10,000 references for sorvi, the trivial tool
for the baseline) is answered, and the peak resident memory (VmHWM) is read before input closes.
The library is kept in $SORVI_BENCH_HOME (default /tmp/sorvi-mcp-bench-10000)."""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PAIRS = int(os.environ.get("SORVI_BENCH_PAIRS", "21"))
REFS = int(os.environ.get("SORVI_BENCH_REFS", "10000"))


def run_once(command, home, tool, arguments):
    env = dict(os.environ, HOME=home)
    start = time.perf_counter()
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    p.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}\n')
    p.stdin.flush()
    first = p.stdout.readline()
    started = time.perf_counter() - start
    assert json.loads(first)["id"] == 1, first
    call = {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": tool, "arguments": arguments}}
    p.stdin.write((json.dumps(call) + "\n").encode())
    p.stdin.flush()
    answer = json.loads(p.stdout.readline())
    assert "isError" not in answer["result"], answer
    peak_kib = 0
    with open(f"/proc/{p.pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                peak_kib = int(line.split()[1])
    p.stdin.close()
    p.wait()
    return started * 1000, peak_kib / 1024


def main():
    seed, program = sys.argv[1], sys.argv[2:]
    home = os.environ.get("SORVI_BENCH_HOME", f"/tmp/sorvi-mcp-bench-{REFS}")
    if not os.path.exists(os.path.join(home, ".sorvi", "library.db")):
        print(f"writing {REFS} references to {home}/.sorvi ...", file=sys.stderr)
        subprocess.run([seed, os.path.join(home, ".sorvi"), "--refs", str(REFS)], check=True)
    baseline = [sys.executable, os.path.join(HERE, "mcp_minimal_server.py")]
    ours_start, ours_peak, base_start, base_peak, ratios = [], [], [], [], []
    run_once(program, home, "search_refs", {"query": "hover card"})
    run_once(baseline, home, "echo", {})
    for _ in range(PAIRS):
        s, m = run_once(program, home, "search_refs", {"query": "hover card"})
        bs, bm = run_once(baseline, home, "echo", {})
        ours_start.append(s)
        ours_peak.append(m)
        base_start.append(bs)
        base_peak.append(bm)
        ratios.append(s / bs)
    med = statistics.median
    print(f"start to first answer: sorvi mcp {med(ours_start):.1f} ms, python baseline {med(base_start):.1f} ms,"
          f" median ratio {med(ratios):.2f} ({PAIRS} pairs)")
    print(f"peak memory (VmHWM) after search_refs on {REFS} refs: sorvi mcp {med(ours_peak):.1f} MiB,"
          f" python baseline {med(base_peak):.1f} MiB")


if __name__ == "__main__":
    main()
