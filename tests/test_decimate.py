"""Downsampling by anti-aliasing decimation, against scipy.signal.decimate
(order-8 Chebyshev type I, zero phase) with the int8 clamping and truncation."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _duroviz as dv
from conftest import build_scan

signal = pytest.importorskip("scipy.signal")


def make_scan(data, samplerate=200.0, starts=None):
    return build_scan(data, samplerate=samplerate, tzero=40, downsample_factor=2, starts=starts)


def scipy_reference(data, q):
    """scipy's zero-phase decimation of the used samples, stored as int8 the
    way the scan stores them: clamped to -128..127, truncated toward zero."""
    n = (data.shape[1] // q) * q
    y = signal.decimate(data[:, :n].astype(np.float64), q, n=8, ftype="iir", zero_phase=True, axis=-1)
    stored = np.where(y >= -128, np.where(y > 127, 127, np.trunc(y)), -128).astype(np.int8)
    return y, stored


def assert_matches_scipy(out, data, q):
    y, stored = scipy_reference(data, q)
    assert out.shape == stored.shape
    diff = out.astype(np.int64) - stored
    # Filter designs that agree to rounding can only disagree where the exact
    # value lies on an integer (a truncation border).
    border = np.abs(y - np.round(y)) < 1e-7
    assert np.all(np.abs(diff) <= 1)
    assert np.all(border[diff != 0]), np.argwhere(diff != 0)[:5]


def signals(rng, rows, scanlen):
    t = np.arange(scanlen)
    x = np.empty((rows, scanlen))
    x[: rows // 3] = rng.integers(-128, 128, size=(rows // 3, scanlen))
    f = rng.uniform(0.001, 0.45, size=(rows - rows // 3, 1))
    amp = rng.uniform(5, 140, size=(rows - rows // 3, 1))
    x[rows // 3 :] = amp * np.sin(2 * np.pi * f * t) + rng.normal(0, 3, size=(rows - rows // 3, scanlen))
    return np.clip(np.round(x), -128, 127).astype(np.int8)


@pytest.mark.parametrize("q,scanlen", [(2, 28), (2, 29), (2, 200), (3, 31), (3, 301), (4, 256), (5, 333),
                                       (8, 512), (13, 400), (40, 1200)])
def test_decimate_matches_scipy(rng, q, scanlen):
    data = signals(rng, 37, scanlen)
    s = make_scan(data, starts=list(range(-3, 34)))
    c = s._downsampled(q)
    s._downsample(q, "decimate")
    for r in (s, c):
        assert_matches_scipy(r.data, data, q)
        assert r.scanlen == scanlen // q and r.samplerate == 200.0 / q and r.downsample_factor == 2 * q
        assert r.starts.tolist() == [-1, -1, -1] + [v // q for v in range(34)]
        assert r.header.tzero == 40


def test_full_scale_steps_saturate(rng):
    data = np.full((20, 120), -128, np.int8)
    data[:, 60:] = 127
    data[1::2] = -data[1::2].astype(np.int16).clip(-127, 127)
    s = make_scan(data)
    s._downsample(3)
    y, _ = scipy_reference(data, 3)
    assert y.max() > 127 and y.min() < -128  # the filter overshoots
    assert_matches_scipy(s.data, data, 3)
    assert s.data.max() == 127 and s.data.min() == -128


@pytest.mark.parametrize("c,expected", [(100, 98), (-128, -126), (0, 0), (127, 125), (-1, 0), (50, 49)])
def test_constant_rows_get_the_squared_pass_band_edge_gain(c, expected):
    s = make_scan(np.full((3, 64), c))
    s._downsample(2)
    assert s.data.tolist() == [[expected] * 32] * 3


def test_ramp():
    s = make_scan(np.arange(100)[None, :])
    s._downsample(2)
    assert s.data[0, :5].tolist() == [0, 1, 3, 5, 7]
    assert_matches_scipy(s.data, np.arange(100, dtype=np.int8)[None, :], 2)


def test_factor_one_copies():
    data = np.arange(-64, 64, dtype=np.int8).reshape(4, 32)
    s = make_scan(data)
    s._downsample(1)
    np.testing.assert_array_equal(s.data, data)


def test_trailing_samples_have_no_influence(rng):
    data = signals(rng, 12, 103)
    other = data.copy()
    other[:, 100:] = rng.integers(-128, 128, size=(12, 3))
    a, b = make_scan(data), make_scan(other)
    a._downsample(4)
    b._downsample(4)
    np.testing.assert_array_equal(a.data, b.data)
    assert a.scanlen == 25


def test_rows_do_not_depend_on_their_neighbours(rng):
    # Rows are filtered in blocks; a row alone takes the one-row path.
    data = signals(rng, 45, 150)
    whole = make_scan(data)._downsampled(3).data
    for i in (0, 15, 16, 31, 32, 44):
        np.testing.assert_array_equal(make_scan(data[i : i + 1])._downsampled(3).data[0], whole[i])


def test_result_does_not_depend_on_the_thread_count(rng, tmp_path):
    data = signals(rng, 200, 300)
    np.save(tmp_path / "in.npy", data)
    code = (
        "import numpy as np, _duroviz as dv\n"
        f"d = np.load({str(tmp_path / 'in.npy')!r})\n"
        "h = dv.SAMHeader(d.shape[0], 1, d.shape[1], 100.0, 0, 1.0)\n"
        "s = dv.SAMScan.from_data(d, h)\n"
        "s._downsample(3)\n"
        f"np.save({str(tmp_path / 'out.npy')!r}, s.data)\n"
    )
    env = dict(os.environ, OMP_NUM_THREADS="1")
    subprocess.run([sys.executable, "-c", code], env=env, check=True)
    one = np.load(tmp_path / "out.npy")
    s = make_scan(data)
    s._downsample(3)
    np.testing.assert_array_equal(s.data, one)


@pytest.mark.parametrize("q,scanlen", [(3, 29), (3, 27), (2, 27), (9, 35), (27, 27), (20, 39)])
def test_input_too_short(q, scanlen):
    data = np.ones((4, scanlen), np.int8)
    s = make_scan(data, starts=[1, 2, 3, 4])
    for f in (s._downsample, s._downsampled):
        with pytest.raises(ValueError, match=r"^decimate: input too short$"):
            f(q)
    np.testing.assert_array_equal(s.data, data)
    assert s.scanlen == scanlen and s.samplerate == 200.0 and s.downsample_factor == 2
    assert s.starts.tolist() == [1, 2, 3, 4]
    # The other modes have no such limit.
    s._downsample(q, "mean")
    assert s.scanlen == scanlen // q


@pytest.mark.parametrize("q,scanlen", [(2, 28), (2, 29), (14, 28), (4, 28)])
def test_shortest_accepted_inputs(q, scanlen):
    s = make_scan(np.full((2, scanlen), 10))
    s._downsample(q)
    assert s.data.shape == (2, scanlen // q)


def test_scan_without_rows_is_not_refused():
    h = dv.SAMHeader(scanspline=0, nlines=3, scanlen=10, samplerate=100.0, tzero=0, resolution=1.0)
    s = dv.SAMScan.from_data(np.zeros((0, 10), np.int8), h, samlabels=dv.SAMLabels([0]))
    s._downsample(2)
    assert s.data.shape == (0, 5) and s.scanlen == 5 and s.samplerate == 50.0
