"""tavrino: C++ (zozavivuzo) backend for SAM data processing"""

from collections.abc import Sequence
from typing import Annotated, overload

import numpy
import numpy.typing
from numpy.typing import NDArray

from _duroviz import (
    io as io,
    preprocessing as preprocessing,
    utils as utils
)


class SAMHeader:
    """
    Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.

    Attributes
    ----------
    scanspline : int
        A-scans per grid line (grid columns).
    nlines : int
        Number of grid lines (grid rows).
    scanlen : int
        Samples per A-scan.
    samplerate : float
        Sampling rate in MHz.
    tzero : int
        Time of sample 0 in ns.
    resolution : float
        Lateral resolution in um per pixel.
    interpolated : bool
        Whether the acquisition was interpolated.
    quality : bool
        True for high acquisition quality, False for low.
    mode : str
        Acquisition mode, by convention 'echo', 'through' or empty.
    transducer_in : str
        Description of the input transducer.
    transducer_through : str
        Description of the through transducer.
    cellid : str
        Identifier of the scanned cell.
    downsample_factor : int
        Factor by which the samples were downsampled so far.
    extra : dict
        Free-form metadata (bool, int, float, str, list or dict values).
    """

    @overload
    def __init__(self) -> None: ...

    @overload
    def __init__(self, scanspline: int, nlines: int, scanlen: int, samplerate: float, tzero: int, resolution: float, interpolated: bool = False, quality: bool = True, mode: str = '', transducer_in: str = '', transducer_through: str = '', cellid: str = '', downsample_factor: int = 1, extra: object | None = None) -> None:
        """
        Create a SAM header.

        Parameters
        ----------
        scanspline, nlines, scanlen : int
            A-scans per line, grid lines and samples per A-scan.
        samplerate : float
            Sampling rate in MHz.
        tzero : int
            Time of sample 0 in ns.
        resolution : float
            Lateral resolution in um per pixel.
        interpolated, quality : bool
            Acquisition flags.
        mode, transducer_in, transducer_through, cellid : str
            Acquisition settings and cell identifier.
        downsample_factor : int
            Downsampling applied so far.
        extra : dict or None
            Free-form metadata with str keys. Values may be bool, int (64-bit), float,
            str, or a list or dict, which is stored as its compact JSON text.

        Raises
        ------
        ValueError
            If an ``extra`` value has another type.
        RuntimeError
            If ``extra`` is not a dict, a key is not a str or an int does not fit 64 bits.
        """

    @property
    def scanspline(self) -> int:
        """Scans per line (grid columns)."""

    @scanspline.setter
    def scanspline(self, arg: int, /) -> None: ...

    @property
    def nlines(self) -> int:
        """Number of lines (grid rows)."""

    @nlines.setter
    def nlines(self, arg: int, /) -> None: ...

    @property
    def interpolated(self) -> bool:
        """Whether the acquisition was interpolated."""

    @interpolated.setter
    def interpolated(self, arg: bool, /) -> None: ...

    @property
    def scanlen(self) -> int:
        """Samples per A-scan."""

    @scanlen.setter
    def scanlen(self, arg: int, /) -> None: ...

    @property
    def samplerate(self) -> float:
        """Sampling rate in MHz."""

    @samplerate.setter
    def samplerate(self, arg: float, /) -> None: ...

    @property
    def tzero(self) -> int:
        """Time origin in ns."""

    @tzero.setter
    def tzero(self, arg: int, /) -> None: ...

    @property
    def quality(self) -> bool:
        """Quality flag of the acquisition."""

    @quality.setter
    def quality(self, arg: bool, /) -> None: ...

    @property
    def resolution(self) -> float:
        """Lateral resolution in um per pixel."""

    @resolution.setter
    def resolution(self, arg: float, /) -> None: ...

    @property
    def mode(self) -> str:
        """Acquisition mode."""

    @mode.setter
    def mode(self, arg: str, /) -> None: ...

    @property
    def transducer_in(self) -> str:
        """Input transducer."""

    @transducer_in.setter
    def transducer_in(self, arg: str, /) -> None: ...

    @property
    def transducer_through(self) -> str:
        """Through transducer."""

    @transducer_through.setter
    def transducer_through(self, arg: str, /) -> None: ...

    @property
    def cellid(self) -> str:
        """Cell identifier."""

    @cellid.setter
    def cellid(self, arg: str, /) -> None: ...

    @property
    def downsample_factor(self) -> int:
        """Downsampling factor applied to the acquisition."""

    @downsample_factor.setter
    def downsample_factor(self, arg: int, /) -> None: ...

    @property
    def extra(self) -> object:
        """Additional metadata as a dict."""

    @extra.setter
    def extra(self, value: object | None) -> None: ...

    def to_json(self) -> dict[str, object]:
        """Serialize the header to a JSON-compatible dict."""

    def json_str(self) -> str:
        """Serialize the header to a JSON string."""

    def time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]:
        """
        Time axis in ns for samples ``start``..``end``.

        An ``end`` below ``start`` means ``scanlen``. The axis has ``end - start`` points
        spaced evenly from ``tzero + start * 1000 / samplerate`` to
        ``tzero + end * 1000 / samplerate``, both included; a single point is the first
        time alone.

        Raises
        ------
        ValueError
            If the point count exceeds the largest possible array.
        MemoryError
            If the axis cannot be allocated.
        """

    def copy(self) -> SAMHeader:
        """Return a copy of the header."""

    def __str__(self) -> str:
        """JSON string representation of the header."""

    def __hash__(self) -> int:
        """
        Stable hash of the header.

        Depends only on the field values: the same in every process and run.
        """

    def __eq__(self, arg: object | None, /) -> bool:
        """
        Compare two headers for equality.

        Float fields compare by value (a NaN is unequal to everything); extra values
        must also have the same type.

        Parameters
        ----------
        other : object, positional only
            Any object; the result is False when it is not a SAMHeader.
        """

