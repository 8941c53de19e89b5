"""Submodule preprocessing: the filters of float32 signal matrices."""

import hashlib
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from scipy import ndimage, signal

import _duroviz as dv
from conftest import SANITIZED, build_cube, close_to, raises_exactly

P = dv.preprocessing
U = dv.utils

F32 = "numpy.typing.NDArray[numpy.float32]"
F64 = "numpy.typing.NDArray[numpy.float64]"


def f32(rows):
    return np.array(rows, dtype=np.float32)


# ---------------------------------------------------------------------------
# Registration


PRE_TABLE = [
    ("lp", f"def lp(data: {F32}, cutoff: float, fs: float) -> {F32}", "Butterworth low-pass filter."),
    ("bp", f"def bp(data: {F32}, cutoff_low: float, cutoff_high: float, fs: float) -> {F32}",
     "Butterworth band-pass filter."),
    ("normalize", f"def normalize(data: {F32}, mode: str = 'minmax') -> {F32}",
     "Normalize each signal with 'max', 'zscore' or 'minmax'."),
    ("savgol", f"def savgol(data: {F32}, window_length: int = 5, polyorder: int = 2) -> {F32}",
     "Savitzky-Golay smoothing filter."),
    ("medfilt", f"def medfilt(data: {F32}, kernel_size: int = 3) -> {F32}", "Median filter with an odd kernel size."),
    ("gate", f"def gate(data: {F32}, start: int = 0, end: int = 0) -> {F32}",
     "Keep samples ``start..end`` of every signal (in place)."),
    ("detrend", f"def detrend(data: {F32}) -> {F32}", "Remove a linear trend from every signal."),
    ("envelope", f"def envelope(data: {F32}) -> {F32}", "Hilbert envelope of every signal."),
    ("moving_average", f"def moving_average(data: {F32}, window: int = 5) -> {F32}",
     "Moving-average smoothing with the given window size."),
]

UTILS_TABLE = [
    ("kurt", f"def kurt(data: {F32}) -> {F64}", "Kurtosis of each signal (rows of ``data``)."),
    ("time_index", f"def time_index(tzero: float, delta_t: float, num: int) -> {F64}",
     "Time axis ``tzero + i * delta_t`` for ``num`` samples."),
    ("fft_spec", f"def fft_spec(scan: {F32}, d: float = 1.0) -> tuple[{F64}, {F64}]",
     "Magnitude spectrum and frequencies of a single signal."),
    ("spectral_entropy", f"def spectral_entropy(psd: {F32}, base: float = 2.0) -> {F64}",
     "Spectral entropy per row of a PSD matrix."),
    ("spectral_flatness", f"def spectral_flatness(psd: {F32}) -> {F64}",
     "Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix."),
    ("spectral_centroid", f"def spectral_centroid(freqs: {F32}, psd: {F32}) -> {F64}",
     "Weighted mean frequency per row of a PSD matrix; silent rows return 0."),
    ("spectral_energy_ratio",
     f"def spectral_energy_ratio(freqs: {F32}, psd: {F32}, critical_freq: float) -> {F64}",
     "Ratio of energy below ``critical_freq`` to the total energy per row."),
]


@pytest.mark.parametrize(
    "name, doc, table",
    [
        ("preprocessing",
         "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
         "Every function returns a freshly computed float32 array of the same shape as ``data``.", PRE_TABLE),
        ("utils", "Utility functions for signal analysis.", UTILS_TABLE),
    ],
)
def test_submodule_registration(name, doc, table):
    mod = getattr(dv, name)
    assert mod.__name__ == "_duroviz." + name
    assert sys.modules["_duroviz." + name] is mod
    assert mod.__doc__ == doc
    public = [k for k in vars(mod) if not k.startswith("__")]
    assert public == [row[0] for row in table]
    for fname, sig, first in table:
        fn = getattr(mod, fname)
        assert fn.__doc__.split("\n")[0] == sig[len("def "):]
        assert fn.__doc__.split("\n\n")[1].split("\n")[0] == first


def test_submodules_follow_the_classes():
    names = [k for k in vars(dv) if not k.startswith("__")]
    for cls in ("SAMHeader", "SAMLabels", "SAMScan", "SAMDataset"):
        if cls in names:
            assert names.index(cls) < names.index("preprocessing")
    assert names.index("utils") == names.index("preprocessing") + 1


# ---------------------------------------------------------------------------
# Butterworth filters

LP_B = [0.018098933, 0.054296799, 0.054296799, 0.018098933]
LP_A = [1, -1.760041880, 1.182893262, -0.278059918]
BP_B = 0.049532996 * np.array([1, 0, -3, 0, 3, 0, -1])
BP_A = [1, -3.302916416, 4.953222205, -4.446079628, 2.564638094, -0.880287261, 0.137761301]


def test_scipy_design_is_the_documented_one():
    # The reference below is scipy's design; it must be the documented filter.
    b, a = signal.butter(3, 10, fs=100)
    np.testing.assert_allclose(b, LP_B, atol=1e-9)
    np.testing.assert_allclose(a, LP_A, atol=1e-9)
    b, a = signal.butter(3, [5, 20], btype="band", fs=100)
    np.testing.assert_allclose(b, BP_B, atol=1e-9)
    np.testing.assert_allclose(a, BP_A, atol=1e-9)


