// Docstring texts that several bindings share word for word.
#pragma once

// What every writer keeps of an existing target, on each of its paths.
#define DUROVIZ_WRITE_PATHS_DOC \
    "The new file is written to a temporary beside the target (unnamed where the file system allows, so that a " \
    "killed write leaves nothing behind; readable by its owner alone until it replaces the target), synced, and " \
    "renamed over the target: a write that fails or is stopped by KeyboardInterrupt leaves an existing target as " \
    "it was, and its error names the file that could not be written and the cause (a full disk, a file-size limit, " \
    "a quota). Owner, group and mode are kept and symbolic links are written through (a loop or a chain longer " \
    "than the system follows is refused); another hard link to the old file keeps the old contents. Where no file " \
    "may be created beside the target, the new file is first written complete in the system's temporary directory " \
    "(TMPDIR), and where the rename over the target is refused (a sticky directory) the complete temporary beside " \
    "it is used; either is then copied over the target (the file opened when the write began, whatever its name " \
    "points to by then), which keeps its inode (so its hard links see the new contents). Copies over one target " \
    "wait for each other, and the room for the new contents is secured before the first byte changes: a failure " \
    "before the copy leaves the target as it was, a failure during the copy reports that the target is now " \
    "incomplete, and where no temporary can be created at all the write is refused. A target that is not a regular " \
    "file is refused."
