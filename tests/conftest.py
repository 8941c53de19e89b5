import os

import numpy as np
import pytest

import _duroviz as dv

# Under the sanitizer build, heavy data sizes are scaled down.
SANITIZED = os.environ.get("DUROVIZ_SANITIZED") == "1"


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        marker = item.get_closest_marker("skip_sanitized")
        if marker is not None:
            reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else "not under the sanitizers")
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


# --- builders shared by the test files --------------------------------------------

def ramp(rows, scanlen):
    """int8 samples that differ from row to row and from sample to sample."""
    return ((np.arange(rows * scanlen, dtype=np.int64) * 37) % 256 - 128).astype(np.int8).reshape(rows, scanlen)


def random_samples(seed, rows, scanlen):
    """Uniform int8 samples; `seed` is a seed or a numpy Generator."""
    return np.random.default_rng(seed).integers(-128, 128, size=(rows, scanlen), dtype=np.int8)


def build_header(nlines, cols, scanlen, samplerate=250.0, tzero=100, resolution=1.0, **fields):
    """Header of a grid of nlines x cols A-scans of scanlen samples."""
    return dv.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=samplerate, tzero=tzero,
                        resolution=resolution, **fields)


def build_labels(values, names=()):
    return dv.SAMLabels(np.asarray(values, np.int8), list(names))


def build_scan(data, nlines=1, cols=None, *, scanlen=None, starts=None, labels=None, names=None, samlabels=None,
               **header_fields):
    """Scan of the samples `data` (one row per A-scan, made int8 with
    np.asarray, so int8 arrays pass as they are) on a grid of nlines lines of
    cols A-scans (default: rows // nlines). `labels` and `names` build the
    label set; without either, `samlabels` is passed on as it is."""
    data = np.asarray(data, np.int8)
    rows, n = data.shape
    if cols is None:
        cols = rows // nlines if nlines else 0
    if scanlen is None:
        scanlen = n
    if labels is not None:
        samlabels = build_labels(labels, names if names is not None else ())
    header = build_header(nlines, cols, scanlen, **header_fields)
    return dv.SAMScan.from_data(data, header, starts=starts, samlabels=samlabels)


def build_cube(nlines=2, cols=3, scanlen=100, labels="alt", names=("healthy", "tumor"), res=10.0, seed=0):
    """A scan to pool into datasets (random samples at 50 MHz from t=0) and its
    samples. `labels` is "alt" (0, 1, 0, ...), "none" (all -1) or the values."""
    n = nlines * cols
    if isinstance(labels, str):
        labels = np.arange(n) % 2 if labels == "alt" else np.full(n, -1)
    data = random_samples(seed, n, scanlen)
    return build_scan(data, nlines, cols, labels=labels, names=names, samplerate=50.0, tzero=0, resolution=res), data


def pooled_x(datas, pad):
    """X pooled with numpy: rows source after source, right-padded with pad."""
    maxlen = max(d.shape[1] for d in datas)
    x = np.full((sum(d.shape[0] for d in datas), maxlen), np.float32(pad), np.float32)
    r = 0
    for d in datas:
        x[r:r + d.shape[0], :d.shape[1]] = d.astype(np.float32)
        r += d.shape[0]
    return x


def close_to(ours, ref, rel=2e-6):
    """float32 results against a float64 reference, relative to its scale."""
    ref = np.asarray(ref, dtype=np.float64)
    assert ours.dtype == np.float32 and ours.shape == ref.shape
    scale = max(1.0, float(np.max(np.abs(ref)))) if ref.size else 1.0
    np.testing.assert_allclose(ours.astype(np.float64), ref, rtol=0, atol=rel * scale)


def raises_exactly(exc, msg, fn, *args, **kwargs):
    """Calls fn and checks that it raises exactly `exc` with the text `msg`."""
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == msg
    return info