class SAMLabels:
    """
    Per-scan class labels (int8; -1 = unlabeled) together with their names.  Label 0 is always named 'healthy'.

    Values below -1 are stored as given but fail ``verify_integrity``; positive values
    name their class through ``label_names`` (value i at index i) or, beyond it, as
    'label<i>'. Names are compared case-insensitively.
    """

    @overload
    def __init__(self) -> None: ...

    @overload
    def __init__(self, labels: numpy.typing.NDArray[numpy.signedinteger] | Sequence[int], label_names: Sequence[str] = []) -> None:
        """
        Create labels from an array of int8 class ids and an optional list of label names.

        Parameters
        ----------
        labels : array_like of int
            One class id per scan, each within -128..127 (-1 = unlabeled, 0 = healthy).
        label_names : sequence of str, optional
            Name of class i at index i. When given, the first name must be 'healthy'
            (any letter case); any other first name is replaced by 'healthy' with a
            warning printed on standard output.

        Raises
        ------
        ValueError
            If ``labels`` is empty.
        TypeError
            If a label is not an integer within -128..127.
        """

    @property
    def labels(self) -> numpy.typing.NDArray[numpy.int8]:
        """
        The per-scan label values as an int8 array.

        The array is a writable view of the stored labels: writing into it changes this
        object, without any check of the written values. It keeps this object alive.
        """

    @property
    def label_names(self) -> list[str]:
        """
        The list of class label names.

        A new list on every access; changing it does not change the labels.
        """

    def __len__(self) -> int:
        """Number of labels."""

    def __getitem__(self, arg: int, /) -> int:
        """
        Label value at index ``i`` (negative indices count from the end).

        Raises
        ------
        IndexError
            If the index lies outside the labels.
        """

    def label_name(self, index: int) -> str:
        """
        Name of the label of the scan at ``index``.

        Parameters
        ----------
        index : int
            Scan index, 0 <= index < len(self) (negative indices are not counted from
            the end).

        Returns
        -------
        str
            The name of the label value at that index.

        Raises
        ------
        IndexError
            If the index lies outside the labels.
        """

    def label_name_val(self, label_value: int) -> str:
        """
        Name of the given numeric label value.

        Parameters
        ----------
        label_value : int
            A label value within -128..127.

        Returns
        -------
        str
            'unlabeled' for -1, 'healthy' for 0, 'N/A' for values below -1, the
            registered name of a positive value, or 'label<value>' beyond the names.
        """

    def name_to_value(self, name: str) -> int:
        """
        Resolve a label name (case-insensitive) to its integer label value.

        Parameters
        ----------
        name : str
            'healthy', 'unlabeled', a registered name, or 'label<value>' for a value
            present in the labels.

        Returns
        -------
        int
            The label value; -1 for 'unlabeled' and for every name that does not
            resolve.
        """

    def has_name(self, name: str) -> bool:
        """
        Return True when ``name`` (case-insensitive) is registered in ``label_names``, including the reserved names 'healthy' and 'unlabeled'.

        Parameters
        ----------
        name : str
            The name to look for.

        Returns
        -------
        bool
        """

    def is_labeled(self) -> bool:
        """Whether any label is not unlabeled (-1)."""

    def max_label(self) -> int:
        """
        Largest numeric label value present.

        Raises
        ------
        ValueError
            If the label set has no values.
        """

    @property
    def num_classes(self) -> int:
        """Number of distinct labeled classes (excludes unlabeled)."""

    @property
    def unique_labels(self) -> list[int]:
        """
        The distinct numeric label values present.

        Ascending, without -1.
        """

    def verify_integrity(self) -> None:
        """
        Raise if the labels are inconsistent with their names.

        Raises
        ------
        ValueError
            If the labels are empty, contain values below -1, are not covered by the
            names, or the names do not start with 'healthy' or contain a duplicate.
        """

    def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]:
        """
        Convert the labels to binary classification labels.

        Parameters
        ----------
        positive_label : int or str
            The positive class, by value (-128..127) or by name.

        Returns
        -------
        numpy.ndarray
            int8 array: 1 for the positive class, 0 for the other classes, -1 for
            unlabeled scans. A name that does not resolve selects nothing.
        """

    def class_distribution(self) -> dict[str, int]:
        """
        Count the number of signals in each class.

        Returns
        -------
        dict[str, int]
            Number of scans per class name, unlabeled scans included; values that
            share a name are counted together.
        """

    def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        One-hot matrix (n, num_classes) float32; unlabeled rows are all zero.

        Meaningful for compacted labels (see ``clean_labels``); a label set without
        classes gives an (n, 1) zero matrix.
        """

    def clean_labels(self) -> None:
        """
        Compact the label space in place so label values are consecutive integers starting from 0.

        Classes keep their names and their order; names of absent classes are dropped.

        Raises
        ------
        ValueError
            If more than 127 classes besides 'healthy' would be needed.
        """

    def relabel(self, mapping: dict[int | str, int | str]) -> None:
        """
        Remap label values and/or names according to ``mapping`` (keys and values may be integers or names).

        Parameters
        ----------
        mapping : dict
            Old label (value or name) to new label (value or name). A new label given
            as a name that does not exist renames the old class. Mappings do not
            chain. The label space is compacted afterwards.

        Raises
        ------
        KeyError
            If a key is a name that does not resolve; the labels stay unchanged.
        """

    def merge(self, arg: SAMLabels, /) -> SAMLabels:
        """
        Merge ``other`` into this object by label name (case-insensitive); labels sharing a name keep the same value in the result.

        Parameters
        ----------
        other : SAMLabels
            The labels appended after these.

        Returns
        -------
        SAMLabels
            A new label set; neither input changes.
        """

    def copy(self) -> SAMLabels:
        """
        Return a deep copy of the labels.

        Raises
        ------
        ValueError
            If the labels are empty.
        """

    def take(self, arg: Sequence[int], /) -> SAMLabels:
        """
        Return the labels at the given scan indices.

        Parameters
        ----------
        indices : sequence of int
            Scan indices, in the order wanted; repeats are allowed.

        Returns
        -------
        SAMLabels
            A new label set with the same names.

        Raises
        ------
        ValueError
            If no index is given.
        IndexError
            If an index lies outside the labels.
        """

    @staticmethod
    def create_unlabeled(num_signals: int) -> SAMLabels:
        """
        Create ``num_signals`` unlabeled (-1) labels.

        Parameters
        ----------
        num_signals : int
            Number of scans, at least 1.

        Returns
        -------
        SAMLabels
            Labels all -1, with the names ['healthy'].
        """

    def to_dict(self) -> dict[str, object]:
        """
        Serialize the labels to a dict.

        Returns
        -------
        dict
            {'labels': list of int, 'label_names': list of str}.
        """

    @staticmethod
    def from_dict(data: dict[str, object]) -> SAMLabels:
        """
        Recreate labels from a ``to_dict`` dict.

        Parameters
        ----------
        data : dict
            A dict with the list 'labels' and optionally the list 'label_names'
            (default ['healthy']).

        Returns
        -------
        SAMLabels
        """

def merge_labels(instances: Sequence[SAMLabels]) -> SAMLabels:
    """
    Merge a list of label objects into a single one.

    Classes are matched by name (case-insensitive); labels sharing a name share one
    value in the result.

    Parameters
    ----------
    instances : sequence of SAMLabels
        Two or more label sets, concatenated in this order.

    Returns
    -------
    SAMLabels
        A new label set; no input changes.

    Raises
    ------
    ValueError
        If fewer than two label sets are given.
    """

class SAMScan:
    """
    A single SAM acquisition: a rectangular grid of int8 A-scans together with its header, labels and optional per-scan start indices.

    The ``data`` attribute is a zero-copy numpy view of shape (nlines * cols, scanlen): one row per A-scan, line by line, so the A-scan at grid position (line, col) is row line * cols + col.

    Attributes
    ----------
    data : numpy.ndarray
        int8 signal matrix of shape (nlines * cols, scanlen); writing into it changes the scan.
    header : SAMHeader
        The acquisition header (grid geometry, sampling, timing and settings).
    samlabels : SAMLabels
        One label per A-scan (-1 unlabeled, 0 healthy, positive values further classes) and the label names.
    starts : numpy.ndarray or None
        Per-scan start indices (int32), -1 where an A-scan has none; None when the scan has no start indices.
    path : str
        The source file path, empty for a scan built from data.
    """

    @overload
    def __init__(self) -> None: ...

    @overload
    def __init__(self, path: str, mmap: bool = False) -> None:
        """
        Load a SAM scan from a .h5sam file.

        Parameters
        ----------
        path : str
            Path of the .h5sam file (the extension is compared in any letter case).
        mmap : bool, default False
            With True the signal data stays on disk until first accessed (lazy loading).  In-memory operations require the data to be loaded.
        """

    @staticmethod
    def from_file(path: str, mmap: bool = False) -> SAMScan:
        """
        Load a SAM scan from a .h5sam file.

        Parameters
        ----------
        path : str
            Path of the .h5sam file (the extension is compared in any letter case).
        mmap : bool, default False
            Keep the signal data on disk until first accessed (lazy loading).

        Returns
        -------
        SAMScan
            The opened scan.
        """

    @staticmethod
    def from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: numpy.typing.NDArray[numpy.int32] | Sequence[int] | None = None, samlabels: SAMLabels | None = None) -> SAMScan:
        """
        Build a scan from an int8 signal array and a header.

        Parameters
        ----------
        data : numpy.ndarray
            int8 array of shape (nlines * cols, scanlen), copied into the scan.
        header : SAMHeader
            The acquisition header, copied; its grid and scanlen must match ``data``.
        starts : array of int32 or sequence of int, optional
            Per-scan start indices (-1 for an unaligned A-scan).
        samlabels : SAMLabels, optional
            Labels of the scan, copied; without them every A-scan is unlabeled.

        Returns
        -------
        SAMScan
            The new scan, with an empty path.

        Raises
        ------
        ValueError
            If the shape of ``data`` does not match the header ("Data mismatch with header.").
        """

    @staticmethod
    def handler_from_data(data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, starts: numpy.typing.NDArray[numpy.int32] | Sequence[int] | None = None, samlabels: SAMLabels | None = None) -> SAMScan:
        """
        Create a new scan from data and header, without loading from file.

        Parameters
        ----------
        data : numpy.ndarray
            int8 array of shape (nlines * cols, scanlen), copied into the scan.
        header : SAMHeader
            The acquisition header, copied; its grid and scanlen must match ``data``.
        starts : array of int32 or sequence of int, optional
            Per-scan start indices (-1 for an unaligned A-scan).
        samlabels : SAMLabels, optional
            Labels of the scan, copied; without them every A-scan is unlabeled.

        Returns
        -------
        SAMScan
            The new scan, with an empty path.
        """

    @property
    def data(self) -> NDArray[numpy.int8]:
        """
        Signal data as an (n_signals, scanlen) int8 array.

        A writable zero-copy view of the samples, one row per A-scan; reading it loads a lazily opened scan.
        """

    @property
    def header(self) -> SAMHeader:
        """
        The acquisition header.

        Returned by reference: changes through it change the scan. Assigning copies the given header without comparing it with the data.
        """

    @header.setter
    def header(self, arg: SAMHeader, /) -> None: ...

    @property
    def samlabels(self) -> SAMLabels:
        """
        The scan's labels.

        Returned by reference: changes through it change the scan. Assigning copies the given labels without comparing them with the data.
        """

    @samlabels.setter
    def samlabels(self, arg: SAMLabels, /) -> None: ...

    @property
    def labels(self) -> NDArray[numpy.int8]:
        """
        Per-scan label values as an int8 array.

        A writable zero-copy view of the labels.
        """

    @property
    def label_names(self) -> list[str]:
        """The list of class label names."""

    @property
    def starts(self) -> Annotated[NDArray[numpy.int32], dict(shape=(None,))] | None:
        """
        Per-scan start indices (int32) or None; -1 marks an unaligned scan.

        Reading gives a fresh copy. Assigning takes a sequence of int or an int32 array (flattened in row-major order) without comparing its length with the number of A-scans; None removes them.
        """

    @starts.setter
    def starts(self, value: Sequence[int] | Annotated[NDArray[numpy.int32], dict(device='cpu', writable=False)] | None) -> None: ...

    @property
    def timescale(self) -> numpy.typing.NDArray[numpy.float64]:
        """Time axis in ns for the full scan length."""

    @property
    def downsample_factor(self) -> int:
        """Downsampling factor of the acquisition."""

    @property
    def path(self) -> str:
        """Source file path (empty if built from data)."""

    @path.setter
    def path(self, arg: str, /) -> None: ...

    @property
    def loaded(self) -> bool:
        """Whether the signal data has been loaded into memory (mmap mode)."""

    def load(self) -> None:
        """
        Load the signal data into memory (mmap mode).

        Reads the whole data set of a lazily opened scan and closes its file; does nothing when the scan is loaded.
        """

    @property
    def nlines(self) -> int:
        """Number of grid lines (rows)."""

    @property
    def rows(self) -> int:
        """Number of grid lines (rows), identical to ``nlines``."""

    @property
    def cols(self) -> int:
        """Number of scans per line (grid columns)."""

    @property
    def scanlen(self) -> int:
        """Samples per A-scan."""

    @property
    def samplerate(self) -> float:
        """Sampling rate in MHz."""

    @property
    def shape(self) -> tuple[int, int]:
        """Grid shape as ``(nlines, cols)``."""

    def __len__(self) -> int: ...

    @overload
    def __getitem__(self, arg: int, /) -> NDArray[numpy.int8]: ...

    @overload
    def __getitem__(self, arg: slice, /) -> NDArray[numpy.int8]: ...

    @overload
    def __getitem__(self, arg: tuple[int, int], /) -> NDArray[numpy.int8]: ...

    @overload
    def scan(self, arg: int, /) -> NDArray[numpy.int8]: ...

    @overload
    def scan(self, arg0: int, arg1: int, /) -> NDArray[numpy.int8]: ...

    def time(self, index: int | None = None) -> numpy.typing.NDArray[numpy.float64]:
        """
        Time axis in ns for the scan (or for one A-scan when ``index`` is given, offset by its start).

        Parameters
        ----------
        index : int, optional
            Number of an A-scan. When the scan has start indices and that A-scan's start s is positive, the axis runs from tzero + s * samplespacing over scanlen points.

        Returns
        -------
        numpy.ndarray
            float64 array of scanlen time points in ns.
        """

    @property
    def samplespacing(self) -> float:
        """Time between two samples in ns."""

    def header_hash(self) -> int:
        """
        Stable hash of the header.

        The same value as ``hash(scan.header)``.
        """

    def image(self, mode: str) -> numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.int8]:
        """
        Reduce every A-scan to a single value and reshape the result into a C-scan image of shape (nlines, cols).

        Parameters
        ----------
        mode : str
            'max' (largest sample, int8), 'absmax' (largest magnitude, saturated to 127, int8) or 'power' (sum of the squared samples, float32).

        Returns
        -------
        numpy.ndarray
            The image, int8 for 'max' and 'absmax', float32 for 'power'.

        Raises
        ------
        ValueError
            For any other mode ("Unsupported image type: <mode>").
        """

    def normalized_data(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Signal data normalized to the range [-1, 127/128] as float32 (int8 samples divided by 128).

        Returns
        -------
        numpy.ndarray
            float32 array of shape (nlines * cols, scanlen).
        """

    def set_labels(self, labels: numpy.typing.NDArray[numpy.int8], label_names: Sequence[str] = []) -> None:
        """
        Set the per-scan labels.

        Parameters
        ----------
        labels : numpy.ndarray
            One int8 label per A-scan (-1 unlabeled, 0 healthy, positive values further classes).
        label_names : sequence of str, default []
            Names of the label values; when given, the first must be 'healthy' and there must be a name for every value up to the largest label.

        Raises
        ------
        ValueError
            If the labels are empty, their count differs from the number of A-scans, the names do not cover the largest label, or the label set fails its integrity check. The labels are then left unchanged.
        """

    def psd(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]:
        """
        Power spectral density of every A-scan via Welch's method.

        Every A-scan is cut into frames of ``nperseg`` samples that overlap by ``noverlap`` samples (the samples after the last whole frame are left out; no detrending, no padding), each frame is weighted with a periodic Hann window and transformed with a real FFT, and the power of the frames is averaged. The density is scaled by 1 / (fs * sum(window**2)) with fs the sampling rate in Hz and is one-sided: every bin but the first and, for even ``nperseg``, the last is doubled. A lazily opened scan is loaded first.

        Parameters
        ----------
        nperseg : int, default 256
            Samples per frame; at most the number of samples per A-scan.
        noverlap : int, default 128
            Samples shared by neighbouring frames; less than ``nperseg``.

        Returns
        -------
        freqs : numpy.ndarray
            float32 array of the nperseg // 2 + 1 bin frequencies in Hz.
        psd : numpy.ndarray
            float32 array of shape (n_signals, len(freqs)).

        Raises
        ------
        ValueError
            If ``nperseg`` <= ``noverlap`` ("welch_psd: invalid nperseg/noverlap") or ``nperseg`` exceeds the number of samples per A-scan ("welch_psd: nperseg cannot be greater than the length of the signals.").
        """

    def power_spectrogram(self, nperseg: int = 256, noverlap: int = 128) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.float32]]:
        """
        Compute the power spectrogram of every A-scan.

        The framewise power of the frames that ``psd`` averages: frames of ``nperseg`` samples overlapping by ``noverlap`` samples (no detrending, no padding), a periodic Hann window, a real FFT, the density scale 1 / (fs * sum(window**2)) with fs the sampling rate in Hz, and one-sided doubling of every bin but the first and, for even ``nperseg``, the last. A lazily opened scan is loaded first.

        Parameters
        ----------
        nperseg : int, default 256
            Samples per frame; at most the number of samples per A-scan.
        noverlap : int, default 128
            Samples shared by neighbouring frames; less than ``nperseg``.

        Returns
        -------
        freqs : numpy.ndarray
            float32 array of the nperseg // 2 + 1 bin frequencies in Hz.
        times : numpy.ndarray
            float32 array of the frame centres in seconds, counted from the first sample.
        sxx : numpy.ndarray
            float32 array of shape (n_signals, len(freqs), len(times)).

        Raises
        ------
        ValueError
            If ``nperseg`` <= ``noverlap`` ("spectrogram_psd: invalid nperseg/noverlap") or ``nperseg`` exceeds the number of samples per A-scan ("spectrogram_psd: nperseg cannot be greater than the length of the signals.").
        """

    def to_h5sam(self, arg: str, /) -> None:
        """
        Write the scan (data, header, labels, starts) to a .h5sam file.

        The new file is written to a temporary beside the target (unnamed where the file system allows, so that a killed write leaves nothing behind; readable by its owner alone until it replaces the target), synced, and renamed over the target: a write that fails or is stopped by KeyboardInterrupt leaves an existing target as it was, and its error names the file that could not be written and the cause (a full disk, a file-size limit, a quota). Owner, group and mode are kept and symbolic links are written through (a loop or a chain longer than the system follows is refused); another hard link to the old file keeps the old contents. Where no file may be created beside the target, the new file is first written complete in the system's temporary directory (TMPDIR), and where the rename over the target is refused (a sticky directory) the complete temporary beside it is used; either is then copied over the target (the file opened when the write began, whatever its name points to by then), which keeps its inode (so its hard links see the new contents). Copies over one target wait for each other, and the room for the new contents is secured before the first byte changes: a failure before the copy leaves the target as it was, a failure during the copy reports that the target is now incomplete, and where no temporary can be created at all the write is refused. A target that is not a regular file is refused.

        Parameters
        ----------
        path : str, positional only
            Output path; it must end with .h5sam (in any letter case). The scan's own path is not changed.
        """

    def copy(self) -> SAMScan:
        """Return a deep copy of the scan."""

