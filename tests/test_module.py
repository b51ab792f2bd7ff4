import vorna_sdk


def test_version():
    assert vorna_sdk.__version__ == "0.1.5"
    assert vorna_sdk.__doc__ == "Python module definition"
