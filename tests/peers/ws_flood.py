#!/usr/bin/python3
# WebSocket server (python3-websockets) on 127.0.0.1 that floods its client.
# Usage: ws_flood.py PORT
#   The client sends "flood:<seconds>:<size>"; the server answers with text
#   messages "<n> <padding>" (n from 1, each about size bytes) as fast as the
#   client reads them for that many seconds, then "end <count>", then closes
#   with code 1000 and the reason "flood over". "close:<seconds>" closes the
#   connection with code 1000 after that many seconds.
import asyncio
import sys
import time

import websockets


async def flood(ws, path=None):
    try:
        async for msg in ws:
            if msg.startswith("close:"):
                await asyncio.sleep(float(msg.split(":")[1]))
                await ws.close(1000, "closed as asked")
                return
            if not msg.startswith("flood:"):
                continue
            _, seconds, size = msg.split(":")
            pad = "f" * max(0, int(size) - 12)
            until = time.monotonic() + float(seconds)
            n = 0
            while time.monotonic() < until:
                for _ in range(64):
                    n += 1
                    await ws.send(f"{n} {pad}")
            await ws.send(f"end {n}")
            await ws.close(1000, "flood over")
            return
    except websockets.ConnectionClosed:
        pass


async def main():
    async with websockets.serve(flood, "127.0.0.1", int(sys.argv[1]), max_size=None):
        await asyncio.Event().wait()


asyncio.run(main())
