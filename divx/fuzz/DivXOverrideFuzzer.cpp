// Peer references from the client, two ways into the DivX exporter override: as an 'AVeX' value set on
// an instance, and as what a client's video source answers when the export asks it for one.
//
// Byte 0: bit 0 clear, the rest is the property value; set, it is the video source's answer to an
// export from procedures. Byte 1: bit 0 puts the live proxy's word into the payload (at byte 16 of the
// value, when it reaches that far), so that well-formed references reach the questions; bit 1 lets the
// client answer a frame size, so that such an export goes on to the placeholder and its export.

#include "divx/tests/DivXOverrideTestSupport.h"

#include "qt64/QT64ExportBridges.h"

#include "rpc/MxLinkerTransport.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TFakeComponent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using namespace divxoverride;

struct World {
    MxLinkerTransport* link = nullptr;
    TFakeComponent* exporter = nullptr;
    ComponentInstance instance = nullptr;
    TTestCallback* client = nullptr;
    CDivXExportOverrideCallback* peer = nullptr;
    TTestDataSource* source = nullptr;
    QT64MoviePropertyDataSourceObject* sourceProxy = nullptr;
    Handle alias = nullptr;
};

World& Make()
{
    static World* w = [] {
        auto* world = new World;   // lives as long as the process
        if (EnterMovies() != noErr || !RegisterClientKeys() || !QT64InstallExportProcedures())
            std::abort();
        world->link = new MxLinkerTransport(&MxLinkerTransport::LinkEntry, MxListLocalModules());
        FakeComponentTable t;
        t.description = {MovieExportType, FourCC("fzDX"), FourCC("test"), 0, 0};
        t.name = "fuzz DivX";
        t.answers.push_back({kComponentVersionSelect, 0x06800000, nullptr});
        t.answers.push_back({kMovieExportToFileSelect, noErr, nullptr});
        world->exporter = new TFakeComponent(t);
        world->instance = OpenComponent(world->exporter->Component());
        world->client = new TTestCallback;
        world->peer =
            CDivXExportOverrideCallback::FindLive(uint32_t(CDivXExportOverrideCallback::New(world->client->Spec()).id));
        world->source = new TTestDataSource;
        world->sourceProxy = QT64DataSourceFromRefcon(
            reinterpret_cast<SRefCon>(uintptr_t(QT64::NewMoviePropertyDataSourceObject(world->source->Spec()).id)));
        char path[] = "/tmp/divx-override-fuzz.XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            std::abort();
        close(fd);
        static std::string sPath = path;
        std::atexit([] { ::unlink(sPath.c_str()); });
        FSRef ref{};
        AliasHandle alias = nullptr;
        if (FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &ref, nullptr) != noErr ||
            FSNewAliasMinimal(&ref, &alias) != noErr)
            std::abort();
        world->alias = reinterpret_cast<Handle>(alias);
        if (!world->instance || !world->peer || !world->sourceProxy)
            std::abort();
        return world;
    }();
    return *w;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    World& w = Make();
    const bool asSource = data[0] & 1;
    Bytes value(data + 2, data + size);
    if ((data[1] & 1) && value.size() >= 24) {
        const uint32_t word = uint32_t(w.peer->PeerID());
        std::memcpy(&value[16], &word, 4);
    }
    ExportOverrideStorage s{};
    s.captured = w.instance;
    if (!asSource) {
        CDivXExportOverrideCallback* const before = reinterpret_cast<CDivXExportOverrideCallback*>(uintptr_t(0x10));
        s.peer = before;
        const ComponentResult r = DivXExportOverride::SetComponentProperty(
            &s, kDivXExportOverridePropertyClass, kDivXExportOverridePeerProperty, ByteCount(value.size()),
            value.empty() ? nullptr : value.data());
        // Only a live proxy is ever kept; a refusal keeps the earlier value.
        if (r == noErr ? s.peer != w.peer : (r != paramErr || s.peer != before))
            std::abort();
        return 0;
    }
    w.source->answer = value;
    w.source->propertyCalls.clear();
    w.client->width = (data[1] & 2) ? 8 : 0;
    s.video = {25, QT64GetPropertyProcedure(), QT64GetDataProcedure(), w.sourceProxy};
    w.exporter->ClearCalls();   // the records would only grow
    const size_t asked = w.client->AskedCount();
    const ComponentResult r = DivXExportOverride::FromProceduresToDataRef(&s, w.alias, FourCC("alis"));
    const bool questioned = w.client->AskedCount() != asked;
    // The client is questioned only through the live proxy the answer names.
    uint32_t named = 0;
    if (value.size() >= 24)
        std::memcpy(&named, &value[16], 4);
    if (w.source->propertyCalls.size() != 1 || (questioned && named != uint32_t(w.peer->PeerID())))
        std::abort();
    if (!questioned && r != paramErr)
        std::abort();
    if (s.peer != nullptr)
        std::abort();   // the answer is used for the export only
    return 0;
}
