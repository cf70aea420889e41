// Test-only replacement of the global allocation operators (all plain, array
// and nothrow forms) that can be told to fail, so allocation failure paths run
// against the real operators' contract: nothrow forms give null, the others
// throw std::bad_alloc.
#pragma once

namespace alloc_hook {

// Every allocation fails once `allowed` more have succeeded, until Reset().
void FailAfter(long allowed);
void Reset();
// Allocation requests seen since the last Reset(), failed ones included.
long Requests();

// Fails allocations for the lifetime of the object; keep it scoped to the call
// under test so the test framework's own allocations are not hit.
class ScopedFailure {
public:
    explicit ScopedFailure(long allowed = 0) { FailAfter(allowed); }
    ~ScopedFailure() { Reset(); }
    ScopedFailure(const ScopedFailure&) = delete;
    ScopedFailure& operator=(const ScopedFailure&) = delete;
};

}  // namespace alloc_hook
