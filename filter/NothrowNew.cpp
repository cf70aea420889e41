// The DLL's nothrow new (the test executables that link the module's objects
// keep their own counting one).
//
// The runtime's calls the throwing new and catches its bad_alloc: the module's
// first throw keeps the unwinder's locks and buffers until the process ends.
// A failed allocation returns null here without a throw.
#include <cstdlib>
#include <new>

void* operator new(std::size_t cb, const std::nothrow_t&) noexcept { return std::malloc(cb != 0 ? cb : 1); }
void* operator new[](std::size_t cb, const std::nothrow_t&) noexcept { return std::malloc(cb != 0 ? cb : 1); }
