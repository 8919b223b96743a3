#pragma once
// An 'alis' override that splits what is written over several files the way the recording exporter's
// splitter does: a write's stream position P is scaled as (P div 144000) x 3600, the write that follows
// the one whose end reached the next segment's start goes to a new file, at P minus that write's
// position; the reported file size is the logical size over all files. For tests only, one at a time.

#include "ExportTestSupport.h"

#include <QuickTimeTesting/TCapturingOverride.h>

#include <string>
#include <vector>

namespace exporttest {

struct SplitState {
    size_t segment = 0;
    SInt64 base = 0, lastEnd = 0, total = 0;
};

class TSplittingAlias : public TCapturingOverride<TSplittingAlias, SplitState> {
public:
    /// Segment k starts at the scaled position starts[k]; files[0] is the file the alias names, the others
    /// are created as the output reaches them.
    TSplittingAlias(std::vector<std::string> files, std::vector<SInt64> starts)
        : TCapturingOverride({DataHandlerType, FourCC("alis"), 0, 0, 0}), mFiles(std::move(files)),
          mStarts(std::move(starts))
    {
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
    friend class TCapturingOverride<TSplittingAlias, SplitState>;
    OSErr Switch(Instance& instance, SInt64 position)
    {
        SplitState& st = instance.state;
        ++st.segment;
        st.base = position;
        if (st.segment >= mFiles.size())
            return eofErr;
        if (std::FILE* f = std::fopen(mFiles[st.segment].c_str(), "wbx"))
            std::fclose(f);
        else
            return dupFNErr;
        Handle alias = AliasOf(mFiles[st.segment]);
        OSErr err = OSErr(DataHCloseForWrite(instance.inner));
        if (!err)
            err = OSErr(DataHSetDataRef(instance.inner, alias));
        DisposeHandle(alias);
        if (!err)
            err = OSErr(DataHOpenForWrite(instance.inner));
        if (!err)
            switchedAt.push_back(position);
        return err;
    }
    static ComponentResult Call(Instance& instance, ComponentParameters* cp)
    {
        TSplittingAlias& self = Self();
        SplitState& st = instance.state;
        if (cp->what == kDataHWrite64Select) {
            const Ptr data = reinterpret_cast<Ptr>(ComponentParameter(cp, 0));
            const wide* at = reinterpret_cast<const wide*>(ComponentParameter(cp, 1));
            const SInt32 size = SInt32(ComponentParameter(cp, 2));
            const SInt64 p = SInt64(UInt64(UInt32(at->hi)) << 32 | at->lo);
            if (self.FindSegment(st.lastEnd) != st.segment)
                if (const OSErr err = self.Switch(instance, p)) {
                    if (!self.failure)
                        self.failure = err;
                    return err;
                }
            st.lastEnd = p + size;
            st.total = std::max(st.total, st.lastEnd);
            const SInt64 local = p - st.base;
            wide w;
            w.hi = SInt32(local >> 32), w.lo = UInt32(local);
            return DataHWrite64(instance.inner, data, &w, size, nullptr, nullptr);
        }
        if (cp->what == kDataHGetFileSize64Select) {
            wide* out = reinterpret_cast<wide*>(ComponentParameter(cp, 0));
            out->hi = SInt32(st.total >> 32), out->lo = UInt32(st.total);
            return noErr;
        }
        return Pass(instance, cp);
    }
    std::vector<std::string> mFiles;
    std::vector<SInt64> mStarts;
};

}   // namespace exporttest
