#pragma once
// The parsing context shared by the sections, loop entries and descriptors built from one stream.

#include <boost/shared_ptr.hpp>

#include <cstdint>

struct TSSectionEnvironment {
    enum : uint32_t {
        kISDB = 4,          // ARIB text and Japan Standard Time
        kISDBVariant = 8,   // +3 h time shift and other initial character sets
    };
    uint32_t flags = 0;
};

// Empty means DVB/ATSC conventions. Only the reference count is shared between threads.
using TSSectionEnvironmentRef = boost::shared_ptr<TSSectionEnvironment>;
