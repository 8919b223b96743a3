/*
 * Applies each file operation to the one specification in mSpec; both ways of setting it end in
 * the TFSSpec form, where alias resolution happens.
 */
#include "foundation/CFile.h"

#include "foundation/LException.h"

void CFile::SetSpec(const TCFString& name, SInt16 volume, SInt32 directoryID)
{
    SetSpec(TFSSpec(volume, directoryID, name));
}

void CFile::SetSpec(const TFSSpec& spec)
{
    mSpec = spec;
    if (mResolveAliases)
        mSpec = mSpec.ResolveAliasFile(true);
}

void CFile::ResolveAlias()
{
    TFSSpec resolved = mSpec.ResolveAliasFile(true);
    // Tested before mSpec is assigned, so a throw leaves the old specification in place.
    if (resolved.IsDirectory())
        ThrowLException(paramErr);
    mSpec = resolved;
}

void CFile::Open(SInt8) { ThrowLException(paramErr); }

OSErr CFile::Delete()
{
    if (IsOpen())
        Close();
    return mSpec.Delete(true, false);
}

void CFile::Rename(const TCFString& newName) { mSpec = mSpec.Rename(newName); }
