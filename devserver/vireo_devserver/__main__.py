"""`python -m vireo_devserver [--data-dir DIR] ...`: runs the platform until SIGINT or SIGTERM.

The first line on stdout is the JSON object of endpoints; logs go to stderr.
"""

from __future__ import annotations

import asyncio
import json
import logging
import signal
import sys

from .config import parse_args
from .server import DataDirInUse, DevServer


async def _serve(server: DevServer) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    try:
        endpoints = await server.start()
        sys.stdout.write(json.dumps(endpoints) + "\n")
        sys.stdout.flush()
        await stop.wait()
    finally:
        await server.stop()


def main(argv: list[str] | None = None) -> int:
    config = parse_args(argv)
    logging.basicConfig(level=config.log_level, stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    try:
        asyncio.run(_serve(DevServer(config)))
    except DataDirInUse as e:
        print(f"vireo_devserver: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
