"""`python -m vorna_sdk`: runs the command-line tool, `vorna_sdk.cli.main(argv)`."""
import importlib
import sys


def main(argv: "list[str] | None" = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    try:
        cli = importlib.import_module("vorna_sdk.cli")
    except ModuleNotFoundError as e:
        if e.name != "vorna_sdk.cli":
            raise
        return _without_cli(args)
    return int(cli.main(args))


def _without_cli(args: "list[str]") -> int:
    from vorna_sdk import __version__

    if args and args[0] not in ("-h", "--help"):
        print(f"vorna: this vorna_sdk ({__version__}) has no command-line tool", file=sys.stderr)
        return 2
    print(f"usage: python -m vorna_sdk [-h]\n\n"
          f"vorna_sdk {__version__}, the Python SDK for the Vorna EEG earbud headset.\n"
          "This version has no command-line tool: use the SDK from Python (import vorna_sdk).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
