"""The native core of the vireocompute SDK: remote calls (`RemoteCallClient`), service auth
context resolution, notebook source selection, and the volume bindings of `_volume_native`."""

# Type information for the remote call client, service auth and notebook analysis; the volume
# bindings are re-exported from _volume_native.
#
# Names with a leading underscore exist only for type checkers: import them under
# `typing.TYPE_CHECKING` (for example `from vireocompute._native import _PollNextResult`).
from collections.abc import Sequence
from typing import Literal, Self, TypedDict, final

_StatusName = Literal["unspecified", "pending", "running", "completed", "failed", "expired", "unknown"]

class _PollNextResult(TypedDict):
    status: int  # 0 unspecified .. 5 expired, or the raw value of a status this client does not know
    status_name: _StatusName
    chunks: list[bytes]
    cursor: str
    error_message: str | None
    poll_count: int

@final
class RemoteCallClient:
    """A connected client of the remote call service at `endpoint`.

    `endpoint` is "host:port" or a URI ("http://", "https://", "unix:"); without a scheme,
    `use_tls` picks TLS (the default) or plain text. `metadata` pairs are sent with every call.
    Queued calls are polled with exponential backoff: `initial_poll_delay_ms` times
    `poll_backoff_multiplier` per empty poll (values below 1.0 or NaN mean 1.0), capped at
    `max_poll_delay_ms`. `max_message_size` bounds messages both ways (bytes).

    Service authentication: with `auth_endpoint` and `exchange_token` (both or neither) every
    call carries a working token exchanged for `requested_permissions` (ints 0..6) and refreshed
    in the background before it expires (and once at once when the service rejects it as
    unauthenticated); `auth_rpc_timeout_ms` (default 10 s) bounds each exchange and
    `auth_retry_interval_ms` (default 30 s) paces retries. The TLS roots come from
    SSL_CERT_FILE / SSL_CERT_DIR when set, else from the operating system's bundle.

    The constructor connects (raising RemoteCallTransportError when nothing answers). Every
    method releases the GIL, may be used from several threads at once, is cancelled by Ctrl-C,
    and takes a keyword-only `timeout` in seconds (None: no deadline; NaN, infinities and
    negative values are refused with ValueError): when it passes, the call is cancelled and fails
    as a gRPC deadline does, with RemoteCallStatusError(4, "Deadline Exceeded").

    Errors: RemoteCallNotFoundError (NOT_FOUND), RemoteCallUnavailableError (UNAVAILABLE),
    RemoteCallStatusError (any other gRPC status), RemoteCallTransportError (the connection
    failed), plain RuntimeError for everything else; all are RuntimeError subclasses and carry
    `code` and `message` attributes.

    `close()` (or leaving a `with` block) cancels the calls in flight on other threads, which then
    raise RuntimeError("RemoteCallClient is closed") like every later call. A process forked
    after a client was created cannot connect again (use the spawn or forkserver start method).
    """
    def __new__(
        cls,
        endpoint: str,
        metadata: Sequence[tuple[str, str]] | None = None,
        use_tls: bool | None = None,
        initial_poll_delay_ms: int = 50,
        max_poll_delay_ms: int = 5000,
        poll_backoff_multiplier: float = 1.7,
        max_message_size: int | None = None,
        auth_endpoint: str | None = None,
        exchange_token: str | None = None,
        requested_permissions: Sequence[int] | None = None,
        auth_rpc_timeout_ms: int | None = None,
        auth_retry_interval_ms: int | None = None,
    ) -> Self: ...
    def call_ipc(
        self, name: str, input_ipc: bytes, metadata: Sequence[tuple[str, str]] | None = None, *, timeout: float | None = None
    ) -> list[bytes]:
        """Call function `name` directly with the serialized input and return its result chunks,
        in order. `metadata` pairs are added to the client's for this call only."""
    def enqueue(
        self, name: str, input_ipc: bytes, metadata: Sequence[tuple[str, str]] | None = None, *, timeout: float | None = None
    ) -> str:
        """Queue a call of function `name` and return its call id, for `poll_next` and
        `get_result_chunks`."""
    def poll_next(
        self, call_id: str, cursor: str | None = None, poll_count: int = 0, *, timeout: float | None = None
    ) -> _PollNextResult:
        """Poll a queued call once. Pass back the "cursor" and "poll_count" of the previous answer:
        the cursor says which result chunks were already seen, and poll_count counts consecutive
        polls that found nothing new, which sets the backoff wait before a pending or running
        call is polled again (this call waits it out). "status" is 0 unspecified, 1 pending,
        2 running, 3 completed, 4 failed, 5 expired (or the raw value of a status this client
        does not know). Never raises for a failed poll: the failure comes back as status 4 with
        its text in "error_message" (a passed `timeout` too)."""
    def get_result_chunks(self, call_id: str, *, timeout: float | None = None) -> list[bytes]:
        """Poll a queued call until it finishes and return all its result chunks, in order.
        A failed or expired call raises RuntimeError("remote call failed: ...")."""
    def purge_function(self, function_name: str, *, timeout: float | None = None) -> int:
        """Remove the queued calls of `function_name`; returns how many were removed."""
    def purge_all(self, *, timeout: float | None = None) -> dict[str, int]:
        """Remove every queued call; returns the number removed per function name."""
    def close(self) -> None:
        """Close the client: calls in flight on other threads fail with RuntimeError, later
        calls raise RuntimeError "RemoteCallClient is closed", and the channel and the
        token-refresh thread are released once no call is running. Closing twice is harmless."""
    def __enter__(self) -> Self: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> Literal[False]:
        """Close the client."""

