from collections.abc import Sequence
from typing import Any, TypedDict, final

class _PollNextResult(TypedDict):
    status: int
    status_name: str
    chunks: list[bytes]
    cursor: str
    error_message: str | None
    poll_count: int

@final
class RemoteCallClient:
    def __init__(
        self,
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
    ) -> None: ...
    def call_ipc(self, name: str, input_ipc: bytes, metadata: Sequence[tuple[str, str]] | None = None) -> list[bytes]: ...
    def enqueue(self, name: str, input_ipc: bytes, metadata: Sequence[tuple[str, str]] | None = None) -> str: ...
    def poll_next(self, call_id: str, cursor: str | None = None, poll_count: int = 0) -> _PollNextResult: ...
    def get_result_chunks(self, call_id: str) -> list[bytes]: ...
    def purge_function(self, function_name: str) -> int: ...
    def purge_all(self) -> dict[str, int]: ...

def notebook_source_dependencies(sources: Sequence[str]) -> list[int]:
    """Use the notebook kernel/browser planner for deployment source selection too."""

class RemoteCallStatusError(RuntimeError): ...
class RemoteCallUnavailableError(RuntimeError): ...
class RemoteCallNotFoundError(RuntimeError): ...
class RemoteCallTransportError(RuntimeError): ...

def resolve_service_auth_context() -> dict[str, Any] | None: ...

from _volume_native import (
    PreparedFiles as PreparedFiles,
    StagedFiles as StagedFiles,
    VolumeNativeClient as VolumeNativeClient,
    VolumeRpcError as VolumeRpcError,
    configure_volume_client_logging as configure_volume_client_logging,
)