@pytest.mark.parametrize(
    "kind, freqs, fs",
    [("lp", (10.0,), 100.0), ("lp", (0.3,), 2.0), ("lp", (49.0,), 100.0), ("lp", (1e3,), 1e8),
     ("bp", (5.0, 20.0), 100.0), ("bp", (1e6, 3e7), 1e8), ("bp", (0.01, 0.49), 1.0)],
)
def test_butterworth_matches_scipy_lfilter(rng, kind, freqs, fs):
    x = rng.standard_normal((13, 300)).astype(np.float32)
    if kind == "lp":
        b, a = signal.butter(3, freqs[0], fs=fs)
        ours = P.lp(x, *freqs, fs)
    else:
        b, a = signal.butter(3, list(freqs), btype="band", fs=fs)
        ours = P.bp(x, *freqs, fs)
    close_to(ours, signal.lfilter(b, a, x.astype(np.float64), axis=1), rel=2e-5)


def test_lowpass_step_response():
    y = P.lp(np.ones((2, 200), np.float32), 10, 100)
    np.testing.assert_allclose(y[0, :5], [0.01809893, 0.10425061, 0.28876887, 0.53475201, 0.77338256], rtol=1e-6)
    assert int(np.argmax(y[0])) == 7 and abs(float(y[0, 7]) - 1.0925) < 1e-4
    assert abs(float(y[0, -1]) - 1.0) < 1e-6
    assert np.array_equal(y[0], y[1])


def test_bandpass_constant_settles_at_zero():
    y = P.bp(np.full((1, 2000), 3.0, np.float32), 5, 20, 100)
    assert abs(float(y[0, -1])) < 1e-6


def test_first_sample_is_b0_times_input(rng):
    x = rng.standard_normal((4, 10)).astype(np.float32)
    np.testing.assert_allclose(P.lp(x, 10, 100)[:, 0], LP_B[0] * x[:, 0], rtol=1e-6)
    np.testing.assert_allclose(P.bp(x, 5, 20, 100)[:, 0], BP_B[0] * x[:, 0], rtol=1e-6)


LP_MSG = "butter_lowpass: cutoff must be in (0, fs/2)"
BP_MSG = "butter_bandpass: cutoffs must satisfy 0 < lo < hi < fs/2"
INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize(
    "cutoff, fs",
    # NaN cutoffs and NaN or infinite rates used to pass and give all NaN.
    [(0, 100), (50, 100), (-1, 100), (60, 100), (10, 0), (10, -100), (INF, 100), (NAN, 100), (10, NAN),
     (10, INF), (NAN, NAN)],
)
def test_lowpass_refuses(cutoff, fs):
    raises_exactly(ValueError, LP_MSG, P.lp, np.ones((2, 8), np.float32), cutoff, fs)


@pytest.mark.parametrize(
    "lo, hi, fs",
    [(5, 5, 100), (0, 20, 100), (5, 50, 100), (20, 5, 100), (-5, 20, 100), (5, 20, -100), (NAN, 20, 100),
     (5, NAN, 100), (5, 20, NAN), (5, 20, INF), (-INF, 20, 100)],
)
def test_bandpass_refuses(lo, hi, fs):
    raises_exactly(ValueError, BP_MSG, P.bp, np.ones((2, 8), np.float32), lo, hi, fs)


def test_butterworth_empty_signals():
    empty = np.ones((3, 0), np.float32)
    # The empty-signal check comes before the cut-off checks.
    raises_exactly(ValueError, "preprocessing: empty signal rows", P.lp, empty, -1, 100)
    raises_exactly(ValueError, "preprocessing: empty signal rows", P.bp, empty, 30, 20, 100)
    for out in (P.lp(np.ones((0, 5), np.float32), 10, 100), P.bp(np.ones((0, 5), np.float32), 5, 20, 100)):
        assert out.shape == (0, 5) and out.dtype == np.float32


def test_lowpass_keywords():
    x = np.ones((1, 6), np.float32)
    assert np.array_equal(P.lp(x, cutoff=10.0, fs=100.0), P.lp(x, 10, 100))
    assert np.array_equal(P.bp(data=x, cutoff_low=5, cutoff_high=20, fs=100), P.bp(x, 5, 20, 100))


# The impulse responses of ordinary designs, as the filters gave them before
# designs in extreme units were mended: those must not change by a bit.
IMPULSE_RESPONSES = {
    ("lp", 10.0, 100.0): [
        0.01809893362224102, 0.08615168184041977, 0.1845182627439499, 0.24598313868045807, 0.23863054811954498,
        0.18033510446548462, 0.10352090746164322, 0.03523755073547363, -0.010290658101439476,
        -0.031009234488010406, -0.03260665014386177, -0.023569876328110695, -0.011536206118762493,
        -0.0014901618706062436, 0.004469515755772591, 0.006421480793505907],
    ("lp", 1e3, 1e8): [
        3.1004329827241314e-14, 1.8602206905936336e-13, 5.580506217718606e-13, 1.1780670839886542e-12,
        2.0460402035821224e-12, 3.1619390265802405e-12, 4.525732219540224e-12, 6.13738834059907e-12,
        7.996876598415081e-12, 1.010416576796569e-11, 1.2459224624228327e-11, 1.5062022809542164e-11,
        1.7912527364161157e-11, 2.1010708797786215e-11, 2.435653588539477e-11, 2.794997566724078e-11],
    ("lp", 0.3, 2.0): [
        0.049532994627952576, 0.20615224540233612, 0.3536587655544281, 0.32380884885787964, 0.15851272642612457,
        0.007546768523752689, -0.05693873018026352, -0.04957330599427223, -0.016934340819716454,
        0.0069799222983419895, 0.013066142797470093, 0.007991256192326546, 0.0011534563964232802,
        -0.0024212270509451628, -0.002515119733288884, -0.0010784246260300279],
    ("bp", 5.0, 20.0, 100.0): [
        0.049532994627952576, 0.16360335052013397, 0.14642125368118286, -0.10651892423629761,
        -0.3281218111515045, -0.28112658858299255, -0.06472530215978622, 0.09938154369592667,
        0.12651179730892181, 0.08464586734771729, 0.058522749692201614, 0.06338129937648773,
        0.06775318831205368, 0.05062803998589516, 0.020416472107172012, -0.004796154797077179],
    ("bp", 1e6, 3e7, 1e8): [
        0.23688675463199615, 0.5514890551567078, 0.191066712141037, -0.31445327401161194, -0.1554049253463745,
        0.005391116254031658, -0.11030510067939758, -0.10977930575609207, -0.05574677139520645,
        -0.0669558122754097, -0.0716552585363388, -0.05536757782101631, -0.050527654588222504,
        -0.04918661713600159, -0.04261527955532074, -0.037321627140045166],
    ("bp", 0.01, 0.49, 1.0): [
        0.8818382024765015, -6.853259402335411e-16, -0.2214861810207367, -5.368746811999564e-16,
        -0.19280540943145752, -3.778754002835527e-16, -0.16610893607139587, -2.1913627759596427e-16,
        -0.1413857638835907, -6.890197450373987e-17, -0.11861734092235565, 6.68059914757591e-17,
        -0.09777642041444778, 1.8387237694274662e-16, -0.07882628589868546, 2.797949406919151e-16],
}


