#pragma once
// The text that names a remote method: its mangled name, then "/" and a normalised type name for the
// result and for each argument.

#include <cstdint>
#include <initializer_list>

/// Method kinds of a signature's mangled name.
enum MxMethodKind : uint32_t {
    kMxConstructor = 1,   // class::class
    kMxDestructor = 2,    // class::~class
    kMxMethod = 3,        // name [$c]
    kMxStatic = 4,        // name$st
    kMxPeerVirtual = 5,   // name [$c] $vi
    kMxOpGetReference = 6,   // class::$gr
    kMxOpRelease = 7,        // class::$vd
    kMxOpHoldChange = 8,     // class::$pc
    kMxOpShadowDelete = 9,   // class::$sd
    kMxOpShadowRelease = 10, // class::$sv
    kMxOpShadowCount = 11,   // class::$sc
    kMxOpQueryHandle = 12,   // class::$qh
    kMxOpGetInstance = 13,   // class::$gi
    kMxOpShadowQuery = 14,   // class::$sq
};

class MxSignature {
public:
    MxSignature() = default;
    /// The mangled name of the kind; a kind outside 1 to 14 gives an empty name.
    MxSignature(uint32_t kind, const char* qualifiedName, bool constant = false);
    MxSignature(const MxSignature& other);
    MxSignature& operator=(const MxSignature& other);
    MxSignature(MxSignature&& other) noexcept;
    MxSignature& operator=(MxSignature&& other) noexcept;
    ~MxSignature();

    /// Appends "/" and the normalised type name.
    MxSignature& AddType(const char* typeName);
    MxSignature& AddTypes(std::initializer_list<const char*> typeNames);
    static MxSignature Copy(const MxSignature& source) { return MxSignature(source); }
    /// A signature holding the text as it stands (a signature received from a peer).
    static MxSignature FromText(const char* text);

    const char* Text() const { return mText ? mText : ""; }
    int32_t Length() const { return mLength; }
    int32_t Capacity() const { return mCapacity; }

private:
    void Reserve(int32_t n);
    void Append(const char* s, int32_t n);
    void AppendNormalised(const char* s);

    char* mText = nullptr;
    int32_t mLength = 0;
    int32_t mCapacity = 0;   // bytes allocated - 1
};

/// The class part of a qualified name ("C::C" and "C" both give "C").
void MxClassPart(const char* name, char* out, int32_t outSize);
