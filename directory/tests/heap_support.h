// The heap a test process holds, for bounds on what its peers can make it keep.
#ifndef QIB_DIRECTORY_TESTS_HEAP_SUPPORT_H
#define QIB_DIRECTORY_TESTS_HEAP_SUPPORT_H

#include <malloc.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include "tests/support/procfs.h"

#if defined(__SANITIZE_ADDRESS__)
#define QIB_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIB_HEAP_ASAN 1
#endif
#endif
#ifdef QIB_HEAP_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace heap {

// Live allocations now: not what a sanitizer keeps of freed ones (its quarantine), nor pages the
// allocator keeps for later.
inline long long live() {
#ifdef QIB_HEAP_ASAN
    return (long long)__sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return (long long)(mi.uordblks + mi.hblkhd);
#endif
}

// Resident memory of this process, in KiB.
inline long long residentKb() { return procfs::residentKb(); }

}  // namespace heap

#endif
