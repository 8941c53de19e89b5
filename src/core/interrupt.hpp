// Long file operations ask between batches of work whether the caller wants
// them stopped (Ctrl-C in an interactive session). The model and the file
// layer know nothing of the interpreter, so the question goes through a hook
// that the bindings install when the module loads.
//
// check_interrupt() may throw whatever the hook throws (the interpreter's
// pending exception, e.g. KeyboardInterrupt). Call it only on the calling
// thread, between parallel loops, never inside one, and only at points where
// an exception leaves everything as it was (temporaries are removed by their
// owners' cleanup, as for any other failure).
#pragma once

namespace duroviz {

using interrupt_hook = void (*)();

// Installs `hook` (nullptr: no checks). Not synchronised: set it once, at
// module load.
void set_interrupt_hook(interrupt_hook hook) noexcept;

// Runs the installed hook, if any.
void check_interrupt();

}  // namespace duroviz