@pytest.mark.parametrize("design", list(IMPULSE_RESPONSES))
def test_ordinary_designs_keep_their_bits(design):
    kind, *freqs = design
    # Eleven rows: a group of eight lanes and three rows on the one-row path.
    x = np.zeros((11, 16), np.float32)
    x[:, 0] = 1
    y = getattr(P, kind)(x, *freqs)
    for row in y:
        assert row.tolist() == IMPULSE_RESPONSES[design]


def butter_reference(x, kind, freqs, fs):
    """scipy's design from the ratios to fs alone, applied like ours."""
    wn = [2 * (f / fs) for f in freqs]
    b, a = signal.butter(3, wn if kind == "bp" else wn[0], btype="band" if kind == "bp" else "low")
    return signal.lfilter(b, a, x.astype(np.float64), axis=1)


# Designs whose 2 fs or squared centre frequency leave the normal double range
# (they gave all NaN), and each one's ratios in ordinary units.
EXTREME_UNITS = [
    ("bp", (5e154, 2e155, 1e156), (5.0, 20.0, 100.0)),
    ("bp", (5e-200, 2e-199, 1e-198), (5.0, 20.0, 100.0)),
    ("bp", (5e-160, 2e-159, 1e-158), (5.0, 20.0, 100.0)),
    ("bp", (1e307, 5e307, 1.7e308), (1e307 / 1.7e308, 5e307 / 1.7e308, 1.0)),
    ("bp", (0.01 * 2.0**600, 0.49 * 2.0**600, 2.0**600), (0.01, 0.49, 1.0)),
    ("bp", (0.1 * 2.0**-700, 49.9 * 2.0**-700, 100 * 2.0**-700), (0.1, 49.9, 100.0)),
    ("bp", (1e-320, 5e-320, 1e-318), (1e-320 / 1e-318, 5e-320 / 1e-318, 1.0)),
    ("lp", (1e307, 1e308), (10.0, 100.0)),
    ("lp", (1e300, 1.7e308), (1e300 / 1.7e308, 1.0)),
    ("lp", (49 * 2.0**1017, 100 * 2.0**1017), (49.0, 100.0)),
    ("lp", (1e-310, 1e-309), (10.0, 100.0)),
    ("lp", (0.3e-320, 2e-320), (0.3e-320 / 2e-320, 1.0)),
]


@pytest.mark.parametrize("kind, extreme, ordinary", EXTREME_UNITS)
def test_designs_in_extreme_units(rng, kind, extreme, ordinary):
    x = rng.standard_normal((11, 300)).astype(np.float32)
    ours = getattr(P, kind)(x, *extreme)
    assert np.isfinite(ours).all()
    # The same filter as the same ratios in ordinary units, to float32
    # rounding (the ratios of decimal units differ in their last bits).
    close_to(ours, getattr(P, kind)(x, *ordinary).astype(np.float64), rel=1e-6)
    close_to(ours, butter_reference(x, kind, extreme[:-1], extreme[-1]), rel=2e-5)


def test_designs_in_extreme_units_through_the_dataset():
    scan, data = build_cube(2, 3, 200)
    x = data.astype(np.float32)
    for strategy, kw, ordinary in [("bp", dict(cutoff_low=5e154, cutoff_high=2e155, fs=1e156), P.bp(x, 5, 20, 100)),
                                   ("lp", dict(cutoff=1e307, fs=1e308), P.lp(x, 10, 100))]:
        d = dv.SAMDataset([scan], 0.0, None)
        d._preprocess(strategy, **kw)
        close_to(d.X, ordinary.astype(np.float64), rel=1e-6)


@pytest.mark.parametrize("lo, hi, fs", [(1e3, 2e3, 1e150), (1e-200, 2e-200, 1.0), (1.0, 2.0, 1e200)])
def test_bandpass_beyond_double_resolution_is_refused(lo, hi, fs):
    # Centre frequencies this far below fs put every digital pole and the
    # gain point at z = 1 in double: the design would be 0 / 0.
    raises_exactly(ValueError, BP_MSG, P.bp, np.ones((2, 8), np.float32), lo, hi, fs)


# ---------------------------------------------------------------------------
# Savitzky-Golay


