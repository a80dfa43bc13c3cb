"""Where the package finds the module it hosts, loaded once per process."""
import os
import threading

from . import _native

#: Environment variable naming the module file to load instead of the one
#: installed beside the package.
MODULE_VARIABLE = "TONELUT_MODULE"

_lock = threading.Lock()
_loaded = None


def module_path():
    """The module file: ``$TONELUT_MODULE`` if set, else ``tonelut.kax``
    beside this package (in the build tree, a link to the file kahost
    loads)."""
    return os.environ.get(MODULE_VARIABLE) or os.path.join(os.path.dirname(__file__), "tonelut.kax")


def loaded_module():
    """The loaded module. Raises OSError naming the file when it cannot be
    loaded."""
    global _loaded
    with _lock:
        if _loaded is None:
            _loaded = _native.Module(module_path())
        return _loaded
