#include "mavMemory.h"

#include <malloc.h>

#include <atomic>

void ReleaseFreedMemory() {
    // Callers since the running trim began; zero while none runs.
    static std::atomic<unsigned> asked{0};
    unsigned seen = asked.fetch_add(1) + 1;
    if (seen != 1)
        return;
    for (;;) {
        ::malloc_trim(0);
        unsigned expected = seen;
        if (asked.compare_exchange_strong(expected, 0))
            return;
        seen = expected;  // asked again meanwhile: one more pass serves them all
    }
}
