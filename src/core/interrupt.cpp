/*
 * Keeps at most one installed hook and runs it on request; with none installed, checks do nothing.
 */
#include "core/interrupt.hpp"

namespace duroviz {

namespace {
interrupt_hook installed = nullptr;
}

void set_interrupt_hook(interrupt_hook hook) noexcept { installed = hook; }

void check_interrupt() {
    if (installed) installed();
}

}  // namespace duroviz
