// Docstring texts that several bindings share word for word.
#pragma once

// What every writer keeps of an existing target, on each of its paths.
#define DUROVIZ_WRITE_PATHS_DOC \
    "The new file is written to a temporary beside the target (unnamed where the file system allows, so that a " \
    "killed write leaves nothing behind), synced, and renamed over the target: a write that fails or is stopped " \
    "by KeyboardInterrupt leaves an existing target as it was. Owner, group and mode are kept and symbolic links " \
    "are written through; another hard link to the old file keeps the old contents. Where no file may be created " \
    "beside the target, the new file is first written complete in the system's temporary directory (TMPDIR), and " \
    "where the rename over the target is refused (a sticky directory) the complete temporary beside it is used; " \
    "either is then copied over the target, which keeps its inode (so its hard links see the new contents): a " \
    "failure before the copy leaves the target as it was, a failure during the copy reports that the target is now " \
    "incomplete, and where no temporary can be created at all the write is refused. A target that is not a regular " \
    "file is refused."
