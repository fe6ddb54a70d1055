"""An MCP server over standard input/output whose answers are valid JSON far
larger once parsed than on the wire. Modes:
  init          answers initialize with 60 MiB of tiny values
  pages-values  answers tools/list with pages of one tool whose inputSchema
                holds 50 MiB of tiny values, always with a next cursor
  pages-text    the same with a 10 MiB text in the schema: each page fits a
                message, but not what the pages keep together
  rows          answers initialize with 120,000 small objects, well inside
                the budget, and every later request as usual
  deep          answers initialize with a value nested 100,000 levels deep
  endless-line  answers initialize with one line that never ends
  endless-lines sends notifications without end and never answers
"""
import json
import sys

MODE = sys.argv[1]
MIB = 1 << 20


def send(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def tiny_values(size):
    # "0,0,...,0" of about `size` bytes
    return ("0," * (size // 2))[:-1]


if MODE == "endless-lines":
    sys.stdin.readline()
    while True:
        send('{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"%s"}}'
             % ("n" * 4000))

for line in sys.stdin:
    try:
        msg = json.loads(line)
    except ValueError:
        continue
    if "id" not in msg:
        continue
    rid = json.dumps(msg["id"])
    method = msg.get("method")
    if method == "initialize":
        if MODE == "init":
            pad = tiny_values(60 * MIB)
        elif MODE == "endless-line":
            chunk = "0," * 32768
            sys.stdout.write('{"jsonrpc":"2.0","id":%s,"result":{"pad":[' % rid)
            while True:
                sys.stdout.write(chunk)
        elif MODE == "deep":
            pad = "[" * 100000 + "]" * 100000
        elif MODE == "rows":
            pad = ",".join('{"n":%d}' % i for i in range(120000))
        else:
            pad = "0"
        send('{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18",'
             '"capabilities":{"tools":{}},"serverInfo":{"name":"huge","version":"1"},"pad":[%s]}}' % (rid, pad))
    elif method == "tools/list" and MODE == "rows":
        send('{"jsonrpc":"2.0","id":%s,"result":{"tools":[]}}' % rid)
    elif method == "tools/list":
        page = int((msg.get("params") or {}).get("cursor") or "0")
        if MODE == "pages-text":
            schema = '{"type":"object","description":"%s"}' % ("d" * (10 * MIB))
        else:
            schema = '{"type":"object","enum":[%s]}' % tiny_values(50 * MIB)
        send('{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"t%d","inputSchema":%s}],"nextCursor":"%d"}}'
             % (rid, page, schema, page + 1))
    else:
        send('{"jsonrpc":"2.0","id":%s,"result":{}}' % rid)
