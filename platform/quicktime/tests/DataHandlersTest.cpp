/*
 * Checks QuickTime data handlers, which read and write the bytes a data reference stands for: a
 * file by alias or URL, or memory by handle. Some tests go through a movie, adding sample
 * references and reading the samples back, and so cover the read path above the handlers too.
 * Others open a handler directly and call it to create, write, read, compare and retarget. One
 * registers its own handler to count how often it is opened and read. References with bad contents
 * must be refused when they are opened.
 */
#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The same seed gives the same bytes, so a test can compare what it reads with the vector it
// wrote.
std::vector<UInt8> Pattern(size_t n, unsigned seed)
{
    std::vector<UInt8> v(n);
    unsigned x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after short cycles.
        b = UInt8(x >> 16);
    }
    return v;
}

// The handle owns a copy of the bytes, and the caller disposes it.
Handle ToHandle(const std::vector<UInt8>& v)
{
    Handle h = nullptr;
    PtrToHand(v.data(), &h, Size(v.size()));
    return h;
}

// Copies the bytes out, so the result does not depend on the handle staying alive.
std::vector<UInt8> FromHandle(Handle h)
{
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    return std::vector<UInt8>(p, p + GetHandleSize(h));
}

// A 'hndl' reference: handle word, Pascal name, then atoms.
std::vector<UInt8> HandleRef(Handle named, const std::string& name, const std::vector<UInt8>* inlineData,
                             const char* mime = nullptr)
{
    // Four zero bytes mean that the reference names no handle, as with inline data.
    std::vector<UInt8> r(4, 0);
    // The word stands for the handle in 32 bits. It is copied in the host's byte order, while the
    // atom fields below are big-endian.
    const UInt32 word = named ? Ref32<Handle>(named).Word() : 0;
    std::memcpy(r.data(), &word, 4);
    // The length byte of the Pascal name, so names here must stay below 256 characters.
    r.push_back(UInt8(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    if (mime) {
        // An atom's size includes its 8-byte header: "image/png" with 9 characters gives 17.
        AppendBE32(r, UInt32(8 + std::strlen(mime)));
        AppendBE32(r, FourCC("mime"));
        r.insert(r.end(), mime, mime + std::strlen(mime));
    }
    if (inlineData) {
        AppendBE32(r, UInt32(8 + inlineData->size()));
        AppendBE32(r, FourCC("data"));
        r.insert(r.end(), inlineData->begin(), inlineData->end());
    }
    return r;
}

class DataHandlersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the other movie calls that the tests make.
        ASSERT_EQ(EnterMovies(), noErr);
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qtdh.XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs the string's own writable
        // buffer.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // Removes the files that the tests leave behind, including the one of more than 5 GiB in
    // apparent size.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string WriteFile(const std::string& name, const std::vector<UInt8>& bytes)
    {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        // An empty vector may have a null data pointer, so nothing is written and the file stays
        // empty.
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    static std::vector<UInt8> ReadFile(const std::string& path)
    {
        std::vector<UInt8> v;
        FILE* f = std::fopen(path.c_str(), "rb");
        // A missing file reads as empty, so a check for empty contents does not prove that the
        // file exists.
        if (!f)
            return v;
        // An int and not a char, so that a byte of 0xFF is not mistaken for EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            v.push_back(UInt8(c));
        std::fclose(f);
        return v;
    }
    // The file must exist, since an FSRef can be made only for something on disk. The caller
    // disposes the result.
    Handle AliasOf(const std::string& path)
    {
        FSRef ref;
        EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
        AliasHandle alias = nullptr;
        EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
        return reinterpret_cast<Handle>(alias);
    }
    // Builds the alias from the parent folder, which does exist, and the bare name of the file.
    Handle AliasOfMissing(const std::string& name)
    {
        FSRef parent;
        EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(dir.c_str()), &parent, nullptr), noErr);
        // Widens each character to 16 bits on its own, which is right for ASCII names only.
        std::vector<UniChar> u(name.begin(), name.end());
        AliasHandle alias = nullptr;
        EXPECT_EQ(FSNewAliasMinimalUnicode(&parent, u.size(), u.data(), &alias, nullptr), noErr);
        return reinterpret_cast<Handle>(alias);
    }

    std::string dir;
};

