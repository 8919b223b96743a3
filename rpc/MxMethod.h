#pragma once
// Remote methods from one declaration each: a per-type wire trait (MxWire<T>) knows how a value travels
// in and out, and the templates below derive from the implementation's own C++ type the typed entry, the
// message entry, the registration row and the client stub. An interface is then a table of rows:
//
//   const MxMethodRow kRows[] = {
//       MxServe<&UQTUtils64::GetFoo>(kMxStatic, "UQTUtils64::GetFoo", {"QT64OSStatus", "int &"}),
//   };
//   const bool kRegistered = MxRegisterMethods(kRows);
//
// and a caller's stub is a guarded static: static MxStub<int(int, int&)> stub(kMxStatic, "X::F", {...}).

#include "rpc/MxCFMarshal.h"
#include "rpc/MxDescriptors.h"
#include "rpc/MxElement.h"
#include "rpc/MxErrors.h"
#include "rpc/MxFSSpecMarshal.h"
#include "rpc/MxException.h"
#include "rpc/MxMarshalPeer.h"
#include "rpc/MxMethodRegistry.h"
#include "rpc/MxModule.h"
#include "rpc/MxTransport.h"

#include "foundation/TCFString.h"

#include <LiveObjectRegistry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

// ---- Wire traits ----

/// The wire form of a C++ type: specialise with
///   using Local = ...;                            the value a message entry holds while the method runs
///   static Local Read(const uint8_t* element);   the argument element, or null when it is absent
///   static void Write(MxElement& container, const T& value);   appends one element
template <class T, class = void>
struct MxWire;

/// A typed scalar of a fixed type number; an absent or malformed element is a protocol error.
template <class T, uint32_t kType>
struct MxWireTyped {
    using Local = T;
    static T Read(const uint8_t* element)
    {
        T value;
        MxReadTypedValue(element, kType, &value, sizeof value);
        return value;
    }
    static void Write(MxElement& container, const T& value) { container.Append(MxMakeTyped(kType, &value, sizeof value)); }
};

/// A fixed-size record under its own tag, its bytes as they lie in memory; tag and size are verified.
template <class T, uint32_t kTag>
struct MxWireRecord {
    static_assert(std::is_trivially_copyable_v<T>);
    using Local = T;
    static T Read(const uint8_t* element)
    {
        if (!element || MxTagOf(element) != kTag || MxLengthOf(element) != sizeof(T))
            MxThrowProtocolError();
        T value;
        std::memcpy(&value, MxPayloadOf(element), sizeof value);
        return value;
    }
    static void Write(MxElement& container, const T& value) { container.Append(MxElement(kTag, sizeof(T), &value)); }
};

/// An object of this process named by its address (low 32 bits of an 8-byte typed value); the address is
/// accepted only when it names a live object of the class (TLiveObjectRegistry<T>); 0 is a null object.
template <class T, uint32_t kType>
struct MxWireObjectRef {
    using Local = T*;
    static T* Read(const uint8_t* element)
    {
        uint64_t id;
        MxReadTypedValue(element, kType, &id, 8);
        id &= 0xFFFFFFFFu;
        if (id == 0)
            return nullptr;
        T* object = TLiveObjectRegistry<T>::Find(id);
        if (!object)
            MxThrowProtocolError();
        return object;
    }
    static void Write(MxElement& container, T* const& value)
    {
        const uint64_t id = uint64_t(uintptr_t(value));
        container.Append(MxMakeTyped(kType, &id, 8));
    }
};

