#!/usr/bin/env python3
"""Standard-input/output MCP servers that stop reading their input.

flood: never reads; prints 20,000 requests of its own, then sleeps.
deaf:  answers initialize and tools/list, then stops reading and sleeps.
wide:  answers every call; the tool "wide" with 600,000 values, past any
       budget, "long-head" and "long-tail" with one line of 65 MiB, its id
       first or last (as the Python and TypeScript SDKs write it), "bad-escape"
       and "huge-number" with an answer that carries its id and then breaks
       off (a bad escape, a number of 30 Mi digits), and "echo" with a text.
The second argument only marks the process, so a test can find it.
"""
import json
import sys
import time


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def send_long(rid, id_first):
    pad = "x" * (1 << 20)
    if id_first:
        sys.stdout.write('{"jsonrpc":"2.0","id":%d,"result":{"pad":"' % rid)
    else:
        sys.stdout.write('{"result":{"content":[{"type":"text","text":"long"}],"pad":"')
    for _ in range(65):
        sys.stdout.write(pad)
    sys.stdout.write('"}}\n' if id_first else '"},"jsonrpc":"2.0","id":%d}\n' % rid)
    sys.stdout.flush()


def main():
    mode = sys.argv[1]
    if mode == "flood":
        for i in range(20000):
            sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": i, "method": "ping"}) + "\n")
        sys.stdout.flush()
    elif mode in ("deaf", "wide"):
        for line in sys.stdin:
            message = json.loads(line)
            if message.get("method") == "initialize":
                send({"jsonrpc": "2.0", "id": message["id"],
                      "result": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                                 "serverInfo": {"name": mode, "version": "1"}}})
            elif message.get("method") == "tools/list":
                tools = ["take"] if mode == "deaf" else ["wide", "long-head", "long-tail", "bad-escape",
                                                          "huge-number", "echo"]
                send({"jsonrpc": "2.0", "id": message["id"],
                      "result": {"tools": [{"name": t, "inputSchema": {"type": "object"}} for t in tools]}})
                if mode == "deaf":
                    break
            elif message.get("method") == "tools/call":
                name = message["params"]["name"]
                if name.startswith("long-"):
                    send_long(message["id"], name == "long-head")
                    continue
                if name == "bad-escape":
                    sys.stdout.write('{"jsonrpc":"2.0","id":%d,"result":{"text":"\\q"}}\n' % message["id"])
                    sys.stdout.flush()
                    continue
                if name == "huge-number":
                    sys.stdout.write('{"jsonrpc":"2.0","id":%d,"result":{"n":' % message["id"])
                    sys.stdout.write("9" * (30 << 20) + "}}\n")
                    sys.stdout.flush()
                    continue
                if name == "wide":
                    result = {"content": [{"type": "text", "text": "wide"}], "values": [0] * 600000}
                else:
                    result = {"content": [{"type": "text", "text": "echo"}]}
                sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result},
                                            separators=(",", ":")) + "\n")
                sys.stdout.flush()
    while True:
        time.sleep(60)


main()
