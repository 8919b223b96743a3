// Remote methods of the test build of Kinoport only: each takes a form family of the utility interface
// as the server decodes it and sends it back as the server encodes it, so the test parent can show that
// its stubs and Kinoport agree on the bytes. The production program does not contain them.

#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64Records.h"
#include "qtutils64/forms/UQTUtils64Forms.h"

#include "sharedpool/CRawPointerArg.h"

#include "rpc/MxMethod.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

int Chapters(std::vector<ChapterMarkersSample>& samples) { return int(samples.size()); }

std::vector<ClosedCaptionSample> Captions(const std::vector<ClosedCaptionSample>& samples) { return samples; }

int Ints(std::vector<int>& values) { return int(values.size()); }

int Tracks(std::set<QT64Track>& tracks) { return int(tracks.size()); }

TCFType<CFArrayRef> Array(const TCFType<CFArrayRef>& array) { return array; }

/// The number of values, as the array functions see the parsed list (another type holds none).
int ArrayCount(const TCFType<CFArrayRef>& array) { return array ? int(CFArrayGetCount(array.Get())) : -1; }

/// Every record the interface passes, read and sent back by the server's own types where they exist.
void Records(TimeRecord&, AudioStreamBasicDescription&, QT64BitMapInfoHeader&, TRecordBytes<FourCC("qBMI"), 292>&,
             TRecordBytes<FourCC("qLCk"), 56>&, TRecordBytes<FourCC("qACP"), 32>&, TRecordBytes<FourCC("qAMI"), 8>&,
             TRecordBytes<FourCC("qFDe"), 2>&, TRecordBytes<FourCC("qCDe"), 10>&)
{
}

/// The capacity rule (the capacity just before the atom, as the atom getters take it), then the first
/// `written` bytes (at most the capacity) set to 0x5A, as an implementation that writes part of its buffer does.
int FillAtom(int written, int capacity, MxAtom& atom)
{
    uint8_t* bytes = UQTUtils64::PrepareAtomBuffer(atom, capacity);
    if (bytes && written > 0)
        std::memset(bytes, 0x5A, size_t(std::min(written, capacity)));
    return capacity;
}

/// count bytes from one raw pointer to another, each resolved for the count.
int CopyBytes(const CRawPointerArg& from, const CRawPointerArg& to, int count)
{
    if (count <= 0)
        return 0;
    const void* source = from.Resolve(uint64_t(count));
    void* destination = to.Resolve(uint64_t(count));
    if (!source || !destination)
        return -50;
    std::memmove(destination, source, size_t(count));
    return count;
}

/// The address offset bytes into the memory the pointer names, sent back as a pointer.
int PointerAt(const CRawPointerArg& base, int offset, CRawPointerOut& out)
{
    if (offset < 0)
        return -50;
    auto* bytes = static_cast<char*>(base.Resolve(uint64_t(offset) + 1));
    out.address = bytes ? bytes + offset : nullptr;
    return 0;
}

/// A void method with in/out values: the reply's first element is the void one.
void Swap(int& a, int& b) { std::swap(a, b); }

const MxMethodRow kRows[] = {
    MxServe<&Chapters>(kMxStatic, "FormEcho::Chapters", {"int", "std::vector<ChapterMarkersSample> &"}),
    MxServe<&Captions>(kMxStatic, "FormEcho::Captions",
                       {"std::vector<ClosedCaptionSample>", "const std::vector<ClosedCaptionSample> &"}),
    MxServe<&Ints>(kMxStatic, "FormEcho::Ints", {"int", "std::vector<int> &"}),
    MxServe<&Tracks>(kMxStatic, "FormEcho::Tracks", {"int", "std::set<QT64Track> &"}),
    MxServe<&Array>(kMxStatic, "FormEcho::Array", {"TCFType<CFArrayRef>", "const TCFType<CFArrayRef> &"}),
    MxServe<&ArrayCount>(kMxStatic, "FormEcho::ArrayCount", {"int", "const TCFType<CFArrayRef> &"}),
    MxServe<&Records>(kMxStatic, "FormEcho::Records",
                      {"void", "QT64TimeRecord &", "QT64AudioStreamBasicDescription &", "QT64BitMapInfoHeader &",
                       "BasicMovieInfo &", "QT64LosslessCookie &", "QTAC3Params &", "ASFStreamMuxInfo &",
                       "QT64FieldInfoImageDescriptionExtension2 &", "QT64NCLCColorInfoImageDescriptionExtension &"}),
    MxServe<&FillAtom>(kMxStatic, "FormEcho::FillAtom", {"int", "int", "int", "MxAtom &"}),
    MxServe<&CopyBytes>(kMxStatic, "FormEcho::CopyBytes", {"int", "const char *", "unsigned char *", "int"}),
    MxServe<&PointerAt>(kMxStatic, "FormEcho::PointerAt", {"int", "const char *", "int", "char *&"}),
    MxServe<&Swap>(kMxStatic, "FormEcho::Swap", {"void", "int &", "int &"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
