"""The package's version: the project's, built into the extension (the
installed metadata says the same, but reading it took a fifth of the
package's import)."""

from __future__ import annotations

from ._tickfile import __version__

__all__ = ["__version__"]
