/*
 * Fits an atom's length to a capacity or a used size, hands text over as a Pascal string and
 * carries a track set over the wire as 64-bit words. Both length forms grow the atom through one
 * helper that clears the added bytes: a 40-byte atom asked for 100 has its last 60 zeroed.
 */
#include "qtutils64/UQTUtils64Conventions.h"

#include "rpc/MxErrors.h"

#include "foundation/CFStringUtils.h"

#include <cstring>

namespace UQTUtils64 {

namespace {

/// Sets the length, the bytes past the old length zero.
void GrowWithZeros(MxAtom& atom, uint32_t length)
{
    if (atom.IsEmpty())
        atom.Assign(kQT64RawDataTag, 0);
    // Taken before the resize, since afterwards Length() gives the new value and the added part
    // could no longer be told from the kept one.
    const uint32_t old = atom.Length();
    atom.Resize(length);
    if (length > old)
        std::memset(atom.Payload() + old, 0, length - old);
}

}   // namespace

uint8_t* PrepareAtomBuffer(MxAtom& atom, int capacity)
{
    if (capacity < 0)
        MxThrowProtocolError();
    if (atom.Length() < uint32_t(capacity))
        GrowWithZeros(atom, uint32_t(capacity));
    if (atom.Length() == 0)
        return nullptr;
    return atom.Payload();
}

void SetAtomSizeUsed(MxAtom& atom, int used)
{
    const uint32_t length = used > 0 ? uint32_t(used) : 0;
    // An absent atom with nothing used matches neither branch and stays absent.
    if (length > atom.Length())
        GrowWithZeros(atom, length);
    else if (!atom.IsEmpty())
        atom.Resize(length);
}

StringPtr PascalStringOrNull(const TCFString& text, Str255 buffer)
{
    if (text.Length() == 0)
        return nullptr;
    return CFStringToPascalString(text, buffer, 255);
}

}   // namespace UQTUtils64

MxWire<std::set<QT64Track>>::Local MxWire<std::set<QT64Track>>::Read(const uint8_t* element)
{
    Local tracks;
    for (uint64_t value : UnmarshalTrackSet(element))
        tracks.insert(QT64Track::FromWord(uint32_t(value)));
    return tracks;
}

void MxWire<std::set<QT64Track>>::Write(MxElement& container, const Local& value)
{
    std::set<uint64_t> words;
    for (QT64Track track : value)
        words.insert(track.Word());
    MxWire<std::set<uint64_t>>::Write(container, words);
}
