// 240 frames of 1920 x 1080 '2vuy' exported by the QuickTime movie exporter in Kinoport (its test build,
// a child of this process) from this process's data source, against the same export from procedures in
// Kinoport itself over the same bytes, in one run. The frames lie in a shared chunk of this process
// (8 distinct frames used in turn); only pointers to them cross the link, so the ratio is the cost of
// the callbacks: one round trip per property and per frame.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostQT64Callbacks.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CKinoportParent.h"

#include "sharedpool/CSharedRawPointer.h"

#include "bench/BenchRatioReporter.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 240, kDistinct = 8;
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;

}   // namespace

int main()
{
    CKinoportParent parent;
    if (!parent.Link(KINOPORT_TEST_PROGRAM, {}, CKinoportParent::DefaultLimitMs())) {
        std::fprintf(stderr, "Kinoport-test did not link\n");
        return 1;
    }
    int status = 0;
    {
        CHostQT64 qt(parent.GetChildModule());
        CHostSharedChunk chunk(uint64_t(kDistinct) * kFrameBytes);
        for (uint64_t i = 0; i < chunk.Size(); ++i)
            chunk.Bytes()[i] = uint8_t(i * 7 + (i >> 12));
        // In memory where there is such a folder: the disk's write speed would swamp what is measured.
        const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string path = folder + "/qt64-export-bench-" + std::to_string(getpid()) + ".mov";
        const std::string url = "file://" + path;
        const uint64_t ref = qt.NewHandleFromData(MxElement(FourCC("qRwd"), uint32_t(url.size()), url.data()));

        CHostDataSource source;
        CHostServeFrameCycle(source, qt, chunk, kWidth, kHeight, kDistinct, kFrames);
        const uint64_t proxy = qt.NewDataSourceProxy(source.Spec());

        auto fromClient = [&] {
            const uint64_t exporter = qt.OpenDefaultComponent(FourCC("spit"), FourCC("MooV"));
            int32_t track = 0;
            if (qt.MovieExportAddDataSourceObject(exporter, FourCC("vide"), 25, track, proxy) ||
                qt.MovieExportFromProceduresToDataRef(exporter, ref, FourCC("url ")))
                status = 1;
            (void)qt.CloseComponent(exporter);
        };
        auto inProcess = [&] {
            const std::vector<MxElement> r =
                qt.Raw("KinoportTest::ExportFramesInProcess$st/int/void */int/int/int/int/QT64Handle/QT64OSType",
                       {MarshalRawPointer(chunk.Bytes()), MxMakeTyped(8, kDistinct), MxMakeTyped(8, kFrames),
                        MxMakeTyped(8, kWidth), MxMakeTyped(8, kHeight), MxMakeTyped(18, uint64_t(ref)),
                        MxMakeTyped(7, FourCC("url "))});
            int32_t result = -1;
            MxReadTypedValue(r.at(0).Bytes(), 8, &result, 4);
            if (result)
                status = 1;
        };
        fromClient();   // warm: the chunk is attached and the keys bound once
        inProcess();
        BenchPrintRatios("QT64 export 240 x 1920x1080 from the client", BenchAlternate(fromClient, inProcess, 7),
                         "goal <= 1.25");
        (void)qt.Raw("QT64MoviePropertyDataSourceObject::~QT64MoviePropertyDataSourceObject", {MxMakeTyped(13, proxy)});
        qt.DisposeHandle(ref);
        std::remove(path.c_str());
    }
    parent.ReleaseFactory();
    (void)parent.WaitForExit(CKinoportParent::DefaultLimitMs());
    parent.Close();
    if (status)
        std::fprintf(stderr, "an export failed\n");
    return status;
}
