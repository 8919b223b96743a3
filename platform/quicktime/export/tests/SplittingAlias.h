#pragma once
// An 'alis' override that splits what is written over several files the way the recording exporter's
// splitter does: a write's stream position P is scaled as (P div 144000) x 3600, the write that follows
// the one whose end reached the next segment's start goes to a new file, at P minus that write's
// position; the reported file size is the logical size over all files. For tests only, one at a time.

#include "ExportTestSupport.h"

#include <string>
#include <vector>

namespace exporttest {

class TSplittingAlias {
public:
    /// Segment k starts at the scaled position starts[k]; files[0] is the file the alias names, the others
    /// are created as the output reaches them.
    TSplittingAlias(std::vector<std::string> files, std::vector<SInt64> starts)
        : mFiles(std::move(files)), mStarts(std::move(starts))
    {
        ComponentDescription cd{DataHandlerType, FourCC("alis"), 0, 0, 0};
        Component alis = FindNextComponent(nullptr, &cd);
        ComponentDescription full{};
        GetComponentInfo(alis, &full, nullptr, nullptr, nullptr);
        sSelf = this;
        mComponent = RegisterComponent(&full, Entry, 0, nullptr, nullptr, nullptr);
        mCaptured = CaptureComponent(alis, mComponent);
    }
    ~TSplittingAlias()
    {
        UncaptureComponent(mCaptured);
        UnregisterComponent(mComponent);
        sSelf = nullptr;
    }
    static constexpr SInt64 kMultiplier = 3600, kDivisor = 144000;

    /// The segment a scaled stream position falls in.
    size_t FindSegment(SInt64 position) const
    {
        const SInt64 scaled = (position / kDivisor) * kMultiplier;
        if (mStarts.empty() || scaled < mStarts[0])
            return 0;
        size_t i = 0;
        while (i + 1 < mStarts.size() && mStarts[i + 1] <= scaled)
            ++i;
        return i;
    }
    std::vector<SInt64> switchedAt;   // the stream positions at which a new file began
    OSErr failure = noErr;            // the first error of a switch

private:
    struct Instance {
        ComponentInstance inner;
        size_t segment = 0;
        SInt64 base = 0, lastEnd = 0, total = 0;
    };
    OSErr Switch(Instance& inst, SInt64 position)
    {
        ++inst.segment;
        inst.base = position;
        if (inst.segment >= mFiles.size())
            return eofErr;
        if (std::FILE* f = std::fopen(mFiles[inst.segment].c_str(), "wbx"))
            std::fclose(f);
        else
            return dupFNErr;
        Handle alias = AliasOf(mFiles[inst.segment]);
        OSErr err = OSErr(DataHCloseForWrite(inst.inner));
        if (!err)
            err = OSErr(DataHSetDataRef(inst.inner, alias));
        DisposeHandle(alias);
        if (!err)
            err = OSErr(DataHOpenForWrite(inst.inner));
        if (!err)
            switchedAt.push_back(position);
        return err;
    }
    static ComponentResult Entry(ComponentParameters* cp, Handle storage)
    {
        const ComponentInstance self = ComponentParametersInstance(cp);
        if (cp->what == kComponentOpenSelect) {
            ComponentInstance inner = OpenComponent(sSelf->mCaptured);
            if (!inner)
                return memFullErr;
            SetComponentInstanceStorage(self, reinterpret_cast<Handle>(new Instance{inner}));
            return noErr;
        }
        auto* inst = reinterpret_cast<Instance*>(storage);
        if (cp->what == kComponentCloseSelect) {
            if (inst) {
                CloseComponent(inst->inner);
                delete inst;
            }
            return noErr;
        }
        if (!inst)
            return badComponentInstance;
        if (cp->what == kDataHWrite64Select) {
            const Ptr data = reinterpret_cast<Ptr>(ComponentParameter(cp, 0));
            const wide* at = reinterpret_cast<const wide*>(ComponentParameter(cp, 1));
            const SInt32 size = SInt32(ComponentParameter(cp, 2));
            const SInt64 p = SInt64(UInt64(UInt32(at->hi)) << 32 | at->lo);
            if (sSelf->FindSegment(inst->lastEnd) != inst->segment)
                if (const OSErr err = sSelf->Switch(*inst, p)) {
                    if (!sSelf->failure)
                        sSelf->failure = err;
                    return err;
                }
            inst->lastEnd = p + size;
            inst->total = std::max(inst->total, inst->lastEnd);
            const SInt64 local = p - inst->base;
            wide w;
            w.hi = SInt32(local >> 32), w.lo = UInt32(local);
            return DataHWrite64(inst->inner, data, &w, size, nullptr, nullptr);
        }
        if (cp->what == kDataHGetFileSize64Select) {
            wide* out = reinterpret_cast<wide*>(ComponentParameter(cp, 0));
            out->hi = SInt32(inst->total >> 32), out->lo = UInt32(inst->total);
            return noErr;
        }
        return DelegateComponentCall(cp, inst->inner);
    }
    static inline TSplittingAlias* sSelf = nullptr;
    std::vector<std::string> mFiles;
    std::vector<SInt64> mStarts;
    Component mComponent = nullptr;
    Component mCaptured = nullptr;
};

}   // namespace exporttest
