"""Reading and writing .h5sam / .h5samd files."""

from collections.abc import Sequence

import numpy
import numpy.typing


def read_h5sam(path: str) -> tuple[numpy.typing.NDArray[numpy.int8], SAMHeader, SAMLabels, numpy.typing.NDArray[numpy.int32] | None]:
    """
    Read a .h5sam file.

    Parameters
    ----------
    path : str
        Path of the .h5sam file (the extension is compared in any letter case).

    Returns
    -------
    data : numpy.ndarray
        int8 samples, one row per A-scan, as stored.
    header : SAMHeader
        The header attributes.
    samlabels : SAMLabels
        The labels, or one unlabeled (-1) label per row when the file has none.
    starts : numpy.ndarray or None
        int32 start indices, None when the file has none.

    Nothing compares the four items with each other.
    """

def write_h5sam(path: str, data: numpy.typing.NDArray[numpy.int8], header: SAMHeader, samlabels: SAMLabels, starts: Sequence[int] | None = None) -> None:
    """
    Write an int8 signal array plus header, labels and optional starts to a .h5sam file.

    Parameters
    ----------
    path : str
        Output path ending in .h5sam (any letter case).
    data : numpy.ndarray
        int8 samples, one row per A-scan.
    header : SAMHeader
        The header to store.
    samlabels : SAMLabels
        The labels to store, as they are.
    starts : sequence of int, optional
        int32 start indices; none are written when omitted.

    Nothing is compared with the header.

    The new file is written to a temporary beside the target (unnamed where the file system allows, so that a killed write leaves nothing behind; readable by its owner alone until it replaces the target), synced, and renamed over the target: a write that fails or is stopped by KeyboardInterrupt leaves an existing target as it was, and its error names the file that could not be written and the cause (a full disk, a file-size limit, a quota). Owner, group and mode are kept and symbolic links are written through (a loop or a chain longer than the system follows is refused); another hard link to the old file keeps the old contents. Where no file may be created beside the target, the new file is first written complete in the system's temporary directory (TMPDIR), and where the rename over the target is refused (a sticky directory) the complete temporary beside it is used; either is then copied over the target (the file opened when the write began, whatever its name points to by then), which keeps its inode (so its hard links see the new contents). Copies over one target wait for each other, and the room for the new contents is secured before the first byte changes: a failure before the copy leaves the target as it was, a failure during the copy reports that the target is now incomplete, and where no temporary can be created at all the write is refused. A target that is not a regular file is refused.
    """

def read_h5samd(path: str) -> SAMDataset:
    """
    Read a .h5samd file as a :class:`SAMDataset`.

    Parameters
    ----------
    path : str
        Path ending in .h5samd (exactly).

    Returns
    -------
    SAMDataset
        The dataset as stored, as ``SAMDataset.load`` gives it.
    """

def convert_h5sam_to_h5samd(input_paths: Sequence[str], output_path: str, pad_value: float = 0.0, unsupervised: bool | None = None) -> None:
    """
    Convert one or more .h5sam files into a .h5samd dataset, padding to the longest scan length.

    Parameters
    ----------
    input_paths : sequence of str
        The .h5sam inputs (extension exactly .h5sam), in order.
    output_path : str
        The .h5samd output; it may not be one of the inputs (also through a link): ValueError.
    pad_value : float, default 0.0
        Padding of the shorter rows.
    unsupervised : bool or None, default None
        None: unsupervised exactly when some input has no label other than -1.

    The new file is written to a temporary beside the target (unnamed where the file system allows, so that a killed write leaves nothing behind; readable by its owner alone until it replaces the target), synced, and renamed over the target: a write that fails or is stopped by KeyboardInterrupt leaves an existing target as it was, and its error names the file that could not be written and the cause (a full disk, a file-size limit, a quota). Owner, group and mode are kept and symbolic links are written through (a loop or a chain longer than the system follows is refused); another hard link to the old file keeps the old contents. Where no file may be created beside the target, the new file is first written complete in the system's temporary directory (TMPDIR), and where the rename over the target is refused (a sticky directory) the complete temporary beside it is used; either is then copied over the target (the file opened when the write began, whatever its name points to by then), which keeps its inode (so its hard links see the new contents). Copies over one target wait for each other, and the room for the new contents is secured before the first byte changes: a failure before the copy leaves the target as it was, a failure during the copy reports that the target is now incomplete, and where no temporary can be created at all the write is refused. A target that is not a regular file is refused.
    """
