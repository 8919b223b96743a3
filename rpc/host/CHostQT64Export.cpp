// The client's stubs of the movie-export and standard-compression methods and of the proxies' class
// entries.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"

namespace {

using Ref = CHostQT64Ref;
using Proxy = CHostQT64ProxyRef;

}   // namespace

// Holds one stub per remote method that the wrappers below call. In each stub the template
// signature fixes the C++ types of the call, while the string list names the result type and then
// the parameter types as the child spells them. Neither is derived from the other, so a changed
// parameter has to be changed in both.
struct CHostQT64::ExportStubs {
    explicit ExportStubs(MxModule* child)
    {
        // The stubs are built by their member initializers before this body runs, so their
        // bindings can already be addressed. A stub added below must also be added to this list,
        // or this constructor will not point it at the child's module.
        for (MxMethodBinding* b :
             {&newSource.Binding(), &newProgress.Binding(), &getSettings.Binding(), &setSettings.Binding(),
              &addSource.Binding(), &setMovieProperty.Binding(), &setProgress.Binding(), &toDataRef.Binding(),
              &fromProcedures.Binding(), &codecSettings.Binding(), &request.Binding(), &getInfo.Binding(),
              &setInfo.Binding(), &scGetSettings.Binding(), &scSetSettings.Binding()})
            b->SetModule(child);
    }

    // The two constructor stubs carry an empty type list, unlike the static methods, and return an
    // object reference whose id the wrappers hand out as the proxy's value.
    MxStub<MxObjectRef(MxObjectSpec)> newSource{
        kMxConstructor, "QT64MoviePropertyDataSourceObject::QT64MoviePropertyDataSourceObject", {}};
    MxStub<MxObjectRef(MxObjectSpec)> newProgress{
        kMxConstructor, "QT64MoviePropertyProgressObject::QT64MoviePropertyProgressObject", {}};
    // Ref& marks a handle that comes back from the call, matching "QT64AtomContainer &" in the
    // list; setSettings below takes the same container by value because it only sends it.
    MxStub<int32_t(Ref, Ref&)> getSettings{kMxStatic,
                                           "QT64::MovieExportGetSettingsAsAtomContainer",
                                           {"QT64ComponentResult", "QT64MovieExportComponent", "QT64AtomContainer &"}};
    MxStub<int32_t(Ref, Ref)> setSettings{kMxStatic,
                                          "QT64::MovieExportSetSettingsFromAtomContainer",
                                          {"QT64ComponentResult", "QT64MovieExportComponent", "QT64AtomContainer"}};
    // The last argument is a Proxy and not a Ref, so it crosses through the wire form of
    // CHostQT64ProxyRef: type 14 with the 8-byte value unchanged.
    MxStub<int32_t(Ref, uint32_t, int32_t, int32_t&, Proxy)> addSource{
        kMxStatic,
        "QT64::MovieExportAddDataSourceObject",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64OSType", "QT64TimeScale", "int &",
         "QT64MoviePropertyDataSourceObject *"}};
    MxStub<int32_t(Ref, Proxy)> setMovieProperty{
        kMxStatic,
        "QT64::MovieExportSetGetMoviePropertyObject",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64MoviePropertyDataSourceObject *"}};
    MxStub<int32_t(Ref, Proxy)> setProgress{
        kMxStatic,
        "QT64::MovieExportSetProgressObject",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64MoviePropertyProgressObject *"}};
    // Several neighbours share a C++ type here: data ref, movie and track are all Ref, and the two
    // times are both int32_t. Only the order of the arguments tells them apart, so keep it in step
    // with the string list.
    MxStub<int32_t(Ref, Ref, uint32_t, Ref, Ref, int32_t, int32_t)> toDataRef{
        kMxStatic,
        "QT64::MovieExportToDataRef",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64Handle", "QT64OSType", "QT64Movie", "QT64Track",
         "QT64TimeValue", "QT64TimeValue"}};
    MxStub<int32_t(Ref, Ref, uint32_t)> fromProcedures{
        kMxStatic,
        "QT64::MovieExportFromProceduresToDataRef",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64Handle", "QT64OSType"}};
    MxStub<int32_t(Ref, Ref)> codecSettings{
        kMxStatic, "QT64::ImageCodecGetSettings", {"QT64ComponentResult", "QT64ComponentInstance", "QT64Handle"}};
    MxStub<int32_t(Ref)> request{
        kMxStatic, "QT64::SCRequestImageSettings", {"QT64ComponentResult", "QT64ComponentInstance"}};
    // The record is an in-out MxAtom& here and a plain MxAtom in setInfo; the strings differ
    // likewise, "MxAtom &" against "const MxAtomRef &".
    MxStub<int32_t(Ref, uint32_t, MxAtom&)> getInfo{
        kMxStatic, "QT64::SCGetInfo", {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "MxAtom &"}};
    MxStub<int32_t(Ref, uint32_t, MxAtom)> setInfo{
        kMxStatic,
        "QT64::SCSetInfo",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "const MxAtomRef &"}};
    MxStub<int32_t(Ref, Ref&)> scGetSettings{kMxStatic,
                                             "QT64::SCGetSettingsAsAtomContainer",
                                             {"QT64ComponentResult", "QT64ComponentInstance", "QT64AtomContainer &"}};
    MxStub<int32_t(Ref, Ref)> scSetSettings{kMxStatic,
                                            "QT64::SCSetSettingsFromAtomContainer",
                                            {"QT64ComponentResult", "QT64ComponentInstance", "QT64AtomContainer"}};
};