// A movie of n samples of varying sizes laid back to back from offset 7, read back one by one.
void ExpectSamplesReadBack(Handle dataRef, OSType type, const std::vector<UInt8>& file, size_t n)
{
    // The movie, track and media exist only to send reads through the data reference. The caller
    // keeps the reference and disposes it after this returns.
    Movie movie = NewMovie(0);
    Track track = NewMovieTrack(movie, 0, 0, 0);
    Media media = NewTrackMedia(track, FourCC("vide"), 600, dataRef, type);
    ASSERT_NE(media, nullptr);
    Handle desc = NewHandleClear(sizeof(ImageDescription));
    // The description carries its own size, so the field must agree with the handle.
    reinterpret_cast<ImageDescription*>(*desc)->idSize = sizeof(ImageDescription);
    std::vector<std::pair<size_t, size_t>> ranges;
    // An odd start, so that the first sample begins neither at the start of the file nor on an
    // even address.
    size_t at = 7;
    for (size_t i = 0; i < n && at < file.size(); ++i) {
        // Sizes run from 1 to at most 5000: sample 0 has 1 byte, sample 1 has 978, sample 6 has
        // 863. They stay within the 8000-byte buffer below, and the last one is cut to what the
        // file still holds.
        const size_t size = std::min<size_t>(1 + (i * 977) % 5000, file.size() - at);
        // Each sample lasts 20 units, so sample i covers the times from i * 20 to i * 20 + 19.
        ASSERT_EQ(AddMediaSampleReference(media, SInt32(at), UInt32(size), 20, desc, 1, 0, nullptr), noErr);
        ranges.push_back({at, size});
        at += size;
    }
    std::vector<UInt8> buf(8000);
    for (size_t i = 0; i < ranges.size(); ++i) {
        ByteCount size = 0;
        TimeValue64 t = -1;
        ItemCount count = 0;
        // Asks for a time 5 units into the sample. The call must find the sample that covers it
        // and report the sample's own start, i * 20.
        ASSERT_EQ(GetMediaSample2(media, buf.data(), ByteCount(buf.size()), &size, TimeValue64(i * 20 + 5), &t,
                                  nullptr, nullptr, nullptr, nullptr, 1, &count, nullptr),
                  noErr)
            << i;
        ASSERT_EQ(size, ranges[i].second);
        EXPECT_EQ(t, TimeValue64(i * 20));
        EXPECT_EQ(count, 1u);
        ASSERT_EQ(std::memcmp(buf.data(), file.data() + ranges[i].first, size), 0) << i;
    }
    DisposeHandle(desc);
    DisposeMovie(movie);
}

TEST_F(DataHandlersTest, SamplesThroughAliasUrlAndHandleRefs)
{
    // The same samples are read through four kinds of reference, so a failure in just one of them
    // points to its handler.
    const std::vector<UInt8> file = Pattern(3 << 20, 1);   // past the read-ahead window
    const std::string path = WriteFile("media bytes.bin", file);
    {
        SCOPED_TRACE("alis");
        Handle alias = AliasOf(path);
        // 1200 samples of about 2500 bytes on average run through nearly all of the 3 MiB.
        ExpectSamplesReadBack(alias, FourCC("alis"), file, 1200);
        DisposeHandle(alias);
    }
    {
        SCOPED_TRACE("url ");
        // The file name has a space, so the handler must decode %20 before it opens the path.
        const std::string url = "file://" + dir + "/media%20bytes.bin";
        Handle ref = ToHandle(std::vector<UInt8>(url.begin(), url.end()));
        ExpectSamplesReadBack(ref, FourCC("url "), file, 300);
        DisposeHandle(ref);
    }
    const std::vector<UInt8> small = Pattern(200000, 2);
    {
        SCOPED_TRACE("hndl inline");
        // The bytes travel inside the reference, in its 'data' atom, and the handle word is 0.
        Handle ref = ToHandle(HandleRef(nullptr, "inline.mov", &small));
        ExpectSamplesReadBack(ref, FourCC("hndl"), small, 80);
        DisposeHandle(ref);
    }
    {
        SCOPED_TRACE("hndl named");
        Handle named = ToHandle(small);
        // Here the reference holds only a word for this handle, so the handle must stay alive
        // until the reads are over and is disposed last.
        Handle ref = ToHandle(HandleRef(named, "named.mov", nullptr));
        ExpectSamplesReadBack(ref, FourCC("hndl"), small, 80);
        DisposeHandle(ref);
        DisposeHandle(named);
    }
}

