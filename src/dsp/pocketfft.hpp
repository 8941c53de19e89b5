// The one place pocketfft is included from, so every unit builds it alike.
#pragma once

// pocketfft asks aligned_alloc for sizes that are not multiples of the
// alignment, which glibc serves but C11 leaves undefined and AddressSanitizer
// refuses; this switch selects its portable aligned allocation over malloc.
#ifndef _LIBCPP_HAS_NO_ALIGNED_ALLOCATION
#define _LIBCPP_HAS_NO_ALIGNED_ALLOCATION 1
#define DUROVIZ_UNDEF_ALIGNED_ALLOCATION
#endif
#include <gemmi/third_party/pocketfft_hdronly.h>
#ifdef DUROVIZ_UNDEF_ALIGNED_ALLOCATION
#undef _LIBCPP_HAS_NO_ALIGNED_ALLOCATION
#undef DUROVIZ_UNDEF_ALIGNED_ALLOCATION
#endif
