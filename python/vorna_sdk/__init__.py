# The package around the native module: it publishes the module's surface
# unchanged, under the package's own name. Importing it starts no thread.
from . import _native
from ._native import *  # noqa: F403
from ._native import __all__, __doc__, __version__  # noqa: F401

# The classes already carry the public name ("vorna_sdk.EEGData"); the native
# functions would otherwise report the submodule they were built in.
for _name in __all__:
    _value = getattr(_native, _name)
    if isinstance(_value, type(len)):
        _value.__module__ = __name__
del _name, _value
