#pragma once
// A supplier of byte blocks for a bit reader in block mode.

#include <cstdint>

class CBitBufferSource {
public:
    virtual ~CBitBufferSource() = default;
    /// The next block and its length, or null when there is none (the base has none).
    virtual uint8_t* Next(int32_t& length)
    {
        length = 0;
        return nullptr;
    }
    /// The consumer is done with a block (the base does nothing).
    virtual void Release(uint8_t* /*block*/, int32_t /*length*/) {}
};