// Defined after the struct because delete needs the complete type to run the destructors of the
// stubs.
void CHostQT64::ExportStubsRelease::operator()(ExportStubs* stubs) const { delete stubs; }

// Builds the set on first use and returns the same one afterwards. mChild is read only at that
// moment, so it must already hold the child's module, and a later change to it would not reach
// stubs that exist.
CHostQT64::ExportStubs& CHostQT64::Exports()
{
    if (!mExportStubs)
        mExportStubs.reset(new ExportStubs(mChild));
    return *mExportStubs;
}

// The client argument is what Spec() of a CHostDataSource returns. The id that comes back is the
// value to pass as source to the two methods below that take a data source.
uint64_t CHostQT64::NewDataSourceProxy(const MxObjectSpec& client) { return Exports().newSource(client).id; }
uint64_t CHostQT64::NewProgressProxy(const MxObjectSpec& client) { return Exports().newProgress(client).id; }

int32_t CHostQT64::MovieExportGetSettingsAsAtomContainer(uint64_t exporter, uint64_t& settings)
{
    // A uint64_t cannot bind to the stub's Ref&, so the handle travels in a local. It starts with
    // the caller's value and is copied back whatever the result is, so check the result before
    // using settings.
    Ref out{settings};
    const int32_t result = Exports().getSettings(Ref{exporter}, out);
    settings = out.value;
    return result;
}
int32_t CHostQT64::MovieExportSetSettingsFromAtomContainer(uint64_t exporter, uint64_t settings)
{
    return Exports().setSettings(Ref{exporter}, Ref{settings});
}
// trackID needs no local copy as the handles do: its type is already the stub's int32_t&, so the
// stub works on the caller's variable directly.
int32_t CHostQT64::MovieExportAddDataSourceObject(uint64_t exporter, uint32_t trackType, int32_t scale,
                                                  int32_t& trackID, uint64_t source)
{
    return Exports().addSource(Ref{exporter}, trackType, scale, trackID, Proxy{source});
}
int32_t CHostQT64::MovieExportSetGetMoviePropertyObject(uint64_t exporter, uint64_t source)
{
    return Exports().setMovieProperty(Ref{exporter}, Proxy{source});
}
int32_t CHostQT64::MovieExportSetProgressObject(uint64_t exporter, uint64_t progress)
{
    return Exports().setProgress(Ref{exporter}, Proxy{progress});
}
int32_t CHostQT64::MovieExportToDataRef(uint64_t exporter, uint64_t dataRef, uint32_t type, uint64_t movie,
                                        uint64_t track, int32_t start, int32_t duration)
{
    return Exports().toDataRef(Ref{exporter}, Ref{dataRef}, type, Ref{movie}, Ref{track}, start, duration);
}
// Unlike MovieExportToDataRef, no movie, track or time range is sent; the exporter, the data ref
// and its type are the whole request.
int32_t CHostQT64::MovieExportFromProceduresToDataRef(uint64_t exporter, uint64_t dataRef, uint32_t type)
{
    return Exports().fromProcedures(Ref{exporter}, Ref{dataRef}, type);
}
int32_t CHostQT64::ImageCodecGetSettings(uint64_t codec, uint64_t settings)
{
    return Exports().codecSettings(Ref{codec}, Ref{settings});
}
int32_t CHostQT64::SCRequestImageSettings(uint64_t ci) { return Exports().request(Ref{ci}); }
int32_t CHostQT64::SCGetInfo(uint64_t ci, uint32_t infoType, MxElement& record)
{
    // The caller's element is wrapped first, so its present content goes into the call as the
    // starting value; the assignment after the call replaces it for a failing result as well.
    MxAtom atom(record);
    const int32_t result = Exports().getInfo(Ref{ci}, infoType, atom);
    record = atom;
    return result;
}
// The record is wrapped in a temporary and passed by value, so nothing is written back to the
// caller.
int32_t CHostQT64::SCSetInfo(uint64_t ci, uint32_t infoType, const MxElement& record)
{
    return Exports().setInfo(Ref{ci}, infoType, MxAtom(record));
}
int32_t CHostQT64::SCGetSettingsAsAtomContainer(uint64_t ci, uint64_t& settings)
{
    Ref out{settings};
    const int32_t result = Exports().scGetSettings(Ref{ci}, out);
    settings = out.value;
    return result;
}
int32_t CHostQT64::SCSetSettingsFromAtomContainer(uint64_t ci, uint64_t settings)
{
    return Exports().scSetSettings(Ref{ci}, Ref{settings});
}
