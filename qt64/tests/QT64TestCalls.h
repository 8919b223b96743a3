#pragma once
// Runs a registered message entry of this process on hand-built argument elements, as the dispatcher
// would for a request, and reads its reply.

#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

/// The reply of the method under the key, or the code of the exception it threw (0 when none).
struct QT64TestReply {
    MxElement reply;
    int32_t code = 0;
    std::vector<const uint8_t*> Children() const
    {
        std::vector<const uint8_t*> out;
        MxElementReader r(reply);
        while (const uint8_t* e = r.Next())
            out.push_back(e);
        return out;
    }
};

inline QT64TestReply QT64CallEntry(const char* key, const std::vector<MxElement>& arguments)
{
    MxMethodEntries entries;
    QT64TestReply out;
    if (!MxFindMethodEntries(key, &entries)) {
        ADD_FAILURE() << "not registered: " << key;
        out.code = 1;
        return out;
    }
    MxElement request(FourCC("Qcal"), 0);
    for (const MxElement& a : arguments)
        request.Append(a);
    out.reply = MxElement(FourCC("Rcal"), 0);
    MxMessageContext context{request, 0, out.reply};
    try {
        (void)entries.message(context);
    } catch (const LException& e) {
        out.code = e.GetCode();
    }
    return out;
}

inline QT64TestReply QT64CallEntry(const char* key, std::initializer_list<MxElement> arguments)
{
    return QT64CallEntry(key, std::vector<MxElement>(arguments));
}

inline MxElement QT64Ref18(uint64_t value) { return MxMakeTyped(18, value); }
inline MxElement QT64Int(int32_t value) { return MxMakeTyped(8, value); }
inline MxElement QT64Char(char value) { return MxMakeTyped(4, value); }

template <class T> T QT64TypedValue(const uint8_t* element, uint32_t type)
{
    T value{};
    MxReadTypedValue(element, type, &value, sizeof value);
    return value;
}
