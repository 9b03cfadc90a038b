import os

import pytest
import simulate


@pytest.fixture
def machine_run(tmp_path):
    """Runs the installed module on a simulated machine; skips where mount
    namespaces are unavailable, except in CI, where that is a failure."""
    reason = simulate.namespaces_work()
    if reason is not None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"simulated machines must run in CI: {reason}")
        pytest.skip(reason)

    def probe(machine: simulate.Machine) -> dict:
        return simulate.probe(machine, workdir=tmp_path)

    probe.run = lambda machine, code=simulate.PROBE_ALL, **options: simulate.run(
        machine, code, workdir=tmp_path, **options
    )
    return probe
