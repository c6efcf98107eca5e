"""Soak peer: acknowledges every text message "n" with "ack:n" and drops the connection after
every N-th message (counted over all connections). It checks that the numbers arrive exactly once
and in order, and exits non-zero at the first one that does not."""
import asyncio
import sys

from websockets.asyncio.server import serve
from websockets.exceptions import ConnectionClosed


async def main() -> None:
    port_file, every = sys.argv[1], int(sys.argv[2])
    state = {"last": 0}

    async def handler(ws) -> None:
        try:
            async for message in ws:
                n = int(message)
                if n != state["last"] + 1:
                    print(f"out of order: got {n} after {state['last']}", flush=True)
                    sys.exit(1)
                state["last"] = n
                await ws.send(f"ack:{n}")
                if n % every == 0:
                    ws.transport.close()  # a drop, no closing handshake
                    return
        except ConnectionClosed:
            pass

    async with serve(handler, "127.0.0.1", 0, compression=None) as server:
        with open(port_file, "w") as f:
            f.write(str(server.sockets[0].getsockname()[1]))
        await asyncio.get_running_loop().create_future()


asyncio.run(main())
