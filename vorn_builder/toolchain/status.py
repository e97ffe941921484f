"""``vorn-builder status``: what a home holds and runs."""

from __future__ import annotations

import argparse
import json
import os
from collections.abc import Mapping

from .. import reporter
from ..home import chosen_home
from ..home_state import read_status, status_json

# --- The command ------------------------------------------------------------------------------


def run_status_command(args: argparse.Namespace, *, env: Mapping[str, str] | None = None) -> int:
    env = os.environ if env is None else env
    status = read_status(chosen_home(args.home, env))
    for problem in status.problems:
        reporter.print_warning(problem)
    if args.json:
        print(json.dumps(status_json(status), indent=2))
    else:
        reporter.print_status(status)
    return 0

