# A python `websockets` test peer (Debian python3-websockets), permessage-deflate on.
#   server: python3 py-websockets-peer.py server        prints "LISTENING <port>", echoes
#           every message, and answers "!ext" with the negotiated extension header.
#   client: python3 py-websockets-peer.py client URL N  sends N messages of growing sizes
#           (text and binary, up to 1 MiB), checks each echo, prints "ECHO ok <count>" or
#           "ECHO bad <size>", then closes.
import asyncio
import sys

import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory


def payload(n, text):
    if text:
        return "".join(chr(97 + (i * 7) % 26) for i in range(n))
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


async def serve():
    async def echo(ws, path=None):
        async for m in ws:
            if m == "!ext":
                await ws.send(ws.response_headers.get("Sec-WebSocket-Extensions", "none"))
            else:
                await ws.send(m)

    async with websockets.serve(echo, "127.0.0.1", 0, max_size=64 * 1024 * 1024) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"LISTENING {port}", flush=True)
        await asyncio.Future()


async def client(url, n):
    sizes = [0, 1, 100, 1000, 70000, 1 << 20]
    async with websockets.connect(
        url, max_size=64 * 1024 * 1024,
        extensions=[ClientPerMessageDeflateFactory(client_max_window_bits=True,
                                                   compress_settings={"memLevel": 8})],
    ) as ws:
        print("OPEN " + ws.response_headers.get("Sec-WebSocket-Extensions", "-"), flush=True)
        count = 0
        for i in range(n):
            for size in sizes:
                for text in (True, False):
                    m = payload(size, text)
                    await ws.send(m)
                    back = await ws.recv()
                    if back != m:
                        print(f"ECHO bad {size}", flush=True)
                        return
                    count += 1
        print(f"ECHO ok {count}", flush=True)


if sys.argv[1] == "server":
    asyncio.run(serve())
else:
    asyncio.run(client(sys.argv[2], int(sys.argv[3])))
