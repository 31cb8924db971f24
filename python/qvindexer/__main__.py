"""``python -m qvindexer``: the command line."""
import sys

from .cli import main

sys.exit(main())