def test_savgol_documented_values():
    np.testing.assert_allclose(
        P.savgol(f32([[0, 0, 0, 1, 0, 0, 0]]))[0],
        [-0.142857, 0.171429, 0.342857, 0.485714, 0.342857, 0.171429, -0.142857], atol=1e-6)
    np.testing.assert_allclose(P.savgol(f32([[1, 0, 0, 0, 0, 0, 0]]))[0],
                               [0.885714, 0.257143, -0.085714, 0, 0, 0, 0], atol=1e-6)


@pytest.mark.parametrize("w, p", [(5, 2), (3, 1), (7, 3), (11, 4), (21, 6), (9, 0), (7, 6)])
def test_savgol_matches_scipy_interp(rng, w, p):
    x = rng.standard_normal((6, 80)).astype(np.float32)
    close_to(P.savgol(x, w, p), signal.savgol_filter(x.astype(np.float64), w, p, axis=1, mode="interp"), 2e-6)


def qr_savgol(x, w, p):
    """Savitzky-Golay in "interp" mode from the QR factorisation of the
    Vandermonde matrix of centred, scaled offsets (well conditioned)."""
    half = w // 2
    t = (np.arange(w) - half) / max(half, 1)
    q, _ = np.linalg.qr(np.vander(t, p + 1, increasing=True))
    proj = q @ q.T
    x = np.asarray(x, np.float64)
    interior = (sliding_window_view(x, w, axis=1) @ proj[half])[:, : x.shape[1] - 2 * half]
    return np.concatenate([x[:, :w] @ proj[:half].T, interior, x[:, -w:] @ proj[w - half :].T], axis=1)


def exact_weights(w, p):
    """Interior weights from the normal equations in exact rational arithmetic."""
    from fractions import Fraction

    half = w // 2
    A = [[Fraction(j - half) ** k for k in range(p + 1)] for j in range(w)]
    M = [[sum(A[j][r] * A[j][c] for j in range(w)) for c in range(p + 1)] for r in range(p + 1)]
    rhs = [A[half][r] for r in range(p + 1)]
    for k in range(p + 1):
        for r in range(k + 1, p + 1):
            f = M[r][k] / M[k][k]
            M[r] = [a - f * b for a, b in zip(M[r], M[k])]
            rhs[r] -= f * rhs[k]
    c = [Fraction(0)] * (p + 1)
    for r in range(p, -1, -1):
        c[r] = (rhs[r] - sum(M[r][j] * c[j] for j in range(r + 1, p + 1))) / M[r][r]
    return np.array([float(sum(A[j][k] * c[k] for k in range(p + 1))) for j in range(w)])


@pytest.mark.parametrize("w, p", [(5, 2), (7, 3), (31, 12), (41, 16), (51, 20), (30, 11)])
def test_savgol_large_window_and_order_stay_accurate(rng, w, p):
    # Fits of the plain powers lost every digit from about (31, 12) on:
    # edges off by a quarter, interior weights by 2e-3 (scipy's own
    # coefficients are off by 4e-4 there).
    x = rng.standard_normal((3, 200)).astype(np.float32)
    close_to(P.savgol(x, w, p), qr_savgol(x, w, p), 2e-6)
    impulse = np.zeros((1, 2 * w + 1), np.float32)
    impulse[0, w] = 1
    half = w // 2
    np.testing.assert_allclose(P.savgol(impulse, w, p)[0, w - (w - 1 - half) : w + half + 1][::-1],
                               exact_weights(w, p), atol=1e-7)
    t = np.linspace(-1, 1, 3 * w)
    poly = np.polynomial.polynomial.polyval(t, rng.standard_normal(p + 1))[None].astype(np.float32)
    close_to(P.savgol(poly, w, p), poly, 1e-5)


@pytest.mark.parametrize("w, p", [(4, 1), (6, 2), (5, 2), (8, 3), (9, 4)])
def test_savgol_keeps_polynomials(w, p):
    t = np.arange(16, dtype=np.float64)
    row = sum((0.5 ** k) * (t - 7) ** k for k in range(p + 1))
    out = P.savgol(row[None].astype(np.float32), w, p)
    close_to(out, row[None], 1e-6)
    assert np.array_equal(P.savgol(np.arange(8, dtype=np.float32)[None], 4, 1)[0], np.arange(8))


def test_savgol_degenerate_windows(rng):
    x = rng.standard_normal((3, 9)).astype(np.float32)
    x[0, 0] = -0.0
    assert P.savgol(x, 1, 0).tobytes() == x.tobytes()
    np.testing.assert_allclose(P.savgol(x, 5, 4), x, atol=1e-6)
    close_to(P.savgol(x, 9, 2), signal.savgol_filter(x.astype(np.float64), 9, 2, axis=1))
    assert P.savgol(np.ones((0, 4), np.float32), 3, 1).shape == (0, 4)


def test_savgol_defaults():
    x = np.random.default_rng(3).standard_normal((2, 12)).astype(np.float32)
    assert np.array_equal(P.savgol(x), P.savgol(x, 5, 2))
    assert np.array_equal(P.savgol(x, window_length=7, polyorder=3), P.savgol(x, 7, 3))


WINDOW_MSG = "If mode is 'interp', window_length must be less than or equal to the size of x."
ORDER_MSG = "polyorder must be less than window_length."


@pytest.mark.parametrize(
    "shape, w, p, msg",
    [((2, 5), 6, 1, WINDOW_MSG), ((2, 5), 6, 9, WINDOW_MSG), ((2, 5), 3, 3, ORDER_MSG), ((2, 5), 0, 0, ORDER_MSG),
     ((0, 5), 6, 1, WINDOW_MSG), ((0, 5), 3, 3, ORDER_MSG), ((2, 0), 6, 9, "preprocessing: empty signal rows"),
     ((2, 0), 0, 0, "preprocessing: empty signal rows")],
)
def test_savgol_refuses(shape, w, p, msg):
    raises_exactly(ValueError, msg, P.savgol, np.ones(shape, np.float32), w, p)


