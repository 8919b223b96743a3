#pragma once
// The byte blocks that a call fills in place: storage for 8 + capacity bytes, tagged 'qRwd', which the
// call writes straight into and which then takes the length the call reports.

#include "qt64/QT64Types.h"

#include <cstdint>

/// A block the call fills. The element that arrives in its place is skipped unread, so a client cannot
/// have its own bytes copied through the process or echoed back.
struct QT64OutBlock : MxAtom {
    using MxAtom::MxAtom;
    QT64OutBlock() = default;
};
template <> struct MxWire<QT64OutBlock> {
    using Local = QT64OutBlock;
    static QT64OutBlock Read(const uint8_t*) { return QT64OutBlock(); }
    static void Write(MxElement& c, const QT64OutBlock& v) { MxWire<MxAtom>::Write(c, v); }
};

/// Gives the block zeroed storage for its header and capacity bytes (inline up to 24 bytes, else a heap
/// block of exactly 8 + capacity) and the header 'qRwd' with the capacity. false, with an empty 'qRwd',
/// when no element can hold that many bytes or they cannot be had.
bool QT64PrepareBlock(MxElement& block, uint64_t capacity);

/// After the call: storage smaller than 8 + size grows to exactly that, keeping the bytes and adding
/// zeros; the length becomes the size. false, with an empty 'qRwd', when it cannot grow.
bool QT64FinishBlock(MxElement& block, uint32_t size);
