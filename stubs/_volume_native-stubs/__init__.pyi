# Type information for the volume bindings (also re-exported by vireocompute._native).
#
# Names with a leading underscore exist only for type checkers: import them under
# `typing.TYPE_CHECKING` (for example `from _volume_native import _CommitStatus`).
import os
from typing import Callable, Iterable, Literal, NotRequired, Self, Sequence, TypedDict, final

class VolumeRpcError(RuntimeError):
    """Raised on a volume RPC failure. `e.args == (code, message)`."""
    # (code, message): a Connect error code such as "not_found" or "unavailable", or one of
    # "transport", "encode", "decode" for failures that never got a Connect answer.
    args: tuple[str, str]
    @property
    def code(self) -> str:
        """The error code, `args[0]`: a Connect code such as "not_found", "unavailable" or
        "deadline_exceeded" (a `timeout` that passed), or "transport", "encode", "decode"."""
    @property
    def message(self) -> str:
        """The error message, `args[1]`."""

@final
class StagedFiles:
    """Files uploaded to a volume but not yet committed."""
    def __init__(self) -> None: ...
    def extend(self, other: Self) -> None:
        """Append copies of all of `other`'s staged files, in order (duplicate paths stay).
        Extending a handle with itself raises RuntimeError."""
    def __len__(self) -> int: ...

@final
class PreparedFiles:
    """Files identified without any RPC or upload; made only by `VolumeNativeClient.prepare_files`."""
    @property
    def ref_name(self) -> str: ...
    @property
    def commit_id(self) -> str:
        """The file-tree commit id: BLAKE3 over the sorted paths, content hashes, sizes and modes."""
    def __len__(self) -> int: ...

class _FileMetadata(TypedDict, total=False):
    """Metadata of one uploaded file; absent keys stay unset, other keys are ignored."""
    mode: int  # 0..2**32-1
    uid: int  # 0..2**32-1
    gid: int  # 0..2**32-1
    updated_at_ms: int  # signed milliseconds since the Unix epoch

_PathLike = str | os.PathLike[str]
_Content = bytes | bytearray | Sequence[int] | _PathLike
# A directory to walk, or (volume path, content[, metadata]) items: bytes-like content is uploaded
# from memory (bytes shared, not copied); a str or path-like names a local file.
_UploadSource = _PathLike | Iterable[tuple[str, _Content] | tuple[str, _Content, _FileMetadata | None]]
# (volume path, signed URL, size in bytes[, metadata]): read with ranged GETs; the size is trusted.
_RemoteUploadSource = Iterable[tuple[str, str, int] | tuple[str, str, int, _FileMetadata | None]]

class _UploadConfig(TypedDict, total=False):
    chunk_size: int  # default 4 MiB, at most 64 MiB
    max_pack_bytes: int  # default 4 MiB, at most 64 MiB
    file_concurrency: int  # default 4
    chunk_concurrency: int  # default 64
    batch_size: int  # default 500
    max_chunk_retries: int  # default 3
    max_rate_limit_retries: int  # default 8
    max_commit_retries: int  # default 3

class _ResolveConfig(TypedDict, total=False):
    upload: _UploadConfig
    timeout_ms: int  # default 600000
    poll_interval_ms: int  # default 1000
    pending_replay_ms: int  # default 5000

class _DownloadConfig(TypedDict, total=False):
    chunk_concurrency: int  # default 32
    max_chunk_retries: int  # default 3

# The only named volume type; None is the ordinary (unspecified) kind.
_VolumeType = Literal["source_code"]

# Level names of configure_volume_client_logging. The runtime also accepts any other casing and
# surrounding whitespace; the lower- and upper-case spellings cover the names `logging` uses.
_LogLevel = Literal[
    "off", "none", "disabled", "error", "warn", "warning", "info", "debug", "trace",
    "OFF", "NONE", "DISABLED", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "TRACE",
]

# Result dictionaries. Times are ints of milliseconds since the Unix epoch; NotRequired keys are
# left out when the service did not send the field.

class _VolumeInfo(TypedDict):
    volume_id: str
    name: str
    created_at_ms: NotRequired[int]
    access_mode: int  # the raw enum value
    ref: str
    object_store_uri: str

class _VersionInfo(TypedDict):
    version_id: int
    sequence_number: int
    parent_id: NotRequired[int]
    created_at_ms: NotRequired[int]
    ref: str
    primary_pack_id: str
    commit_id: str

class _RefInfo(TypedDict):
    name: str
    version_id: int
    sequence_number: int
    commit_id: str
    updated_at_ms: NotRequired[int]
    parent_version_id: int | None  # always present; None for a ref without a parent version

_CommitResult = Literal["pending", "committed", "rebase_required", "aborted", "unspecified"]

class _CommitStatus(TypedDict):
    commit_id: str
    result: _CommitResult
    version: NotRequired[_VersionInfo]
    latest_version: NotRequired[_VersionInfo]
    created_at_ms: NotRequired[int]

