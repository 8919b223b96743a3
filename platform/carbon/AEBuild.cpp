/*
 * Builds an Apple event from a class, an ID, an address and a format string such as
 * 'abcd':TEXT(@), where each @ takes one C string from the argument list. FormatReader walks the
 * text once from left to right and fills a vector of AEItem; faults leave it as exceptions, which
 * vAEBuildAppleEvent turns into status codes. The event is handed to the caller only when the
 * whole format has been read, so a failure leaves the result as an empty descriptor.
 */
#include <AE/AEHelpers.h>

#include "AEInternal.h"

#include <cstring>
#include <new>
#include <string_view>

namespace {

// A format fault: what and where.
struct SyntaxFault {
    UInt32 code;
    size_t position;
};
// A null string argument.
struct NullArgument {};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsCodeChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }

// Packs up to four characters into a code with the first in the top byte, padding with spaces:
// "ab" gives 0x61622020. The callers must check the length first, because a longer text would
// overrun the buffer.
OSType CodeFrom(std::string_view text)
{
    char padded[4] = {' ', ' ', ' ', ' '};
    std::memcpy(padded, text.data(), text.size());
    return (OSType(UInt8(padded[0])) << 24) | (OSType(UInt8(padded[1])) << 16) | (OSType(UInt8(padded[2])) << 8) |
           OSType(UInt8(padded[3]));
}

class FormatReader {
public:
    // The argument list is held by pointer, so each va_arg advances the caller's list and the next
    // value continues from there.
    FormatReader(const char* format, va_list* args) : mText(format), mArgs(args) {}

    void Parameters(std::vector<AEItem>& into)
    {
        SkipSpace();
        if (AtEnd())
            return;   // an event without parameters
        // After a comma another key is required, so a trailing comma fails in Key with an
        // end-of-text fault.
        for (;;) {
            const OSType key = Key();
            SkipSpace();
            if (Peek() != ':')
                throw SyntaxFault{AtEnd() ? aeBuildSyntaxBadEOF : aeBuildSyntaxNoColon, mPos};
            ++mPos;
            AEItem item{key, typeNull, {}};
            Value(item);
            // A key that appears twice keeps one item, because PutKeyed replaces the earlier one.
            ae::PutKeyed(into, std::move(item));
            SkipSpace();
            if (AtEnd())
                return;
            if (Peek() != ',')
                throw SyntaxFault{aeBuildSyntaxBadToken, mPos};
            ++mPos;
        }
    }

private:
    bool AtEnd() const { return mPos >= mText.size(); }
    // Gives a zero character at the end, so callers can compare without a bounds check and call
    // AtEnd only to choose the fault code.
    char Peek() const { return AtEnd() ? '\0' : mText[mPos]; }
    void SkipSpace()
    {
        while (!AtEnd() && IsSpace(mText[mPos]))
            ++mPos;
    }

    // 'kkkk': one to four characters between single quotes, padded with spaces.
    OSType Quoted()
    {
        // The position of the opening quote is kept for the fault reports, as a missing closing
        // quote has no position of its own.
        const size_t open = mPos++;
        const size_t close = mText.find('\'', mPos);
        if (close == std::string_view::npos)
            throw SyntaxFault{aeBuildSyntaxMissingQuote, open};
        const std::string_view code = mText.substr(mPos, close - mPos);
        if (code.empty() || code.size() > 4)
            throw SyntaxFault{aeBuildSyntaxBadCode, open};
        mPos = close + 1;
        return CodeFrom(code);
    }

    OSType Key()
    {
        SkipSpace();
        if (AtEnd())
            throw SyntaxFault{aeBuildSyntaxBadEOF, mPos};
        if (Peek() == '\'')
            return Quoted();
        // Bare keys belong to the full language only.
        throw SyntaxFault{IsLetter(Peek()) ? aeBuildSyntaxUnsupported : aeBuildSyntaxBadToken, mPos};
    }

    // Reads either a bracketed list or one typed string, a type code followed by (@). White space
    // is allowed between the tokens.
    void Value(AEItem& item)
    {
        SkipSpace();
        if (AtEnd())
            throw SyntaxFault{aeBuildSyntaxBadEOF, mPos};
        const char c = Peek();
        if (c == '[') {
            List(item);
            return;
        }
        OSType type;
        if (c == '\'') {
            type = Quoted();
        } else if (IsLetter(c)) {   // a leading digit starts a number
            const size_t start = mPos;
            while (!AtEnd() && IsCodeChar(mText[mPos]))
                ++mPos;
            // Bare codes follow the same limit as quoted ones, which also keeps CodeFrom within
            // its four bytes.
            if (mPos - start > 4)
                throw SyntaxFault{aeBuildSyntaxBadCode, start};
            type = CodeFrom(mText.substr(start, mPos - start));
        } else {
            // Numbers, strings, hex data, records and bare descriptors are not read here.
            throw SyntaxFault{c == ',' || c == ']' || c == ')' ? aeBuildSyntaxBadToken : aeBuildSyntaxUnsupported,
                              mPos};
        }
        SkipSpace();
        if (Peek() != '(')
            throw SyntaxFault{AtEnd() ? aeBuildSyntaxBadEOF : aeBuildSyntaxUnsupported, mPos};
        ++mPos;
        SkipSpace();
        if (Peek() != '@')
            throw SyntaxFault{AtEnd() ? aeBuildSyntaxBadEOF : aeBuildSyntaxUnsupported, mPos};
        ++mPos;
        SkipSpace();
        if (Peek() != ')')
            throw SyntaxFault{aeBuildSyntaxNoCloseParen, mPos};
        ++mPos;
        // The argument is taken only after the closing parenthesis has been read, so strings are
        // consumed in the order of their @ marks.
        const char* text = va_arg(*mArgs, const char*);
        if (!text)
            throw NullArgument{};
        item.type = type;
        // The terminating zero is not stored; the length of the data is the length of the text.
        item.data.bytes.assign(text, text + std::strlen(text));
    }

