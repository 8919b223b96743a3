// Arbitrary bytes as the argument containers of the shim interface's twenty message entries: the first
// byte picks the method, the rest are its children. File arguments are replaced by files of a private
// scratch folder, so that a run never touches other files; sizes are kept small enough to allocate.
// Objects a reply hands out are disposed of again.

#include "components/shims64/UQTShims64.h"

#include "rpc/MxFSSpecMarshal.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTime/QuickDraw.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int16_t kMaxSide = 512;

struct Scratch {
    std::string folder;
    Scratch()
    {
        char pattern[] = "/tmp/shims64-fuzz-XXXXXX";
        if (!mkdtemp(pattern))
            __builtin_trap();
        folder = pattern;
        (void)EnterMovies();
    }
    std::string Reset(const char* name) const
    {
        // A fresh file each time, without the resource fork a previous run may have added.
        const std::string path = folder + "/" + name;
        std::remove(path.c_str());
        std::remove((folder + "/._" + name).c_str());
        std::ofstream(path) << "not a movie";
        return path;
    }
};

const Scratch& TheScratch()
{
    static const Scratch* scratch = new Scratch;
    return *scratch;
}

// What a reply hands out: 'k' nothing, 'g' a world, 'c' a container, 'a' a handle after the status.
struct Method {
    int fileArgument;   // -1 for none
    char result;
};
const Method kMethods[] = {
    {-1, 'k'}, {-1, 'g'}, {-1, 'k'}, {-1, 'k'}, {-1, 'k'}, {-1, 'c'}, {-1, 'c'}, {-1, 'k'}, {-1, 'k'}, {-1, 'k'},
    {1, 'a'},  {0, 'k'},  {0, 'k'},  {0, 'k'},  {-1, 'k'}, {-1, 'k'}, {-1, 'k'}, {-1, 'k'}, {-1, 'k'}, {-1, 'k'},
};

// Keeps a typed 16- or 32-bit size, or a rectangle's sides, within kMaxSide.
MxElement Bounded(const uint8_t* child, bool rectangle)
{
    MxElement copy = MxElement::CopyOf(child);
    uint8_t* payload = copy.Bytes() + 8;
    if (rectangle && MxLengthOf(child) == 8) {
        for (int i = 0; i < 4; ++i) {
            int16_t v;
            std::memcpy(&v, payload + 2 * i, 2);
            v = int16_t(v % kMaxSide);
            std::memcpy(payload + 2 * i, &v, 2);
        }
    } else if (!rectangle && MxLengthOf(child) == 4) {
        int32_t v;
        std::memcpy(&v, payload, 4);
        v %= kMaxSide;
        std::memcpy(payload, &v, 4);
    }
    return copy;
}

void Dispose(char kind, const MxElement& reply)
{
    std::vector<const uint8_t*> children;
    MxElementReader r(reply);
    while (const uint8_t* c = r.Next())
        children.push_back(c);
    const size_t at = kind == 'a' ? 1 : 0;
    if (kind == 'k' || children.size() <= at || MxTagOf(children[at]) != MxTypedTag(18) ||
        MxLengthOf(children[at]) != 8)
        return;
    uint64_t value;
    std::memcpy(&value, MxPayloadOf(children[at]), 8);
    if (value == 0)
        return;
    void* object = reinterpret_cast<void*>(uintptr_t(value));
    if (kind == 'g')
        DisposeGWorld(static_cast<GWorldPtr>(object));
    else if (kind == 'c')
        QTDisposeAtomContainer(static_cast<QTAtomContainer>(object));
    else
        DisposeHandle(static_cast<Handle>(object));
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const Scratch& scratch = TheScratch();
    const auto rows = UQTShims64MethodRows();
    const size_t which = data[0] % rows.size();
    const Method& method = kMethods[which];
    MxMethodEntries entries;
    if (!MxFindMethodEntries(rows[which].signature.Text(), &entries))
        __builtin_trap();

    MxElement request(FourCC("Qcal"), 0);
    const MxElement input(FourCC("Qcal"), uint32_t(size - 1), data + 1);
    MxElementReader children(input);
    int position = 0;
    while (const uint8_t* child = children.Next()) {
        if (position == method.fileArgument && MxTagOf(child) == FourCC("TFSp"))
            request.Append(MxWriteTFSSpec(TFSSpec(scratch.Reset(which == 13 ? "preview.jpg" : "file.dat").c_str())));
        else if (which == 1 && position == 0)
            request.Append(Bounded(child, true));
        else if (which == 13 && position >= 1 && position <= 4)
            request.Append(Bounded(child, false));
        else
            request.Append(child);
        ++position;
    }
    MxElement reply(FourCC("Rcal"), 0);
    MxMessageContext context{request, 0, reply};
    try {
        (void)entries.message(context);
        Dispose(method.result, reply);
    } catch (const LException&) {
    }
    return 0;
}