class _FileInfo(TypedDict):
    path: str
    size: int
    kind: int  # the raw enum value: 1 a regular file, 2 a directory; others passed through
    hash: str
    uid: int
    gid: int
    nlink: int
    mode: NotRequired[int]  # st_mode-style: file type bits and permission bits
    updated_at_ms: NotRequired[int]

class _ListedVolume(TypedDict):
    name: str
    created_at_ms: NotRequired[int]

class _CreateVolumeResult(TypedDict, total=False):
    volume: _VolumeInfo

class _GetVolumeResult(TypedDict, total=False):
    volume: _VolumeInfo
    version: _VersionInfo

class _ListVolumesResult(TypedDict):
    volumes: list[_ListedVolume]
    next_cursor: str  # empty on the last page

class _ListVersionsResult(TypedDict):
    versions: list[_VersionInfo]
    next_cursor: str  # empty on the last page

class _CreateRefResult(TypedDict, total=False):
    ref: _RefInfo

class _ListFilesResult(TypedDict):
    files: list[_FileInfo]
    next_cursor: str  # empty on the last page
    version: NotRequired[_VersionInfo]

class _CommitStatusResult(TypedDict, total=False):
    status: _CommitStatus

class _TransferProgress(TypedDict):
    """What a `progress` callable receives: ints that only grow. Totals grow as they become known;
    "done" counts finished files and their bytes; `objects_skipped` counts objects the service
    already held, which were not transferred again (always 0 for downloads)."""

    files_done: int
    files_total: int
    bytes_done: int
    bytes_total: int
    objects_skipped: int

_Progress = Callable[[_TransferProgress], object]
_LocalPath = str | os.PathLike[str] | bytes | os.PathLike[bytes]

