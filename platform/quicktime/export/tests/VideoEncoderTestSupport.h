#pragma once
// Shared by the video encoder tests: settings as a client's container gives them, synthetic frames in the
// uncompressed forms the encoders take, running frames through an encoder, and a movie file made of what
// came out (through the Toolbox's sample tables and the flatten writer).

#include "ExportTestSupport.h"

#include "platform/quicktime/export/ExportEncoders.h"
#include "platform/quicktime/private/MovieFile.h"
#include "platform/quicktime/private/MovieModel.h"

#include <QuickTime/QTAtomContainers.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace videotest {

using exporttest::Bytes;

/// A four-character code from text known only at run time.
inline OSType Tag(const char* text)
{
    return OSType(UInt8(text[0])) << 24 | OSType(UInt8(text[1])) << 16 | OSType(UInt8(text[2])) << 8 | UInt8(text[3]);
}

inline ExportVideoSettings Settings(const char* codec, CodecQ quality = codecNormalQuality)
{
    ExportVideoSettings s;
    s.present = true;
    s.spatial.codecType = Tag(codec);
    s.spatial.depth = 24;
    s.spatial.spatialQuality = quality;
    return s;
}

inline void SetSize(ExportVideoSettings& s, SInt32 width, SInt32 height)
{
    s.sizeMask = (width ? 1u : 0u) | (height ? 2u : 0u);
    s.width = width;
    s.height = height;
}

/// The bytes of an atom container holding one 4-byte big-endian root atom (ID 1) per pair, as the
/// client's H.264 compressor settings are built.
inline Bytes PairsContainer(const std::vector<std::pair<OSType, UInt32>>& pairs)
{
    QTAtomContainer c = nullptr;
    EXPECT_EQ(QTNewAtomContainer(&c), noErr);
    for (const auto& [key, value] : pairs) {
        const UInt8 be[4] = {UInt8(value >> 24), UInt8(value >> 16), UInt8(value >> 8), UInt8(value)};
        EXPECT_EQ(QTInsertChild(c, kParentAtomIsContainer, QTAtomType(key), 1, 0, 4, be, nullptr), noErr);
    }
    Bytes b(reinterpret_cast<UInt8*>(*c), reinterpret_cast<UInt8*>(*c) + GetHandleSize(c));
    QTDisposeAtomContainer(c);
    return b;
}

inline Bytes ImageDescriptionOf(const char* type, int width, int height, int depth)
{
    ImageDescription id{};
    id.idSize = sizeof id;
    id.cType = Tag(type);
    id.width = SInt16(width);
    id.height = SInt16(height);
    id.hRes = id.vRes = 72 << 16;
    id.frameCount = 1;
    id.depth = SInt16(depth);
    id.clutID = -1;
    Bytes d(sizeof id);
    std::memcpy(d.data(), &id, sizeof id);
    return d;
}

// A small fast generator: the frames are the same on every run.
struct Noise {
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed * 2654435761u + 1) {}
    UInt8 Next()
    {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        return UInt8(state >> 24);
    }
};

/// A moving RGB picture with a noisy band (so rate control has something to spend bits on), as rows of
/// R G B (depth 24) or A R G B (depth 32, alpha 255).
inline Bytes RGBFrame(int w, int h, int k, int depth)
{
    const int bpp = depth / 8;
    Bytes f(size_t(w) * size_t(h) * size_t(bpp));
    Noise noise(uint32_t(k) + 7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            UInt8* p = &f[(size_t(y) * size_t(w) + size_t(x)) * size_t(bpp)];
            if (bpp == 4)
                *p++ = 0xFF;
            const bool band = y > h / 3 && y < h / 2;
            p[0] = band ? noise.Next() : UInt8((x + k * 3) * 255 / std::max(1, w));
            p[1] = band ? noise.Next() : UInt8((y * 5 + k * 7) & 0xFF);
            p[2] = UInt8(((x / 8 + y / 8 + k) % 2) ? 200 : 40);
        }
    return f;
}

/// A moving '2vuy' picture with a noisy band, rows of width x 2 bytes (width even).
inline Bytes YUVFrame(int w, int h, int k)
{
    Bytes f(size_t(w) * size_t(h) * 2);
    Noise noise(uint32_t(k) + 11);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            UInt8* p = &f[(size_t(y) * size_t(w) + size_t(x)) * 2];
            const bool band = y > h / 3 && y < h / 2;
            p[0] = UInt8(128 + (((x + 4 * k) / 16 + y / 16) % 2 ? 50 : -50));
            p[1] = band ? UInt8(16 + noise.Next() % 219) : UInt8(16 + ((x + 3 * k) * 219) / std::max(1, w));
            p[2] = UInt8(128 + ((y / 12) % 2 ? 40 : -40));
            p[3] = band ? UInt8(16 + noise.Next() % 219) : UInt8(16 + ((y + 2 * k) * 219) / std::max(1, h));
        }
    return f;
}

struct Encoded {
    std::vector<ExportEncodedSample> samples;
    Bytes description;
    TimeScale scale = 0;
};

