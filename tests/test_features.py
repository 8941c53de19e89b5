"""Submodule utils: signal statistics, spectral features, time axes."""

import math
from fractions import Fraction

import numpy as np
import pytest
from scipy import stats

import _duroviz as dv
from conftest import raises_exactly

U = dv.utils


def f32(rows):
    return np.array(rows, dtype=np.float32)


@pytest.fixture
def psd(rng):
    return (rng.random((40, 65)) ** 2 + 1e-3).astype(np.float32)


# ---------------------------------------------------------------------------
# kurt


def test_kurt_matches_scipy(rng):
    x = rng.standard_normal((30, 200)).astype(np.float32) * 3 + 1
    ours = U.kurt(x)
    assert ours.dtype == np.float64 and ours.shape == (30,)
    np.testing.assert_allclose(ours, stats.kurtosis(x.astype(np.float64), axis=1, fisher=False), rtol=1e-12)


def test_kurt_documented_values():
    assert U.kurt(f32([[0, 0, 1, 1]]))[0] == 1.0
    assert np.isnan(U.kurt(np.ones((3, 0), np.float32))).all() and U.kurt(np.ones((3, 0), np.float32)).shape == (3,)
    assert U.kurt(np.ones((0, 4), np.float32)).shape == (0,)


@pytest.mark.parametrize("value", [1.0, 0.1, 1 / 3, -7.3, 1e-3, 3e5])
def test_kurt_of_constant_rows_is_nan(value):
    # The mean was the sum times 1/n: for many lengths a constant row then
    # showed a spread and gave a finite kurtosis.
    for n in range(1, 151):
        assert np.isnan(U.kurt(np.full((1, n), value, np.float32))[0]), n


# ---------------------------------------------------------------------------
# Spectral features


def test_spectral_flatness(psd):
    p = psd.astype(np.float64)
    ref = np.exp(np.mean(np.log(p + 1e-10), axis=1)) / np.mean(p, axis=1)
    np.testing.assert_allclose(U.spectral_flatness(psd), ref, rtol=1e-12)
    assert U.spectral_flatness(np.zeros((2, 5), np.float32)).tolist() == [0, 0]
    v = np.float32(0.25)
    np.testing.assert_allclose(U.spectral_flatness(np.full((1, 9), v))[0], (float(v) + 1e-10) / float(v),
                               rtol=1e-14)
    assert U.spectral_flatness(np.ones((3, 0), np.float32)).tolist() == [0, 0, 0]


@pytest.mark.parametrize("base", [2.0, math.e, 10.0])
def test_spectral_entropy(psd, base):
    p = psd.astype(np.float64)
    q = p / p.sum(axis=1, keepdims=True)
    ref = -np.sum(q * np.log(q), axis=1) / np.log(base)
    np.testing.assert_allclose(U.spectral_entropy(psd, base), ref, rtol=1e-12)


def test_spectral_entropy_documented_values():
    one = np.zeros((1, 6), np.float32)
    one[0, 2] = 4
    h = U.spectral_entropy(one)[0]
    assert h == 0 and math.copysign(1, h) == -1
    np.testing.assert_allclose(U.spectral_entropy(np.ones((1, 16), np.float32))[0], 4.0, rtol=1e-14)
    assert U.spectral_entropy(np.zeros((1, 4), np.float32))[0] == 0
    assert U.spectral_entropy(np.ones((2, 0), np.float32)).tolist() == [0, 0]
    # Bins with no share take no part.
    np.testing.assert_allclose(U.spectral_entropy(f32([[1, 0, 1, -0.0]]))[0], 1.0, rtol=1e-14)
    ones = np.ones((3, 8), np.float32)
    assert np.array_equal(U.spectral_entropy(ones), U.spectral_entropy(ones, 2.0))


def test_spectral_centroid(psd):
    f = np.linspace(0, 5e6, psd.shape[1], dtype=np.float32)
    ref = (f * psd).astype(np.float64).sum(axis=1) / psd.astype(np.float64).sum(axis=1)
    np.testing.assert_allclose(U.spectral_centroid(f, psd), ref, rtol=1e-12)
    row = np.zeros((1, 4), np.float32)
    row[0, 2] = 3
    assert U.spectral_centroid(f32([1, 2, 3.5, 4]), row)[0] == 3.5
    assert U.spectral_centroid(f32([1, 2, 3, 4]), np.zeros((2, 4), np.float32)).tolist() == [0, 0]
    assert U.spectral_centroid(np.zeros(0, np.float32), np.ones((2, 0), np.float32)).tolist() == [0, 0]