@final
class VolumeNativeClient:
    """A client of the volume service at `endpoint`, authenticated with the bearer `token`.

    All instances share one process-wide pool of worker threads. `token_refresher`, when given, is
    called without arguments for a new token (a str) whenever the service rejects a call as
    unauthenticated. `env_id`, `commit_author`, `extra_headers` and `vireo_server` go out as
    request headers; none may contain line breaks.

    Every method that waits on the network or the disk releases the GIL (other threads run and may
    share the client), is cancelled by Ctrl-C (KeyboardInterrupt, nothing committed afterwards),
    and takes a keyword-only `timeout` in seconds: when it passes, the operation is cancelled the
    same way and `VolumeRpcError("deadline_exceeded", ...)` is raised. Failures raise
    `VolumeRpcError(code, message)`; bad arguments raise TypeError or ValueError.

    `close()` (or leaving a `with` block) cancels the calls in flight on other threads, which then
    raise RuntimeError("VolumeNativeClient is closed") like every later call; the repr shows the
    endpoint, never the token."""
    def __new__(
        cls,
        endpoint: str,
        token: str,
        env_id: str | None = None,
        commit_author: str | None = None,
        extra_headers: Sequence[tuple[str, str]] | None = None,
        vireo_server: str | None = None,
        token_refresher: Callable[[], str] | None = None,
    ) -> Self: ...
    def close(self) -> None:
        """Close the client: calls in flight on other threads fail with RuntimeError, later
        calls raise RuntimeError "VolumeNativeClient is closed", and pooled connections are
        released once no call is running. Closing twice is harmless."""
    def __enter__(self) -> Self: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> Literal[False]:
        """Close the client."""
    def create_volume(self, name: str, volume_type: _VolumeType | None = None, *, timeout: float | None = None) -> _CreateVolumeResult: ...
    def delete_volume(self, name: str, *, timeout: float | None = None) -> None: ...
    def get_volume(
        self, name: str, version_id: int | None = None, ref_name: str | None = None, *, timeout: float | None = None
    ) -> _GetVolumeResult: ...
    def list_volumes(
        self,
        limit: int | None = None,
        cursor: str | None = None,
        name_prefix: str | None = None,
        volume_kind: int | None = None,
        *,
        timeout: float | None = None,
    ) -> _ListVolumesResult: ...
    def list_volume_versions(
        self, name: str, limit: int | None = None, cursor: str | None = None, ref_name: str | None = None, *, timeout: float | None = None
    ) -> _ListVersionsResult: ...
    def create_ref(self, volume: str, name: str, from_version_id: int, *, timeout: float | None = None) -> _CreateRefResult: ...
    def delete_ref(self, volume: str, name: str, *, timeout: float | None = None) -> None: ...
    def list_refs(self, volume: str, *, timeout: float | None = None) -> list[_RefInfo]: ...
    def list_files(
        self,
        volume: str,
        path: str | None = None,
        version_id: int | None = None,
        ref_name: str | None = None,
        limit: int | None = None,
        cursor: str | None = None,
        *,
        timeout: float | None = None,
    ) -> _ListFilesResult: ...
    def get_commit_status(self, volume: str, commit_id: str, *, timeout: float | None = None) -> _CommitStatusResult: ...
    def upload(
        self,
        volume: str,
        source: _UploadSource,
        config: _UploadConfig | None = None,
        ref_name: str | None = None,
        *,
        progress: _Progress | None = None,
        timeout: float | None = None,
    ) -> list[_CommitStatus]:
        """Upload bytes, files, or a directory tree to `volume`.

        `source` is one of:
        - a str or path pointing at a local directory: walk it and upload every file;
        - a list of (remote path, content) pairs whose content is bytes, str or path:
          explicit files.

        Returns the commit statuses (one, or none when there was no file).

        `progress`, when given, is called on the calling thread (with the GIL) about ten times a
        second and once at the end with a `_TransferProgress` dict. An exception it raises cancels
        the upload — nothing is committed — and propagates unchanged. Without it the cost is nil."""
    def stage(
        self,
        volume: str,
        source: _UploadSource,
        config: _UploadConfig | None = None,
        *,
        progress: _Progress | None = None,
        timeout: float | None = None,
    ) -> StagedFiles:
        """Upload bytes like `upload`, but stage only: nothing is committed.
        Returns a `StagedFiles` handle; accumulate handles with
        `StagedFiles.extend`, then land one commit with `commit_staged`.
        `progress` as for `upload`."""
    def stage_remote(
        self,
        volume: str,
        source: _RemoteUploadSource,
        config: _UploadConfig | None = None,
        *,
        progress: _Progress | None = None,
        timeout: float | None = None,
    ) -> StagedFiles:
        """Stage files by reading ranged bytes from signed remote URLs (`progress` as for `upload`)."""
    def commit_staged(
        self,
        volume: str,
        staged: StagedFiles,
        commit_id: str | None = None,
        max_commit_retries: int = 3,
        ref_name: str | None = None,
        *,
        timeout: float | None = None,
    ) -> _CommitStatus:
        """Commit previously staged files as one atomic version. Retries on
        rebase up to `max_commit_retries`. The handle stays usable, so a
        failed commit can be retried.

        A supplied `commit_id` (e.g. a function revision id) is an
        idempotency key: the commit publishes over the current tip, and a
        duplicate submission returns the original committed status."""
    def remove_files(
        self, volume: str, paths: Iterable[tuple[str, bool]], max_commit_retries: int = 3, ref_name: str | None = None, *, timeout: float | None = None
    ) -> _CommitStatus:
        """Remove `paths` from `volume`. `paths` items are `(path, recursive)`."""
    def staged_intent(
        self,
        volume: str,
        staged: StagedFiles,
        ref_name: str | None = None,
        removes: Iterable[tuple[str, bool]] | None = None,
        volume_type: _VolumeType | None = None,
        *,
        timeout: float | None = None,
    ) -> bytes:
        """Build a serialized commit intent for staged files."""
    def stage_prepared_files(
        self,
        volume: str,
        prepared: PreparedFiles,
        config: _UploadConfig | None = None,
        *,
        progress: _Progress | None = None,
        timeout: float | None = None,
    ) -> StagedFiles:
        """Stage prepared files and reject source changes made after preparation.
        `progress` as for `upload`."""
    def resolve_prepared_files(
        self,
        volume: str,
        volume_kind: _VolumeType | None,
        prepared: PreparedFiles,
        config: _ResolveConfig | None = None,
        *,
        progress: _Progress | None = None,
        timeout: float | None = None,
    ) -> _VersionInfo:
        """Resolve prepared files to an existing or newly committed version.
        `progress` as for `upload`; it counts the upload, when one is needed."""
    def prepare_files(self, source: _UploadSource, ref_name: str | None = None, *, timeout: float | None = None) -> PreparedFiles:
        """Identify files without making an RPC or uploading an object.

        Hashes every file (BLAKE3, streamed) and computes the file-tree commit id on `ref_name`
        ("main" when None). Releases the GIL; Ctrl-C cancels it."""
    def download_bytes(
        self,
        volume: str,
        path: str,
        version_id: int | None = None,
        config: _DownloadConfig | None = None,
        *,
        progress: _Progress | None = None,
        timeout: float | None = None,
    ) -> bytes:
        """Download `path` from `volume` and return its bytes."""
    def download_to_file(
        self,
        volume: str,
        remote_path: str,
        local_path: _LocalPath,
        version_id: int | None = None,
        config: _DownloadConfig | None = None,
        *,
        progress: _Progress | None = None,
        timeout: float | None = None,
    ) -> None:
        """Download `remote_path` from `volume` and write it to `local_path`."""
    def download_to_directory(
        self,
        volume: str,
        local_dir: _LocalPath,
        version_id: int | None = None,
        config: _DownloadConfig | None = None,
        *,
        progress: _Progress | None = None,
        timeout: float | None = None,
    ) -> None:
        """Download every file in `volume` into `local_dir`, preserving paths."""

def configure_volume_client_logging(level: _LogLevel = "info", logger_name: str = "vireo.volume.client") -> bool: ...
