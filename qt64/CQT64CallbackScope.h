#pragma once
// The per-thread scope of one export that runs a client's callbacks. No exception may unwind through an
// exporter, so a bridge that runs inside a scope keeps the first exception of a client call and answers
// userCanceledErr (-128); later bridge calls of the scope answer -128 without calling the client. When
// the export has returned, the method that opened the scope rethrows the kept exception, so the client
// gets its own code and text. Exports nested in a callback open their own scope.

#include <exception>

class CQT64CallbackScope {
public:
    CQT64CallbackScope();
    ~CQT64CallbackScope();
    CQT64CallbackScope(const CQT64CallbackScope&) = delete;
    CQT64CallbackScope& operator=(const CQT64CallbackScope&) = delete;

    /// The innermost scope of this thread, or null.
    static CQT64CallbackScope* Current();
    /// Runs a callback body: outside a scope as it stands (its exception goes to the exporter's guard);
    /// inside one, -128 once an exception was kept, else the body with its exception kept.
    template <class Body> static short Run(Body&& body)
    {
        CQT64CallbackScope* scope = Current();
        if (!scope)
            return body();
        if (scope->mKept)
            return kCancelled;
        try {
            return body();
        } catch (...) {
            scope->mKept = std::current_exception();
            return kCancelled;
        }
    }
    /// Throws the kept exception, if any (call it once the export has returned).
    void RethrowKept();
    bool HasKept() const { return bool(mKept); }

    static constexpr short kCancelled = -128;

private:
    CQT64CallbackScope* mOuter;
    std::exception_ptr mKept;
};
