import json

import pytest

import _velmordb


@pytest.fixture
def db():
    handle = _velmordb.Handle.open_cache()
    yield handle
    handle.close()


def native_status(excinfo):
    """The error-status object a VelmorNativeError carries."""
    assert len(excinfo.value.args) == 1
    return json.loads(excinfo.value.args[0])
