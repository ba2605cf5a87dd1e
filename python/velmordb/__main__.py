"""`python -m velmordb` runs the `velmor` command line."""

import sys

from .cli import main

sys.exit(main())
