#!/usr/bin/env python3
"""The agent server's baseline: a plain MCP server on the Python standard library alone, one JSON-RPC
message per line, doing the same work as sorvi's search_refs and get_ref on the same library file.

  agent_baseline_server.py LIBRARY_FOLDER

search_refs {"query"}: the match's exact total and the newest 12 matches, each as a short record.
get_ref {"id"}: the reference's row, then its media file read whole and sent as Base64."""
import base64
import json
import os
import re
import sqlite3
import sys

PAGE = """SELECT refs.id, refs.title, refs.categories, refs.media_type FROM refs
  WHERE +refs.rowid IN (SELECT rowid FROM refs_fts WHERE refs_fts MATCH ?)
  ORDER BY refs.created_at DESC, refs.rowid DESC LIMIT 12"""


def fts(query):
    return " ".join('"' + w.lower() + '"*' for w in re.findall(r"\w+", query))


def search_refs(db, args):
    match = fts(args.get("query", ""))
    total = db.execute("SELECT count(*) FROM refs_fts WHERE refs_fts MATCH ?", (match,)).fetchone()[0]
    results = [{"id": i, "title": t, "categories": json.loads(c), "media": m} for i, t, c, m in db.execute(PAGE, (match,))]
    return [{"type": "text", "text": json.dumps({"results": results, "total": total}, indent=2)}]


def get_ref(db, root, args):
    row = db.execute("SELECT id, title, media_path, media_type FROM refs WHERE id = ?", (args["id"],)).fetchone()
    path = os.path.join(root, "media", row[2])
    with open(path, "rb") as f:
        data = base64.b64encode(f.read()).decode("ascii")
    summary = {"id": row[0], "title": row[1], "file": path}
    return [{"type": "text", "text": json.dumps(summary, indent=2)}, {"type": "image", "data": data, "mimeType": "image/png"}]


def main():
    root = sys.argv[1]
    db = sqlite3.connect("file:" + os.path.join(root, "library.db") + "?mode=ro", uri=True)
    for line in sys.stdin:
        message = json.loads(line)
        params = message.get("params", {})
        if message.get("method") == "tools/call":
            tool = search_refs(db, params["arguments"]) if params["name"] == "search_refs" else get_ref(db, root, params["arguments"])
            result = {"content": tool}
        else:
            result = {}
        sys.stdout.write(json.dumps({"id": message["id"], "jsonrpc": "2.0", "result": result}, separators=(",", ":")) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