// The buffer form reports the size needed when the buffer is too small, and the handle form grows
// its handle up to a given limit.
TEST_F(DataHandlersTest, SampleLargerThanTheBufferGivesItsSize)
{
    const std::vector<UInt8> bytes = Pattern(4096, 3);
    Handle ref = ToHandle(HandleRef(nullptr, "", &bytes));
    Movie movie = NewMovie(0);
    Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0), FourCC("soun"), 1000, ref, FourCC("hndl"));
    Handle desc = NewHandleClear(sizeof(SoundDescription));
    reinterpret_cast<SoundDescription*>(*desc)->descSize = sizeof(SoundDescription);
    // Sample 1 has 3000 bytes at times 0 to 9, sample 2 has 1000 bytes at times 10 to 19.
    ASSERT_EQ(AddMediaSampleReference(media, 0, 3000, 10, desc, 1, 0, nullptr), noErr);
    ASSERT_EQ(AddMediaSampleReference(media, 3000, 1000, 10, desc, 1, mediaSampleNotSync, nullptr), noErr);
    std::vector<UInt8> buf(2000);
    ByteCount size = 0;
    EXPECT_EQ(GetMediaSample2(media, buf.data(), 2000, &size, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                              nullptr, nullptr),
              maxSizeToGrowTooSmall);
    // The size is set although the call failed, so a caller can make room and try again.
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(GetMoviesError(), maxSizeToGrowTooSmall);
    // The media ends at 2 * 10 = 20, so time 20 is the first one outside it.
    EXPECT_EQ(GetMediaSample2(media, buf.data(), 2000, &size, 20, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                              nullptr, nullptr),
              timeNotInMedia);
    // The handle form grows the handle and reports flags and the description.
    Handle data = NewHandle(0);
    Handle descOut = NewHandle(0);
    SInt32 got = 0, index = 0, count = 0;
    TimeValue t = -1, d = -1;
    SInt16 flags = 0;
    // A growth limit of 0 means no limit here: the empty handle grows to 1000 bytes. Time 12 lies
    // in the second sample, so the call reports its start, 10.
    ASSERT_EQ(GetMediaSample(media, data, 0, &got, 12, &t, &d, descOut, &index, 1, &count, &flags), noErr);
    EXPECT_EQ(got, 1000);
    EXPECT_EQ(t, 10);
    EXPECT_EQ(d, 10);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(flags, mediaSampleNotSync);
    EXPECT_EQ(GetHandleSize(descOut), Size(sizeof(SoundDescription)));
    // The second sample's bytes start right behind the 3000 of the first.
    EXPECT_EQ(FromHandle(data), std::vector<UInt8>(bytes.begin() + 3000, bytes.begin() + 4000));
    // With a limit of 500, the 3000-byte sample at time 0 is refused, and its size is reported all
    // the same.
    EXPECT_EQ(GetMediaSample(media, data, 500, &got, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr),
              maxSizeToGrowTooSmall);
    EXPECT_EQ(got, 3000);
    DisposeHandle(data);
    DisposeHandle(descOut);
    DisposeHandle(desc);
    DisposeHandle(ref);
    DisposeMovie(movie);
}

