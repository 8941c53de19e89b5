"""
Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.

Every function returns a freshly computed float32 array of the same shape as ``data``.
"""

import numpy
import numpy.typing


def lp(data: numpy.typing.NDArray[numpy.float32], cutoff: float, fs: float) -> numpy.typing.NDArray[numpy.float32]:
    """
    Butterworth low-pass filter.

    Third-order filter applied once, causally, to every row from a zero initial state.

    Parameters
    ----------
    data : numpy.ndarray
        Signals, one per row (float32; other arrays are converted).
    cutoff : float
        Cut-off frequency, 0 < cutoff < fs / 2, in the unit of ``fs``.
    fs : float
        Sampling rate.

    Returns
    -------
    numpy.ndarray
        The filtered signals, float32, same shape as ``data``.

    Raises
    ------
    ValueError
        If ``data`` has no columns or the cut-off lies outside (0, fs/2).
    """

def bp(data: numpy.typing.NDArray[numpy.float32], cutoff_low: float, cutoff_high: float, fs: float) -> numpy.typing.NDArray[numpy.float32]:
    """
    Butterworth band-pass filter.

    Third-order band-pass filter (unit gain at the centre frequency) applied once,
    causally, to every row from a zero initial state.

    Parameters
    ----------
    data : numpy.ndarray
        Signals, one per row (float32; other arrays are converted).
    cutoff_low, cutoff_high : float
        Band edges, 0 < cutoff_low < cutoff_high < fs / 2, in the unit of ``fs``.
    fs : float
        Sampling rate.

    Returns
    -------
    numpy.ndarray
        The filtered signals, float32, same shape as ``data``.

    Raises
    ------
    ValueError
        If ``data`` has no columns or the band edges are out of order or range.
    """

def normalize(data: numpy.typing.NDArray[numpy.float32], mode: str = 'minmax') -> numpy.typing.NDArray[numpy.float32]:
    """
    Normalize each signal with 'max', 'zscore' or 'minmax'.

    'max' divides by the largest magnitude, 'zscore' subtracts the mean and divides by
    the population standard deviation, 'minmax' maps the smallest value to 0 and the
    largest to 1. A row without spread is shifted but not scaled.

    Parameters
    ----------
    data : numpy.ndarray
        Signals, one per row (float32; other arrays are converted).
    mode : str
        'max', 'zscore' or 'minmax' (exactly).

    Raises
    ------
    ValueError
        If ``mode`` is not one of the three.
    """

def savgol(data: numpy.typing.NDArray[numpy.float32], window_length: int = 5, polyorder: int = 2) -> numpy.typing.NDArray[numpy.float32]:
    """
    Savitzky-Golay smoothing filter.

    Every sample is replaced by the value of the least-squares polynomial of degree
    ``polyorder`` fitted to the ``window_length`` samples around it; the first and last
    ``window_length // 2`` samples come from the polynomial fitted to the first and last
    window of the row.

    Parameters
    ----------
    data : numpy.ndarray
        Signals, one per row (float32; other arrays are converted).
    window_length : int
        Window size, at most the row length.
    polyorder : int
        Polynomial degree, less than ``window_length``.

    Raises
    ------
    ValueError
        If ``data`` has no columns, the window is longer than the rows, or
        ``polyorder`` is not below ``window_length``.
    """

def medfilt(data: numpy.typing.NDArray[numpy.float32], kernel_size: int = 3) -> numpy.typing.NDArray[numpy.float32]:
    """
    Median filter with an odd kernel size.

    Rows are mirrored about their first and last sample to fill the windows at the edges.

    Parameters
    ----------
    data : numpy.ndarray
        Signals, one per row (float32; other arrays are converted).
    kernel_size : int
        Odd window size.

    Raises
    ------
    ValueError
        If ``kernel_size`` is even or ``data`` has no columns.
    """

def gate(data: numpy.typing.NDArray[numpy.float32], start: int = 0, end: int = 0) -> numpy.typing.NDArray[numpy.float32]:
    """
    Keep samples ``start..end`` of every signal (in place).

    Parameters
    ----------
    data : numpy.ndarray
        Signals, one per row (float32; other arrays are converted).
    start : int
    end : int
        0 means the row length.

    Raises
    ------
    ValueError
        Unless start < end <= the row length.
    """

def detrend(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
    """
    Remove a linear trend from every signal.

    The least-squares line of each row is subtracted; rows of fewer than two samples
    are returned unchanged.
    """

def envelope(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
    """
    Hilbert envelope of every signal.

    Magnitude of the analytic signal of each row, computed with the FFT.

    Raises
    ------
    ValueError
        If ``data`` has no columns.
    """

def moving_average(data: numpy.typing.NDArray[numpy.float32], window: int = 5) -> numpy.typing.NDArray[numpy.float32]:
    """
    Moving-average smoothing with the given window size.

    Each sample becomes the sum of the window's samples divided by ``window``; samples
    beyond the row are left out, so the edges come out smaller. Rows shorter than the
    window are returned unchanged.

    Parameters
    ----------
    data : numpy.ndarray
        Signals, one per row (float32; other arrays are converted).
    window : int
        Window size.
    """
