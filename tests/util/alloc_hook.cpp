/*
 * Replaces the global new and delete operators with malloc and free behind a shared atomic budget.
 * The new operators go through Obtain, which counts the request and takes one unit while a budget
 * is set; the throwing forms turn its null into std::bad_alloc.
 */
#include "alloc_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// -1: never fail; otherwise the number of allocations still allowed.
std::atomic<long> g_allowed{-1};
std::atomic<long> g_requests{0};

void* Obtain(std::size_t cb) noexcept {
    g_requests.fetch_add(1, std::memory_order_relaxed);
    long allowed = g_allowed.load();
    while (allowed >= 0) {
        if (allowed == 0) {
            return nullptr;
        }
        // A failed exchange reloads `allowed`, so the loop checks again for 0 or for a Reset() in
        // between. After FailAfter(2), two requests take the budget to 1 and 0 and the third gets
        // null.
        if (g_allowed.compare_exchange_weak(allowed, allowed - 1)) {
            break;
        }
    }
    // malloc(0) may return null, which callers would take for a failure.
    return std::malloc(cb != 0 ? cb : 1);
}

void* ObtainOrThrow(std::size_t cb) {
    void* p = Obtain(cb);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

namespace alloc_hook {

void FailAfter(long allowed) {
    g_requests = 0;
    // A negative budget would mean no limit, so it becomes 0: fail at once.
    g_allowed = allowed < 0 ? 0 : allowed;
}

void Reset() {
    g_allowed = -1;
    g_requests = 0;
}

long Requests() { return g_requests.load(); }

}  // namespace alloc_hook

void* operator new(std::size_t cb) { return ObtainOrThrow(cb); }
void* operator new[](std::size_t cb) { return ObtainOrThrow(cb); }
void* operator new(std::size_t cb, const std::nothrow_t&) noexcept { return Obtain(cb); }
void* operator new[](std::size_t cb, const std::nothrow_t&) noexcept { return Obtain(cb); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