def notebook_source_dependencies(sources: Sequence[str]) -> list[int]:
    """Use the notebook kernel/browser planner for deployment source selection too."""

class RemoteCallStatusError(RuntimeError):
    """A gRPC status other than NOT_FOUND and UNAVAILABLE (DEADLINE_EXCEEDED when a `timeout`
    passed, UNAUTHENTICATED 16 while no working token is available, ...)."""
    args: tuple[int, str]  # (gRPC status code, status message)
    code: int  # args[0]
    message: str  # args[1]

class RemoteCallUnavailableError(RuntimeError):
    """The service answered UNAVAILABLE (code 14): retrying later may succeed."""
    args: tuple[str]  # the full error text, "gRPC status: status: ..."
    code: int  # 14
    message: str  # the status message alone

class RemoteCallNotFoundError(RuntimeError):
    """The service answered NOT_FOUND (code 5): no such function or call."""
    args: tuple[str]  # the status message only
    code: int  # 5
    message: str  # the status message

class RemoteCallTransportError(RuntimeError):
    """The connection failed (refused, TLS handshake, ...) before any status was received."""
    args: tuple[str]  # the full error text, "transport error: ..."
    code: None
    message: str  # the full error text

class _GrpcEngine(TypedDict):
    target: str
    use_tls: bool

class _ServiceAuthContext(TypedDict):
    auth_endpoint: str
    exchange_token: str
    environment_id: str
    requested_permissions: list[int]
    grpc_engine: _GrpcEngine | None

def resolve_service_auth_context() -> _ServiceAuthContext | None:
    """The service-auth settings this process was started with, for `RemoteCallClient`'s
    `auth_endpoint`, `exchange_token` and `requested_permissions`.

    Reads VIREO_REMOTE_AUTH_EXCHANGE_TOKEN (unset or empty: returns None and reads nothing
    else), VIREO_API_SERVER (the auth endpoint, trailing slashes removed), VIREO_ENVIRONMENT_ID
    and the optional VIREO_GRPC_ENGINE (a URL or address: "target" and "use_tls", plain text for
    http:// and local addresses). Raises RuntimeError naming the variable when
    VIREO_API_SERVER or VIREO_ENVIRONMENT_ID is missing. A value that is not valid Unicode
    counts as unset."""

from _volume_native import (
    PreparedFiles as PreparedFiles,
    StagedFiles as StagedFiles,
    VolumeNativeClient as VolumeNativeClient,
    VolumeRpcError as VolumeRpcError,
    configure_volume_client_logging as configure_volume_client_logging,
)
