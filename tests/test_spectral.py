"""Spectra of a scan: _compute_stft, psd and power_spectrogram."""

import hashlib
import os
import subprocess
import sys
import time

import h5py
import numpy as np
import pytest
from scipy import signal

import _duroviz as dv
from conftest import build_scan

METHODS = ["_compute_stft", "psd", "power_spectrogram"]
PREFIX = {"_compute_stft": "stft: ", "psd": "welch_psd: ", "power_spectrogram": "spectrogram_psd: "}


def make_scan(x, samplerate=100.0, tzero=0, nlines=None):
    x = np.asarray(x, np.int8)
    labels = dv.SAMLabels() if x.shape[0] == 0 else None
    return build_scan(x, 1 if nlines is None else nlines, samplerate=samplerate, tzero=tzero, samlabels=labels)


def random_samples(rng, rows, cols):
    return rng.integers(-128, 128, size=(rows, cols), dtype=np.int8)


def scipy_reference(method, x, fs, nperseg, noverlap):
    """scipy's result with the arguments under which it computes the same
    thing: periodic Hann window, no detrending, no boundary extension or
    padding, one-sided density (power) or spectrum (STFT) scaling."""
    x = np.asarray(x, dtype=np.float64)
    common = dict(fs=fs, window="hann", nperseg=nperseg, noverlap=noverlap, detrend=False, return_onesided=True)
    if method == "psd":
        return signal.welch(x, scaling="density", average="mean", **common)
    if method == "power_spectrogram":
        return signal.spectrogram(x, scaling="density", mode="psd", **common)
    return signal.stft(x, boundary=None, padded=False, scaling="spectrum", **common)


def assert_close_f32(ours, ref):
    """Equal within float32 accumulation error, relative to the largest
    magnitude of the reference."""
    scale = np.max(np.abs(ref)) if np.size(ref) else 1.0
    np.testing.assert_allclose(ours, ref, rtol=0, atol=2e-6 * scale)


def digest(arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(str(a.dtype).encode() + str(a.shape).encode())
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


# --- agreement with scipy ------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "cols,nperseg,noverlap",
    [
        (300, 64, 32),  # even N, trailing samples after the last frame
        (301, 63, 20),  # odd N: every bin after the first doubled
        (128, 128, 0),  # one frame covering the whole A-scan
        (40, 16, 15),  # step 1
        (50, 2, 1),  # N = 2: only bins 0 and Nyquist, none doubled
        (33, 5, 0),  # no overlap, odd N
    ],
)
def test_matches_scipy(rng, method, cols, nperseg, noverlap):
    samplerate, tzero = 125.0, 340
    x = random_samples(rng, 13, cols)
    out = getattr(make_scan(x, samplerate, tzero), method)(nperseg, noverlap)
    ref = scipy_reference(method, x, samplerate * 1e6, nperseg, noverlap)
    assert len(out) == len(ref)
    np.testing.assert_allclose(out[0], ref[0], rtol=1e-6)
    if method == "psd":
        assert_close_f32(out[1], ref[1])
        return
    assert out[2].shape == ref[2].shape
    assert_close_f32(out[2], ref[2])
    times = ref[1] + (tzero * 1e-9 if method == "_compute_stft" else 0.0)
    np.testing.assert_allclose(out[1], times, rtol=1e-6)


@pytest.mark.parametrize("method", METHODS)
def test_many_long_frames_match_scipy(rng, method):
    # 1101 frames of 2048 samples per A-scan: more than a worker transforms
    # in one run, so each A-scan's frames are taken in consecutive runs.
    x = random_samples(rng, 2, 3148)
    out = getattr(make_scan(x, 100.0, 0), method)(2048, 2047)
    ref = scipy_reference(method, x, 100e6, 2048, 2047)
    assert out[-1].shape == ref[-1].shape
    assert_close_f32(out[-1], ref[-1])


