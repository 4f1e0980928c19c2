import velmo


def test_imports():
    assert velmo is not None
