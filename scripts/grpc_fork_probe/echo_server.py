"""Echo server for the gRPC fork probe.

Serves the unary method /probe.Echo/Echo through a generic handler (no
protobuf): the response is exactly the request bytes. Prints the bound port
on the first line of stdout so run.sh can pick it up, then serves until
SIGTERM/SIGINT.

Usage: echo_server.py [PORT]   (0 or omitted: let the kernel choose)
"""

import signal
import sys
from concurrent import futures

import grpc


def _echo(request: bytes, context: grpc.ServicerContext) -> bytes:
    return request


def main() -> int:
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    # No (de)serializers: the handler sees and returns raw bytes.
    handler = grpc.method_handlers_generic_handler(
        "probe.Echo", {"Echo": grpc.unary_unary_rpc_method_handler(_echo)}
    )
    server.add_generic_rpc_handlers((handler,))
    bound = server.add_insecure_port(f"127.0.0.1:{port}")
    if bound == 0:
        print(f"echo_server: cannot bind 127.0.0.1:{port}", file=sys.stderr)
        return 1
    server.start()
    print(bound, flush=True)

    def _stop(signum, frame):
        server.stop(grace=None)

    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    server.wait_for_termination()
    return 0


if __name__ == "__main__":
    sys.exit(main())
