#pragma once
// The fork-I/O interface under CBigFile and its one implementation over the File Manager's fork calls.
// Failures are thrown as LException with the File Manager code.

#include <MacTypes.h>

class TFSSpec;

class CFileIOPrimitives {
public:
    virtual ~CFileIOPrimitives() = default;
    virtual void SetForkSize(SInt16 refNum, SInt64 size) = 0;
    virtual SInt64 GetForkSize(SInt16 refNum) = 0;
    virtual void AllocateSize(SInt16 refNum, SInt64 size) { SetForkSize(refNum, size); }
    /// Returns the fork reference.
    virtual SInt16 OpenFork(const TFSSpec& spec, SInt8 permission, bool resourceFork) = 0;
    virtual void CloseFork(SInt16 refNum) = 0;
    /// count < 0 throws -50; 0 does nothing; a read past the end throws -39.
    virtual void ReadWrite(SInt16 refNum, void* buffer, SInt32 count, SInt64 position, bool write, bool cached) = 0;
    virtual SInt16 ForkControl(SInt16, SInt32, bool) { return 0; }
    virtual SInt16 ForkReset(SInt16) { return 0; }

    /// The process-wide instance.
    static CFileIOPrimitives* GetInstance();
};

class CHFSPlusFileIOPrimitives : public CFileIOPrimitives {
public:
    void SetForkSize(SInt16 refNum, SInt64 size) override;
    SInt64 GetForkSize(SInt16 refNum) override;
    void AllocateSize(SInt16 refNum, SInt64 size) override { SetForkSize(refNum, size); }
    SInt16 OpenFork(const TFSSpec& spec, SInt8 permission, bool resourceFork) override;
    void CloseFork(SInt16 refNum) override;
    void ReadWrite(SInt16 refNum, void* buffer, SInt32 count, SInt64 position, bool write, bool cached) override;
};
