#pragma once
// An owned array of frames: the storage of the memory buffers.

#include <cstdint>
#include <memory>

/// Frame count × frame size bytes, or no array for 0 frames. Movable, not copyable.
class TFrameArray {
public:
    TFrameArray() = default;
    TFrameArray(int64_t frames, int32_t frameSize);
    TFrameArray(TFrameArray&& other) noexcept;
    /// Takes the other's array and values and leaves it empty.
    TFrameArray& operator=(TFrameArray&& other) noexcept;
    TFrameArray(const TFrameArray&) = delete;
    TFrameArray& operator=(const TFrameArray&) = delete;

    /// A new array of frames (none for 0); a frame size <= 0 keeps the current one. With keep and an unchanged
    /// frame size the first min(new, old) frames are copied. Nothing happens when neither count nor size
    /// changes. A negative count or a byte size that does not fit is -50.
    void Resize(int64_t frames, bool keep, int32_t frameSize = 0);

    int32_t GetFrameSize() const { return mFrameSize; }
    int64_t GetFrameCount() const { return mFrameCount; }
    uint8_t* GetData() const { return mData.get(); }
    /// The address of frame index (one past the last frame allowed).
    uint8_t* Frame(int64_t index) const { return mData.get() + index * mFrameSize; }

private:
    int32_t mFrameSize = 0;
    int64_t mFrameCount = 0;
    std::unique_ptr<uint8_t[]> mData;
};
