import os

import numpy as np
import pytest

import _duroviz as dv

# Under the sanitizer build, heavy data sizes are scaled down.
SANITIZED = os.environ.get("DUROVIZ_SANITIZED") == "1"


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
