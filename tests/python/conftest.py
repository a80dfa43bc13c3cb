import pytest

import tonelut


@pytest.fixture
def module_not_called(monkeypatch):
    """Fails the test if the module is called (or even loaded)."""
    def refuse():
        raise AssertionError("the module was called")
    monkeypatch.setattr(tonelut, "loaded_module", refuse)