# ---------------------------------------------------------------------------
# Median filter


def reflect_median(x, k):
    """The median over windows of the row reflected about its end samples;
    numpy's reflection repeats itself for pads longer than the row."""
    h = k // 2
    out = []
    for row in np.asarray(x, np.float64):
        padded = np.pad(row, h, mode="reflect") if len(row) > 1 else np.full(len(row) + 2 * h, row[0])
        out.append(np.median(sliding_window_view(padded, k), axis=-1))
    return np.array(out)


def test_medfilt_documented_value():
    assert np.array_equal(P.medfilt(f32([[1, 5, 2, 8, 3]]))[0], [5, 2, 5, 3, 8])


@pytest.mark.parametrize("k", [1, 3, 5, 7, 9, 31, 79])
def test_medfilt_matches_scipy_mirror(rng, k):
    x = rng.standard_normal((5, 40)).astype(np.float32)
    ref = ndimage.median_filter(x, size=(1, k), mode="mirror")
    assert np.array_equal(P.medfilt(x, k), ref)


@pytest.mark.parametrize("cols, k", [(1, 3), (1, 9), (2, 3), (2, 7), (3, 11), (4, 99), (5, 9), (6, 13), (5, 20001),
                                     (7, 4097), (40, 79), (40, 81)])
def test_medfilt_kernel_wider_than_the_mirror(rng, cols, k):
    # Kernels beyond 2 * cols - 1 (the default one on one-sample rows among
    # them) used to read outside the row; the reflection now repeats.
    x = rng.standard_normal((4, cols)).astype(np.float32)
    assert np.array_equal(P.medfilt(x, k), reflect_median(x, k).astype(np.float32))


def test_medfilt_huge_kernel_is_quick(rng):
    x = rng.standard_normal((3, 6)).astype(np.float32)
    out = run_with_timeout("import numpy as np, _duroviz as dv\n"
                           f"x = np.array({x.tolist()}, np.float32)\n"
                           "print(dv.preprocessing.medfilt(x, 10**15 + 1).tolist())")
    y = np.array(eval(out), np.float32)
    assert y.shape == x.shape and all(set(y[i]) <= set(x[i]) for i in range(3))


def test_medfilt_default_on_one_sample_rows():
    x = f32([[4.0], [-2.5]])
    assert np.array_equal(P.medfilt(x), x)


def test_medfilt_rows_with_nan(rng):
    x = rng.standard_normal((3, 30)).astype(np.float32)
    x[1, 10] = np.nan
    y = P.medfilt(x, 3)
    clean = P.medfilt(np.nan_to_num(x), 3)
    away = np.r_[0:9, 12:30]
    assert np.array_equal(y[[0, 2]], clean[[0, 2]])
    assert np.array_equal(y[1, away], clean[1, away])


@pytest.mark.parametrize("shape, k, msg", [((2, 5), 4, "kernel_size must be odd"),
                                           ((0, 0), 4, "kernel_size must be odd"),
                                           ((2, 5), 0, "kernel_size must be odd"),
                                           ((2, 0), 3, "preprocessing: empty signal rows")])
def test_medfilt_refuses(shape, k, msg):
    raises_exactly(ValueError, msg, P.medfilt, np.ones(shape, np.float32), k)


# ---------------------------------------------------------------------------
# Detrend, moving average


def test_detrend_matches_scipy(rng):
    x = (rng.standard_normal((7, 123)) + np.arange(123) * 0.05).astype(np.float32)
    close_to(P.detrend(x), signal.detrend(x.astype(np.float64), axis=1), 1e-6)
    np.testing.assert_allclose(P.detrend(f32([[1, 2, 4]]))[0], [0.166667, -0.333333, 0.166667], atol=1e-6)
    line = (3.0 + 0.25 * np.arange(50))[None].astype(np.float32)
    assert np.max(np.abs(P.detrend(line))) < 1e-5


@pytest.mark.parametrize("shape", [(3, 1), (3, 0), (0, 1)])
def test_detrend_short_rows_unchanged(shape):
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape) - 0.0
    y = P.detrend(x)
    assert y.tobytes() == x.tobytes() and y.shape == shape and not np.shares_memory(x, y)


@pytest.mark.parametrize("w", [1, 2, 3, 4, 5, 8, 11, 40])
def test_moving_average_matches_uniform_filter(rng, w):
    x = rng.standard_normal((4, 40)).astype(np.float32)
    # An even window looks one sample further ahead than back.
    ref = ndimage.uniform_filter1d(x.astype(np.float64), w, axis=1, mode="constant", origin=-1 if w % 2 == 0 else 0)
    close_to(P.moving_average(x, w), ref, 1e-6)


def test_moving_average_documented_values():
    assert np.array_equal(P.moving_average(f32([[3, 6, 9, 12]]), 3)[0], [3, 6, 9, 7])
    x = f32([[1, 2, 3, 4]])
    assert P.moving_average(x, 5).tobytes() == x.tobytes()
    assert np.array_equal(P.moving_average(x, 0), np.zeros((1, 4)))
    assert np.array_equal(P.moving_average(np.arange(12, dtype=np.float32).reshape(2, 6)),
                          P.moving_average(np.arange(12, dtype=np.float32).reshape(2, 6), 5))


# ---------------------------------------------------------------------------
# normalize