@pytest.mark.parametrize("method", METHODS)
def test_defaults_are_256_and_128(rng, method):
    x = random_samples(rng, 3, 700)
    scan = make_scan(x)
    got = getattr(scan, method)()
    want = getattr(scan, method)(256, 128)
    assert digest(got) == digest(want)
    assert got[0].shape == (129,)


# --- shapes, dtypes and axes ---------------------------------------------------


def test_axes_worked_by_hand():
    # 100 MHz, N = 4, overlap 2: step 2, (10 - 4) / 2 + 1 = 4 frames, 3 bins.
    x = np.zeros((6, 10), np.int8)
    scan = make_scan(x, samplerate=100.0, tzero=250, nlines=2)
    f, t, zxx = scan._compute_stft(4, 2)
    fp, p = scan.psd(4, 2)
    fs_, ts, sxx = scan.power_spectrogram(4, 2)
    for freqs in (f, fp, fs_):
        assert freqs.dtype == np.float32
        np.testing.assert_array_equal(freqs, np.float32([0.0, 25e6, 50e6]))
    centres = np.float32([2e-8, 4e-8, 6e-8, 8e-8])
    np.testing.assert_array_equal(ts, centres)
    np.testing.assert_array_equal(t, centres + np.float32(250e-9))
    assert (t.dtype, zxx.dtype, zxx.shape) == (np.float32, np.complex64, (6, 3, 4))
    assert (p.dtype, p.shape) == (np.float32, (6, 3))
    assert (ts.dtype, sxx.dtype, sxx.shape) == (np.float32, np.float32, (6, 3, 4))


def test_layout_is_ascan_bin_frame(rng):
    # A-scan 1 is a pure tone at bin 2 of a 16-point frame in its second
    # half only: only frames there, and only bin 2 (with its neighbours
    # leaking through the window), carry power.
    x = np.zeros((3, 64), np.int8)
    x[1, 32:] = np.round(100 * np.cos(2 * np.pi * 2 * np.arange(32) / 16)).astype(np.int8)
    _, t, sxx = make_scan(x).power_spectrogram(16, 8)
    assert sxx.shape == (3, 9, 7)
    assert not sxx[0].any() and not sxx[2].any()
    loud = sxx[1].sum(axis=0) > 0
    np.testing.assert_array_equal(loud, [False, False, False, True, True, True, True])
    assert np.argmax(sxx[1, :, 5]) == 2


def test_constant_ascan_stft_bins():
    v = 40
    x = np.full((2, 64), v, np.int8)
    _, _, zxx = make_scan(x)._compute_stft(16, 8)
    np.testing.assert_allclose(zxx[:, 0, :], v, atol=1e-4)
    np.testing.assert_allclose(zxx[:, 1, :], -v / 2, atol=1e-4)
    np.testing.assert_allclose(zxx[:, 2:, :], 0, atol=1e-4)


def test_stft_times_are_spectrogram_times_plus_tzero(rng):
    x = random_samples(rng, 2, 500)
    scan = make_scan(x, samplerate=62.5, tzero=1234567)
    _, t, _ = scan._compute_stft(100, 37)
    _, ts, _ = scan.power_spectrogram(100, 37)
    np.testing.assert_array_equal(t, ts + np.float32(1234567 * 1e-9))
    # The shift is the first point of the header's own time axis.
    assert np.float32(scan.header.time()[0] * 1e-9) == np.float32(1234567e-9)


def test_zero_ascans():
    scan = make_scan(np.zeros((0, 50), np.int8))
    f, t, zxx = scan._compute_stft(16, 8)
    assert zxx.shape == (0, 9, 5) and zxx.dtype == np.complex64
    assert f.shape == (9,) and t.shape == (5,)
    f, p = scan.psd(16, 8)
    assert p.shape == (0, 9)
    f, t, sxx = scan.power_spectrogram(16, 8)
    assert sxx.shape == (0, 9, 5)


