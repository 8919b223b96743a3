#pragma once
// A library above the ICM (the still-image codecs and pictures) installs these: each call is offered to
// the hook first, and kICMHookPassed lets the ICM's own codecs take it.

#include <QuickTime/ImageCompression.h>

constexpr OSErr kICMHookPassed = 1;

struct ICMStillImageHooks {
    // Whether decompressImage decodes this type whole, frame by frame: sequences of it then draw each
    // frame through decompressImage.
    bool (*decodesWhole)(CodecType cType);
    OSErr (*decompressImage)(Ptr data, ImageDescriptionHandle desc, PixMapHandle dst, const Rect* srcRect,
                             const Rect* dstRect);
    OSErr (*maxCompressionSize)(PixMapHandle src, const Rect* srcRect, CodecQ quality, CodecType cType,
                                CompressorComponent codec, long* size);
    OSErr (*compressImage)(PixMapHandle src, const Rect* srcRect, CodecQ quality, CodecType cType,
                           ImageDescriptionHandle desc, Ptr data);
};

/// Installs (null: removes) the hooks; the table must outlive the process's ICM calls.
void ICMSetStillImageHooks(const ICMStillImageHooks* hooks);
const ICMStillImageHooks* ICMGetStillImageHooks();