template <> struct MxWire<bool> {
    using Local = bool;
    static bool Read(const uint8_t* element) { return MxWireTyped<uint8_t, 2>::Read(element) != 0; }
    static void Write(MxElement& c, const bool& v) { MxWireTyped<uint8_t, 2>::Write(c, uint8_t(v ? 1 : 0)); }
};
template <> struct MxWire<char> : MxWireTyped<char, 4> {};
template <> struct MxWire<signed char> : MxWireTyped<signed char, 4> {};
template <> struct MxWire<unsigned char> : MxWireTyped<unsigned char, 3> {};
template <> struct MxWire<short> : MxWireTyped<short, 6> {};
template <> struct MxWire<unsigned short> : MxWireTyped<unsigned short, 5> {};
template <> struct MxWire<int> : MxWireTyped<int, 8> {};
template <> struct MxWire<unsigned> : MxWireTyped<unsigned, 7> {};
template <> struct MxWire<long> : MxWireTyped<long, 10> {};
template <> struct MxWire<long long> : MxWireTyped<long long, 10> {};
template <> struct MxWire<unsigned long> : MxWireTyped<unsigned long, 9> {};
template <> struct MxWire<unsigned long long> : MxWireTyped<unsigned long long, 9> {};
template <> struct MxWire<float> : MxWireTyped<float, 11> {};
template <> struct MxWire<double> : MxWireTyped<double, 12> {};
template <> struct MxWire<MxUID> {
    using Local = MxUID;
    static MxUID Read(const uint8_t* element) { return MxMxUIDOf(element); }
    static void Write(MxElement& c, const MxUID& v) { MxAppendMxUID(c, v); }
};
/// A module travels as its 'MuID'.
template <> struct MxWire<MxModuleRef> {
    using Local = MxModuleRef;
    static MxModuleRef Read(const uint8_t* element) { return MxModuleRef(MxModule::FindOrCreate(MxMxUIDOf(element))); }
    static void Write(MxElement& c, const MxModuleRef& v)
    {
        MxModule* m = v.GetModule();
        MxAppendMxUID(c, m ? m->GetUID() : MxUID{});
    }
};
/// A type-48 string; an absent element reads as the empty string.
template <> struct MxWire<TCFString> {
    using Local = TCFString;
    static TCFString Read(const uint8_t* element) { return MxReadCFString(element); }
    static void Write(MxElement& c, const TCFString& v) { c.Append(MxWriteCFString(v.Get())); }
};
/// The reference of the object a call is made on, or of the object a constructor made: type 13.
struct MxObjectRef {
    uint64_t id = 0;
};
template <> struct MxWire<MxObjectRef> {
    using Local = MxObjectRef;
    static MxObjectRef Read(const uint8_t* element)
    {
        MxObjectRef ref;
        MxReadTypedValue(element, 13, &ref.id, 8);
        return ref;
    }
    static void Write(MxElement& c, const MxObjectRef& v) { c.Append(MxMakeTyped(13, &v.id, 8)); }
};
/// The proxy a constructor request names: 'OjSp' of exactly 24 bytes.
template <> struct MxWire<MxObjectSpec> {
    using Local = MxObjectSpec;
    static MxObjectSpec Read(const uint8_t* element) { return MxReadObjectSpec(element); }
    static void Write(MxElement& c, const MxObjectSpec& v) { c.Append(MxWriteObjectSpec(v)); }
};
/// A counted reference: 'SmPt'.
template <> struct MxWire<MxCountedPointer> {
    using Local = MxCountedPointer;
    static MxCountedPointer Read(const uint8_t* element) { return MxReadCountedPointer(element); }
    static void Write(MxElement& c, const MxCountedPointer& v) { c.Append(MxWriteCountedPointer(v)); }
};
/// A data block as 'TcfD'; a null block is sent with length 0.
template <> struct MxWire<TCFType<CFDataRef>> {
    using Local = TCFType<CFDataRef>;
    static TCFType<CFDataRef> Read(const uint8_t* element) { return MxReadCFData(element); }
    static void Write(MxElement& c, const TCFType<CFDataRef>& v) { c.Append(MxWriteCFData(v.Get())); }
};
/// A file specification as 'TFSp'.
template <> struct MxWire<TFSSpec> {
    using Local = TFSSpec;
    static TFSSpec Read(const uint8_t* element) { return MxReadTFSSpec(element); }
    static void Write(MxElement& c, const TFSSpec& v) { c.Append(MxWriteTFSSpec(v)); }
};
/// A type-48 string of UTF-8 bytes (tag exactly 0x44000030).
template <> struct MxWire<std::string> {
    using Local = std::string;
    static std::string Read(const uint8_t* element)
    {
        if (!element || MxTagOf(element) != kMxStringTag)
            MxThrowProtocolError();
        return MxStringOf(element);
    }
    static void Write(MxElement& c, const std::string& v) { c.Append(MxMakeString(v)); }
};