def test_spectral_energy_ratio(psd):
    f = np.linspace(0, 1, psd.shape[1], dtype=np.float32)
    p = psd.astype(np.float64)
    ref = p[:, f >= 0.3].sum(axis=1) / p[:, f < 0.3].sum(axis=1)
    np.testing.assert_allclose(U.spectral_energy_ratio(f, psd, 0.3), ref, rtol=1e-12)
    ones = np.ones((1, 4), np.float32)
    freqs = f32([0, 1, 2, 3])
    assert U.spectral_energy_ratio(freqs, ones, 2)[0] == 1.0
    assert U.spectral_energy_ratio(freqs, ones, -1)[0] == 0
    assert U.spectral_energy_ratio(freqs, ones, 10)[0] == 0
    # A bin whose frequency is NaN counts below the critical frequency.
    assert U.spectral_energy_ratio(f32([0, np.nan, 2, 3]), f32([[1, 1, 1, 1]]), 2)[0] == 1.0
    assert U.spectral_energy_ratio(freqs, ones, float("nan"))[0] == 0
    assert U.spectral_energy_ratio(freqs, ones, critical_freq=2.0)[0] == 1.0


NAN, INF = np.nan, np.inf
# Rows damaged by NaN or infinite bins, alone or among silent bins.
DAMAGED_ROWS = [
    [1, NAN, 2, 3],
    [0, NAN, 0, 0],
    [NAN] * 4,
    [1, INF, 2, 3],
    [0, 0, INF, 0],
    [1, -INF, 2, 3],
    [INF, -INF, 0, 0],
    [5, 0, 0, NAN],
    [INF, 0, 0, 0],
]
FREQS = f32([0, 1, 2, 3])
ROW_FEATURES = {
    "kurt": lambda p: U.kurt(p),
    "spectral_entropy": lambda p: U.spectral_entropy(p),
    "spectral_entropy base 10": lambda p: U.spectral_entropy(p, 10.0),
    "spectral_flatness": lambda p: U.spectral_flatness(p),
    "spectral_centroid": lambda p: U.spectral_centroid(FREQS, p),
    # Critical frequencies with energy on both sides, none below, none above.
    "spectral_energy_ratio 2": lambda p: U.spectral_energy_ratio(FREQS, p, 2.0),
    "spectral_energy_ratio 0": lambda p: U.spectral_energy_ratio(FREQS, p, 0.0),
    "spectral_energy_ratio 9": lambda p: U.spectral_energy_ratio(FREQS, p, 9.0),
}


@pytest.mark.parametrize("name", list(ROW_FEATURES))
def test_damaged_rows_give_nan(rng, name):
    # Entropy dropped the NaN shares by its rule "p > 0" and gave -0.0, as
    # for a pure tone; the energy ratio gave 0 where no energy lay below.
    fn = ROW_FEATURES[name]
    good = (rng.random((len(DAMAGED_ROWS), 4)) + 0.1).astype(np.float32)
    # Damaged and sound rows interleaved, so that both share the groups in
    # which rows are taken together.
    mixed = np.empty((2 * len(DAMAGED_ROWS), 4), np.float32)
    mixed[0::2] = DAMAGED_ROWS
    mixed[1::2] = good
    out = fn(mixed)
    assert np.isnan(out[0::2]).all(), out[0::2]
    assert out[1::2].tobytes() == fn(good).tobytes()


@pytest.mark.parametrize("base", [2.0, math.e, 10.0])
def test_entropy_of_damaged_rows_matches_scipy(base):
    rows = np.array(DAMAGED_ROWS, np.float32)
    ref = stats.entropy(rows.astype(np.float64), base=base, axis=1)
    assert np.isnan(ref).all()
    assert np.isnan(U.spectral_entropy(rows, base)).all()


@pytest.mark.parametrize("name", ["spectral_centroid", "spectral_energy_ratio"])
def test_length_mismatch(name):
    fn = getattr(U, name)
    args = (2.0,) if name == "spectral_energy_ratio" else ()
    raises_exactly(ValueError, name + ": freqs/psd length mismatch", fn, np.ones(3, np.float32),
                   np.ones((2, 4), np.float32), *args)
    raises_exactly(ValueError, name + ": freqs/psd length mismatch", fn, np.ones(3, np.float32),
                   np.ones((0, 4), np.float32), *args)