// A handler registered at run time that serves the bytes of its data ref, counts its reads and offers
// only the 32-bit size.
struct BufferHandler {
    // Shared by all instances, so a test resets both counters before it uses the handler.
    static inline int reads = 0;
    static inline int opens = 0;
    static ComponentResult Entry(ComponentParameters* cp, Handle storage)
    {
        // Holds the vector that the open call stored. While opening, there is none yet, and the
        // pointer is not used.
        auto* bytes = reinterpret_cast<std::vector<UInt8>*>(storage);
        switch (cp->what) {
        case kComponentOpenSelect:
            ++opens;
            // Parameter 0 of the open call is the new instance. The storage set here comes back as
            // the second argument of later calls.
            SetComponentInstanceStorage(reinterpret_cast<ComponentInstance>(ComponentParameter(cp, 0)),
                                        reinterpret_cast<Handle>(new std::vector<UInt8>));
            return noErr;
        case kComponentCloseSelect:
            // Each instance owns its vector, so closing is what frees it.
            delete bytes;
            return noErr;
        case kComponentCanDoSelect:
            // Claims to support nothing, so a caller that relied on this answer would never read
            // through this handler.
            return 0;   // not to be trusted
        case kDataHSetDataRefSelect:
            *bytes = FromHandle(reinterpret_cast<Handle>(ComponentParameter(cp, 0)));
            return noErr;
        case kDataHOpenForReadSelect:
        case kDataHCloseForReadSelect:
            return noErr;
        // The 64-bit size request falls to the default case below, so a caller has to make do with
        // this one.
        case kDataHGetFileSizeSelect:
            *reinterpret_cast<SInt32*>(ComponentParameter(cp, 0)) = SInt32(bytes->size());
            return noErr;
        case kDataHScheduleData64Select: {
            ++reads;
            // Parameter 5 is the completion procedure. With none given, the data must be in place
            // when the call returns.
            EXPECT_EQ(ComponentParameter(cp, 5), 0);   // no completion procedure
            const wide* at = reinterpret_cast<const wide*>(ComponentParameter(cp, 1));
            // The high half is signed and the low half unsigned, so the two are joined in 64 bits.
            const SInt64 offset = (SInt64(at->hi) << 32) | at->lo;
            const SInt32 size = SInt32(ComponentParameter(cp, 2));
            // A read that goes past the end is refused whole, so a caller must cut its last read
            // to the file size.
            if (offset < 0 || offset + size > SInt64(bytes->size()))
                return eofErr;
            std::memcpy(reinterpret_cast<void*>(ComponentParameter(cp, 0)), bytes->data() + offset, size_t(size));
            return noErr;
        }
        default:
            return badComponentSelector;
        }
    }
};

