from conftest import TOLVANE


def test_binary_is_built():
    assert TOLVANE.exists()
