#!/usr/bin/python3
# N echo round trips with python3-websockets; prints the seconds they took.
import asyncio
import sys
import time

import websockets


async def main(url, n):
    async with websockets.connect(url) as ws:
        start = time.perf_counter()
        for i in range(n):
            await ws.send("ping")
            await ws.recv()
        print(time.perf_counter() - start)


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