@pytest.mark.parametrize("method", METHODS)
def test_trailing_samples_take_no_part(rng, method):
    # cols 100, N 30, step 20: frames end at sample 90.
    x = random_samples(rng, 5, 100)
    y = x.copy()
    y[:, 90:] = rng.integers(-128, 128, size=(5, 10), dtype=np.int8)
    assert digest(getattr(make_scan(x), method)(30, 10)) == digest(getattr(make_scan(y), method)(30, 10))


@pytest.mark.parametrize("method", METHODS)
def test_results_are_fresh_arrays(rng, method):
    x = random_samples(rng, 4, 64)
    scan = make_scan(x)
    first = getattr(scan, method)(16, 8)
    for a in first:
        assert a.flags.writeable and a.flags.c_contiguous
        a[...] = 0
    again = getattr(scan, method)(16, 8)
    assert np.abs(again[-1]).max() > 0
    np.testing.assert_array_equal(scan.data, x)


# --- nperseg = 1 ---------------------------------------------------------------


def test_nperseg_one_uses_the_unit_window(rng):
    assert list(signal.get_window("hann", 1)) == [1.0]
    x = random_samples(rng, 4, 12)
    fs = 125.0e6
    scan = make_scan(x, samplerate=125.0, tzero=0)
    f, t, zxx = scan._compute_stft(1, 0)
    np.testing.assert_array_equal(f, [0.0])
    assert zxx.shape == (4, 1, 12)
    np.testing.assert_array_equal(zxx[:, 0, :], x.astype(np.complex64))
    _, p = scan.psd(1, 0)
    assert_close_f32(p, scipy_reference("psd", x, fs, 1, 0)[1])
    _, _, sxx = scan.power_spectrogram(1, 0)
    assert_close_f32(sxx, scipy_reference("power_spectrogram", x, fs, 1, 0)[2])
    for a in (zxx, p, sxx):
        assert np.isfinite(a).all()


# --- argument errors -----------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "nperseg,noverlap,text",
    [
        (0, 0, "invalid nperseg/noverlap"),
        (16, 16, "invalid nperseg/noverlap"),
        (16, 17, "invalid nperseg/noverlap"),
        (41, 0, "nperseg cannot be greater than the length of the signals."),
        # The overlap test comes first.
        (41, 41, "invalid nperseg/noverlap"),
    ],
)
def test_argument_errors(method, nperseg, noverlap, text):
    scan = make_scan(np.ones((3, 40), np.int8))
    with pytest.raises(ValueError) as e:
        getattr(scan, method)(nperseg, noverlap)
    assert str(e.value) == PREFIX[method] + text


@pytest.mark.parametrize("method", METHODS)
def test_default_nperseg_longer_than_signals(method):
    scan = make_scan(np.ones((2, 255), np.int8))
    with pytest.raises(ValueError, match=r"^.*nperseg cannot be greater than the length of the signals\.$"):
        getattr(scan, method)()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "args,kwargs",
    [((-1,), {}), ((16, -1), {}), ((16.0,), {}), ((None,), {}), (("16",), {}), ((), {"nperseg": 2**64}), ((), {"window": 3})],
)
def test_argument_types_refused(method, args, kwargs):
    scan = make_scan(np.ones((2, 64), np.int8))
    with pytest.raises(TypeError):
        getattr(scan, method)(*args, **kwargs)


@pytest.mark.parametrize("method", METHODS)
def test_keywords_and_index_objects(rng, method):
    x = random_samples(rng, 2, 64)
    scan = make_scan(x)
    a = getattr(scan, method)(noverlap=4, nperseg=16)
    b = getattr(scan, method)(np.uint64(16), np.int32(4))
    assert digest(a) == digest(b)


SIGNATURES = {
    "_compute_stft": "def _compute_stft(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray"
    "[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.complex64]]",
    "psd": "def psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray[numpy.float32], "
    "numpy.typing.NDArray[numpy.float32]]",
    "power_spectrogram": "def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing."
    "NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]",
}
FIRST_LINES = {
    "_compute_stft": "Compute the one-sided Short-Time Fourier Transform (STFT) of every A-scan.",
    "psd": "Power spectral density of every A-scan via Welch's method.",
    "power_spectrogram": "Compute the power spectrogram of every A-scan.",
}


