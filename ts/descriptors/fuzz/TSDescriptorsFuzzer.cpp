// Every typed descriptor class and its dump over a random payload of 0 to 255 bytes: the tag and the MPEG
// flag come from the first byte, and each payload is read under an ISDB and an empty environment.
#include "ts/descriptors/TSDVBEventDescriptors.h"
#include "ts/descriptors/TSDVBServiceDescriptors.h"
#include "ts/descriptors/TSDVBStreamDescriptors.h"
#include "ts/descriptors/TSDeliveryDescriptors.h"
#include "ts/descriptors/TSMPEG2Descriptors.h"
#include "ts/descriptors/TSSectionDescriptor_Teletext.h"

#include "ts/core/TSDebugEntry.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

void Drop(const char*, int) {}

template <class T> void Run(const TSSectionEnvironmentRef& environment, uint8_t tag, const std::vector<uint8_t>& payload)
{
    T d(environment, tag, uint32_t(payload.size()), payload.data());
    TSDebugEntry root;
    d.FillDebugEntry(root);
    d.Dump();
}

using Maker = void (*)(const TSSectionEnvironmentRef&, uint8_t, const std::vector<uint8_t>&);
const Maker kDirect[] = {
    &Run<TSSectionDescriptor_Video_Window>, &Run<TSSectionDescriptor_IBP>,
    &Run<TSSectionDescriptor_NVOD_Reference>, &Run<TSSectionDescriptor_Time_Shifted_Service>,
    &Run<TSSectionDescriptor_Service_Availability>, &Run<TSSectionDescriptor_PremiereContentTransmission>,
};

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const TSDebugSink kInstalled = TSSetDebugSink(&Drop);
    (void)kInstalled;
    if (size < 1)
        return 0;
    const uint8_t tag = data[0];
    const bool mpegTags = (data[0] & 1) != 0;
    const std::vector<uint8_t> payload(data + 1, data + (size > 256 ? 256 : size));   // exact size

    TSSectionEnvironmentRef isdb(new TSSectionEnvironment);
    isdb->flags = TSSectionEnvironment::kISDB;
    for (const TSSectionEnvironmentRef& environment : {isdb, TSSectionEnvironmentRef()}) {
        // Through the factory (which has every class with a tag row), and the directly built classes.
        for (bool flag : {mpegTags, !mpegTags}) {
            const auto d = TSSectionDescriptor::Create(environment, tag, uint32_t(payload.size()), payload.data(), flag);
            TSDebugEntry root;
            d->FillDebugEntryTyped(root, flag);
            d->Dump();
        }
        kDirect[tag % std::size(kDirect)](environment, tag, payload);
    }
    return 0;
}
