import subprocess
import sys
import textwrap

import vorna_sdk


def test_version():
    assert vorna_sdk.__version__ == "0.1.5"
    assert vorna_sdk.__doc__ == "Python module definition"


TEARDOWN = textwrap.dedent("""
    import gc, sys, weakref
    import vorna_sdk as v
    v.set_eeg_data_callback(lambda device_id, data: None)
    classes = [weakref.ref(c) for c in (v.EEGData, v.ConnectionState, v.KeyConfig, v.DfuManager)]
    module = weakref.ref(sys.modules["vorna_sdk._native"])
    del sys.modules["vorna_sdk"], sys.modules["vorna_sdk._native"], v
    gc.collect()
    print("collected:", module() is None and all(c() is None for c in classes))
    try:
        import vorna_sdk
    except RuntimeError as e:
        print("second import:", type(e).__name__, e)
""")


def test_module_owns_its_classes_and_a_second_import_is_refused():
    # The classes live in the module's state: dropping the module frees them,
    # and the process-wide log sink refuses a second module.
    r = subprocess.run([sys.executable, "-c", TEARDOWN], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "collected: True",
        "second import: InternalError a logger is already installed in this process",
    ]
