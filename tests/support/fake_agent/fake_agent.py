#!/usr/bin/python3
"""A stand-in for the six agent command-line programs.

Linked under the program names (claude, codex, cursor-agent, grok, copilot,
agy) on a temporary PATH; the name it was started under picks the kind and
the line formats it answers in. `fake_agent.py --install DIR` makes the links.

What it does is chosen by environment variables:

  FAKE_AGENT_RECORD=FILE   write what it saw as JSON (argv, cwd, kind, pid,
                           pgid, environment names, what its standard input
                           is, every input line, the
                           grandchild's pid, the port it listens on); the file
                           is replaced after every change
  FAKE_AGENT_ANSWER=TEXT   the answer of every turn (default "fake answer")
  FAKE_AGENT_ECHO=array    Claude Code echoes a user message as an array of
                           text parts (default: as a string)
  FAKE_AGENT_CONTROL=1     Claude Code asks one control request (request id
                           "req-1") in its first turn and waits for the answer
  FAKE_AGENT_TURN_DELAY=S  seconds before each turn's result
  FAKE_AGENT_SPLIT=lines   each output line goes out in two writes
  FAKE_AGENT_SPLIT=chars   output goes out one byte per write (characters split)
  FAKE_AGENT_INVALID=1     a line with bytes that are not UTF-8 comes first
  FAKE_AGENT_BIG=N         N bytes of filler output come first
  FAKE_AGENT_FAIL=TEXT     the turn fails with that message (kind's format)
  FAKE_AGENT_EXIT=N        exit with code N after the work
  FAKE_AGENT_SIGNAL=NAME   end by that signal (e.g. TERM, KILL) after the work
  FAKE_AGENT_IGNORE_EOF=1  keep running after end of input until killed
  FAKE_AGENT_GRANDCHILD=1  leave a `sleep` behind that holds standard output
  FAKE_AGENT_LISTEN=PORT   listen on 127.0.0.1:PORT (0: a free port) and say
                           "listening on port P" first
  FAKE_AGENT_MCP_PROBE=1   read the MCP endpoint from --mcp-config (Claude
                           Code) or the -c words (Codex), fill in the token
                           variable from the environment and post initialize;
                           the record gets "mcp": {"url", "status"} (status
                           is the HTTP code, or the error text)
  FAKE_AGENT_COST=X        Claude Code's total_cost_usd (default 0.0123)
  FAKE_AGENT_RAW=TEXT      print mode prints TEXT as it is (\\n is a line break)
  FAKE_AGENT_RUN=COMMAND   run COMMAND with /bin/sh in its folder before the work

Claude Code answers by its words: with --input-format stream-json it chats on
stream-JSON lines; with --output-format stream-json alone it reads the whole
prompt and prints a one-shot run's lines; with --output-format json it prints
the one result object of print mode; otherwise the plain answer.
"""
import json
import os
import sys
import time

KINDS = {
    "claude": "claudecode",
    "codex": "codex",
    "cursor-agent": "cursor",
    "grok": "grokcli",
    "copilot": "copilot",
    "agy": "antigravity",
}

env = os.environ.get
record = {
    "kind": KINDS.get(os.path.basename(sys.argv[0]), "unknown"),
    "argv": sys.argv[1:],
    "cwd": os.getcwd(),
    "pid": os.getpid(),
    "pgid": os.getpgid(0),
    "env_names": sorted(os.environ.keys()),
    "stdin": os.readlink("/proc/self/fd/0") if os.path.islink("/proc/self/fd/0") else None,
    "input": [],
}
listener = None


def save():
    path = env("FAKE_AGENT_RECORD")
    if not path:
        return
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(record, f)
    os.replace(tmp, path)


def out_bytes(data):
    fd = sys.stdout.fileno()
    split = env("FAKE_AGENT_SPLIT")
    if split == "chars":
        for i in range(len(data)):
            os.write(fd, data[i:i + 1])
            time.sleep(0.001)
    elif split == "lines" and len(data) > 1:
        half = len(data) // 2
        os.write(fd, data[:half])
        time.sleep(0.05)
        os.write(fd, data[half:])
    else:
        while data:
            data = data[os.write(fd, data):]


