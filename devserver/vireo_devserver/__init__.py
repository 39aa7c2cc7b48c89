"""The platform's services on loopback, persistent, for the demo, tests and benchmarks.

Start it with `python -m vireo_devserver --data-dir DIR`; in tests use the `devserver` fixture of
`vireo_devserver.pytest_plugin`, or `launch()` from `vireo_devserver.launcher`.
"""

from .config import ServerConfig
from .server import DevServer

__all__ = ["DevServer", "ServerConfig"]
