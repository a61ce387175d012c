#!/usr/bin/env python3
"""A small MCP server for the client's tests: newline-delimited JSON-RPC 2.0
on stdin/stdout, with switches that make it misbehave in the ways real
servers do.

  --log FILE            append every line received to FILE
  --exit-at-once        exit before reading anything
  --hang                read requests, never answer
  --noise               surround every reply with lines the client must skip
  --tools-error         answer tools/list with an error object
  --tools-missing       answer tools/list without a "tools" key
  --bad-tool            one tool definition without a name
  --protocol VERSION    report this protocol version
  --repeated-keys       answer tools/list with a tool definition that gives a key twice
  --lone-surrogate      a tool description that ends in half a surrogate pair
  --ignore-eof          keep running (with a child in its process group) after
                        its input ends
"""
import json
import os
import select
import sys
import time

args = sys.argv[1:]
def flag(name):
    return name in args
def option(name, default=None):
    return args[args.index(name) + 1] if name in args else default

LOG = option("--log")
PROTOCOL = option("--protocol", "2024-11-05")

TOOLS = [
    {"name": "echo", "description": "Echo the text back",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "bare"},
    {"name": "slow", "description": "Answers once the file named by 'release' exists"},
    {"name": "null_result"}, {"name": "number_result"}, {"name": "error_and_result"},
    {"name": "flagged"}, {"name": "invalid_utf8"}, {"name": "env"}, {"name": "cwd"}, {"name": "exit"},
    {"name": "endless_line"},
    {"name": "repeated_key"}, {"name": "repeated_key_in_item"}, {"name": "repeated_key_in_arguments"},
    {"name": "lone_surrogate"}, {"name": "ask_client"}, {"name": "hang"}, {"name": "big"}, {"name": "pids"},
]
CHILD = None


def out(raw: bytes):
    sys.stdout.buffer.write(raw + b"\n")
    sys.stdout.buffer.flush()


def send(obj):
    out(json.dumps(obj, separators=(",", ":")).encode())


def log(line: bytes):
    if LOG:
        with open(LOG, "ab") as f:
            f.write(line.rstrip(b"\n") + b"\n")


def noise(req_id):
    out(b"starting up... not json")
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})
    send({"jsonrpc": "2.0", "id": 900, "method": "roots/list"})
    send({"jsonrpc": "2.0", "id": req_id + 1000, "result": {"wrong": True}})
    out(b"")
    out(b"    ")
    send({"id": req_id, "result": {"missing": "jsonrpc"}})
    send({"jsonrpc": "2.0", "id": str(req_id), "result": {"text": "id"}})


def text_result(text):
    return {"content": [{"type": "text", "text": text}]}