/// An element passed whole, of any tag; an absent one is empty, and an empty one is sent as 'qRwd' of
/// length 0.
struct MxAtom : MxElement {
    using MxElement::MxElement;
    MxAtom() = default;
    MxAtom(const MxElement& e) : MxElement(e) {}
    MxAtom(MxElement&& e) : MxElement(std::move(e)) {}
};
template <> struct MxWire<MxAtom> {
    using Local = MxAtom;
    static MxAtom Read(const uint8_t* element) { return MxAtom(MxElement::CopyOf(element)); }
    static void Write(MxElement& c, const MxAtom& v)
    {
        if (v.IsEmpty())
            c.Append(MxElement(FourCC("qRwd"), 0));
        else
            c.Append(v);
    }
};
/// An atom by reference: the request's own element, unchecked; the adapter sees (count, bytes) or (0, none).
struct MxAtomRef {
    const uint8_t* element = nullptr;
    uint32_t Length() const { return element ? MxLengthOf(element) : 0; }
    const uint8_t* Bytes() const { return element ? MxPayloadOf(element) : nullptr; }
};
template <> struct MxWire<MxAtomRef> {
    using Local = MxAtomRef;
    static MxAtomRef Read(const uint8_t* element) { return MxAtomRef{element}; }
    static void Write(MxElement& c, const MxAtomRef& v)
    {
        if (v.element)
            c.Append(v.element);
    }
};

// ---- Targets ----

/// How a message entry finds the object a call is made on from its type-13 reference. The default asks
/// the class's live-object registry; an unknown object is a protocol error, never a dereference.
template <class C>
struct MxTarget {
    static C* Find(uint64_t id)
    {
        C* object = id ? TLiveObjectRegistry<C>::Find(id) : nullptr;
        if (!object)
            MxThrowProtocolError();
        return object;
    }
};

namespace mx_detail {
template <class P>
struct Arg {
    using D = std::remove_cv_t<std::remove_reference_t<P>>;
    using Local = typename MxWire<D>::Local;
    static constexpr bool kOut = std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
};

inline uint64_t ReadTarget(MxElementReader& r)
{
    uint64_t id;
    MxReadTypedValue(r.Next(), 13, &id, 8);
    return id;
}

/// Appends the new value of every in-and-out argument, in argument order.
template <class... P, class Tuple, size_t... I>
void WriteOuts(MxElement& reply, Tuple& locals, std::index_sequence<I...>)
{
    (([&] {
         if constexpr (Arg<P>::kOut)
             MxWire<typename Arg<P>::D>::Write(reply, std::get<I>(locals));
     }()),
     ...);
}

/// How a stub takes an argument declared as A: a class value by constant reference, since the remote path
/// only reads it (a large element is not copied on the way in); everything else as declared.
template <class A>
using StubParam = std::conditional_t<std::is_class_v<A>, const A&, A>;

/// The argument as the local entry takes it: a class value is copied there, the rest passes as declared.
template <class A, class T>
A LocalArg(T& value)
{
    if constexpr (std::is_class_v<A>)
        return A(value);
    else
        return std::forward<A>(value);
}

template <class... P, class... A, size_t... I>
void ReadOuts(MxElementReader& r, std::index_sequence<I...>, A&... args)
{
    (([&] {
         if constexpr (Arg<P>::kOut)
             args = MxWire<typename Arg<P>::D>::Read(r.Next());
     }()),
     ...);
}

/// Reads the arguments in order (each from the next child, or absent), calls f, appends the reply.
template <class R, class... P, class F>
int32_t RunMessage(MxElementReader& r, MxElement& reply, F&& f)
{
    // Braced initialisation reads the children left to right.
    std::tuple<typename Arg<P>::Local...> locals{MxWire<typename Arg<P>::D>::Read(r.Next())...};
    if constexpr (std::is_void_v<R>) {
        const uint8_t nothing = 0;
        reply.Append(MxMakeTyped(1, &nothing, 1));
        std::apply(f, locals);
    } else {
        const R result = std::apply(f, locals);
        MxWire<std::remove_cv_t<std::remove_reference_t<R>>>::Write(reply, result);
    }
    WriteOuts<P...>(reply, locals, std::index_sequence_for<P...>{});
    return 0;
}

template <class R>
R Failed()
{
    if constexpr (!std::is_void_v<R>)
        return R();
}
}   // namespace mx_detail

// ---- Server entries ----

/// The typed entry and the message entry of a free or static function or of a method.
template <auto F>
struct MxEntries;