// Reads 3000 small samples through a handler registered by the test and counts how many reads
// reach it.
TEST_F(DataHandlersTest, RunTimeHandlerWithCoalescedReads)
{
    ComponentDescription cd{DataHandlerType, FourCC("tbuf"), FourCC("test"), 0, 0};
    Component c = RegisterComponent(&cd, BufferHandler::Entry, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    const std::vector<UInt8> bytes = Pattern(3 << 20, 4);
    Handle ref = ToHandle(bytes);
    // The counters are static and may hold counts from an earlier run.
    BufferHandler::reads = 0;
    BufferHandler::opens = 0;
    Movie movie = NewMovie(0);
    Media media = NewTrackMedia(NewMovieTrack(movie, 0, 0, 0), FourCC("soun"), 1000, ref, FourCC("tbuf"));
    Handle desc = NewHandleClear(sizeof(SoundDescription));
    reinterpret_cast<SoundDescription*>(*desc)->descSize = sizeof(SoundDescription);
    // 3000 samples of 1000 bytes: about three windows' worth.
    ASSERT_EQ(AddMediaSampleReference(media, 0, 3000000, 1, desc, 3000, 0, nullptr), noErr);
    std::vector<UInt8> buf(1000);
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(GetMediaSample2(media, buf.data(), 1000, nullptr, i, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                                  nullptr, nullptr),
                  noErr);
        ASSERT_EQ(std::memcmp(buf.data(), bytes.data() + i * 1000, 1000), 0) << i;
    }
    EXPECT_EQ(BufferHandler::opens, 1);   // one instance per (media, data ref)
    // 3,000,000 bytes in windows of 1,048,576 make 2.9, so three reads serve all 3000 samples.
    // Some samples cross the edge of a window, and the byte checks above cover those too.
    EXPECT_EQ(BufferHandler::reads, 3);   // 1 MiB windows
    // Several samples at once.
    std::vector<UInt8> four(4000);
    ItemCount n = 0;
    ByteCount size = 0;
    // Asks for 10 samples but has room for 4000 bytes, so 4 whole samples come back, from byte 10
    // * 1000 on.
    ASSERT_EQ(GetMediaSample2(media, four.data(), 4000, &size, 10, nullptr, nullptr, nullptr, nullptr, nullptr, 10, &n,
                              nullptr),
              noErr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(size, 4000u);
    EXPECT_EQ(std::memcmp(four.data(), bytes.data() + 10000, 4000), 0);
    // The movie must go first: it holds the open instance of the component that is unregistered
    // below.
    DisposeMovie(movie);
    DisposeHandle(desc);
    DisposeHandle(ref);
    EXPECT_EQ(UnregisterComponent(c), noErr);   // the movie closed its instance
}

int sCompletions = 0;
// Starts at a value other than noErr, so that success shows only if the procedure really ran.
OSErr sCompletionErr = 1;
void CountCompletion(Ptr, SRefCon refcon, OSErr err)
{
    ++sCompletions;
    sCompletionErr = err;
    // The caller's refcon must arrive unchanged. Both the write and the reads pass 0x55.
    EXPECT_EQ(refcon, reinterpret_cast<SRefCon>(0x55));
}

TEST_F(DataHandlersTest, AliasHandlerTable)
{
    const std::string path = WriteFile("old.mov", Pattern(5000, 5));
    Handle alias = AliasOf(path);
    DataHandler dh = nullptr;
    // Opened without access flags, so the test opens and closes the file for writing by itself.
    ASSERT_EQ(OpenADataHandler(alias, FourCC("alis"), nullptr, 0, nullptr, 0, &dh), noErr);

    // Create with delete-existing: old contents gone, type and creator in the sidecar.
    ASSERT_EQ(DataHSetMacOSFileType(dh, FourCC("MooV")), noErr);
    ASSERT_EQ(DataHCreateFileWithFlags(dh, FourCC("KINO"), true, 0), noErr);
    EXPECT_TRUE(ReadFile(path).empty());
    // The file exists and this call does not ask to delete it, so it must refuse.
    EXPECT_EQ(DataHCreateFile(dh, FourCC("KINO"), false), dupFNErr);
    OSType type = 0;
    ASSERT_EQ(DataHGetMacOSFileType(dh, &type), noErr);
    EXPECT_EQ(type, FourCC("MooV"));
    FSRef ref;
    FSCatalogInfo info;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    ASSERT_EQ(FSGetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info, nullptr, nullptr, nullptr), noErr);
    FileInfo fi;
    // The catalog returns the Finder info as raw bytes, which are copied into the struct to read
    // its fields.
    std::memcpy(&fi, info.finderInfo, sizeof(fi));
    EXPECT_EQ(fi.fileType, FourCC("MooV"));
    EXPECT_EQ(fi.fileCreator, FourCC("KINO"));

    // 64-bit writes at 5 GiB make a sparse file of that size.
    ASSERT_EQ(DataHOpenForWrite(dh), noErr);
    const SInt64 far = 5LL << 30;
    // The low half comes first in the struct. 5 GiB is 0x140000000, so low is 0x40000000 and high
    // is 1.
    const wide at{UInt32(far), SInt32(far >> 32)};
    char tail[] = "tail";
    sCompletions = 0;
    ASSERT_EQ(DataHWrite64(dh, tail, &at, 4, CountCompletion, reinterpret_cast<SRefCon>(0x55)), noErr);
    // The procedure has already run when the write returns.
    EXPECT_EQ(sCompletions, 1);
    wide size64{};
    ASSERT_EQ(DataHGetFileSize64(dh, &size64), noErr);
    EXPECT_EQ((SInt64(size64.hi) << 32) | size64.lo, far + 4);
    SInt32 size32 = 0;
    ASSERT_EQ(DataHGetFileSize(dh, &size32), noErr);
    // The size does not fit 32 bits, so the old call gives the largest signed value and not a
    // wrapped one.
    EXPECT_EQ(size32, 0x7FFFFFFF);
    char back[4] = {};
    sCompletions = 0;
    sCompletionErr = 1;
    ASSERT_EQ(DataHScheduleData64(dh, back, &at, 4, reinterpret_cast<SRefCon>(0x55), nullptr, CountCompletion), noErr);
    EXPECT_EQ(sCompletions, 1);   // once, before the call returns
    EXPECT_EQ(sCompletionErr, noErr);
    EXPECT_EQ(std::memcmp(back, "tail", 4), 0);
    // The file ends at far + 4, so a read at far + 100 starts beyond the end.
    const wide past{UInt32(far + 100), SInt32((far + 100) >> 32)};
    EXPECT_EQ(DataHScheduleData64(dh, back, &past, 4, reinterpret_cast<SRefCon>(0x55), nullptr, CountCompletion), eofErr);
    // The counter was not reset since the good read. The procedure runs once for a failed read
    // too, and gets the error.
    EXPECT_EQ(sCompletions, 2);
    EXPECT_EQ(sCompletionErr, eofErr);
    ASSERT_EQ(DataHCloseForWrite(dh), noErr);

    // Compare, resolve, names, an unlisted selector.
    Boolean equal = false;
    // A second alias record for the same file, so the comparison has to go by the target and not
    // by the handle.
    Handle again = AliasOf(path);
    ASSERT_EQ(DataHCompareDataRef(dh, again, &equal), noErr);
    EXPECT_TRUE(equal);
    const std::string other = WriteFile("other.mov", {1, 2, 3});
    Handle otherAlias = AliasOf(other);
    ASSERT_EQ(DataHCompareDataRef(dh, otherAlias, &equal), noErr);
    EXPECT_FALSE(equal);
    // Starts as true, so the check below proves that the call cleared it.
    Boolean changed = true;
    EXPECT_EQ(DataHResolveDataRef(dh, otherAlias, &changed, false), noErr);
    EXPECT_FALSE(changed);
    Str255 name;
    ASSERT_EQ(DataHGetFileName(dh, name), noErr);
    // A Pascal string: byte 0 is the length and the text follows without a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "old.mov");
    Str255 mime;
    ASSERT_EQ(DataHGetMIMEType(dh, mime), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mime + 1), mime[0]), "video/quicktime");
    // Selectors that the handler does not serve must be answered with an error.
    EXPECT_EQ(CallComponent(dh, kDataHPreextendSelect, 0, nullptr), badComponentSelector);
    EXPECT_EQ(CallComponent(dh, kDataHGetDataRateSelect, 0, nullptr), badComponentSelector);
    DisposeHandle(again);
    DisposeHandle(otherAlias);
    CloseComponent(dh);
    DisposeHandle(alias);

    // Creation for a missing target, through an alias of a file that does not exist yet.
    Handle missing = AliasOfMissing("new.mov");
    // Opening succeeds though the file is missing, because a handler is also the way to create it.
    // Only opening it for reading and resolving it report fnfErr.
    ASSERT_EQ(OpenADataHandler(missing, FourCC("alis"), nullptr, 0, nullptr, 0, &dh), noErr);
    EXPECT_EQ(DataHOpenForRead(dh), fnfErr);
    EXPECT_EQ(DataHResolveDataRef(dh, missing, &changed, false), fnfErr);
    ASSERT_EQ(DataHCreateFile(dh, FourCC("KINO"), false), noErr);
    ASSERT_EQ(DataHOpenForWrite(dh), noErr);
    char hello[] = "hello";
    ASSERT_EQ(DataHWrite(dh, hello, 0, 5, nullptr, nullptr), noErr);
    ASSERT_EQ(DataHCloseForWrite(dh), noErr);
    // Reads the file by its path, which shows that the alias led to the right folder and name.
    EXPECT_EQ(ReadFile(dir + "/new.mov"), (std::vector<UInt8>{'h', 'e', 'l', 'l', 'o'}));
    CloseComponent(dh);
    DisposeHandle(missing);
}