/// Pushes the frames (each `duration` long from 0), finishes and takes every sample out.
template <class MakeFrame>
inline OSErr EncodeFrames(CExportEncoder& e, const Bytes& inputDescription, int count, TimeValue64 duration,
                          MakeFrame make, Encoded* out)
{
    for (int k = 0; k < count; ++k) {
        const Bytes frame = make(k);
        if (OSErr err = e.Push(inputDescription, frame.data(), frame.size(), 1, TimeValue64(k) * duration, duration))
            return err;
        for (ExportEncodedSample s; e.Next(&s);)
            out->samples.push_back(std::move(s));
    }
    if (OSErr err = e.Finish())
        return err;
    for (ExportEncodedSample s; e.Next(&s);)
        out->samples.push_back(std::move(s));
    out->description = e.Description();
    out->scale = e.Scale();
    return noErr;
}

/// Writes the samples as the one video track of a flattened movie file: QuickTime, or the ISO form of
/// MPEG-4 files. The samples' data lie in a side file the movie refers to until it is flattened.
inline void WriteMovie(const Encoded& enc, int width, int height, const std::string& path, bool iso)
{
    const std::string dataPath = path + ".samples";
    Bytes data;
    for (const ExportEncodedSample& s : enc.samples)
        data.insert(data.end(), s.data.begin(), s.data.end());
    exporttest::WriteFile(dataPath, data);
    Handle alias = exporttest::AliasOf(dataPath);
    Movie m = NewMovie(0);
    ASSERT_NE(m, nullptr);
    SetMovieTimeScale(m, enc.scale);
    Track t = NewMovieTrack(m, Fixed(width) << 16, Fixed(height) << 16, 0);
    Media md = NewTrackMedia(t, FourCC("vide"), enc.scale, alias, FourCC("alis"));
    ASSERT_NE(md, nullptr);
    QTMutableSampleTableRef table = nullptr;
    ASSERT_EQ(QTSampleTableCreateMutable(nullptr, enc.scale, nullptr, &table), noErr);
    Handle desc = NewHandle(Size(enc.description.size()));
    std::memcpy(*desc, enc.description.data(), enc.description.size());
    QTSampleDescriptionID id = 0;
    ASSERT_EQ(QTSampleTableAddSampleDescription(table, desc, 0, &id), noErr);
    SInt64 at = 0;
    TimeValue64 firstShown = INT64_MAX, lastShownEnd = INT64_MIN;
    for (const ExportEncodedSample& s : enc.samples) {
        SampleReference64Record r{};
        r.dataOffset.lo = UInt32(at);
        r.dataOffset.hi = SInt32(at >> 32);
        r.dataSize = UInt32(s.data.size());
        r.durationPerSample = TimeValue(s.duration);
        r.numberOfSamples = 1;
        r.sampleFlags = s.sync ? 0 : mediaSampleNotSync;
        SInt64 entry = 0;
        ASSERT_EQ(QTSampleTableAddEntriesFromSampleRefs(table, id, 1, &r, &entry), noErr);
        const TimeValue offset = TimeValue(s.displayOffset);
        ASSERT_EQ(QTSampleTableSetEntriesDisplayOffsets(table, entry, 1, &offset), noErr);
        at += SInt64(s.data.size());
        // Media times start at the first decode time.
        const TimeValue64 shown = s.decodeTime - enc.samples.front().decodeTime + s.displayOffset;
        firstShown = std::min(firstShown, shown);
        lastShownEnd = std::max(lastShownEnd, shown + s.duration);
    }
    ASSERT_EQ(AddSampleTableToMedia(md, table, 1, SInt64(enc.samples.size()), nullptr), noErr);
    QTSampleTableRelease(table);
    DisposeHandle(desc);
    ASSERT_EQ(InsertMediaIntoTrack(t, 0, TimeValue(firstShown), TimeValue(lastShownEnd - firstShown), 0x10000), noErr);
    Handle target = exporttest::AliasOf(path);
    const MediaDataRef ref{FourCC("alis"),
                           std::vector<UInt8>(reinterpret_cast<UInt8*>(*target),
                                              reinterpret_cast<UInt8*>(*target) + GetHandleSize(target)),
                           0};
    QTFlattenOptions options;
    if (iso) {
        options.iso = true;
        options.majorBrand = FourCC("mp42");
        options.compatibleBrands = {FourCC("mp42"), FourCC("isom")};
    }
    MovieRecord* record = LookUpMovie(m);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(QTFlattenMovieToDataRef(*record, ref, FourCC("TVOD"), options), noErr);
    DisposeHandle(target);
    DisposeHandle(alias);
    DisposeMovie(m);
}

/// The payload of a description's extension atom of that type (empty when there is none).
inline Bytes Extension(const Bytes& desc, const char* type)
{
    for (size_t at = sizeof(ImageDescription); at + 8 <= desc.size();) {
        const size_t size = LoadBE32(&desc[at]);
        if (size < 8 || size > desc.size() - at)
            break;
        if (std::memcmp(&desc[at + 4], type, 4) == 0)
            return Bytes(desc.begin() + long(at + 8), desc.begin() + long(at + size));
        at += size;
    }
    return {};
}

inline ImageDescription HeadOf(const Bytes& desc)
{
    ImageDescription id{};
    if (desc.size() >= sizeof id)
        std::memcpy(&id, desc.data(), sizeof id);
    return id;
}

}   // namespace videotest
