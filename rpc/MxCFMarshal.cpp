/*
 * Converts CoreFoundation strings and data blocks to elements and back. The two directions treat
 * bad input differently: an unusable string element reads as the empty string, while an unusable
 * data element raises the protocol error. Null values are written as empty ones.
 */
#include "rpc/MxCFMarshal.h"

#include "rpc/MxErrors.h"

#include <cstring>

MxElement MxWriteCFString(CFStringRef string)
{
    if (!string)
        string = EmptyCFString();
    // The maximum that CoreFoundation reports leaves out the final NUL, hence the extra byte.
    const CFIndex maximum = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8) + 1;
    MxElement e(kMxStringTag, 0, nullptr, uint32_t(maximum));
    char* text = reinterpret_cast<char*>(e.Payload());
    if (!CFStringGetCString(string, text, maximum, kCFStringEncodingUTF8))
        text[0] = 0;
    // The element was reserved at the maximum size, so the real length is stored afterwards: "abc"
    // gives 4.
    MxStore32(e.Bytes() + 4, uint32_t(std::strlen(text) + 1));
    return e;
}

TCFString MxReadCFString(const uint8_t* element)
{
    if (!element)
        return TCFString();
    const uint32_t length = MxLengthOf(element);
    // Zero is tested first, because length - 1 would otherwise wrap around.
    if (length == 0 || length > 0x7FFFFFFF || MxPayloadOf(element)[length - 1] != 0)
        return TCFString();
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, reinterpret_cast<const char*>(MxPayloadOf(element)),
                                              kCFStringEncodingUTF8);
    return TCFString(s);   // null (invalid UTF-8) stands for the empty string
}

MxElement MxWriteCFData(CFDataRef data)
{
    const CFIndex length = data ? CFDataGetLength(data) : 0;
    const UInt8* bytes = data ? CFDataGetBytePtr(data) : nullptr;
    return MxElement(FourCC("TcfD"), uint32_t(length), length > 0 ? bytes : nullptr);
}

TCFType<CFDataRef> MxReadCFData(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("TcfD") || MxLengthOf(element) > 0x7FFFFFFF)
        MxThrowProtocolError();
    return TCFType<CFDataRef>(CFDataCreate(kCFAllocatorDefault, MxPayloadOf(element), CFIndex(MxLengthOf(element))));
}
