/*
 * Dumps a loop entry by itself; the base contributes no fields.
 */
#include "TSSectionPart.h"

TSSectionPart::~TSSectionPart() = default;

void TSSectionPart::Dump() const
{
    TSDebugEntry root("TSSectionPart");
    FillDebugEntry(root);
    root.Print(0);
}

void TSSectionPart::FillDebugEntry(TSDebugEntry&) const {}