@pytest.mark.parametrize("method", METHODS)
def test_signature_and_docstring(method):
    doc = getattr(dv.SAMScan, method).__doc__
    lines = doc.split("\n")
    assert lines[0] == SIGNATURES[method][len("def ") :]
    assert lines[2] == FIRST_LINES[method]


# --- batches and threads -------------------------------------------------------


@pytest.mark.parametrize("rows", [257, 260, 300])
def test_batches_match_ascans_computed_alone(rng, rows):
    # Row by row, every A-scan is a batch of one and runs on one thread; in
    # one call the A-scans share batches of 256 split across threads. The
    # results must agree to the bit.
    x = random_samples(rng, rows, 96)
    scan = make_scan(x, samplerate=80.0, tzero=7)
    whole = [scan._compute_stft(32, 12), scan.psd(32, 12), scan.power_spectrogram(32, 12)]
    picks = [0, 3, 4, 5, 128, 255, 256, rows - 4, rows - 1]
    for r in picks:
        one = make_scan(x[r : r + 1], samplerate=80.0, tzero=7)
        parts = [one._compute_stft(32, 12), one.psd(32, 12), one.power_spectrogram(32, 12)]
        for w, p in zip(whole, parts):
            assert w[-1][r].tobytes() == p[-1][0].tobytes()


THREAD_SCRIPT = r"""
import hashlib, sys
import numpy as np
import _duroviz as dv
rng = np.random.default_rng(7)
x = rng.integers(-128, 128, size=(600, 200), dtype=np.int8)
s = dv.SAMScan.from_data(x, dv.SAMHeader(600, 1, 200, 50.0, 30, 1.0))
h = hashlib.sha256()
y = rng.integers(-128, 128, size=(6, 3148), dtype=np.int8)
t = dv.SAMScan.from_data(y, dv.SAMHeader(6, 1, 3148, 50.0, 30, 1.0))
for out in (s._compute_stft(64, 20), s.psd(64, 20), s.power_spectrogram(64, 20), s.psd(33, 0),
            t._compute_stft(2048, 2047), t.psd(2048, 2047), t.power_spectrogram(2048, 2047)):
    for a in out:
        h.update(a.tobytes())
print(h.hexdigest())
"""


def run_digest(threads):
    env = dict(os.environ)
    if threads is None:
        env.pop("OMP_NUM_THREADS", None)
    else:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env, capture_output=True, text=True, check=True)
    return out.stdout.strip()


def test_thread_count_changes_no_bit():
    ref = run_digest(1)
    assert run_digest(None) == ref
    assert run_digest(3) == ref


# --- lazily opened scans -------------------------------------------------------


def write_h5sam(path, x, scanspline, nlines, scanlen, samplerate=100.0, tzero=0):
    with h5py.File(path, "w") as f:
        g = f.create_group("header")
        g.attrs["scanspline"] = np.int64(scanspline)
        g.attrs["nlines"] = np.int64(nlines)
        g.attrs["scanlen"] = np.int64(scanlen)
        g.attrs["samplerate"] = np.float64(samplerate)
        g.attrs["tzero"] = np.int64(tzero)
        f.create_dataset("data", data=np.asarray(x, np.int8))
        f.create_dataset("labels", data=np.full(len(x), -1, np.int8))


