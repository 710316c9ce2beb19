"""Shared set-up of the Python tests: the freshly built module and the loggers it writes to."""
import logging
import pathlib
import sys

# ctest runs pytest with <build>/python on PYTHONPATH; a bare `pytest tests/python` falls back to
# the default build directory of the Makefile.
try:
    import halvex  # noqa: F401
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "build" / "python"))
    import halvex  # noqa: F401

# The engine reads each logger's effective level once, at its first record, and keeps it for the
# life of the process; set the levels before any test can make a search log something.
logging.getLogger("halvex_base").setLevel(logging.DEBUG)
