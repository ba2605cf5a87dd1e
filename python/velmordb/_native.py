"""Loads the extension module `_velmordb`.

The module links Arrow C++ from the pyarrow wheel and finds it through its
RUNPATH, `$ORIGIN/pyarrow`: that holds when both sit in the same
site-packages. When pyarrow lives elsewhere (a venv with system packages, a
user site, `pip install --target`), the libraries are loaded here first by
full path from wherever pyarrow is installed; the dynamic linker then
resolves the module's needs by their sonames to those already loaded."""

from __future__ import annotations

import ctypes
import importlib
import importlib.util
import os
from types import ModuleType

# Sonames of the Arrow C++ libraries of pyarrow 26 (the version the
# extension is built against).
ARROW_LIBRARIES = ("libarrow.so.2600", "libparquet.so.2600")


def _preload_arrow() -> bool:
    spec = importlib.util.find_spec("pyarrow")
    if spec is None or not spec.submodule_search_locations:
        return False
    for directory in spec.submodule_search_locations:
        paths = [os.path.join(directory, name) for name in ARROW_LIBRARIES]
        if all(os.path.exists(path) for path in paths):
            for path in paths:
                ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
            return True
    return False


def load() -> ModuleType:
    """Imports `_velmordb`, first loading pyarrow's libraries when the
    module's own search path does not reach them."""
    try:
        return importlib.import_module("_velmordb")
    except ImportError as error:
        if not any(name in str(error) for name in ARROW_LIBRARIES) or not _preload_arrow():
            raise
    return importlib.import_module("_velmordb")
