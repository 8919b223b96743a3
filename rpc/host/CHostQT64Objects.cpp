// The client's stubs of the component, movie and atom-container methods, and of the test program's
// methods that make objects for them.

#include "rpc/host/CHostQT64.h"

namespace {

using Ref = CHostQT64Ref;
using Byte = CHostQT64Byte;
using Desc = CHostQT64Description;

}   // namespace

// Works like ExportStubs, with its own lazily built set, so a client that never exports does not
// build the export stubs and the reverse. Handles of every kind are the same Ref in C++; only the
// type names in the string lists tell a component from a movie or a container.
struct CHostQT64::ObjectStubs {
    explicit ObjectStubs(MxModule* child)
    {
        // Every stub declared below appears here once. The order does not matter, but a stub left
        // out would not get the child's module from this constructor.
        for (MxMethodBinding* b : {&findNext.Binding(),
                                   &open.Binding(),
                                   &openDefault.Binding(),
                                   &canDo.Binding(),
                                   &close.Binding(),
                                   &info.Binding(),
                                   &propInfo.Binding(),
                                   &getProp.Binding(),
                                   &setProp.Binding(),
                                   &newMovie.Binding(),
                                   &disposeMovie.Binding(),
                                   &duration.Binding(),
                                   &timeScale.Binding(),
                                   &setActive.Binding(),
                                   &getActive.Binding(),
                                   &setGWorld.Binding(),
                                   &disposeGWorld.Binding(),
                                   &box.Binding(),
                                   &findChild.Binding(),
                                   &copyToAtom.Binding(),
                                   &copyToHandle.Binding(),
                                   &copyAtom.Binding(),
                                   &replace.Binding(),
                                   &insert.Binding(),
                                   &newContainer.Binding(),
                                   &disposeContainer.Binding(),
                                   &registerComponents.Binding(),
                                   &lastProperty.Binding(),
                                   &lastCanDo.Binding(),
                                   &movieFromRef.Binding(),
                                   &activeByte.Binding(),
                                   &newWorld.Binding()})
            b->SetModule(child);
    }

