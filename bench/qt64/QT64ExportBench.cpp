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

uint32_t Code(const char* s)
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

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
        source.onProperty = [&](int, uint32_t p, uint64_t h) -> CHostQT64Status {
            uint8_t value[16] = {};
            uint32_t n = 4;
            if (p == Code("dura")) {
                const int64_t frames = kFrames;
                const int32_t scale = 25;
                std::memcpy(value, &frames, 8);
                std::memcpy(value + 8, &scale, 4);
                n = 16;
            } else if (p == Code("wdth") || p == Code("hegt")) {
                const int32_t v = (p == Code("wdth") ? kWidth : kHeight) << 16;
                std::memcpy(value, &v, 4);
            } else {
                return CHostQT64Status(-50);
            }
            return CHostQT64Status(qt.SetHandleData(h, MxElement(FourCC("qRwd"), n, value)));
        };
        source.onData = [&](CHostGetDataRecord& r) {
            const int32_t at = int32_t(r.words[3]);
            r.words[6] = at < kFrames ? kFrameBytes : 0;
            r.words[4] = uint32_t(at);
            r.words[8] = Code("2vuy");
            r.words[11] = 1;
            r.words[12] = 1;
            r.pointer = MarshalRawPointer(chunk.Bytes() + uint64_t(at % kDistinct) * kFrameBytes);
            return CHostQT64Status(0);
        };
        const uint64_t proxy = qt.NewDataSourceProxy(source.Spec());

        auto fromClient = [&] {
            const uint64_t exporter = qt.OpenDefaultComponent(Code("spit"), Code("MooV"));
            int32_t track = 0;
            if (qt.MovieExportAddDataSourceObject(exporter, Code("vide"), 25, track, proxy) ||
                qt.MovieExportFromProceduresToDataRef(exporter, ref, Code("url ")))
                status = 1;
            (void)qt.CloseComponent(exporter);
        };
        auto inProcess = [&] {
            const std::vector<MxElement> r =
                qt.Raw("KinoportTest::ExportFramesInProcess$st/int/void */int/int/int/int/QT64Handle/QT64OSType",
                       {MarshalRawPointer(chunk.Bytes()), MxMakeTyped(8, kDistinct), MxMakeTyped(8, kFrames),
                        MxMakeTyped(8, kWidth), MxMakeTyped(8, kHeight), MxMakeTyped(18, uint64_t(ref)),
                        MxMakeTyped(7, Code("url "))});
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