// One open handler is pointed at a second file. Later writes must go there, and the first file
// must keep what it has.
TEST_F(DataHandlersTest, RetargetMovesLaterWrites)
{
    const std::string a = WriteFile("a.bin", {});
    const std::string b = WriteFile("b.bin", {});
    Handle aliasA = AliasOf(a), aliasB = AliasOf(b);
    DataHandler dh = nullptr;
    ASSERT_EQ(OpenADataHandler(aliasA, FourCC("alis"), nullptr, 0, nullptr, 0, &dh), noErr);
    ASSERT_EQ(DataHOpenForWrite(dh), noErr);
    char one[] = "one";
    ASSERT_EQ(DataHWrite(dh, one, 0, 3, nullptr, nullptr), noErr);
    // The first file is closed before the reference changes, and the second one is opened after
    // it.
    ASSERT_EQ(DataHCloseForWrite(dh), noErr);
    ASSERT_EQ(DataHSetDataRef(dh, aliasB), noErr);
    // The handler keeps its own copy: the caller's record may change right after the call.
    std::memset(*aliasB, 0, size_t(GetHandleSize(aliasB)));
    ASSERT_EQ(DataHOpenForWrite(dh), noErr);
    char two[] = "two";
    ASSERT_EQ(DataHWrite(dh, two, 0, 3, nullptr, nullptr), noErr);
    ASSERT_EQ(DataHCloseForWrite(dh), noErr);
    EXPECT_EQ(ReadFile(a), (std::vector<UInt8>{'o', 'n', 'e'}));
    EXPECT_EQ(ReadFile(b), (std::vector<UInt8>{'t', 'w', 'o'}));
    Handle got = nullptr;
    ASSERT_EQ(DataHGetDataRef(dh, &got), noErr);
    // aliasB was zeroed above, so a new alias of the same file serves for the comparison.
    Handle fresh = AliasOf(b);
    EXPECT_EQ(FromHandle(got), FromHandle(fresh));
    DisposeHandle(fresh);
    // The reference returned by the handler is the caller's to dispose.
    DisposeHandle(got);
    CloseComponent(dh);
    DisposeHandle(aliasA);
    DisposeHandle(aliasB);
}