def emit(obj):
    out_bytes((json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n").encode())


def answer():
    return env("FAKE_AGENT_ANSWER", "fake answer")


def prelude():
    global listener
    port = env("FAKE_AGENT_LISTEN")
    if port is not None:
        import socket
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", int(port)))
        listener.listen(8)
        record["port"] = listener.getsockname()[1]
        save()
        out_bytes(b"listening on port %d\n" % record["port"])
    if env("FAKE_AGENT_RUN"):
        import subprocess
        subprocess.run(["/bin/sh", "-c", env("FAKE_AGENT_RUN")], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if env("FAKE_AGENT_GRANDCHILD") == "1":
        import subprocess
        child = subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL)
        record["grandchild"] = child.pid
        save()
    if env("FAKE_AGENT_INVALID") == "1":
        out_bytes(b"bad \xff\xfe bytes \xc3\n")
    big = int(env("FAKE_AGENT_BIG", "0"))
    while big > 0:
        n = min(big, 65536)
        out_bytes(b"x" * (n - 1) + b"\n" if n > 1 else b"\n")
        big -= n


def read_lines():
    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", "replace")
        record["input"].append(line)
        save()
        yield line


def turn_delay():
    delay = float(env("FAKE_AGENT_TURN_DELAY", "0"))
    if delay:
        time.sleep(delay)


def claude_chat():
    turns = 0
    asked = env("FAKE_AGENT_CONTROL") != "1"
    queued = []  # user messages read while a control answer was awaited
    lines = read_lines()
    while True:
        if queued:
            line = queued.pop(0)
        else:
            line = next(lines, None)
            if line is None:
                return
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if msg.get("type") != "user":
            continue
        content = msg.get("message", {}).get("content", "")
        echo = [{"type": "text", "text": content}] if env("FAKE_AGENT_ECHO") == "array" else content
        emit({"type": "user", "message": {"role": "user", "content": echo}})
        emit({"type": "assistant", "message": {"content": [{"type": "text", "text": answer()}]}})
        if not asked:
            asked = True
            emit({"type": "control_request", "request_id": "req-1",
                  "request": {"subtype": "can_use_tool", "tool_name": "Bash", "input": {"command": "ls"}}})
            for reply in lines:
                if '"control_response"' in reply:
                    break
                queued.append(reply)
        turn_delay()
        turns += 1
        fail = env("FAKE_AGENT_FAIL")
        emit({"type": "result", "subtype": "error" if fail else "success", "is_error": bool(fail),
              "result": fail or answer(), "num_turns": turns, "total_cost_usd": cost()})


def cost():
    return float(env("FAKE_AGENT_COST", "0.0123"))


def option(name):
    argv = sys.argv[1:]
    return argv[argv.index(name) + 1] if name in argv[:-1] else None


def claude_print():
    prompt = sys.stdin.read()
    record["input"].append(prompt)
    save()
    turn_delay()
    raw = env("FAKE_AGENT_RAW")
    if raw is not None:
        out_bytes(raw.replace("\\n", "\n").encode())
        return
    if option("--output-format") == "json":
        fail = env("FAKE_AGENT_FAIL")
        emit({"type": "result", "subtype": "error" if fail else "success", "is_error": bool(fail),
              "result": fail or answer(), "num_turns": 1, "total_cost_usd": cost()})
        return
    out_bytes((answer() + "\n").encode())


def claude_one_shot():
    prompt = sys.stdin.read()
    record["input"].append(prompt)
    save()
    emit({"type": "system", "subtype": "init", "session_id": "5d1c2a3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})
    emit({"type": "assistant", "message": {"content": [{"type": "text", "text": answer()}]}})
    turn_delay()
    fail = env("FAKE_AGENT_FAIL")
    emit({"type": "result", "subtype": "error" if fail else "success", "is_error": bool(fail),
          "result": fail or answer(), "num_turns": 3, "total_cost_usd": cost()})


def mcp_probe():
    """Posts initialize to the endpoint the command line names, as the agent would."""
    import re
    import urllib.error
    import urllib.request
    url = auth = None
    config = option("--mcp-config")
    if config:
        with open(config) as f:
            server = json.load(f)["mcpServers"]["quorvy_app"]
        url = server["url"]
        auth = re.sub(r"\$\{([A-Z0-9_]+)\}", lambda m: os.environ.get(m.group(1), ""),
                      server["headers"]["Authorization"])
    argv = sys.argv[1:]
    for i, word in enumerate(argv[:-1]):
        if word != "-c":
            continue
        key, _, value = argv[i + 1].partition("=")
        if key == "mcp_servers.quorvy_app.url":
            url = value
        elif key == "mcp_servers.quorvy_app.bearer_token_env_var":
            auth = "Bearer " + os.environ.get(value, "")
    if not url:
        record["mcp"] = {"url": None, "status": "no endpoint on the command line"}
        save()
        return
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "fake-agent", "version": "1"}}}).encode()
    request = urllib.request.Request(url, data=body, method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
        "Authorization": auth or ""})
    try:
        with urllib.request.urlopen(request, timeout=20) as response:
            status = response.status
    except urllib.error.HTTPError as e:
        status = e.code
    except Exception as e:  # noqa: BLE001 - the record says what went wrong
        status = str(e)
    record["mcp"] = {"url": url, "status": status}
    save()


