"""--help and the line for an argument they do not take, for the Python
programs of this tree, as scripts/usage does for the shell scripts:

    sys.path.insert(0, <this folder>)
    import usage
    usage.answer_help(__doc__, argv)       # --help or -h first: the usage, exit 0
    usage.bad_argument('takes no arguments')   # one line on standard error, exit 2
"""
import os
import sys


def answer_help(doc, argv):
    """Prints `doc` (the program's usage) and exits with 0 when argv's first word is --help or -h."""
    if argv[:1] in (['--help'], ['-h']):
        print(doc.strip())
        sys.exit(0)


def bad_argument(text):
    """Prints "NAME: TEXT; PROGRAM --help prints its usage" to standard error and exits with 2."""
    print(f'{os.path.basename(sys.argv[0])}: {text}; {sys.argv[0]} --help prints its usage', file=sys.stderr)
    sys.exit(2)
