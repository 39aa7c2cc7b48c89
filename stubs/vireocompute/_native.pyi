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
    def call_ipc(self, name: str, input_ipc: bytes, metadata: Sequence[tuple[str, str]] | None = None) -> list[bytes]: ...
    def enqueue(self, name: str, input_ipc: bytes, metadata: Sequence[tuple[str, str]] | None = None) -> str: ...
    def poll_next(self, call_id: str, cursor: str | None = None, poll_count: int = 0) -> _PollNextResult: ...
    def get_result_chunks(self, call_id: str) -> list[bytes]: ...
    def purge_function(self, function_name: str) -> int: ...
    def purge_all(self) -> dict[str, int]: ...

def notebook_source_dependencies(sources: Sequence[str]) -> list[int]:
    """Use the notebook kernel/browser planner for deployment source selection too."""

class RemoteCallStatusError(RuntimeError):
    args: tuple[int, str]  # (gRPC status code, status message)

class RemoteCallUnavailableError(RuntimeError):
    args: tuple[str]  # the full error text, "gRPC status: status: ..."

class RemoteCallNotFoundError(RuntimeError):
    args: tuple[str]  # the status message only

class RemoteCallTransportError(RuntimeError):
    args: tuple[str]  # the full error text, "transport error: ..."

class _GrpcEngine(TypedDict):
    target: str
    use_tls: bool

class _ServiceAuthContext(TypedDict):
    auth_endpoint: str
    exchange_token: str
    environment_id: str
    requested_permissions: list[int]
    grpc_engine: _GrpcEngine | None

def resolve_service_auth_context() -> _ServiceAuthContext | None: ...

from _volume_native import (
    PreparedFiles as PreparedFiles,
    StagedFiles as StagedFiles,
    VolumeNativeClient as VolumeNativeClient,
    VolumeRpcError as VolumeRpcError,
    configure_volume_client_logging as configure_volume_client_logging,
)
