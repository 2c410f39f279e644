"""``python -m tickfile``: the ``tickfile`` command."""

import sys

from .cli import main

sys.exit(main())