def test_normalize_matches_numpy(rng):
    x = rng.standard_normal((6, 77)).astype(np.float64)
    x32 = x.astype(np.float32)
    xd = x32.astype(np.float64)
    lo, hi = xd.min(1, keepdims=True), xd.max(1, keepdims=True)
    close_to(P.normalize(x32, "minmax"), (xd - lo) / (hi - lo))
    close_to(P.normalize(x32, "zscore"), (xd - xd.mean(1, keepdims=True)) / xd.std(1, keepdims=True))
    close_to(P.normalize(x32, "max"), xd / np.abs(xd).max(1, keepdims=True))
    assert np.array_equal(P.normalize(x32), P.normalize(x32, "minmax"))


def test_normalize_documented_values():
    assert np.array_equal(P.normalize(f32([[-4, 2]]), "max")[0], [-1, 0.5])
    assert np.array_equal(P.normalize(f32([[1, 3]]), "zscore")[0], [-1, 1])
    assert np.array_equal(P.normalize(f32([[2, 4, 6]]), "minmax")[0], [0, 0.5, 1])
    assert np.array_equal(P.normalize(f32([[7.5]]), "minmax")[0], [0])
    zeros = np.zeros((2, 5), np.float32)
    for mode in ("max", "zscore", "minmax"):
        assert np.array_equal(P.normalize(zeros, mode), zeros)


@pytest.mark.parametrize("value", [1.0, 0.1, 1 / 3, -7.3, 1e-3])
def test_normalize_constant_rows(value):
    # The mean was the sum times 1/n, which misses the constant for many
    # lengths: 49 ones gave a z-score of 1 everywhere.
    x = np.zeros((150, 150), np.float32)
    for n in range(1, 151):
        x[n - 1, :n] = value
    for n in range(1, 151):
        row = x[n - 1 : n, :n]
        assert np.array_equal(P.normalize(row, "zscore"), np.zeros((1, n))), n
        assert np.array_equal(P.normalize(row, "minmax"), np.zeros((1, n))), n
        assert np.array_equal(P.normalize(row, "max"), np.full((1, n), math.copysign(1, value))), n


def test_normalize_ignores_nan_in_the_extrema():
    x = f32([[np.nan, 2, -4, np.nan], [1, np.nan, 3, 5]])
    mx = P.normalize(x, "max")
    assert np.array_equal(mx[0, 1:3], [0.5, -1]) and np.isnan(mx[0, 0])
    mm = P.normalize(x, "minmax")
    assert np.array_equal(mm[1, [0, 2, 3]], [0, 0.5, 1]) and np.isnan(mm[1, 1])
    assert np.array_equal(P.normalize(x[:, 1:3], "minmax")[0], [1, 0])


@pytest.mark.parametrize("mode", ["max", "zscore", "minmax"])
def test_normalize_rows_without_samples(mode):
    # "minmax" used to read the first sample of an empty row.
    assert P.normalize(np.ones((4, 0), np.float32), mode).shape == (4, 0)


@pytest.mark.parametrize("mode", ["MAX", "min", "", "zscore ", "Minmax"])
def test_normalize_unknown_mode(mode):
    raises_exactly(ValueError, "Unknown normalization mode: " + mode, P.normalize, np.ones((2, 3), np.float32), mode)


# ---------------------------------------------------------------------------
# gate, envelope


@pytest.mark.parametrize("start, end, cols", [(2, 5, [2, 3, 4]), (2, 0, list(range(2, 10))), (0, 0, list(range(10))),
                                              (9, 10, [9])])
def test_gate_keeps_columns(start, end, cols):
    x = np.arange(30, dtype=np.float32).reshape(3, 10) * 1.5
    before = x.copy()
    y = P.gate(x, start, end)
    assert np.array_equal(y, x[:, cols]) and not np.shares_memory(x, y)
    assert np.array_equal(x, before)
    assert np.array_equal(P.gate(x, start=start, end=end), y)


@pytest.mark.parametrize("shape, start, end, msg",
                         [((2, 10), 12, 0, "[12:10] for signal length 10."),
                          ((2, 10), 3, 3, "[3:3] for signal length 10."),
                          ((2, 10), 0, 11, "[0:11] for signal length 10."),
                          ((2, 0), 0, 0, "[0:0] for signal length 0."),
                          ((0, 4), 5, 2, "[5:2] for signal length 4.")])
def test_gate_refuses(shape, start, end, msg):
    raises_exactly(ValueError, "Invalid gate range " + msg, P.gate, np.ones(shape, np.float32), start, end)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 8, 64, 101, 1000])
def test_envelope_matches_scipy_hilbert(rng, n):
    x = rng.standard_normal((20, n)).astype(np.float32)
    close_to(P.envelope(x), np.abs(signal.hilbert(x.astype(np.float64), axis=1)), 2e-6)


def test_envelope_documented_values():
    cos = np.cos(2 * np.pi * np.arange(8) / 4)[None].astype(np.float32)
    np.testing.assert_allclose(P.envelope(cos)[0], np.ones(8), atol=1e-6)
    np.testing.assert_allclose(P.envelope(np.full((1, 6), -2.5, np.float32))[0], np.full(6, 2.5), atol=1e-6)
    np.testing.assert_allclose(P.envelope(f32([[1, -2]]))[0], [1, 2], atol=1e-6)
    np.testing.assert_allclose(P.envelope(f32([[3]]))[0], [3], atol=1e-6)
    np.testing.assert_allclose(P.envelope(f32([[1, 0, 0, 0]]))[0], [1, 0.5, 0, 0.5], atol=1e-6)
    assert P.envelope(np.ones((0, 5), np.float32)).shape == (0, 5)
    raises_exactly(ValueError, "preprocessing: empty signal rows", P.envelope, np.ones((3, 0), np.float32))


# ---------------------------------------------------------------------------
# Matrices without rows: the result at once, whatever the row length