def codex():
    prompt = sys.stdin.read()
    record["input"].append(prompt)
    save()
    emit({"type": "thread.started", "thread_id": "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})
    emit({"type": "turn.started"})
    turn_delay()
    fail = env("FAKE_AGENT_FAIL")
    if fail:
        emit({"type": "turn.failed", "error": {"message": fail}})
        return
    emit({"type": "item.completed", "item": {"id": "item_0", "type": "agent_message", "text": answer()}})
    emit({"type": "turn.completed", "usage": {"input_tokens": 10, "output_tokens": 5}})


def result_kind(prompt):
    record["input"].append(prompt)
    save()
    turn_delay()
    fail = env("FAKE_AGENT_FAIL")
    emit({"type": "result", "subtype": "error" if fail else "success", "is_error": bool(fail),
          "result": fail or answer()})


def grok():
    argv = sys.argv[1:]
    prompt = ""
    if "--prompt-file" in argv:
        with open(argv[argv.index("--prompt-file") + 1]) as f:
            prompt = f.read()
    result_kind(prompt)


def copilot():
    prompt = sys.stdin.read()
    record["input"].append(prompt)
    save()
    turn_delay()
    fail = env("FAKE_AGENT_FAIL")
    if fail:
        emit({"type": "session.error", "data": {"message": fail}})
        return
    emit({"type": "assistant.message", "data": {"content": answer(), "parentToolCallId": None}})
    emit({"type": "session.task_complete", "data": {"summary": answer()}})


def antigravity():
    line = sys.stdin.readline()
    record["input"].append(line)
    save()
    turn_delay()
    fail = env("FAKE_AGENT_FAIL")
    result = {"status": "ERROR", "error": fail} if fail else {"status": "SUCCESS", "response": answer()}
    emit({"event": "result", "result": result})


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--install":
        me = os.path.abspath(__file__)
        for name in KINDS:
            link = os.path.join(sys.argv[2], name)
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(me, link)
        return 0
    save()
    prelude()
    if env("FAKE_AGENT_MCP_PROBE") == "1":
        mcp_probe()
    kind = record["kind"]
    if kind == "claudecode":
        if option("--input-format") == "stream-json":
            claude_chat()
        elif option("--output-format") == "stream-json":
            claude_one_shot()
        else:
            claude_print()
    elif kind == "codex":
        codex()
    elif kind == "cursor":
        result_kind(sys.stdin.read())
    elif kind == "grokcli":
        grok()
    elif kind == "copilot":
        copilot()
    elif kind == "antigravity":
        antigravity()
    if env("FAKE_AGENT_IGNORE_EOF") == "1":
        while True:
            time.sleep(1000)
    sig = env("FAKE_AGENT_SIGNAL")
    if sig:
        import signal
        os.kill(os.getpid(), getattr(signal, "SIG" + sig))
        time.sleep(10)
    return int(env("FAKE_AGENT_EXIT", "0"))


if __name__ == "__main__":
    sys.exit(main())
