# Type information for the volume bindings (also re-exported by vireocompute._native).
import os
from typing import Any, Callable, Sequence, TypedDict, final

class VolumeRpcError(RuntimeError):
    """Raised on a volume RPC failure. `e.args == (code, message)`."""
    args: tuple[str, str]

@final
class StagedFiles:
    def __init__(self) -> None: ...

@final
class PreparedFiles: ...

_VolumeDict = dict[str, Any]

class _DownloadConfig(TypedDict, total=False):
    chunk_concurrency: int
    max_chunk_retries: int

class _DownloadProgress(TypedDict):
    files_done: int
    files_total: int
    bytes_done: int
    bytes_total: int

@final
class VolumeNativeClient:
    def __init__(
        self,
        endpoint: str,
        token: str,
        env_id: str | None = None,
        commit_author: str | None = None,
        extra_headers: Sequence[tuple[str, str]] | None = None,
        vireo_server: str | None = None,
        token_refresher: Callable[[], str] | None = None,
    ) -> None: ...
    def create_volume(self, name: str, volume_type: str | None = None) -> _VolumeDict: ...
    def delete_volume(self, name: str) -> None: ...
    def get_volume(self, name: str, version_id: int | None = None, ref_name: str | None = None) -> _VolumeDict: ...
    def list_volumes(
        self,
        limit: int | None = None,
        cursor: str | None = None,
        name_prefix: str | None = None,
        volume_kind: int | None = None,
    ) -> _VolumeDict: ...
    def list_volume_versions(
        self, name: str, limit: int | None = None, cursor: str | None = None, ref_name: str | None = None
    ) -> _VolumeDict: ...
    def create_ref(self, volume: str, name: str, from_version_id: int) -> _VolumeDict: ...
    def delete_ref(self, volume: str, name: str) -> None: ...
    def list_refs(self, volume: str) -> list[_VolumeDict]: ...
    def list_files(
        self,
        volume: str,
        path: str | None = None,
        version_id: int | None = None,
        ref_name: str | None = None,
        limit: int | None = None,
        cursor: str | None = None,
    ) -> _VolumeDict: ...
    def get_commit_status(self, volume: str, commit_id: str) -> _VolumeDict: ...
    def download_bytes(
        self,
        volume: str,
        path: str,
        version_id: int | None = None,
        config: _DownloadConfig | None = None,
        *,
        progress: Callable[[_DownloadProgress], object] | None = None,
    ) -> bytes:
        """Download `path` from `volume` and return its bytes."""
    def download_to_file(
        self,
        volume: str,
        remote_path: str,
        local_path: str | os.PathLike[str] | bytes | os.PathLike[bytes],
        version_id: int | None = None,
        config: _DownloadConfig | None = None,
        *,
        progress: Callable[[_DownloadProgress], object] | None = None,
    ) -> None:
        """Download `remote_path` from `volume` and write it to `local_path`."""
    def download_to_directory(
        self,
        volume: str,
        local_dir: str | os.PathLike[str] | bytes | os.PathLike[bytes],
        version_id: int | None = None,
        config: _DownloadConfig | None = None,
        *,
        progress: Callable[[_DownloadProgress], object] | None = None,
    ) -> None:
        """Download every file in `volume` into `local_dir`, preserving paths."""

def configure_volume_client_logging(level: str = "info", logger_name: str = "vireo.volume.client") -> bool: ...