@pytest.mark.parametrize("method", METHODS)
def test_lazy_scan_loads_before_argument_checks(tmp_path, rng, method):
    x = random_samples(rng, 6, 50)
    path = str(tmp_path / "a.h5sam")
    write_h5sam(path, x, 3, 2, 50)
    scan = dv.SAMScan(path, mmap=True)
    assert not scan.loaded
    with pytest.raises(ValueError, match="invalid nperseg/noverlap"):
        getattr(scan, method)(8, 8)
    assert scan.loaded
    scan = dv.SAMScan(path, mmap=True)
    with pytest.raises(ValueError, match="nperseg cannot be greater"):
        getattr(scan, method)(51, 0)
    assert scan.loaded
    scan = dv.SAMScan(path, mmap=True)
    got = getattr(scan, method)(16, 4)
    assert scan.loaded
    assert digest(got) == digest(getattr(make_scan(x), method)(16, 4))


def test_lazy_scan_whose_file_disagrees_with_its_header(tmp_path, rng):
    # The header claims 2 x 2 A-scans of 500 samples; the file holds 5 of 64.
    x = random_samples(rng, 5, 64)
    path = str(tmp_path / "b.h5sam")
    write_h5sam(path, x, 2, 2, 500, samplerate=100.0, tzero=20)
    scan = dv.SAMScan(path, mmap=True)
    f, p = scan.psd(16, 8)
    assert p.shape == (5, 9)
    assert_close_f32(p, scipy_reference("psd", x, 100e6, 16, 8)[1])
    with pytest.raises(ValueError, match="^welch_psd: nperseg cannot be greater"):
        scan.psd(100, 0)


# --- inconsistent scans --------------------------------------------------------


@pytest.mark.parametrize(
    "grid",
    [
        dict(nlines=1000, scanspline=1000),
        dict(nlines=0, scanspline=0),
        dict(nlines=-3, scanspline=7),
        dict(scanlen=10**15),
        dict(scanlen=10),
        dict(scanlen=-5),
    ],
)
def test_inconsistent_header_uses_the_sample_matrix(rng, grid):
    x = random_samples(rng, 6, 80)
    scan = make_scan(x, samplerate=50.0, tzero=100, nlines=2)
    want = [scan._compute_stft(32, 16), scan.psd(32, 16), scan.power_spectrogram(32, 16)]
    h = scan.header.copy()
    for k, v in grid.items():
        setattr(h, k, v)
    scan.header = h
    start = time.perf_counter()
    got = [scan._compute_stft(32, 16), scan.psd(32, 16), scan.power_spectrogram(32, 16)]
    assert time.perf_counter() - start < 5.0
    assert digest(got[1]) == digest(want[1])
    assert digest(got[2]) == digest(want[2])
    f, t, zxx = got[0]
    assert digest([f, zxx]) == digest([want[0][0], want[0][2]])
    # The STFT times follow the header's time axis; an empty one shifts nothing.
    np.testing.assert_array_equal(t, want[0][1] if h.scanlen > 0 else want[2][1])


def test_stft_without_header_samples_is_not_shifted(rng):
    x = random_samples(rng, 2, 40)
    scan = make_scan(x, samplerate=100.0, tzero=5000)
    h = scan.header.copy()
    h.scanlen = 0
    scan.header = h
    _, t, _ = scan._compute_stft(8, 4)
    _, ts, _ = scan.power_spectrogram(8, 4)
    np.testing.assert_array_equal(t, ts)


def test_scanlen_shorter_than_samples_does_not_limit_nperseg(rng):
    x = random_samples(rng, 2, 64)
    scan = make_scan(x)
    h = scan.header.copy()
    h.scanlen = 10
    scan.header = h
    f, p = scan.psd(64, 0)
    assert p.shape == (2, 33)


def test_zero_samplerate_is_not_refused(rng):
    x = random_samples(rng, 6, 64)
    h = dv.SAMHeader(6, 1, 64, 0.0, 0, 1.0)
    scan = dv.SAMScan.from_data(x, h)
    f, t, sxx = scan.power_spectrogram(16, 8)
    # dt = 1e-6 / 0 is infinite: every frequency 1 / (N * inf) = 0 and every
    # frame centre infinite.
    np.testing.assert_array_equal(f, 0.0)
    assert np.isposinf(t).all()
    assert sxx.shape == (6, 9, 7)