TEST_F(DataHandlersTest, RefusedReferences)
{
    DataHandler dh = nullptr;
    // Network references are out of scope.
    for (const char* url : {"http://example.com/a.mov", "https://x/y", "ftp://h/f", "file:relative", "",
                            "file:///bad%zzescape", "file:///nul%00byte"}) {
        // Besides the network schemes, the list has a file URL without an absolute path, a percent
        // escape that is not hexadecimal, and an encoded zero byte, which would end a C path
        // early.
        SCOPED_TRACE(url);
        Handle ref = ToHandle(std::vector<UInt8>(url, url + std::strlen(url)));
        EXPECT_EQ(OpenADataHandler(ref, FourCC("url "), nullptr, 0, nullptr, 0, &dh), couldNotResolveDataRef);
        // A failed open must not leave a handler behind for the caller to close.
        EXPECT_EQ(dh, nullptr);
        DisposeHandle(ref);
    }
    // A 'hndl' word that names no live handle is refused, never dereferenced.
    Handle gone = NewHandle(16);
    // Built while the handle is alive. Disposing it on the next line leaves a word in the
    // reference that was valid once.
    Handle ref = ToHandle(HandleRef(gone, "x", nullptr));
    DisposeHandle(gone);
    EXPECT_EQ(OpenADataHandler(ref, FourCC("hndl"), nullptr, 0, nullptr, 0, &dh), invalidDataRef);
    DisposeHandle(ref);
    std::vector<UInt8> madeUp = HandleRef(nullptr, "y", nullptr);
    // A made-up word that did not come from a handle, unlike the stale one above.
    const UInt32 word = 0x00001230;
    std::memcpy(madeUp.data(), &word, 4);
    ref = ToHandle(madeUp);
    EXPECT_EQ(OpenADataHandler(ref, FourCC("hndl"), nullptr, 0, nullptr, 0, &dh), invalidDataRef);
    DisposeHandle(ref);
    // Names and atoms are walked within the real size.
    std::vector<UInt8> truncated = HandleRef(nullptr, "name", nullptr);
    // Byte 4, right after the word, is the length of the name. It claims 200 characters where 4
    // follow.
    truncated[4] = 200;   // a name longer than the reference
    ref = ToHandle(truncated);
    EXPECT_EQ(OpenADataHandler(ref, FourCC("hndl"), nullptr, 0, nullptr, 0, &dh), invalidDataRef);
    DisposeHandle(ref);
    const std::vector<UInt8> data = {9, 8, 7};
    std::vector<UInt8> overlong = HandleRef(nullptr, "n", &data);
    // The 'data' atom is the last 11 bytes, 8 of header and 3 of data. Plus 3 is the low byte of
    // its size, which goes from 11 to 64.
    overlong[overlong.size() - 11 + 3] = 0x40;   // the 'data' atom claims more than there is
    ref = ToHandle(overlong);
    EXPECT_EQ(OpenADataHandler(ref, FourCC("hndl"), nullptr, 0, nullptr, 0, &dh), invalidDataRef);
    DisposeHandle(ref);
    EXPECT_EQ(OpenADataHandler(nullptr, FourCC("alis"), nullptr, 0, nullptr, 0, &dh), nilHandleErr);
    Handle any = ToHandle({1, 2, 3, 4});
    // No handler is known for this type, which gives a different error from a reference with bad
    // contents.
    EXPECT_EQ(OpenADataHandler(any, FourCC("none"), nullptr, 0, nullptr, 0, &dh), noDataHandler);
    EXPECT_EQ(GetDataHandler(any, FourCC("none"), 0), nullptr);
    // Finding a handler goes by the type: these four bytes are too short to hold even a name
    // length.
    EXPECT_NE(GetDataHandler(any, FourCC("hndl"), 0), nullptr);
    DisposeHandle(any);
}

