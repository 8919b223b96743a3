// Arbitrary bytes as an 'aFCI' element, as the alias record of a missing target, and as the argument
// containers of the override object's remote methods. The first byte picks the form.

#include "components/dhoverride/DHOverride.h"
#include "components/dhoverride/DHOverride64.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void AsChunkInfo(const uint8_t* data, size_t size)
{
    MxElement e(kAVFileChunkInfoTag, uint32_t(size), data);
    try {
        const AVFileChunkInfo info = UnmarshalAVFileChunkInfo(e.Bytes());
        (void)info.FindSegment(int64_t(size) * 1000003);
        (void)MarshalAVFileChunkInfo(info);
    } catch (const LException&) {
    }
}

void AsAliasRecord(const uint8_t* data, size_t size)
{
    Handle h = NewHandle(Size(size));
    if (!h)
        return;
    if (size)
        std::memcpy(*h, data, size);
    HFSUniStr255 name;
    (void)DHOverride::AliasTargetName(h, name);
    (void)DHOverride::GetAliasOverride(h);
    DisposeHandle(h);
}

// The methods that take a target get a live object's reference first, then the input's children.
void AsArguments(uint8_t which, const uint8_t* data, size_t size)
{
    static const struct {
        const char* key;
        bool target;
    } kKeys[] = {
        {"DHOverride64::SetAliasOverride$st/void/QT64Handle/DHOverride64 *", false},
        {"DHOverride64::GetAliasOverride$st/DHOverride64 */QT64Handle", false},
        {"DHOverride64::DHOverride64", false},
        {"DHOverride64::~DHOverride64", false},
        {"DHOverride64::DHGetHeaderSize64/Int64", true},
        {"DHOverride64::DHGetFileChunkInfo64/AVFileChunkInfo", true},
        {"DHOverride64::DHWriteCallback64/void/char */int/Int64", true},
        {"DHOverride64::$qh", true},
        {"DHOverride64::$pc", true},
    };
    static DHOverride64* const live = new DHOverride64;   // unbound: its callbacks send nothing
    const auto& k = kKeys[which % (sizeof kKeys / sizeof kKeys[0])];
    MxMethodEntries entries;
    if (!MxFindMethodEntries(k.key, &entries))
        __builtin_trap();
    MxElement request(FourCC("Qcal"), 0);
    if (k.target) {
        const uint64_t id = live->PeerID();
        request.Append(MxMakeTyped(13, &id, 8));
    }
    const MxElement input(FourCC("Qcal"), uint32_t(size), data);
    MxElementReader children(input);
    while (const uint8_t* child = children.Next())
        request.Append(child);
    MxElement reply(FourCC("Rcal"), 0);
    MxMessageContext context{request, 0, reply};
    try {
        (void)entries.message(context);
    } catch (const LException&) {
    }
    // An object the constructor made is deleted again.
    if (std::strcmp(k.key, "DHOverride64::DHOverride64") == 0) {
        MxElementReader r(reply);
        if (const uint8_t* made = r.Next(); made && MxTagOf(made) == MxTypedTag(13) && MxLengthOf(made) == 8) {
            uint64_t id;
            std::memcpy(&id, MxPayloadOf(made), 8);
            delete MxPeer<DHOverride64>::Resolve(id);
        }
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    switch (data[0] % 3) {
    case 0: AsChunkInfo(data + 1, size - 1); break;
    case 1: AsAliasRecord(data + 1, size - 1); break;
    default: AsArguments(data[1], data + 2, size - 2); break;
    }
    return 0;
}