WIDE = 2**60
ROWLESS_CALLS = {
    "lp": "P.lp(x, 10.0, 100.0)",
    "bp": "P.bp(x, 5.0, 20.0, 100.0)",
    "normalize": "[P.normalize(x, m) for m in ('max', 'zscore', 'minmax')][-1]",
    "savgol": "P.savgol(x)",
    "savgol long window": "P.savgol(x, 2**59, 2**20)",
    "medfilt": "P.medfilt(x)",
    "medfilt long kernel": "P.medfilt(x, 2**62 + 1)",
    "gate": "P.gate(x, 0, 0)",
    "detrend": "P.detrend(x)",
    "envelope": "P.envelope(x)",
    "moving_average": "P.moving_average(x)",
    "moving_average long window": "P.moving_average(x, 2**59)",
    "kurt": "U.kurt(x)",
    "spectral_entropy": "U.spectral_entropy(x)",
    "spectral_flatness": "U.spectral_flatness(x)",
}

ROWLESS_CHILD = r"""
import os, resource, sys
if os.environ.get("DUROVIZ_SANITIZED") != "1":
    # A regression then fails on memory rather than swapping the machine.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
import numpy as np
import _duroviz as dv
P, U = dv.preprocessing, dv.utils
x = np.empty((0, int(sys.argv[2])), np.float32)
if sys.argv[1] == "dataset":
    d = dv.SAMDataset.load(sys.argv[3])
    d._preprocess(sys.argv[4], **eval(sys.argv[5]))
    y = d.X
else:
    y = eval(sys.argv[1])
print(y.dtype, y.shape)
"""


