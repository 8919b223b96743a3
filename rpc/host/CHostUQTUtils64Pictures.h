#pragma once
// The client's side of the utility interface's picture, data-reference and data-source methods as the
// test parent calls them in a Kinoport child. Objects are the child's references (0 for none); raw
// pointers are the elements MarshalRawPointer makes; data-source proxies are the child's type-14 values.

#include "rpc/host/CHostQT64.h"

#include "rpc/MxModule.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <cstdint>
#include <memory>

class CHostUQTUtils64Pictures {
public:
    explicit CHostUQTUtils64Pictures(MxModule* child);
    ~CHostUQTUtils64Pictures();

    // A failed call throws LException.
    uint64_t MakeSilentMovieWithImageData(const MxElement& image, uint64_t description, int width, int height,
                                          double frameRate, double duration, int sampleRate, short channels,
                                          int videoTimeScale, bool ignored, bool floatSamples);
    uint64_t MakeSilentMovieWithPicHandle(uint64_t picture, int width, int height, double frameRate, double duration,
                                          int sampleRate, short channels, int videoTimeScale, bool ignored,
                                          bool floatSamples);
    uint64_t BuildMovieFromAudioMovieAndImageData(uint64_t audio, const MxElement& image, unsigned kind);
    uint64_t BuildMovieFromAudioMovieAndGraphicsFile(uint64_t audio, const TFSSpec& file);
    uint64_t CreateHandleDataRef(uint64_t data, const TCFString& fileName, uint32_t fileType, const TCFString& mimeType,
                                 const MxElement& bytes);
    int32_t CreateURLDataRef(const TFSSpec& file, uint64_t& dataRef, uint32_t& dataRefType);
    int32_t GetCodecManufacturerAndVersion(uint64_t codec, uint32_t& manufacturer, int& version);
    int32_t SetMovieDataSourceProperties(uint64_t movie, uint64_t videoProxy, uint64_t audioProxy);
    int B64Decode(const MxElement& text, int length, const MxElement& destination);

private:
    struct Stubs;
    std::unique_ptr<Stubs> mStubs;
};