class SAMDataset:
    """
    Collection of SAM A-scans pooled from one or more scan cubes, ready for batching, splitting, preprocessing and supervised or unsupervised learning.

    Every A-scan of every cube is one row of the float32 matrix ``X``, cube after cube and, within a cube, line by line; shorter scans are right-padded with ``pad_value`` to the longest scan length ``maxlen``. The labels of the cubes are merged by class name. ``cube_shapes``, ``cube_resolutions`` and ``scanlens`` keep one entry per cube, so that every row can be traced back to its cube and grid position.

    Attributes
    ----------
    X : numpy.ndarray
        float32 signal matrix (num_samples, maxlen); a writable view.
    labels : SAMLabels or None
        The merged labels, None when the dataset is unsupervised.
    Z, V : numpy.ndarray or None
        Optional float32 matrices set by the caller.
    train_indices, test_indices : numpy.ndarray
        int64 row indices for training and testing.
    """

    def __init__(self, handlers: Sequence[SAMScan], pad_value: float = 0.0, unsupervised: bool | None = None) -> None:
        """
        Build a dataset from a list of scans.

        Parameters
        ----------
        handlers : sequence of SAMScan
            The cubes, in order. A lazily opened scan is loaded (and stays loaded). Each scan's samples must match its header's grid and scan length.
        pad_value : float, default 0.0
            Value that pads the rows of shorter scans (stored as float32).
        unsupervised : bool or None, default None
            None: unsupervised exactly when some scan has no label other than -1. False requires every scan to be labelled.

        Raises
        ------
        ValueError
            For no scans, a scan with empty labels, a scan whose samples do not match its header, or an unlabelled scan in a supervised dataset ("Cube <i> is unlabeled but dataset is supervised. ...").
        OverflowError
            If a grid shape or scan length does not fit in int32.
        """

    @staticmethod
    def load(path: str) -> SAMDataset:
        """
        Load a dataset from a .h5samd file.

        Parameters
        ----------
        path : str
            Path ending in .h5samd (exactly, in lower case).

        Returns
        -------
        SAMDataset
            The dataset as stored; ``pad_value`` is 0.0, the train indices are 0 .. num_samples - 1, there are no test indices and ``shuffled`` is False.
        """

    def save(self, arg: str, /) -> None:
        """
        Save the dataset to a .h5samd file.

        ``pad_value``, the index lists and ``shuffled`` are not stored.

        The new file is written to a temporary beside the target (unnamed where the file system allows, so that a killed write leaves nothing behind; readable by its owner alone until it replaces the target), synced, and renamed over the target: a write that fails or is stopped by KeyboardInterrupt leaves an existing target as it was, and its error names the file that could not be written and the cause (a full disk, a file-size limit, a quota). Owner, group and mode are kept and symbolic links are written through (a loop or a chain longer than the system follows is refused); another hard link to the old file keeps the old contents. Where no file may be created beside the target, the new file is first written complete in the system's temporary directory (TMPDIR), and where the rename over the target is refused (a sticky directory) the complete temporary beside it is used; either is then copied over the target (the file opened when the write began, whatever its name points to by then), which keeps its inode (so its hard links see the new contents). Copies over one target wait for each other, and the room for the new contents is secured before the first byte changes: a failure before the copy leaves the target as it was, a failure during the copy reports that the target is now incomplete, and where no temporary can be created at all the write is refused. A target that is not a regular file is refused.

        Parameters
        ----------
        path : str
            Path ending in .h5samd (exactly, in lower case).
        """

    def copy(self) -> SAMDataset:
        """
        Return a deep copy of the dataset.

        The labels are rebuilt through the label-set constructor (its first-name rule applies again).
        """

    @property
    def X(self) -> NDArray[numpy.float32]:
        """
        Signal matrix (num_samples, maxlen) float32.

        A writable view: writing into it changes the dataset. It keeps its memory when the dataset replaces X.
        """

    @property
    def labels(self) -> SAMLabels | None:
        """
        Merged labels, or None for unsupervised datasets.

        Returned by reference: changes through it change the dataset.
        """

    @property
    def Z(self) -> NDArray[numpy.float32] | None:
        """
        Transformed feature matrix (float32), or None.

        Reading gives a writable view; assigning copies a float32 2-D array (any row count) or removes the matrix with None.
        """

    @Z.setter
    def Z(self, value: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cpu', writable=False)] | None) -> None: ...

    @property
    def V(self) -> NDArray[numpy.float32] | None:
        """
        Optional extra per-sample vectors (num_samples, features) float32, or None.

        Reading gives a writable view; assigning copies a float32 2-D array (any row count) or removes the matrix with None.
        """

    @V.setter
    def V(self, value: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cpu', writable=False)] | None) -> None: ...

    @property
    def unsupervised(self) -> bool:
        """Whether the dataset carries no labels."""

    @property
    def pad_value(self) -> float:
        """Value used to pad shorter scans."""

    @property
    def num_samples(self) -> int:
        """Total number of signals across all cubes."""

    @property
    def num_features(self) -> int | None:
        """Number of columns of ``Z``, or None if not set."""

    @property
    def maxlen(self) -> int:
        """Common (padded) scan length of ``X``."""

    @property
    def num_classes(self) -> int:
        """
        Number of labeled classes.

        Raises RuntimeError for an unsupervised dataset.
        """

    @property
    def cube_shapes(self) -> list[tuple[int, int]]:
        """Spatial shape ``(nlines, cols)`` of each cube."""

    @property
    def cube_resolutions(self) -> list[float]:
        """Lateral resolution (um/pixel) of each cube."""

    @property
    def scanlens(self) -> list[int]:
        """Original scan length of each cube."""

    @property
    def train_indices(self) -> Annotated[NDArray[numpy.int64], dict(shape=(None,))]:
        """
        Row indices of ``X`` used for training.  Returns a fresh copy: in-place numpy mutation is not persisted.

        Assigning takes a sequence of int or an int64 array (all elements, in row-major order); nothing is checked.
        """

    @train_indices.setter
    def train_indices(self, arg: Sequence[int] | Annotated[NDArray[numpy.int64], dict(device='cpu', writable=False)], /) -> None: ...

    @property
    def test_indices(self) -> Annotated[NDArray[numpy.int64], dict(shape=(None,))]:
        """
        Row indices of ``X`` used for testing.  Returns a fresh copy: in-place numpy mutation is not persisted.

        Assigning takes a sequence of int or an int64 array (all elements, in row-major order); nothing is checked.
        """

    @test_indices.setter
    def test_indices(self, arg: Sequence[int] | Annotated[NDArray[numpy.int64], dict(device='cpu', writable=False)], /) -> None: ...

    @property
    def shuffled(self) -> bool:
        """
        Whether the last split randomized the sample indices (informational; reset to False on load).
        """

    @shuffled.setter
    def shuffled(self, arg: bool, /) -> None: ...

    @property
    def spatial(self) -> numpy.recarray:
        """
        Recarray with fields ``idx`` (cube id), ``x`` and ``y`` (position in mm) per signal.
        """

    @property
    def dataset_label_names(self) -> list[str]:
        """The list of class label names (requires labels)."""

    @property
    def handler_ids(self) -> numpy.typing.NDArray[numpy.int32]:
        """Cube id of each signal (int32)."""

    @property
    def cube_counts(self) -> dict[int, int]:
        """Number of signals per cube id."""

    @staticmethod
    def convert_from_paths(input_paths: Sequence[str], output_path: str, pad_value: float = 0.0, unsupervised: bool | None = None) -> SAMDataset:
        """
        Convert multiple .h5sam files into a single .h5samd file.

        The pooled matrix is never held in memory: the inputs are read twice, the second time streaming their rows into the file. An output that is one of the inputs (also through a link) is refused with ValueError before anything is read or written.

        The new file is written to a temporary beside the target (unnamed where the file system allows, so that a killed write leaves nothing behind; readable by its owner alone until it replaces the target), synced, and renamed over the target: a write that fails or is stopped by KeyboardInterrupt leaves an existing target as it was, and its error names the file that could not be written and the cause (a full disk, a file-size limit, a quota). Owner, group and mode are kept and symbolic links are written through (a loop or a chain longer than the system follows is refused); another hard link to the old file keeps the old contents. Where no file may be created beside the target, the new file is first written complete in the system's temporary directory (TMPDIR), and where the rename over the target is refused (a sticky directory) the complete temporary beside it is used; either is then copied over the target (the file opened when the write began, whatever its name points to by then), which keeps its inode (so its hard links see the new contents). Copies over one target wait for each other, and the room for the new contents is secured before the first byte changes: a failure before the copy leaves the target as it was, a failure during the copy reports that the target is now incomplete, and where no temporary can be created at all the write is refused. A target that is not a regular file is refused.

        Parameters
        ----------
        input_paths : sequence of str
            The .h5sam inputs (extension exactly .h5sam), in order.
        output_path : str
            The .h5samd output.
        pad_value : float, default 0.0
            Padding of the shorter rows in the file (not stored; the dataset returned reports 0.0).
        unsupervised : bool or None, default None
            As for the constructor.

        Returns
        -------
        SAMDataset
            The output file read back.
        """

    def get_cube_X(self, idx: int) -> numpy.typing.NDArray[numpy.float32]:
        """
        Cube ``idx`` as a (nlines, cols, scanlen) float32 array.

        A copy of the cube's rows of ``X``, padding included.

        Raises
        ------
        IndexError
            For a cube index outside 0 .. number of cubes - 1 ("cube index out of range").
        ValueError
            If the per-cube bookkeeping describes rows that the source does not have.
        """

    def get_cube_Z(self, idx: int) -> numpy.typing.NDArray[numpy.float32]:
        """
        Cube ``idx`` of the transformed features ``Z``.

        A copy of the cube's rows of ``Z``; RuntimeError when ``Z`` is not set.

        Raises
        ------
        IndexError
            For a cube index outside 0 .. number of cubes - 1 ("cube index out of range").
        ValueError
            If the per-cube bookkeeping describes rows that the source does not have.
        """

    def get_cube_V(self, idx: int) -> numpy.typing.NDArray[numpy.float32]:
        """
        Cube ``idx`` of the extra per-sample vectors ``V``.

        A copy of the cube's rows of ``V``; RuntimeError when ``V`` is not set.

        Raises
        ------
        IndexError
            For a cube index outside 0 .. number of cubes - 1 ("cube index out of range").
        ValueError
            If the per-cube bookkeeping describes rows that the source does not have.
        """

    def get_cube_labels(self, idx: int) -> numpy.typing.NDArray[numpy.int8]:
        """
        Cube ``idx`` labels as a (nlines, cols) int8 array.

        RuntimeError for an unsupervised dataset.

        Raises
        ------
        IndexError
            For a cube index outside 0 .. number of cubes - 1 ("cube index out of range").
        ValueError
            If the per-cube bookkeeping describes rows that the source does not have.
        """

    def class_distribution(self) -> dict[str, int]:
        """Counts of each label name across the dataset (requires labels)."""

    def to_binary(self, positive_label: int | str) -> numpy.typing.NDArray[numpy.int8]:
        """
        Binary labels: 1 for the positive class, 0 for healthy, -1 for unlabeled.  Accepts a numeric value or a name.
        """

    def to_one_hot(self) -> numpy.typing.NDArray[numpy.float32]:
        """One-hot matrix (num_samples, num_classes) float32."""