    // The description is passed by non-const reference, so the call can change the caller's copy.
    // Use a fresh or reset one when the same search is to be made again.
    MxStub<Ref(Ref, Desc&)> findNext{
        kMxStatic, "QT64::FindNextComponent", {"QT64Component", "QT64Component", "QT64ComponentDescription &"}};
    MxStub<Ref(Ref)> open{kMxStatic, "QT64::OpenComponent", {"QT64ComponentInstance", "QT64Component"}};
    // Both codes are uint32_t, so swapping type and subtype would still compile.
    MxStub<Ref(uint32_t, uint32_t)> openDefault{
        kMxStatic, "QT64::OpenDefaultComponent", {"QT64ComponentInstance", "QT64OSType", "QT64OSType"}};
    MxStub<int32_t(Ref, short)> canDo{
        kMxStatic, "QT64::CallComponentCanDo", {"QT64ComponentResult", "QT64ComponentInstance", "short"}};
    // Results named "OSErr" are read as short, while "QT64ComponentResult" is read as int32_t, as
    // in canDo above. The template's result type must keep to that pairing.
    MxStub<short(Ref)> close{kMxStatic, "QT64::CloseComponent", {"OSErr", "QT64ComponentInstance"}};
    MxStub<short(Ref, Desc&, Ref, Ref, Ref)> info{
        kMxStatic,
        "QT64::GetComponentInfo",
        {"OSErr", "QT64Component", "QT64ComponentDescription &", "QT64Handle", "QT64Handle", "QT64Handle"}};
    // The last three parameters come back by reference, and their strings differ: the value type
    // has its own name, while size and flags are both "unsigned &".
    MxStub<int32_t(Ref, uint32_t, uint32_t, uint32_t&, uint32_t&, uint32_t&)> propInfo{
        kMxStatic,
        "QT64::QTGetComponentPropertyInfo",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64ComponentPropertyClass", "QT64ComponentPropertyID",
         "QT64ComponentValueType &", "unsigned &", "unsigned &"}};
    MxStub<int32_t(Ref, uint32_t, uint32_t, uint32_t, MxAtom&)> getProp{
        kMxStatic,
        "QT64::QTGetComponentProperty",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64ComponentPropertyClass", "QT64ComponentPropertyID",
         "unsigned", "MxAtom &"}};
    // The value is sent only, so the stub takes MxAtom by value where getProp takes MxAtom&. The
    // C++ type and the string, "const MxAtomRef &", are different spellings of the same parameter.
    MxStub<int32_t(Ref, uint32_t, uint32_t, MxAtom)> setProp{kMxStatic,
                                                             "QT64::QTSetComponentProperty",
                                                             {"QT64ComponentResult", "QT64ComponentInstance",
                                                              "QT64ComponentPropertyClass", "QT64ComponentPropertyID",
                                                              "const MxAtomRef &"}};

    MxStub<Ref(int)> newMovie{kMxStatic, "QT64::NewMovie", {"QT64Movie", "int"}};
    MxStub<void(Ref)> disposeMovie{kMxStatic, "QT64::DisposeMovie", {"void", "QT64Movie"}};
    MxStub<int32_t(Ref)> duration{kMxStatic, "QT64::GetMovieDuration", {"QT64TimeValue", "QT64Movie"}};
    MxStub<int32_t(Ref)> timeScale{kMxStatic, "QT64::GetMovieTimeScale", {"QT64TimeScale", "QT64Movie"}};
    // The remote parameter is named "bool", yet it is carried as Byte, so the wrappers deal in
    // uint8_t on both the setting and the getting side.
    MxStub<void(Ref, Byte)> setActive{kMxStatic, "QT64::SetMovieActive", {"void", "QT64Movie", "bool"}};
    MxStub<Byte(Ref)> getActive{kMxStatic, "QT64::GetMovieActive", {"bool", "QT64Movie"}};
    MxStub<void(Ref, Ref)> setGWorld{kMxStatic, "QT64::SetMovieGWorld", {"void", "QT64Movie", "QT64GWorldPtr"}};
    MxStub<void(Ref)> disposeGWorld{kMxStatic, "QT64::DisposeGWorld", {"void", "QT64GWorldPtr"}};
    MxStub<void(Ref, CHostQT64Box&)> box{kMxStatic, "QT64::GetMovieBox", {"void", "QT64Movie", "QT64Rect &"}};

    // Parent, type and id are all int32_t and follow one another, so the compiler cannot catch a
    // swapped pair. The type code is signed here, unlike the uint32_t used for "QT64OSType".
    MxStub<int32_t(Ref, int32_t, int32_t, int32_t, short&)> findChild{
        kMxStatic,
        "QT64::QTFindChildByID",
        {"QT64Atom", "QT64AtomContainer", "QT64Atom", "QT64AtomType", "QT64AtomID", "short &"}};
    // This and the next two stubs differ in where the atom goes: into an MxAtom that comes back,
    // into a handle the caller already has, or into a container whose handle comes back.
    MxStub<short(Ref, int32_t, Byte, int32_t, MxAtom&)> copyToAtom{
        kMxStatic,
        "QT64::QTCopyAtomDataToMxAtom",
        {"OSErr", "QT64AtomContainer", "QT64Atom", "bool", "int", "MxAtom &"}};
    MxStub<short(Ref, int32_t, Ref)> copyToHandle{
        kMxStatic, "QT64::QTCopyAtomDataToHandle", {"OSErr", "QT64AtomContainer", "QT64Atom", "QT64Handle"}};
    MxStub<short(Ref, int32_t, Ref&)> copyAtom{
        kMxStatic, "QT64::QTCopyAtom", {"OSErr", "QT64AtomContainer", "QT64Atom", "QT64AtomContainer &"}};
    // The two container and atom pairs have the same types. The first pair is the target and the
    // second the replacement, in the order QTReplaceAtom passes them.
    MxStub<short(Ref, int32_t, Ref, int32_t)> replace{
        kMxStatic, "QT64::QTReplaceAtom", {"OSErr", "QT64AtomContainer", "QT64Atom", "QT64AtomContainer", "QT64Atom"}};
    // Only the last parameter is a reference: the offset of the new atom comes back through it,
    // while the short index is sent by value, unlike in findChild.
    MxStub<short(Ref, int32_t, int32_t, int32_t, short, MxAtom, int32_t&)> insert{
        kMxStatic,
        "QT64::QTInsertChild",
        {"OSErr", "QT64AtomContainer", "QT64Atom", "QT64AtomType", "QT64AtomID", "short", "const MxAtomRef &",
         "QT64Atom &"}};
    MxStub<short(Ref&)> newContainer{kMxStatic, "QT64::QTNewAtomContainer", {"OSErr", "QT64AtomContainer &"}};
    MxStub<short(Ref)> disposeContainer{kMxStatic, "QT64::QTDisposeAtomContainer", {"OSErr", "QT64AtomContainer"}};

    // From here on the stubs name methods of KinoportTest instead of QT64. They are bound to the
    // same module, so the child has to provide both sets.
    MxStub<int()> registerComponents{kMxStatic, "KinoportTest::RegisterTestComponents", {"int"}};
    MxStub<std::string()> lastProperty{kMxStatic, "KinoportTest::LastPropertyCall", {"std::string"}};
    MxStub<int()> lastCanDo{kMxStatic, "KinoportTest::LastCanDoSelector", {"int"}};
    MxStub<Ref(Ref, uint32_t)> movieFromRef{
        kMxStatic, "KinoportTest::NewMovieFromDataRef", {"QT64Movie", "QT64Handle", "QT64OSType"}};
    MxStub<int(Ref)> activeByte{kMxStatic, "KinoportTest::MovieActiveByte", {"int", "QT64Movie"}};
    MxStub<Ref(int, int)> newWorld{kMxStatic, "KinoportTest::NewGWorld", {"QT64GWorldPtr", "int", "int"}};
};

