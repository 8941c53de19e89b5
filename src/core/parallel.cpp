#include "core/parallel.hpp"

#include <atomic>

#include <pthread.h>

namespace duroviz {

namespace {

std::atomic<bool> forked{false};

void mark_forked() noexcept { forked.store(true, std::memory_order_relaxed); }

// Registered when the module is loaded, before any loop can have started the
// runtime's threads.
const int registered = pthread_atfork(nullptr, nullptr, mark_forked);

}  // namespace

bool in_forked_child() noexcept {
    (void)registered;
    return forked.load(std::memory_order_relaxed);
}

}  // namespace duroviz