    // Calls Value for each element, and Value calls back here for a nested list. Elements carry
    // keyword 0 and keep their order: [TEXT(@), TEXT(@)] consumes two strings and yields two
    // items.
    void List(AEItem& item)
    {
        ++mPos;   // '['
        item.type = typeAEList;
        SkipSpace();
        if (Peek() == ']') {
            ++mPos;
            return;
        }
        for (;;) {
            SkipSpace();
            if (AtEnd())
                throw SyntaxFault{aeBuildSyntaxNoCloseBracket, mPos};
            AEItem element{0, typeNull, {}};
            Value(element);
            item.data.items.push_back(std::move(element));
            SkipSpace();
            if (Peek() == ']') {
                ++mPos;
                return;
            }
            if (Peek() != ',')
                throw SyntaxFault{aeBuildSyntaxNoCloseBracket, mPos};
            ++mPos;
        }
    }

    std::string_view mText;
    size_t mPos = 0;
    va_list* mArgs;
};

template <class T>
std::vector<UInt8> BytesOf(T value)
{
    // Copies the value in the machine's own byte order.
    std::vector<UInt8> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

AEItem Attribute(AEKeyword key, DescType type, std::vector<UInt8> bytes)
{
    AEItem item{key, type, {}};
    item.data.bytes = std::move(bytes);
    return item;
}

}   // namespace

OSStatus vAEBuildAppleEvent(AEEventClass theClass, AEEventID theID, DescType addressType, const void* addressData,
                            Size addressLength, AEReturnID returnID, AETransactionID transactionID, AppleEvent* result,
                            AEBuildError* error, const char* paramsFmt, va_list args)
{
    // Cleared before any check, so a caller never reads an old fault after a paramErr.
    if (error)
        *error = AEBuildError{aeBuildSyntaxNoErr, 0};
    if (!result)
        return paramErr;
    // From here on every failure leaves an initialised, empty descriptor.
    AEInitializeDesc(result);
    if (!paramsFmt || addressLength < 0 || (addressLength > 0 && !addressData))
        return paramErr;
    try {
        auto event = std::make_unique<OpaqueAEDataStorageType>();
        const auto* address = static_cast<const UInt8*>(addressData);
        event->attributes.push_back(Attribute(keyEventClassAttr, typeType, BytesOf(theClass)));
        event->attributes.push_back(Attribute(keyEventIDAttr, typeType, BytesOf(theID)));
        // A null address gets this far only with length 0, and the range is then empty.
        event->attributes.push_back(
            Attribute(keyAddressAttr, addressType, std::vector<UInt8>(address, address + addressLength)));
        event->attributes.push_back(Attribute(keyReturnIDAttr, typeSInt16, BytesOf(returnID)));
        event->attributes.push_back(Attribute(keyTransactionIDAttr, typeSInt32, BytesOf(transactionID)));

        // Where va_list is an array type, the parameter args is really a pointer and its address
        // has the wrong type for FormatReader. The local copy is a true va_list.
        va_list copy;
        va_copy(copy, args);
        try {
            FormatReader(paramsFmt, &copy).Parameters(event->items);
        } catch (...) {
            // A copy made by va_copy must be ended on every way out, so the exception is caught,
            // the copy ended and the exception passed on.
            va_end(copy);
            throw;
        }
        va_end(copy);
        // Ownership moves to the descriptor here; until then the unique_ptr frees the event if
        // anything throws.
        ae::Adopt(typeAppleEvent, std::move(event), result);
        return noErr;
    } catch (const SyntaxFault& fault) {
        if (error)
            *error = AEBuildError{fault.code, UInt32(fault.position)};
        return errAEBuildSyntaxError;
    } catch (const NullArgument&) {
        return paramErr;
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
}

OSStatus AEBuildAppleEvent(AEEventClass theClass, AEEventID theID, DescType addressType, const void* addressData,
                           Size addressLength, AEReturnID returnID, AETransactionID transactionID, AppleEvent* result,
                           AEBuildError* error, const char* paramsFmt, ...)
{
    va_list args;
    va_start(args, paramsFmt);
    const OSStatus status = vAEBuildAppleEvent(theClass, theID, addressType, addressData, addressLength, returnID,
                                               transactionID, result, error, paramsFmt, args);
    va_end(args);
    return status;
}