def run_rowless(*args):
    r = subprocess.run([sys.executable, "-c", ROWLESS_CHILD, *map(str, args)], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.split()


@pytest.mark.parametrize("name", list(ROWLESS_CALLS))
def test_rowless_matrices_take_no_set_up(name):
    # Per-call vectors sized by the columns (the time axis of detrend, the
    # design of savgol) were built before the rows were looked at: detrend
    # never returned, savgol ran out of memory.
    dtype, *shape = run_rowless(ROWLESS_CALLS[name], WIDE)
    features = name in FEATURE_CALLS
    assert dtype == ("float64" if features else "float32")
    assert "".join(shape) == ("(0,)" if features else f"(0,{WIDE})")


def test_rowless_frequency_features():
    # Their frequency vector has one value per column, so the columns are
    # bounded by memory; the result is empty whatever they hold.
    psd = np.empty((0, 5), np.float32)
    f = np.array([0, 1, 2, np.nan, 4], np.float32)
    for out in (U.spectral_centroid(f, psd), U.spectral_energy_ratio(f, psd, 2.0)):
        assert out.dtype == np.float64 and out.shape == (0,)


@pytest.mark.parametrize("strategy, kw", [("detrend", {}), ("savgol", {"window_length": 2**59, "polyorder": 3}),
                                          ("savgol", {}), ("lp", {"cutoff": 10.0, "fs": 100.0}),
                                          ("bp", {"cutoff_low": 5.0, "cutoff_high": 20.0, "fs": 100.0}),
                                          ("envelope", {}), ("medfilt", {}), ("normalize", {}),
                                          ("moving_average", {}), ("gate", {"start": 3})])
def test_rowless_dataset_preprocessing(tmp_path, strategy, kw):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "wide.h5samd"
    with h5py.File(path, "w") as f:
        f.create_dataset("X", shape=(0, WIDE), maxshape=(None, None), dtype="f4", chunks=(1, 1024))
    dtype, *shape = run_rowless("dataset", WIDE, path, strategy, repr(kw))
    cols = WIDE - kw.get("start", 0)
    assert dtype == "float32" and "".join(shape) == f"(0,{cols})"


# ---------------------------------------------------------------------------
# Argument forms

FILTER_CALLS = {
    "lp": lambda d: P.lp(d, 10.0, 100.0),
    "bp": lambda d: P.bp(d, 5.0, 20.0, 100.0),
    "normalize": lambda d: P.normalize(d, "zscore"),
    "savgol": lambda d: P.savgol(d, 5, 2),
    "medfilt": lambda d: P.medfilt(d, 5),
    "gate": lambda d: P.gate(d, 1, 7),
    "detrend": lambda d: P.detrend(d),
    "envelope": lambda d: P.envelope(d),
    "moving_average": lambda d: P.moving_average(d, 3),
}


def freqs_for(psd):
    n = psd.shape[1] if isinstance(psd, np.ndarray) and psd.ndim == 2 else 5
    return np.linspace(0, 1, n, dtype=np.float32)


FEATURE_CALLS = {
    "kurt": lambda d: U.kurt(d),
    "spectral_entropy": lambda d: U.spectral_entropy(d, 2.0),
    "spectral_flatness": lambda d: U.spectral_flatness(d),
    "spectral_centroid": lambda d: U.spectral_centroid(freqs_for(d), d),
    "spectral_energy_ratio": lambda d: U.spectral_energy_ratio(freqs_for(d), d, 0.5),
}
MATRIX_CALLS = {**FILTER_CALLS, **FEATURE_CALLS}


def other_forms(x):
    """The same values in forms that are converted (or copied) for the call."""
    buf = bytearray(x.nbytes + 1)
    unaligned = np.frombuffer(buf, np.float32, x.size, 1).reshape(x.shape)
    np.copyto(unaligned, x)
    assert not unaligned.flags.aligned
    wide = np.zeros((x.shape[0], 2 * x.shape[1]), np.float32)
    wide[:, ::2] = x
    return {
        "float64": x.astype(np.float64),
        "fortran": np.asfortranarray(x),
        "column step 2": wide[:, ::2],
        "big-endian": x.astype(">f4"),
        "big-endian float64": x.astype(">f8"),
        "unaligned": unaligned,
    }


@pytest.mark.parametrize("name", list(MATRIX_CALLS))
def test_argument_forms(rng, name):
    fn = MATRIX_CALLS[name]
    x = np.abs(rng.standard_normal((11, 12))).astype(np.float32)
    expected = fn(x)
    assert expected.dtype == (np.float32 if name in FILTER_CALLS else np.float64)
    for label, form in other_forms(x).items():
        out = fn(form)
        assert out.tobytes() == expected.tobytes(), label
    ro = x.copy()
    ro.flags.writeable = False
    assert fn(ro).tobytes() == expected.tobytes()
    assert np.array_equal(ro, x)
    out = fn(x)
    assert out.flags.writeable and not np.shares_memory(out, x)
    out[...] = 0
    assert np.array_equal(fn(x), expected)


@pytest.mark.parametrize("name", list(MATRIX_CALLS))
@pytest.mark.parametrize("bad", [np.ones(5, np.float32), np.ones((2, 2, 2), np.float32), [[1.0, 2.0]], None, "xy"])
def test_refused_matrix_arguments(name, bad):
    with pytest.raises(TypeError):
        MATRIX_CALLS[name](bad)


@pytest.mark.parametrize(
    "call",
    [lambda x: P.medfilt(x, -1), lambda x: P.medfilt(x, kernel_size=-1), lambda x: P.savgol(x, -1, 2),
     lambda x: P.savgol(x, 5, -1), lambda x: P.gate(x, -1, 0), lambda x: P.gate(x, 0, -1),
     lambda x: P.moving_average(x, -1), lambda x: P.moving_average(x, 2**64), lambda x: P.medfilt(x, 3.0),
     lambda x: P.normalize(x, b"max"), lambda x: P.normalize(x, None), lambda x: P.lp(x, "10", 100),
     lambda x: P.lp(x, None, 100), lambda x: P.detrend(data=x), lambda x: P.envelope(data=x),
     lambda x: P.lp(x, 10), lambda x: P.gate(x, begin=1), lambda x: P.bp(x, 5, 20)],
)
def test_refused_arguments(call):
    with pytest.raises(TypeError):
        call(np.ones((2, 8), np.float32))


def test_integer_like_sizes_are_accepted():
    x = np.arange(16, dtype=np.float32).reshape(2, 8)
    assert np.array_equal(P.medfilt(x, np.int64(3)), P.medfilt(x, 3))
    assert np.array_equal(P.gate(x, True, 4), P.gate(x, 1, 4))
    assert np.array_equal(P.lp(x, 10, 100), P.lp(x, 10.0, np.float64(100)))


# ---------------------------------------------------------------------------
# The same bits for a row alone, inside any batch, on any number of threads

ROWS = 45 if SANITIZED else 203
COLS = 131

BITS_SCRIPT = r"""
import hashlib, json, sys
import numpy as np
import _duroviz as dv
sys.path.insert(0, sys.argv[1])
from test_preprocessing import all_results, bits_input
print(json.dumps({k: hashlib.sha256(v.tobytes()).hexdigest() for k, v in all_results(bits_input()).items()}))
"""


def run_with_timeout(code, timeout=60):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


def bits_input():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((ROWS, COLS)).astype(np.float32)
    x[3, 5] = np.nan
    x[4] = 2.5
    x[5, :] = 0
    x[6, 7] = np.inf
    x[9:20] += np.arange(COLS, dtype=np.float32) * 0.1
    return x


BITS_CALLS = {
    **FILTER_CALLS,
    "normalize max": lambda d: P.normalize(d, "max"),
    "normalize minmax": lambda d: P.normalize(d, "minmax"),
    "savgol 31 12": lambda d: P.savgol(d, 31, 12),
    "medfilt 3": lambda d: P.medfilt(d, 3),
    "medfilt 301": lambda d: P.medfilt(d, 301),
    "moving_average 8": lambda d: P.moving_average(d, 8),
    **FEATURE_CALLS,
    "abs kurt": lambda d: U.kurt(np.abs(d)),
    "abs spectral_entropy": lambda d: U.spectral_entropy(np.abs(d), 10.0),
    "abs spectral_flatness": lambda d: U.spectral_flatness(np.abs(d)),
}


def all_results(x):
    out = {name: fn(x) for name, fn in BITS_CALLS.items()}
    out["time_index"] = U.time_index(-3.25, 17.0, 1001)
    for i in (0, 3, 77 % ROWS):
        mag, fr = U.fft_spec(x[i])
        out[f"fft_spec {i}"] = np.concatenate([mag, fr])
    return out


def test_results_do_not_depend_on_batching():
    x = bits_input()
    whole = all_results(x)
    for name, fn in BITS_CALLS.items():
        alone = np.concatenate([fn(x[i : i + 1]) for i in range(ROWS)])
        assert alone.tobytes() == whole[name].tobytes(), name
        for cut in (1, 9, 17, ROWS - 8):
            parts = np.concatenate([fn(x[:cut]), fn(x[cut:])])
            assert parts.tobytes() == whole[name].tobytes(), (name, cut)


@pytest.mark.parametrize("threads", ["1", "2", "3", "8"])
def test_results_do_not_depend_on_thread_count(threads):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, OMP_NUM_THREADS=threads)
    out = subprocess.run([sys.executable, "-c", BITS_SCRIPT, here], env=env, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    theirs = json.loads(out.stdout.strip().splitlines()[-1])
    mine = {k: hashlib.sha256(v.tobytes()).hexdigest() for k, v in all_results(bits_input()).items()}
    assert theirs == mine
