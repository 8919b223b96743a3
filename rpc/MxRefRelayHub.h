#pragma once
// Relay hubs: the hold state through which a counted shadow tells its owner when it becomes held and
// when it is dropped, and the class-wide table of counted references exported to other processes.

#include "rpc/MxModule.h"
#include "rpc/MxObjectTable.h"

#include <atomic>
#include <cstdint>

/// ((n & 0x3FFFF) | 0x40000) * 256: between 0x04000000 and 0x07FFFF00, a multiple of 256.
constexpr uint32_t MxExportIDFromCount(uint32_t n) { return ((n & 0x3FFFFu) | 0x40000u) * 256u; }

template <class T>
class MxRefRelayHub {
public:
    /// Export id -> record of an export not yet claimed.
    static MxRelayTable<T>& RelayTable() { return Class().relay; }
    /// The class's export counter (ids come from its value after each increment).
    static std::atomic<uint32_t>& ExportCounter() { return Class().exportCounter; }

    int32_t RelayMode() const { return mMode; }
    bool HoldWanted() const { return mHoldWanted.load(std::memory_order_acquire); }
    bool HoldAnnounced() const { return mHoldAnnounced.load(std::memory_order_acquire); }
    bool HeldForPeer() const { return mHeldForPeer.load(std::memory_order_acquire); }

protected:
    MxRefRelayHub() = default;

    struct ClassState {
        MxRelayTable<T> relay{64};
        std::atomic<uint32_t> exportCounter{0};
        MxMethodBinding holdBinding;    // "::$pc" for hold announcements
        MxMethodBinding claimBinding;   // "::$pc" for forwarded claims
    };
    static ClassState& Class()
    {
        static ClassState* state = new ClassState;   // lives as long as the process
        return *state;
    }

    // Announcements and the owning shadow's remote destruction happen only in mode 2, which every
    // constructor sets.
    const int32_t mMode = 2;
    mutable std::atomic<bool> mHoldWanted{false};
    mutable std::atomic<bool> mRetainedOnce{false};
    mutable std::atomic<bool> mHoldAnnounced{false};
    mutable std::atomic<bool> mHoldEverAnnounced{false};
    mutable std::atomic<bool> mHeldForPeer{false};
};
