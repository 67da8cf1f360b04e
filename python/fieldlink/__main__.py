"""``python -m fieldlink``: the package's version, and the fieldlink library
that it finds (as ``fieldlink.default_library()`` finds it) with the
library's version. Exit status 1 when no library is found."""

from __future__ import annotations

import os
import sys

from . import __version__
from ._library import LibraryNotFoundError, default_library, file_version, loaded_file


def main() -> int:
    print("fieldlink package %s in %s" % (__version__, os.path.dirname(os.path.abspath(__file__))))
    try:
        library = default_library()
    except LibraryNotFoundError as error:
        print("fieldlink: %s" % error, file=sys.stderr)
        return 1
    path = loaded_file(library)
    print("library %s, version %s" % (path, file_version(path) or "unknown"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
