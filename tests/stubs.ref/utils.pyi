"""Utility functions for signal analysis."""

import numpy
import numpy.typing


def kurt(data: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]:
    """
    Kurtosis of each signal (rows of ``data``).

    Pearson kurtosis m4 / m2**2 (about 3 for normally distributed values); NaN for a
    row without samples or without spread.
    """

def time_index(tzero: float, delta_t: float, num: int) -> numpy.typing.NDArray[numpy.float64]:
    """
    Time axis ``tzero + i * delta_t`` for ``num`` samples.

    Parameters
    ----------
    tzero : float
    delta_t : float
    num : int
    """

def fft_spec(scan: numpy.typing.NDArray[numpy.float32], d: float = 1.0) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """
    Magnitude spectrum and frequencies of a single signal.

    Parameters
    ----------
    scan : numpy.ndarray
        One signal (float32, one-dimensional).
    d : float
        Sample spacing.

    Returns
    -------
    tuple of numpy.ndarray
        The magnitudes of the n // 2 + 1 bins of the unnormalised real FFT and their
        frequencies in cycles per unit of ``d``.
    """

def spectral_entropy(psd: numpy.typing.NDArray[numpy.float32], base: float = 2.0) -> numpy.typing.NDArray[numpy.float64]:
    """
    Spectral entropy per row of a PSD matrix.

    Shannon entropy of each row taken as a distribution, in units of ``base`` (bits for
    2); 0 for a silent row.
    """

def spectral_flatness(psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]:
    """
    Spectral flatness (geometric / arithmetic mean) per row of a PSD matrix.

    Each bin is offset by 1e-10 inside the geometric mean; 0 for a silent row.
    """

def spectral_centroid(freqs: numpy.typing.NDArray[numpy.float32], psd: numpy.typing.NDArray[numpy.float32]) -> numpy.typing.NDArray[numpy.float64]:
    """
    Weighted mean frequency per row of a PSD matrix; silent rows return 0.

    Raises
    ------
    ValueError
        If ``freqs`` does not have one value per column of ``psd``.
    """

def spectral_energy_ratio(freqs: numpy.typing.NDArray[numpy.float32], psd: numpy.typing.NDArray[numpy.float32], critical_freq: float) -> numpy.typing.NDArray[numpy.float64]:
    """
    Ratio of energy below ``critical_freq`` to the total energy per row.

    Raises
    ------
    ValueError
        If ``freqs`` does not have one value per column of ``psd``.
    """
