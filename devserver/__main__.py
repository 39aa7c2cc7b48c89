"""Lets `python devserver [options]` run the platform straight from a checkout."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from vireo_devserver.__main__ import main  # noqa: E402

sys.exit(main())