template <class R, class... P, R (*F)(P...)>
struct MxEntries<F> {
    static constexpr bool kHasTarget = false;
    static constexpr size_t kArity = sizeof...(P);
    /// Runs the function; every exception is stored in the block and the result is then R().
    static R Typed(P... args, MxReplyBlock& block)
    {
        try {
            return F(std::forward<P>(args)...);
        } catch (...) {
            MxStoreCurrentException(block);
            return mx_detail::Failed<R>();
        }
    }
    static int32_t Message(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        return mx_detail::RunMessage<R, P...>(r, context.reply, [](auto&... a) -> R { return F(a...); });
    }
};

template <class C, class R, class... P, R (C::*F)(P...)>
struct MxEntries<F> {
    static constexpr bool kHasTarget = true;
    static constexpr size_t kArity = sizeof...(P);
    static R Typed(uint64_t target, P... args, MxReplyBlock& block)
    {
        try {
            return (MxTarget<C>::Find(target)->*F)(std::forward<P>(args)...);
        } catch (...) {
            MxStoreCurrentException(block);
            return mx_detail::Failed<R>();
        }
    }
    static int32_t Message(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        C* object = MxTarget<C>::Find(mx_detail::ReadTarget(r));
        return mx_detail::RunMessage<R, P...>(r, context.reply, [object](auto&... a) -> R { return (object->*F)(a...); });
    }
};

template <class C, class R, class... P, R (C::*F)(P...) const>
struct MxEntries<F> {
    static constexpr bool kHasTarget = true;
    static constexpr size_t kArity = sizeof...(P);
    static R Typed(uint64_t target, P... args, MxReplyBlock& block)
    {
        try {
            return (MxTarget<C>::Find(target)->*F)(std::forward<P>(args)...);
        } catch (...) {
            MxStoreCurrentException(block);
            return mx_detail::Failed<R>();
        }
    }
    static int32_t Message(MxMessageContext& context)
    {
        MxElementReader r(context.request, context.offset);
        const C* object = MxTarget<C>::Find(mx_detail::ReadTarget(r));
        return mx_detail::RunMessage<R, P...>(r, context.reply, [object](auto&... a) -> R { return (object->*F)(a...); });
    }
};

/// One row of an interface's table: the signature and the two entries.
struct MxMethodRow {
    MxSignature signature;
    MxTypedEntry typed = nullptr;
    MxMessageEntry message = nullptr;
};

/// The row of a method this process implements. types: the result first (kinds 3 to 5), then each
/// argument, as the signature spells them; a count that does not fit the function aborts at start-up.
/// A constructor (kind 1) is a function MxObjectRef (const MxObjectSpec& proxy, arguments...) and lists
/// only the arguments; a destructor (kind 2) is a function void (MxObjectRef target) and lists none.
template <auto F>
MxMethodRow MxServe(uint32_t kind, const char* name, std::initializer_list<const char*> types, bool constant = false)
{
    using E = MxEntries<F>;
    const bool hasResult = kind == kMxMethod || kind == kMxStatic || kind == kMxPeerVirtual;
    const size_t listed = types.size() + (kind == kMxConstructor || kind == kMxDestructor ? 1 : 0);
    if (listed != E::kArity + (hasResult ? 1 : 0) || E::kHasTarget != (kind == kMxMethod || kind == kMxPeerVirtual)) {
        std::fprintf(stderr, "remote method %s: declaration does not fit its function\n", name);
        std::abort();
    }
    MxMethodRow row;
    row.signature = MxSignature(kind, name, constant);
    row.signature.AddTypes(types);
    row.typed = reinterpret_cast<MxTypedEntry>(&E::Typed);
    row.message = &E::Message;
    return row;
}

/// Registers every row (at static initialisation); true, so that a TU can keep the result in a constant.
template <size_t N>
bool MxRegisterMethods(const MxMethodRow (&rows)[N])
{
    for (const MxMethodRow& row : rows)
        MxRegisterMethod(row.signature, row.typed, row.message);
    return true;
}

// ---- Client stubs ----

/// The caller's side of a method: binds on first use (by signature), then calls the typed entry over an
/// in-process link or sends 'Qcal' and reads the result and the in-and-out values back. Keep one as a
/// function-local static per call site.
template <class Fn>
class MxStub;

