/*
 * Carries out the non-template part of shadow operations: binding a method and invoking it on a
 * target id. An invocation first checks the binding, then takes one of two paths. A local binding
 * is called directly through its typed entry, and an exception stored in the reply block is
 * rethrown here. Any other binding gets a request that starts with the target, followed by the
 * arguments in the order the message handlers read them.
 */
#include "rpc/MxShadow.h"

#include <cctype>

std::string MxClassNameFromTypeName(const char* typeName)
{
    const char* p = typeName ? typeName : "";
    // The cast matters because isdigit is undefined for negative char values. A null name or one
    // of digits alone gives an empty string.
    while (std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

void MxEnsureBound(MxMethodBinding& binding, const MxSignature& signature)
{
    if (binding.Entry() != 0)
        return;
    const int32_t status = MxBindMethod(binding, signature.Text(), binding);
    if (status != 0) {
        // Marked before the throw, since control does not come back here.
        binding.SetFailed(true);
        MxThrowUnresolvableStub(status);
    }
}

namespace {
/// False when unbound (or throws -10100994 when asked to).
bool Usable(const MxMethodBinding& binding, bool throwIfUnbound)
{
    if (binding.Entry() != 0)
        return true;
    if (throwIfUnbound)
        MxThrowError(kMxErrUnboundOperation);
    return false;
}

void Rethrow(const MxReplyBlock& block)
{
    if (block.element)
        MxRethrowReplyException(false, block);
}

/// 'Qcal' + type-13 target; the rest of the arguments are appended by the caller.
void BeginCall(const MxMethodBinding& binding, MxCallRequest& call, uint64_t target)
{
    MxBuildCallRequest(binding, call);
    // The target must go first: handlers take it with MxReadOpTarget before reading any other
    // argument.
    call.request.Append(MxMakeTyped(13, &target, 8));
}

/// Sends and leaves the reader after an optional leading 'mTAc'.
void Send(const MxMethodBinding& binding, MxCallRequest& call)
{
    MxSendCallRequest(binding, call);
    // Next(false) only peeks, so a first element with another tag stays in the reader for
    // MxInvokeOpForElement to take as the answer.
    if (const uint8_t* first = call.reader.Next(false); first && MxTagOf(first) == FourCC("mTAc"))
        (void)call.reader.Next();
}
}   // namespace

void MxInvokeOp(MxMethodBinding& binding, uint64_t target, bool throwIfUnbound)
{
    if (!Usable(binding, throwIfUnbound))
        return;
    if (binding.IsLocal()) {
        MxReplyBlock block;
        reinterpret_cast<MxOpEntry>(binding.Entry())(target, block);
        Rethrow(block);
        return;
    }
    MxCallRequest call;
    BeginCall(binding, call, target);
    Send(binding, call);
}

void MxInvokeOpWithModule(MxMethodBinding& binding, uint64_t target, int32_t value, bool throwIfUnbound,
                          const MxUID& module)
{
    if (!Usable(binding, throwIfUnbound))
        return;
    if (binding.IsLocal()) {
        MxReplyBlock block;
        reinterpret_cast<MxOpValueEntry>(binding.Entry())(target, value, module, block);
        Rethrow(block);
        return;
    }
    MxCallRequest call;
    BeginCall(binding, call, target);
    // Value before module, the order in which CountMessage reads them.
    MxAppendType8(call.request, value);
    MxAppendMxUID(call.request, module);
    Send(binding, call);
}

// There is no quiet return here: Usable is told to throw, so an unbound operation ends in an
// exception.
void MxInvokeOpWithSpec(MxMethodBinding& binding, uint64_t target, const MxObjectSpec& spec)
{
    (void)Usable(binding, true);
    if (binding.IsLocal()) {
        MxReplyBlock block;
        reinterpret_cast<MxOpSpecEntry>(binding.Entry())(target, spec.identity, spec.uid, block);
        Rethrow(block);
        return;
    }
    MxCallRequest call;
    BeginCall(binding, call, target);
    call.request.Append(MxWriteObjectSpec(spec));
    Send(binding, call);
}

void MxInvokeOpForElement(MxMethodBinding& binding, MxElement& out, uint64_t target, bool throwIfUnbound)
{
    // Cleared first, so an unbound operation, an empty answer or an exception never leaves an
    // earlier element in out.
    out.Clear();
    if (!Usable(binding, throwIfUnbound))
        return;
    if (binding.IsLocal()) {
        MxReplyBlock result, block;
        reinterpret_cast<MxOpElementEntry>(binding.Entry())(result, target, block);
        Rethrow(block);
        if (result.element)
            out = MxElement::CopyOf(result.element);
        return;
    }
    MxCallRequest call;
    BeginCall(binding, call, target);
    Send(binding, call);
    if (const uint8_t* first = call.reader.Next())
        out = MxElement::CopyOf(first);
}

bool MxIsLinkFailure(int32_t code)
{
    // Both ends of the range count: -30397 and -30393 match, -30398 does not. CreateFromDescriptor
    // turns a match into a null result and rethrows other codes.
    return code == kMxErrLookupFailed || code == kMxErrNoRoute || (code >= -30397 && code <= -30393);
}

MxPeerBindingTable& MxPeerBindings()
{
    static MxPeerBindingTable* table = new MxPeerBindingTable;   // lives as long as the process
    return *table;
}

// Consumes one element, so a handler calls it once, before reading further arguments.
uint64_t MxReadOpTarget(MxElementReader& reader)
{
    uint64_t id;
    MxReadTypedValue(reader.Next(), 13, &id, 8);
    return id;
}

void MxAppendNoResult(MxElement& reply)
{
    const uint8_t nothing = 0;
    reply.Append(MxMakeTyped(1, &nothing, 1));
}