def call_tool(req_id, name, arguments):
    if name == "echo":
        return {"result": text_result(arguments.get("text", ""))}
    if name == "slow":
        release = arguments["release"]
        while not os.path.exists(release):
            time.sleep(0.01)
        # Whether a later request already waits in the pipe. The tests send
        # their next call only once this one is in the log, so the reader
        # holds nothing past it; a client that waits for each reply has not
        # written the next yet.
        ready, _, _ = select.select([sys.stdin], [], [], 0)
        return {"result": text_result("overlap" if ready else "alone")}
    if name == "null_result":
        return {"result": None}
    if name == "number_result":
        return {"result": 42}
    if name == "error_and_result":
        return {"result": text_result("ignored"), "error": {"code": -32000, "message": "tool blew up", "data": 1}}
    if name == "flagged":
        return {"result": {"isError": True, "content": [
            {"type": "text", "text": "first"}, {"type": "image", "data": "AAAA", "mimeType": "image/png"},
            {"type": "text", "text": "third"}]}}
    if name == "invalid_utf8":
        out(b'{"jsonrpc":"2.0","id":' + str(req_id).encode() + b',"result":"\xff\xfe"}')
        return None
    if name == "repeated_key":
        out(b'{"jsonrpc":"2.0","id":' + str(req_id).encode() +
            b',"result":{"content":[],"content":[{"type":"text","text":"second"}]}}')
        return None
    if name == "repeated_key_in_item":
        out(b'{"jsonrpc":"2.0","id":' + str(req_id).encode() +
            b',"result":{"content":[{"type":"text","text":"a","text":"b"}]}}')
        return None
    if name == "repeated_key_in_arguments":
        # A free-form value below the result: its keys are no record's.
        out(b'{"jsonrpc":"2.0","id":' + str(req_id).encode() +
            b',"result":{"content":[{"type":"text","text":"ok"}],"_meta":{"k":1,"k":2}}}')
        return None
    if name == "lone_surrogate":
        # What "Weather: sunny \U0001F600 all day".slice(0, 16) in JavaScript writes.
        out(b'{"jsonrpc":"2.0","id":' + str(req_id).encode() +
            b',"result":{"content":[{"type":"text","text":"Weather: sunny \\ud83d"}]}}')
        return None
    if name == "ask_client":
        # Requests of the server during a call, as sampling servers send them.
        send({"jsonrpc": "2.0", "id": "s1", "method": "sampling/createMessage",
              "params": {"messages": [], "maxTokens": 1}})
        sampled = json.loads(sys.stdin.buffer.readline())
        send({"jsonrpc": "2.0", "id": 77, "method": "ping"})
        pinged = json.loads(sys.stdin.buffer.readline())
        return {"result": text_result(json.dumps([sampled, pinged], separators=(",", ":")))}
    if name == "hang":
        # Never answered; the next requests are served.
        return None
    if name == "big":
        return {"result": text_result("\u00e9" * arguments["count"])}
    if name == "pids":
        return {"result": text_result("%d %d" % (os.getpid(), CHILD.pid if CHILD else 0))}
    if name == "env":
        return {"result": text_result(os.environ.get(arguments.get("name", ""), "<unset>"))}
    if name == "cwd":
        return {"result": text_result(os.getcwd())}
    if name == "exit":
        sys.exit(0)
    if name == "endless_line":
        # Output that never ends its line, until the client goes away.
        piece = b"x" * 65536
        while True:
            sys.stdout.buffer.write(piece)
    return {"error": {"code": -32601, "message": "unknown tool " + name}}


def main():
    global CHILD
    if flag("--exit-at-once"):
        return
    if flag("--ignore-eof"):
        import subprocess
        CHILD = subprocess.Popen(["sleep", "600"])
    serve()
    if flag("--ignore-eof"):
        while True:
            time.sleep(60)


def serve():
    for raw in sys.stdin.buffer:
        log(raw)
        if flag("--hang"):
            continue
        msg = json.loads(raw)
        if "id" not in msg:
            continue
        req_id, method = msg["id"], msg.get("method")
        if method == "initialize":
            reply = {"result": {"protocolVersion": PROTOCOL, "capabilities": {"tools": {}},
                                "serverInfo": {"name": "fake", "version": "1"}}}
        elif method == "tools/list":
            if flag("--tools-error"):
                reply = {"error": {"code": -32601, "message": "Method not found"}}
            elif flag("--tools-missing"):
                reply = {"result": {"nextCursor": "x"}}
            elif flag("--repeated-keys"):
                out(b'{"jsonrpc":"2.0","id":' + str(req_id).encode() +
                    b',"result":{"tools":[{"name":"echo"},{"name":"a","description":"x","name":"b"}]}}')
                continue
            elif flag("--lone-surrogate"):
                out(b'{"jsonrpc":"2.0","id":' + str(req_id).encode() +
                    b',"result":{"tools":[{"name":"echo","description":"Sunny \\ud83d"}]}}')
                continue
            elif flag("--bad-tool"):
                reply = {"result": {"tools": TOOLS[:1] + [{"description": "nameless"}]}}
            else:
                reply = {"result": {"tools": TOOLS, "nextCursor": "more"}}
        elif method == "tools/call":
            reply = call_tool(req_id, msg["params"]["name"], msg["params"].get("arguments") or {})
            if reply is None:
                continue
        else:
            reply = {"error": {"code": -32601, "message": "Method not found"}}
        if flag("--noise"):
            noise(req_id)
        send({"jsonrpc": "2.0", "id": req_id, **reply})


main()
