#include "rpc/host/CHostUQTUtils64.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxMethod.h"

struct CHostUQTUtils64::Stubs {
    MxStub<bool(double, int, int, int&, int&)> doubleToRational{
        kMxStatic, "UQTUtils64::DoubleToRational", {"bool", "double", "int", "int", "int &", "int &"}};

    MxStub<int32_t(const TFSSpec&, bool, int)> enforceMovieAtomInFront{
        kMxStatic, "UQTUtils64::EnforceMovieAtomInFront", {"QT64OSStatus", "const TFSSpec &", "bool", "int"}};
    MxStub<int32_t(const TFSSpec&, bool)> placeMovieAtomInFront{
        kMxStatic, "UQTUtils64::PlaceMovieAtomInFront", {"QT64OSStatus", "const TFSSpec &", "bool"}};
    MxStub<int32_t(const TFSSpec&)> removeDuplicateMovieAtom{
        kMxStatic, "UQTUtils64::RemoveDuplicateMovieAtom", {"QT64OSStatus", "const TFSSpec &"}};
    MxStub<int32_t(const TFSSpec&)> fixupMediaDataAtom{
        kMxStatic, "UQTUtils64::FixupMediaDataAtom", {"QT64OSStatus", "const TFSSpec &"}};
    MxStub<int64_t(const TFSSpec&)> getMovieFileDuration{
        kMxStatic, "UQTUtils64::GetMovieFileDuration", {"Int64", "const TFSSpec &"}};

    void Bind(MxModule* child)
    {
        doubleToRational.SetModule(child);
        enforceMovieAtomInFront.SetModule(child);
        placeMovieAtomInFront.SetModule(child);
        removeDuplicateMovieAtom.SetModule(child);
        fixupMediaDataAtom.SetModule(child);
        getMovieFileDuration.SetModule(child);
    }
};

CHostUQTUtils64::CHostUQTUtils64(MxModule* child) : mStubs(std::make_unique<Stubs>()) { mStubs->Bind(child); }

CHostUQTUtils64::~CHostUQTUtils64() = default;

bool CHostUQTUtils64::DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator,
                                       int& denominator)
{
    return mStubs->doubleToRational(value, numeratorLimit, denominatorLimit, numerator, denominator);
}

int32_t CHostUQTUtils64::EnforceMovieAtomInFront(const TFSSpec& file, bool writeFileType, int extraFreeSpace)
{
    return mStubs->enforceMovieAtomInFront(file, writeFileType, extraFreeSpace);
}

int32_t CHostUQTUtils64::PlaceMovieAtomInFront(const TFSSpec& file, bool writeFileType)
{
    return mStubs->placeMovieAtomInFront(file, writeFileType);
}

int32_t CHostUQTUtils64::RemoveDuplicateMovieAtom(const TFSSpec& file)
{
    return mStubs->removeDuplicateMovieAtom(file);
}

int32_t CHostUQTUtils64::FixupMediaDataAtom(const TFSSpec& file) { return mStubs->fixupMediaDataAtom(file); }

int64_t CHostUQTUtils64::GetMovieFileDuration(const TFSSpec& file) { return mStubs->getMovieFileDuration(file); }