// The body has to stand below the definition of ObjectStubs, since deleting an incomplete type
// would not run its destructor properly.
void CHostQT64::ObjectStubsRelease::operator()(ObjectStubs* stubs) const { delete stubs; }

// Each wrapper below reaches its stub through this call, so the set is built by whichever wrapper
// runs first. mChild must be set by then, because the stubs take the module once, in their
// constructor.
CHostQT64::ObjectStubs& CHostQT64::Objects()
{
    if (!mObjectStubs)
        mObjectStubs.reset(new ObjectStubs(mChild));
    return *mObjectStubs;
}

// The handle is unwrapped to a plain uint64_t, as in the other methods that return one, so callers
// do not see Ref. d is passed straight through and may differ afterwards.
uint64_t CHostQT64::FindNextComponent(uint64_t c, CHostQT64Description& d)
{
    return Objects().findNext(Ref{c}, d).value;
}
uint64_t CHostQT64::OpenComponent(uint64_t c) { return Objects().open(Ref{c}).value; }
uint64_t CHostQT64::OpenDefaultComponent(uint32_t type, uint32_t subtype)
{
    return Objects().openDefault(type, subtype).value;
}
int32_t CHostQT64::CallComponentCanDo(uint64_t ci, int16_t selector) { return Objects().canDo(Ref{ci}, selector); }
int16_t CHostQT64::CloseComponent(uint64_t ci) { return Objects().close(Ref{ci}); }
// name, info and icon are handles passed by value: what the call has to say about them arrives in
// the handles' contents, and only d is a reference the caller can read directly.
int16_t CHostQT64::GetComponentInfo(uint64_t c, CHostQT64Description& d, uint64_t name, uint64_t info, uint64_t icon)
{
    return Objects().info(Ref{c}, d, Ref{name}, Ref{info}, Ref{icon});
}
// The three outputs are already uint32_t&, so they go to the stub without a local and without a
// copy back.
int32_t CHostQT64::QTGetComponentPropertyInfo(uint64_t ci, uint32_t propClass, uint32_t id, uint32_t& type,
                                              uint32_t& size, uint32_t& flags)
{
    return Objects().propInfo(Ref{ci}, propClass, id, type, size, flags);
}
// capacity is sent as given and is not compared here with the length of value, so the caller must
// choose it for the data it expects.
int32_t CHostQT64::QTGetComponentProperty(uint64_t ci, uint32_t propClass, uint32_t id, uint32_t capacity,
                                          MxElement& value)
{
    // MxElement& does not bind to the stub's MxAtom&, so the value goes through a local. It
    // carries the caller's content in and is assigned back even when the result reports a failure.
    MxAtom atom(value);
    const int32_t result = Objects().getProp(Ref{ci}, propClass, id, capacity, atom);
    value = atom;
    return result;
}
int32_t CHostQT64::QTSetComponentProperty(uint64_t ci, uint32_t propClass, uint32_t id, const MxElement& value)
{
    return Objects().setProp(Ref{ci}, propClass, id, MxAtom(value));
}

