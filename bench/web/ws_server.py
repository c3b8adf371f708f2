"""A python3-websockets server speaking the topic protocol, for ws_fanout:
"Hello" on connect; a frame starting with 'd' is answered with 'f' and a
prebuilt 47-byte message; an empty frame closes. Prints its port, then runs
until its standard input closes."""
import asyncio
import sys

import websockets

MESSAGE = b'f{"data_type":201,"user_type":1,"length":3}\0abc\0'


async def serve(ws, path=None):
    await ws.send("Hello")
    async for frame in ws:
        if not frame:
            break
        if (frame[0] if isinstance(frame, bytes) else ord(frame[0])) == ord("d"):
            await ws.send(MESSAGE)


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0, compression=None, max_queue=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