template <class R, class... A>
class MxStub<R(A...)> {
public:
    MxStub(uint32_t kind, const char* name, std::initializer_list<const char*> types, bool constant = false)
        : mSignature(kind, name, constant)
    {
        mSignature.AddTypes(types);
    }
    const MxSignature& Signature() const { return mSignature; }
    MxMethodBinding& Binding() { return mBinding; }
    /// The module to ask first; otherwise every known module is asked.
    void SetModule(MxModule* module) { mBinding.SetModule(module); }

    /// A free or static function.
    R operator()(mx_detail::StubParam<A>... args) { return Invoke(mBinding, 0, false, args...); }
    /// A method of the object that the reference names in the bound module.
    R Call(uint64_t target, mx_detail::StubParam<A>... args) { return Invoke(mBinding, target, true, args...); }
    /// A method of an object in the module of a binding the caller keeps (a peer's proxies share one
    /// binding per module and call site); binds it on first use as the stub's own.
    R CallOn(MxMethodBinding& binding, uint64_t target, mx_detail::StubParam<A>... args)
    {
        return Invoke(binding, target, true, args...);
    }

    /// Reads a reply from its first element: a leading 'mTAc' is skipped, then the result and the new
    /// value of every in-and-out argument (not read while an exception unwinds). An argument takes its
    /// new value only once that value has been read whole; a malformed one throws and leaves it.
    static R ReadReply(MxElementReader& r, mx_detail::StubParam<A>&... args)
    {
        if (const uint8_t* first = r.Next(false); first && MxTagOf(first) == FourCC("mTAc"))
            (void)r.Next();
        if constexpr (std::is_void_v<R>) {
            if (const uint8_t* first = r.Next(false); first && MxTagOf(first) == MxTypedTag(1))
                (void)r.Next();
            if (std::uncaught_exceptions() == 0)
                mx_detail::ReadOuts<A...>(r, std::index_sequence_for<A...>{}, args...);
        } else {
            using D = std::remove_cv_t<std::remove_reference_t<R>>;
            R result = MxWire<D>::Read(r.Next());
            if (std::uncaught_exceptions() == 0)
                mx_detail::ReadOuts<A...>(r, std::index_sequence_for<A...>{}, args...);
            return result;
        }
    }

private:
    void Bind(MxMethodBinding& binding)
    {
        if (binding.Entry() != 0)
            return;
        const int32_t status = MxBindMethod(binding, mSignature.Text(), binding);
        if (status != 0) {
            binding.SetFailed(true);
            MxThrowUnresolvableStub(status);
        }
    }

    R Invoke(MxMethodBinding& binding, uint64_t target, bool hasTarget, mx_detail::StubParam<A>&... args)
    {
        Bind(binding);
        if (binding.IsLocal())
            return InvokeLocal(binding, target, hasTarget, args...);
        MxCallRequest call;
        MxBuildCallRequest(binding, call);
        if (hasTarget)
            call.request.Append(MxMakeTyped(13, &target, 8));
        MxModule* module = binding.GetModule();
        // The arguments go there and the reply comes from there.
        const MxMarshalPeerScope peer(module ? module->GetUID() : MxUID{});
        (MxWire<typename mx_detail::Arg<A>::D>::Write(call.request, args), ...);
        MxSendCallRequest(binding, call);
        return ReadReply(call.reader, args...);
    }

    R InvokeLocal(MxMethodBinding& binding, uint64_t target, bool hasTarget, mx_detail::StubParam<A>&... args)
    {
        MxReplyBlock block;
        auto rethrow = [&] {
            if (block.element) {
                MxRethrowReplyException(false, block);
            }
        };
        if constexpr (std::is_void_v<R>) {
            if (hasTarget)
                reinterpret_cast<void (*)(uint64_t, A..., MxReplyBlock&)>(binding.Entry())(target, mx_detail::LocalArg<A>(args)..., block);
            else
                reinterpret_cast<void (*)(A..., MxReplyBlock&)>(binding.Entry())(mx_detail::LocalArg<A>(args)..., block);
            rethrow();
        } else {
            R result = hasTarget
                ? reinterpret_cast<R (*)(uint64_t, A..., MxReplyBlock&)>(binding.Entry())(target, mx_detail::LocalArg<A>(args)..., block)
                : reinterpret_cast<R (*)(A..., MxReplyBlock&)>(binding.Entry())(mx_detail::LocalArg<A>(args)..., block);
            rethrow();
            return result;
        }
    }

    MxSignature mSignature;
    MxMethodBinding mBinding;
};