@pytest.mark.parametrize("name", ["kurt", "spectral_flatness", "spectral_entropy"])
def test_features_of_no_rows(name):
    out = getattr(U, name)(np.ones((0, 7), np.float32))
    assert out.dtype == np.float64 and out.shape == (0,)


def test_frequency_vectors_are_converted():
    psd = np.ones((2, 4), np.float32)
    assert U.spectral_centroid(np.arange(4.0), psd).tolist() == [1.5, 1.5]
    assert U.spectral_centroid(np.arange(8.0, dtype=">f4")[::2], psd).tolist() == [3, 3]
    for bad in ([0, 1, 2, 3], np.ones((1, 4), np.float32), None):
        with pytest.raises(TypeError):
            U.spectral_centroid(bad, psd)
        with pytest.raises(TypeError):
            U.spectral_energy_ratio(bad, psd, 1.0)


# ---------------------------------------------------------------------------
# time_index, fft_spec


def test_time_index_documented_values():
    assert U.time_index(0, 10, 5).tolist() == [0, 2.5, 5, 7.5, 10]
    assert U.time_index(7, 10, 1).tolist() == [7]
    out = U.time_index(7, 10, 0)
    assert out.dtype == np.float64 and out.shape == (0,)


@pytest.mark.parametrize("tzero, delta, num", [(0.1, 0.7, 11), (-1500.0, 1e3 / 3, 1000), (1e9, -0.3, 7)])
def test_time_index_is_one_rounding_per_value(tzero, delta, num):
    step = delta / (num - 1)
    exact = [float(Fraction(i) * Fraction(step) + Fraction(tzero)) for i in range(num)]
    assert U.time_index(tzero, delta, num).tolist() == exact
    assert U.time_index(tzero=tzero, delta_t=delta, num=num).tolist() == exact


def test_time_index_refuses():
    for num in (-1, 2**64, 1.0, None):
        with pytest.raises(TypeError):
            U.time_index(0.0, 1.0, num)
    raises_exactly(ValueError, "cannot create std::vector larger than max_size()", U.time_index, 0.0, 1.0, 2**62)


@pytest.mark.parametrize("n", [1, 2, 5, 8, 63, 256, 1000])
@pytest.mark.parametrize("d", [1.0, 0.01, 2.5e-9])
def test_fft_spec_matches_numpy(rng, n, d):
    x = rng.standard_normal(n).astype(np.float32)
    mag, freqs = U.fft_spec(x, d)
    assert mag.dtype == np.float64 and freqs.dtype == np.float64
    np.testing.assert_allclose(mag, np.abs(np.fft.rfft(x.astype(np.float64))), rtol=1e-12, atol=1e-12 * n)
    np.testing.assert_allclose(freqs, np.fft.rfftfreq(n, d), rtol=1e-15)


def test_fft_spec_documented_values():
    mag, freqs = U.fft_spec(f32([1, 1, 1, 1]))
    assert mag.tolist() == [4, 0, 0] and freqs.tolist() == [0, 0.25, 0.5]
    assert U.fft_spec(np.ones(5, np.float32))[1].tolist() == [0, 0.2, 0.4]
    mag, freqs = U.fft_spec(np.zeros(0, np.float32))
    assert mag.tolist() == [0.0] and np.isnan(freqs).all() and freqs.shape == (1,)
    mag, freqs = U.fft_spec(np.ones(4, np.float32), 0.0)
    assert np.isnan(freqs[0]) and np.isposinf(freqs[1:]).all()
    assert U.fft_spec(scan=np.ones(4, np.float32), d=2.0)[1].tolist() == [0, 0.125, 0.25]


def test_fft_spec_arguments():
    assert U.fft_spec(np.ones(4))[0].tolist() == [4, 0, 0]
    assert U.fft_spec(np.arange(8.0, dtype=">f4")[::2])[0][0] == 12
    for bad in ([1.0, 2.0], np.ones((2, 2), np.float32), None):
        with pytest.raises(TypeError):
            U.fft_spec(bad)
    with pytest.raises(TypeError):
        U.fft_spec(np.ones(4, np.float32), "1")
