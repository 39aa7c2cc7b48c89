"""The volume service as the official Connect runtime for Python (`connectrpc`) serves it, on
loopback, answering from a script: the far side of the interoperability tests of the native client.

The application is the one `protoc-gen-connectrpc` generated from our schema
(`vireo.volume.v2.volume_connect`, see scripts/gen_py_protos.py), served by the standard library's
WSGI server on its own threads; only the who-am-i endpoint beside it is ours.

Usage::

    with OfficialConnectPeer() as peer:
        peer.script("ListRefs", pb.ListRefsResponse(...))             # answered once, in order
        peer.script("GetVolume", ConnectError(Code.NOT_FOUND, "gone"))
        peer.script("GetFile", lambda request: pb.GetFileResponse(...))
        client = VolumeNativeClient(peer.url, "token")
        ...
        name, message, headers = peer.requests[0]     # decoded request, its HTTP headers

A method without a scripted answer fails with `internal` "no scripted answer for <Method>".
"""

from __future__ import annotations

import collections
import json
import threading
from socketserver import ThreadingMixIn
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

from connectrpc.code import Code
from connectrpc.errors import ConnectError
from vireo.volume.v2.volume_connect import VolumeServiceWSGIApplication

WHO_AM_I = {"user": "official-peer-user", "environment_id": "official-peer-env"}


class _ScriptedService:
    """Every method of the service: records the call and plays the next scripted answer."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._scripts: dict[str, collections.deque] = collections.defaultdict(collections.deque)
        self.requests: list[tuple[str, object, dict[str, str]]] = []

    def __getattr__(self, attribute: str):
        if attribute.startswith("_"):
            raise AttributeError(attribute)
        return self._answer  # the application asks for each method by its snake_case name

    def _answer(self, request, ctx):
        name = ctx.method.name
        with self._lock:
            self.requests.append((name, request, dict(ctx.request_headers.items())))
            script = self._scripts[name]
            answer = script.popleft() if script else None
        if answer is None:
            raise ConnectError(Code.INTERNAL, f"no scripted answer for {name}")
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer(request)
        return answer

    def script(self, method: str, *answers) -> None:
        with self._lock:
            self._scripts[method].extend(answers)


class _ThreadingServer(ThreadingMixIn, WSGIServer):
    daemon_threads = True


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, format, *args) -> None:  # noqa: A002 - the base class's name
        pass


class OfficialConnectPeer:
    def __init__(self) -> None:
        self._service = _ScriptedService()
        connect_app = VolumeServiceWSGIApplication(self._service)

        def app(environ, start_response):
            if environ["PATH_INFO"].endswith("/v1/who-am-i"):
                start_response("200 OK", [("content-type", "application/json")])
                return [json.dumps(WHO_AM_I).encode()]
            return connect_app(environ, start_response)

        self._server = make_server("127.0.0.1", 0, app, server_class=_ThreadingServer,
                                   handler_class=_QuietHandler)
        self.url = f"http://127.0.0.1:{self._server.server_port}"
        # A short poll keeps shutdown quick.
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,),
                                        name="official-connect-peer", daemon=True)

    def __enter__(self) -> "OfficialConnectPeer":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)

    def script(self, method: str, *answers) -> None:
        """Queues answers for `method` (its name in the schema): messages, functions of the
        request that return one, or exceptions raised from the handler (a `ConnectError` becomes
        the error answer)."""
        self._service.script(method, *answers)

    @property
    def requests(self) -> list[tuple[str, object, dict[str, str]]]:
        with self._service._lock:
            return list(self._service.requests)
