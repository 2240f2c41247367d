"""python3 -m quorix_kelpo.view: the same as kelpo-view."""
import sys

from .cli import main

sys.exit(main())
