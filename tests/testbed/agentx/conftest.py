import os
import sys

import pytest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
if REPO not in sys.path:
    sys.path.insert(0, REPO)

from testbed.snmp import isolated  # noqa: E402

needs_sandbox = pytest.mark.skipif(
    not isolated(), reason="starts net-snmp daemons: run inside testbed/sandbox")
