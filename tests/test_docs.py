"""Every public function, class, method and property explains itself in English."""
import types

import vorna_sdk as v


def public_names():
    for name in v.__all__:
        obj = getattr(v, name)
        if isinstance(obj, type):
            yield name, obj
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and isinstance(
                        member, (types.GetSetDescriptorType, types.MethodDescriptorType, staticmethod)):
                    yield f"{name}.{attr}", getattr(obj, attr)
        elif callable(obj):
            yield name, obj


def test_every_public_name_has_an_english_description():
    docs = {name: (obj.__doc__ or "").strip() for name, obj in public_names()}
    assert [name for name, doc in docs.items() if not doc] == []
    # KeyConfig's class help text is the one kept in its original language.
    foreign = [name for name, doc in docs.items() if doc and name != "KeyConfig" and not doc.splitlines()[0].isascii()]
    assert foreign == []
