/*
 * Carries exceptions across a call as elements. MxStoreCurrentException turns the exception being
 * handled into an 'LExc' element in a reply block, and MxRethrowReplyException looks up the
 * block's tag in a registry of throwers and runs the one it finds. 'LExc' is registered from the
 * start; MxRegisterExceptionType adds further tags. MxGenericException has its own 'Egnx' form
 * with a version in front.
 */
#include "rpc/MxException.h"

#include "rpc/MxCFMarshal.h"
#include "rpc/MxErrors.h"
#include "rpc/MxNameTable.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <cstring>
#include <exception>

namespace {
void ThrowLExc(const uint8_t* element)
{
    const LException received = MxReadLException(element);
    throw received;   // the thrown copy registers itself with this thread
}

// Built on first use and never deleted, so it can still be used while static objects are being
// destroyed.
MxNameTable& ExceptionRegistry()
{
    static MxNameTable* table = [] {
        auto* t = new MxNameTable(MxNameTable::kIntegerKeys, 64);
        t->Enter(uint64_t(FourCC("LExc")), {uint64_t(uintptr_t(&ThrowLExc)), 0});
        return t;
    }();
    return *table;
}

template <class T>
T ReadTyped(MxElementReader& reader, uint32_t type)
{
    T v;
    MxReadTypedValue(reader.Next(), type, &v, sizeof v);
    return v;
}
}   // namespace

MxElement MxWriteLException(const LException& exception)
{
    LXNoteExceptionRaised();   // the element keeps the exception alive beyond its catch block
    MxElement e(FourCC("LExc"), 0);
    // MxReadLException takes the children in this order: type 10 id, type 8 code, message, type 2
    // flag.
    e.Append(MxMakeTyped(10, int64_t(exception.GetExceptionID())));
    e.Append(MxMakeTyped(8, int32_t(exception.GetCode())));
    e.Append(MxWriteCFString(exception.GetMessage()));
    e.Append(MxMakeTyped(2, uint8_t(1)));
    return e;
}

LException MxReadLException(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("LExc"))
        MxThrowProtocolError();
    MxElementReader r(element);
    const int64_t id = ReadTyped<int64_t>(r, 10);
    const int32_t code = ReadTyped<int32_t>(r, 8);
    const uint8_t* message = r.Next();
    if (!message)
        MxThrowProtocolError();
    // The flag after the message must be present and well formed, but its value is not used.
    const TCFString text = MxReadCFString(message);
    (void)ReadTyped<uint8_t>(r, 2);
    return LException(code, text.Get(), id, kLExceptionReceived);
}

MxExceptionThrower MxRegisterExceptionType(uint32_t tag, MxExceptionThrower thrower)
{
    MxNameTable& t = ExceptionRegistry();
    MxNameTable::Value v;
    // The first registration of a tag wins: a later call changes nothing and gets the earlier
    // thrower back.
    if (t.Find(uint64_t(tag), &v))
        return reinterpret_cast<MxExceptionThrower>(uintptr_t(v.first));
    t.Enter(uint64_t(tag), {uint64_t(uintptr_t(thrower)), 0});
    return thrower;
}

void MxRethrowReplyException(bool remote, const MxReplyBlock& block)
{
    if (std::uncaught_exceptions() > 0)
        return;   // a second exception during unwinding would end the process
    // An empty block gives tag 0, skips the look-up and ends in the "unregistered exception type"
    // error.
    const uint32_t tag = block.element ? MxTagOf(block.element) : 0;
    if (remote && tag == FourCC("LExc")) {
        // Checked before the thrower runs, so a damaged element fails as a protocol error.
        MxElementReader r(block.element);
        (void)ReadTyped<int64_t>(r, 10);
        (void)ReadTyped<int32_t>(r, 8);
    }
    MxNameTable::Value v;
    if (tag && ExceptionRegistry().Find(uint64_t(tag), &v))
        reinterpret_cast<MxExceptionThrower>(uintptr_t(v.first))(block.element);
    // Also reached when a registered thrower returns, so outside unwinding this function always
    // leaves by an exception.
    ThrowLException(-1, "unregistered exception type");
}

// Must be called while an exception is being handled, because a bare throw without one ends the
// process. The inner handlers sort the exception by type; the outer one catches what they throw
// themselves.
void MxStoreCurrentException(MxReplyBlock& block) noexcept
{
    try {
        try {
            throw;
        } catch (const LException& e) {
            block.Store(MxWriteLException(e));
            // Comes after the element is written, so a failed write skips it.
            LXNoteExceptionHandled(e.GetExceptionID());
        } catch (const std::exception& x) {
            const LException e(-2, x.what());
            block.Store(MxWriteLException(e));
            LXNoteExceptionHandled(e.GetExceptionID());
        } catch (...) {
            const LException e(-1, "");
            block.Store(MxWriteLException(e));
            LXNoteExceptionHandled(e.GetExceptionID());
        }
    } catch (...) {
        // Writing the element failed (out of memory): the block stays empty rather than throwing on.
    }
}

MxGenericException::MxGenericException(int32_t code, const char* message) : mCode(code), mMessage(message ? message : "") {}

MxGenericException::MxGenericException(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("Egnx"))
        MxThrowProtocolError();
    MxElementReader r(element);
    const int32_t version = MxReadType8(r);
    // Versions up to 100 are read with the layout below; Serialize writes version 1.
    if (version > 100)
        ThrowLException(kMxErrGenericTooNew, "MxGenericException version too new");
    mCode = MxReadType8(r);
    mMessage = MxReadString(r);
}

MxElement MxGenericException::Serialize() const
{
    MxElement e(FourCC("Egnx"), 0);
    MxAppendType8(e, 1);
    MxAppendType8(e, mCode);
    MxAppendString(e, mMessage.c_str());
    return e;
}
