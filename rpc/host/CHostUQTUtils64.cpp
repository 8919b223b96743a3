#include "rpc/host/CHostUQTUtils64.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxMethod.h"

struct CHostUQTUtils64::Stubs {
    MxStub<bool(double, int, int, int&, int&)> doubleToRational{
        kMxStatic, "UQTUtils64::DoubleToRational", {"bool", "double", "int", "int", "int &", "int &"}};

    void Bind(MxModule* child) { doubleToRational.SetModule(child); }
};

CHostUQTUtils64::CHostUQTUtils64(MxModule* child) : mStubs(std::make_unique<Stubs>()) { mStubs->Bind(child); }

CHostUQTUtils64::~CHostUQTUtils64() = default;

bool CHostUQTUtils64::DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator,
                                       int& denominator)
{
    return mStubs->doubleToRational(value, numeratorLimit, denominatorLimit, numerator, denominator);
}
