#!/usr/bin/env python3
"""An MCP server whose answers are far larger than any client keeps, each in a
different field: newline-delimited JSON-RPC 2.0 on stdin/stdout. Every tool
takes "bytes" (how large its answer grows) and answers one line.

  huge_type     one item whose "type" holds the bytes
  many_items    as many empty items as the bytes allow
  long_text     one text item of the bytes
  long_escapes  one text item of the bytes, each character written as an escape
  nested        a resource item whose inner text holds the bytes, inside deep "_meta"
  meta_first    a "_meta" of the bytes before a short text

  --tools N     list N tools (a large listing)
"""
import json
import sys

args = sys.argv[1:]
TOOL_COUNT = int(args[args.index("--tools") + 1]) if "--tools" in args else 0
NAMES = ["huge_type", "many_items", "long_text", "long_escapes", "nested", "meta_first"]


def out(raw: bytes):
    sys.stdout.buffer.write(raw + b"\n")
    sys.stdout.buffer.flush()


def send(obj):
    out(json.dumps(obj, separators=(",", ":")).encode())


def answer(req_id, result_text: bytes):
    out(b'{"jsonrpc":"2.0","id":' + str(req_id).encode() + b',"result":' + result_text + b"}")


def call_tool(req_id, name, size):
    if name == "huge_type":
        answer(req_id, b'{"content":[{"type":"' + b"t" * size + b'","text":"x"}]}')
    elif name == "many_items":
        item = b'{"type":"text","text":""}'
        count = max(1, size // (len(item) + 1))
        answer(req_id, b'{"content":[' + b",".join([item] * count) + b"]}")
    elif name == "long_text":
        answer(req_id, b'{"content":[{"type":"text","text":"' + b"a" * size + b'"}]}')
    elif name == "long_escapes":
        answer(req_id, b'{"content":[{"type":"text","text":"' + b"\\u00e9" * (size // 6) + b'"}]}')
    elif name == "nested":
        deep = b'{"k":' * 100 + b"1" + b"}" * 100
        answer(req_id, b'{"_meta":' + deep + b',"content":[{"type":"resource","resource":{"uri":"file:///x","text":"' +
               b"r" * size + b'"}},{"type":"text","text":"after"}]}')
    elif name == "meta_first":
        answer(req_id, b'{"_meta":{"pad":"' + b"m" * size + b'","more":["' + b'","'.join([b"p" * 1000] * (size // 1000)) +
               b'"]},"content":[{"type":"text","text":"short"}]}')
    else:
        send({"jsonrpc": "2.0", "id": req_id, "error": {"code": -32601, "message": "unknown tool " + name}})


def tools():
    listed = [{"name": n, "inputSchema": {"type": "object", "properties": {"bytes": {"type": "integer"}}}} for n in NAMES]
    for i in range(TOOL_COUNT):
        listed.append({"name": "tool_%d" % i, "description": "Tool number %d of a large listing" % i,
                       "inputSchema": {"type": "object", "properties": {"value": {"type": "string"}}}})
    return listed


def main():
    for raw in sys.stdin.buffer:
        msg = json.loads(raw)
        if "id" not in msg:
            continue
        req_id, method = msg["id"], msg.get("method")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": req_id, "result": {
                "protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "hostile", "version": "1"}}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": req_id, "result": {"tools": tools()}})
        elif method == "tools/call":
            params = msg["params"]
            call_tool(req_id, params["name"], int((params.get("arguments") or {}).get("bytes", 0)))
        else:
            send({"jsonrpc": "2.0", "id": req_id, "error": {"code": -32601, "message": "Method not found"}})


main()
