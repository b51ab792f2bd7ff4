"""A tour of vorna_sdk against the mock headset (no hardware needed)."""
import vorna_sdk


def main() -> None:
    print(f"vorna_sdk {vorna_sdk.__version__}")
    names = getattr(vorna_sdk, "__all__", [n for n in dir(vorna_sdk) if not n.startswith("_")])
    print(f"{len(names)} public names:")
    for name in names:
        print(f"  {name}")


if __name__ == "__main__":
    main()
