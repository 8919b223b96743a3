#pragma once
// A recording 'alis' data-handler override: registered with the built-in 'alis' handler's description,
// it captures that handler, delegates every call to an instance of it and logs each call with its
// arguments and file positions. Like the system's own alias override, so export tests can see the order
// of reads and writes. One at a time; for test programs only.

#include <QuickTime/QuickTimeComponents.h>

#include <mutex>
#include <string>
#include <vector>

struct RecordedDataCall {
    SInt16 selector;
    ComponentInstance instance;   // the override's instance
    SInt64 offset = -1;           // reads and writes: the file position
    SInt32 size = 0;
    std::string path;             // SetDataRef: the path the alias names
    ComponentResult result = 0;
};

class TRecordingAliasHandler {
public:
    TRecordingAliasHandler();
    ~TRecordingAliasHandler();
    TRecordingAliasHandler(const TRecordingAliasHandler&) = delete;
    TRecordingAliasHandler& operator=(const TRecordingAliasHandler&) = delete;

    bool Installed() const { return mComponent != nullptr && mCaptured != nullptr; }
    std::vector<RecordedDataCall> Calls() const;
    std::vector<RecordedDataCall> Calls(SInt16 selector) const;
    void Clear();

private:
    static ComponentResult Entry(ComponentParameters* cp, Handle storage);
    void Record(const RecordedDataCall& call);

    Component mComponent = nullptr;
    Component mCaptured = nullptr;
    mutable std::mutex mLock;
    std::vector<RecordedDataCall> mCalls;
};

// The failure switch for the tests of movie builders: the next call of the kind answers err.
enum TMovieFailKind {
    kTMovieFailSampleReferences,   // AddMediaSampleReference(s)(64)
    kTMovieFailSampleTable,        // QTSampleTable* and AddSampleTableToMedia
    kTMovieFailEdits,              // InsertMediaIntoTrack, InsertEmptyTrackSegment
};
void TFailNextMovieCall(TMovieFailKind kind, OSErr err);
