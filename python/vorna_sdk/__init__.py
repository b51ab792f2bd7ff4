# The package around the native module: it publishes the module's surface
# unchanged, under the package's own name. Importing it starts no thread.
try:
    from ._native import *  # noqa: F403
    from ._native import __all__, __doc__, __version__  # noqa: F401
except ModuleNotFoundError as e:  # the source tree on sys.path
    raise ImportError(f"vorna_sdk: the native module is missing ({e}); "
                      "install the package with pip rather than importing it from the source tree") from e
from . import _native

# The classes already carry the public name ("vorna_sdk.EEGData"); the native
# functions would otherwise report the submodule they were built in.
for _name in __all__:
    _value = getattr(_native, _name)
    if isinstance(_value, type(len)):
        _value.__module__ = __name__
del _name, _value