TEST_F(DataHandlersTest, EmptyHandleRefReadsAndWritesNothing)
{
    // An empty named handle has no data pointer: reads and writes of 0 bytes must not copy through it.
    Handle named = NewHandle(0);
    // The reference names a live handle of size 0, which is valid, unlike a word that names none.
    Handle ref = ToHandle(HandleRef(named, "empty", nullptr));
    DataHandler dh = nullptr;
    ASSERT_EQ(OpenADataHandler(ref, FourCC("hndl"), nullptr, 0, nullptr, 0, &dh), noErr);
    char place[4] = {'x', 'x', 'x', 'x'};
    const wide zero{0, 0};
    // Zero bytes at offset 0 end exactly at the end of the data and succeed. One byte more is past
    // it and gives eofErr.
    EXPECT_EQ(DataHScheduleData64(dh, place, &zero, 0, 0, nullptr, nullptr), noErr);
    EXPECT_EQ(DataHScheduleData64(dh, place, &zero, 1, 0, nullptr, nullptr), eofErr);
    EXPECT_EQ(place[0], 'x');
    ASSERT_EQ(DataHOpenForWrite(dh), noErr);
    // With a count of 0, a null source pointer is accepted and the handle keeps its size.
    EXPECT_EQ(DataHWrite64(dh, nullptr, &zero, 0, nullptr, nullptr), noErr);
    EXPECT_EQ(GetHandleSize(named), 0);
    CloseComponent(dh);
    DisposeHandle(ref);
    DisposeHandle(named);
}

TEST_F(DataHandlersTest, HandleRefWritesGrowTheNamedHandleAndNamesAreReadable)
{
    Handle named = NewHandle(0);
    Handle ref = ToHandle(HandleRef(named, "clip.png", nullptr, "image/png"));
    DataHandler dh = nullptr;
    ASSERT_EQ(OpenADataHandler(ref, FourCC("hndl"), nullptr, 0, nullptr, 0, &dh), noErr);
    ASSERT_EQ(DataHOpenForWrite(dh), noErr);
    char bytes[] = "abcdef";
    // The low half comes first, so this is offset 10, past the end of the empty handle.
    const wide at{10, 0};
    ASSERT_EQ(DataHWrite64(dh, bytes, &at, 6, nullptr, nullptr), noErr);
    // The write ends at 10 + 6 = 16, and the handle grows to just that. Bytes 0 to 9 were not
    // written, and the test makes no claim about them.
    EXPECT_EQ(GetHandleSize(named), 16);
    // The handle is dereferenced anew after the write, because growing it may have moved its
    // block.
    EXPECT_EQ(std::memcmp(*named + 10, "abcdef", 6), 0);
    Str255 s;
    ASSERT_EQ(DataHGetFileName(dh, s), noErr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "clip.png");
    ASSERT_EQ(DataHGetMIMEType(dh, s), noErr);
    // The type comes from the 'mime' atom that HandleRef put behind the name.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "image/png");
    // The handler is closed first, while the reference and the handle it names are still alive.
    CloseComponent(dh);
    DisposeHandle(ref);
    DisposeHandle(named);
}

}  // namespace
