"""What a peer replays of a real device: captured answers (tests/data) with the
capturing network's addresses rewritten to the lab's."""


def add_arguments(parser, *options):
    """Adds each (option, what) of `options`, a captured file that the peer sends
    instead of `what`, and --rewrite OLD=NEW (any number of times), the texts
    replaced in every one of them."""
    for option, what in options:
        parser.add_argument(option, help=f"a captured answer sent, as it is but for --rewrite, instead of {what}")
    parser.add_argument("--rewrite", action="append", default=[], metavar="OLD=NEW",
                        help="text of the captured answers replaced, such as the capturing network's address by the lab's")


def captured(path, rewrites):
    """The bytes of the file at `path` with every OLD of the OLD=NEW texts replaced by NEW."""
    with open(path, "rb") as f:
        data = f.read()
    for rewrite in rewrites:
        old, new = rewrite.split("=", 1)
        data = data.replace(old.encode(), new.encode())
    return data
