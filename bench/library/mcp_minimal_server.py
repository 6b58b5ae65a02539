#!/usr/bin/env python3
"""The baseline agent server: a minimal MCP server on the Python standard library alone, one JSON-RPC
message per line on standard input and output, with one trivial tool."""
import json
import sys


def reply(id_, result):
    return {"id": id_, "jsonrpc": "2.0", "result": result}


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        message = json.loads(line)
        id_ = message.get("id")
        if id_ is None:
            continue
        method = message.get("method")
        if method == "initialize":
            out = reply(id_, {"capabilities": {"tools": {"listChanged": False}},
                              "protocolVersion": "2025-06-18",
                              "serverInfo": {"name": "baseline", "version": "1"}})
        elif method == "tools/list":
            out = reply(id_, {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]})
        elif method == "tools/call":
            out = reply(id_, {"content": [{"type": "text", "text": "ok"}]})
        elif method == "ping":
            out = reply(id_, {})
        else:
            out = {"error": {"code": -32601, "message": "Method not found"}, "id": id_, "jsonrpc": "2.0"}
        sys.stdout.write(json.dumps(out, separators=(",", ":")) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
