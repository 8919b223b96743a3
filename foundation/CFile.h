#pragma once
// A file named by a TFSSpec, with the operations that need no open fork.

#include "foundation/TFSSpec.h"

class CFile {
public:
    CFile() = default;
    virtual ~CFile() = default;

    virtual void SetSpec(const TCFString& name, SInt16 volume, SInt32 directoryID);
    /// Resolved through alias files when the resolve-aliases flag is set.
    virtual void SetSpec(const TFSSpec& spec);
    virtual void SetResolveAliases(bool resolve) { mResolveAliases = resolve; }
    virtual bool GetResolveAliases() const { return mResolveAliases; }
    /// Replaces the file specification by its alias target; -50 when that is a folder.
    virtual void ResolveAlias();
    /// A plain CFile has no I/O: -50.
    virtual void Open(SInt8 permission);
    virtual void Close() { OnClose(true); }
    virtual bool IsOpen() const { return false; }
    virtual bool Exists() const { return mSpec.Exists(); }
    virtual TCFString GetName() const { return mSpec.GetName(); }
    virtual OSType GetFileType() const { return mSpec.GetFileType(); }
    virtual TFSSpec GetSpec() const { return mSpec; }
    virtual void CreateFile(OSType creator, OSType type) { mSpec.CreateFile(creator, type); }
    /// Closes an open file first; errors are thrown.
    virtual OSErr Delete();
    virtual void Rename(const TCFString& newName);
    virtual void OnClose(bool) {}

protected:
    TFSSpec mSpec;
    bool mResolveAliases = false;
};
