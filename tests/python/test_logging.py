"""The engine's log events reach Python's logging under the logger "velmordb"."""

import logging
import os
import subprocess
import sys

import velmordb

from conftest import child_pythonpath, wait_until

BUDGET_TARGET = "velmor_storage::api::runtime::open_close"


def budget_records(records):
    return [r for r in records if r.name == "velmordb" and getattr(r, "target", None) == BUDGET_TARGET]


def test_an_engine_event_arrives_as_a_record_before_open_returns(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="velmordb")
    with velmordb.open(tmp_path / "db"):
        (record,) = budget_records(caplog.records)
    assert record.levelno == logging.DEBUG
    assert record.getMessage().startswith("storage memory budget derived from host memory total_bytes=\"")
    assert set(record.fields) == {"total_bytes", "usable_host_bytes"}
    assert int(record.fields["total_bytes"]) > 0


def test_the_logger_level_filters_engine_events(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="velmordb")
    with velmordb.memory() as db:
        db.kv.put("k", "v")
    assert budget_records(caplog.records) == []


def run_python(code, **env_changes):
    env = {k: v for k, v in os.environ.items() if k != "VELMOR_LOG"}
    env["PYTHONPATH"] = child_pythonpath()
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)


def test_records_flow_without_velmor_log_and_stay_quiet_unless_configured():
    # Configured: the record is printed by the application's handler, VELMOR_LOG unset.
    configured = run_python("import logging, velmordb\n"
                            "logging.basicConfig(level=logging.DEBUG, format='%(name)s %(levelname)s %(target)s')\n"
                            "velmordb.memory().close()\n")
    assert configured.returncode == 0, configured.stderr
    assert f"velmordb DEBUG {BUDGET_TARGET}" in configured.stderr
    # Not configured: nothing on stderr (no last-resort printing of the library's records).
    quiet = run_python("import velmordb, logging\n"
                       "logging.getLogger('velmordb').setLevel(logging.DEBUG)\n"
                       "velmordb.memory().close()\n")
    assert quiet.returncode == 0 and quiet.stderr == ""


def test_events_outside_any_command_are_delivered_by_the_background_thread(caplog):
    import _velmordb

    caplog.set_level(logging.DEBUG, logger="velmordb")
    handle = _velmordb.Handle.open_cache()  # logs, but no velmordb command runs after it
    try:
        wait_until(lambda: budget_records(caplog.records), interval=0.02)
        assert len(budget_records(caplog.records)) == 1
    finally:
        handle.close()