// The handle is not recorded in any of these wrappers, so whoever calls NewMovie has to keep it
// and pass it to DisposeMovie.
uint64_t CHostQT64::NewMovie(int flags) { return Objects().newMovie(flags).value; }
void CHostQT64::DisposeMovie(uint64_t movie) { Objects().disposeMovie(Ref{movie}); }
int32_t CHostQT64::GetMovieDuration(uint64_t movie) { return Objects().duration(Ref{movie}); }
int32_t CHostQT64::GetMovieTimeScale(uint64_t movie) { return Objects().timeScale(Ref{movie}); }
// active stays a uint8_t up to the wrapper and is not turned into a bool here, so a value such as
// 2 is not reduced to 1 by this method.
void CHostQT64::SetMovieActive(uint64_t movie, uint8_t active) { Objects().setActive(Ref{movie}, Byte{active}); }
uint8_t CHostQT64::GetMovieActive(uint64_t movie) { return Objects().getActive(Ref{movie}).value; }
void CHostQT64::SetMovieGWorld(uint64_t movie, uint64_t world) { Objects().setGWorld(Ref{movie}, Ref{world}); }
void CHostQT64::DisposeGWorld(uint64_t world) { Objects().disposeGWorld(Ref{world}); }
void CHostQT64::GetMovieBox(uint64_t movie, CHostQT64Box& box) { Objects().box(Ref{movie}, box); }

// index is an output next to the returned atom; it is an int16_t& that matches the stub's short&
// and is used in place.
int32_t CHostQT64::QTFindChildByID(uint64_t container, int32_t parent, int32_t type, int32_t id, int16_t& index)
{
    return Objects().findChild(Ref{container}, parent, type, id, index);
}
// The same in-and-out pattern as QTGetComponentProperty, but with a 16-bit status. capacity is a
// signed int32_t here, where the property call takes an unsigned one.
int16_t CHostQT64::QTCopyAtomDataToMxAtom(uint64_t container, int32_t atom, uint8_t sizeOrLessOK, int32_t capacity,
                                          MxElement& data)
{
    MxAtom block(data);
    const int16_t status = Objects().copyToAtom(Ref{container}, atom, Byte{sizeOrLessOK}, capacity, block);
    data = block;
    return status;
}
int16_t CHostQT64::QTCopyAtomDataToHandle(uint64_t container, int32_t atom, uint64_t h)
{
    return Objects().copyToHandle(Ref{container}, atom, Ref{h});
}
// target is loaded into the local first, so the caller's old handle is sent along. Its old value
// is then overwritten, so keep a copy if that container still has to be disposed of.
int16_t CHostQT64::QTCopyAtom(uint64_t container, int32_t atom, uint64_t& target)
{
    Ref out{target};
    const int16_t status = Objects().copyAtom(Ref{container}, atom, out);
    target = out.value;
    return status;
}
int16_t CHostQT64::QTReplaceAtom(uint64_t target, int32_t targetAtom, uint64_t replacement, int32_t replacementAtom)
{
    return Objects().replace(Ref{target}, targetAtom, Ref{replacement}, replacementAtom);
}
// The data is copied into a temporary MxAtom for the call, and newAtom is the only argument that
// can change. Test the returned status before using it.
int16_t CHostQT64::QTInsertChild(uint64_t container, int32_t parent, int32_t type, int32_t id, int16_t index,
                                 const MxElement& data, int32_t& newAtom)
{
    return Objects().insert(Ref{container}, parent, type, id, index, MxAtom(data), newAtom);
}
// Initialize container before the call, even though it serves as an output, because its value is
// read into the local and sent.
int16_t CHostQT64::QTNewAtomContainer(uint64_t& container)
{
    Ref out{container};
    const int16_t status = Objects().newContainer(out);
    container = out.value;
    return status;
}
int16_t CHostQT64::QTDisposeAtomContainer(uint64_t container) { return Objects().disposeContainer(Ref{container}); }

// The methods from here to the end use the KinoportTest stubs; they set up objects and ask about
// earlier calls, for checking the QT64 methods above.
int CHostQT64::RegisterTestComponents() { return Objects().registerComponents(); }
std::string CHostQT64::LastPropertyCall() { return Objects().lastProperty(); }
int CHostQT64::LastCanDoSelector() { return Objects().lastCanDo(); }
uint64_t CHostQT64::NewMovieFromDataRef(uint64_t dataRef, uint32_t type)
{
    return Objects().movieFromRef(Ref{dataRef}, type).value;
}
// Asks about the same movie state by another route than GetMovieActive and returns it as an int,
// so the two answers can be compared.
int CHostQT64::MovieActiveByte(uint64_t movie) { return Objects().activeByte(Ref{movie}); }
// The returned value is the kind of handle that SetMovieGWorld and DisposeGWorld take. It is not
// kept here, so the caller has to dispose of it.
uint64_t CHostQT64::NewGWorld(int width, int height) { return Objects().newWorld(width, height).value; }
