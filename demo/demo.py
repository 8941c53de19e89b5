"""The main road: a synthetic acquisition written as .h5sam, opened lazily,
reduced to a C-scan image that is saved as a PNG picture; then the dataset
road: the scan files converted into one .h5samd dataset and loaded back."""

import os
import sys
import time

import numpy as np
from PIL import Image

import _duroviz as dv

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")


def synthetic_scan(nlines=256, cols=256, scanlen=1000, samplerate=250.0):
    """A-scans with a surface echo and a back-wall echo; a disc-shaped defect
    sends an earlier, stronger echo and shadows the back wall."""
    yy, xx = np.mgrid[0:nlines, 0:cols]
    defect = ((xx - cols * 0.6) ** 2 + (yy - nlines * 0.4) ** 2 < (min(nlines, cols) * 0.15) ** 2).ravel()
    surface = (200 + 0.5 * xx).ravel().astype(np.int64)  # slightly tilted sample, in samples
    second = surface + np.where(defect, 300, 625)
    k = np.arange(-24, 25)
    pulse = np.exp(-((k / samplerate) / 0.02) ** 2) * np.cos(2 * np.pi * 50.0 * k / samplerate)

    rng = np.random.default_rng(0)
    sig = rng.integers(-3, 4, (nlines * cols, scanlen), dtype=np.int8).astype(np.float32)
    rows = np.arange(nlines * cols)[:, None]
    sig[rows, surface[:, None] + k] += 90.0 * pulse
    sig[rows, second[:, None] + k] += np.where(defect, 110.0, 60.0)[:, None] * pulse
    data = np.clip(np.round(sig), -128, 127).astype(np.int8)
    header = dv.SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen,
                          samplerate=samplerate, tzero=0, resolution=25.0,
                          mode="echo", cellid="demo")
    labels = dv.SAMLabels(defect.astype(np.int8), ["healthy", "defect"])
    return dv.SAMScan.from_data(data, header, samlabels=labels)


def timed(label, fn):
    t0 = time.perf_counter()
    out = fn()
    print(f"{label:<34s} {1e3 * (time.perf_counter() - t0):8.1f} ms")
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, "demo.h5sam")
    scan = timed("build synthetic scan", synthetic_scan)
    print(f"  grid {scan.shape}, {scan.scanlen} samples per A-scan at {scan.samplerate} MHz, "
          f"{scan.data.nbytes / 2**20:.1f} MiB")
    timed("write .h5sam", lambda: scan.to_h5sam(path))

    lazy = timed("open lazily (mmap=True)", lambda: dv.SAMScan.from_file(path, mmap=True))
    print(f"  loaded={lazy.loaded}, {len(lazy)} A-scans, header hash {lazy.header_hash():#x}")
    img = timed("C-scan image 'absmax' (loads)", lambda: lazy.image("absmax"))
    print(f"  loaded={lazy.loaded}, image {img.shape} {img.dtype}, range {img.min()}..{img.max()}")
    power = timed("C-scan image 'power'", lambda: lazy.image("power"))
    print(f"  power image {power.shape} {power.dtype}")

    png = os.path.join(OUT, "cscan.png")
    scaled = (img.astype(np.float32) - img.min()) / max(1, int(img.max()) - int(img.min()))
    Image.fromarray((scaled * 255).astype(np.uint8)).resize((512, 512), Image.NEAREST).save(png)
    print(f"C-scan picture saved to {png}")
    assert np.array_equal(lazy.data, scan.data), "file round trip changed the samples"

    # The dataset road: a second, smaller and shorter acquisition, both
    # files pooled into one .h5samd without building X in memory.
    second = timed("build second scan", lambda: synthetic_scan(nlines=128, cols=96, scanlen=900))
    path2 = os.path.join(OUT, "demo2.h5sam")
    second.to_h5sam(path2)
    dataset_path = os.path.join(OUT, "demo.h5samd")
    timed("convert .h5sam -> .h5samd", lambda: dv.io.convert_h5sam_to_h5samd([path, path2], dataset_path))
    ds = timed("load .h5samd", lambda: dv.SAMDataset.load(dataset_path))
    print(f"  X {ds.X.shape} {ds.X.dtype}, maxlen {ds.maxlen}, scan lengths {ds.scanlens}")
    print(f"  cubes {ds.cube_shapes}, counts {ds.cube_counts}")
    print(f"  class distribution {ds.class_distribution()}")
    pooled = timed("pool the same scans in memory", lambda: dv.SAMDataset([scan, second]))
    assert np.array_equal(pooled.X, ds.X), "conversion and pooling disagree"
    return 0


if __name__ == "__main__":
    sys.exit(main())
