/*
 * Links each thread's open scopes from the innermost outwards, so they must be destroyed in
 * reverse order of construction.
 */
#include "qt64/CQT64CallbackScope.h"

namespace {
thread_local CQT64CallbackScope* tInnermost = nullptr;
}   // namespace

CQT64CallbackScope::CQT64CallbackScope() : mOuter(tInnermost) { tInnermost = this; }

CQT64CallbackScope::~CQT64CallbackScope() { tInnermost = mOuter; }

CQT64CallbackScope* CQT64CallbackScope::Current() { return tInnermost; }

void CQT64CallbackScope::RethrowKept()
{
    if (!mKept)
        return;
    // Cleared before the throw, so a second call throws nothing.
    std::exception_ptr kept = mKept;
    mKept = nullptr;
    std::rethrow_exception(kept);
}
