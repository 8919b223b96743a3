// kinoport-host: the parent of Kinoport, for the end-to-end tests and the run command. It starts Kinoport,
// offers the service the child links to, implements the parent's side of the subprocess factory, calls
// into the child, releases the factory and reports how the child ended.
//
//   kinoport-host [--kinoport PATH] [--answer CODE] [--child-key HEX] [--hang-after-link] [--no-release]
//                 [--pool-test]
//
// --pool-test needs the test build of Kinoport: the host, as the owner of a shared pool, passes
// pointers into a chunk of its own and checks what Kinoport reads there.
//
// Prints one line per step; its own exit status is the child's (2 when the host itself failed).

#include "rpc/host/CChildProcess.h"
#include "rpc/host/CHostFactory.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostSharedPool.h"
#include "rpc/host/CKinoportParent.h"
#include "rpc/host/ProgramOutput.h"

#include "sharedpool/CSharedChunk.h"
#include "sharedpool/CSharedRegionRef.h"

#include "rpc/MxMethod.h"
#include "rpc/MxModule.h"
#include "rpc/link/CSmartMachConnectionManager.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"
#include "foundation/LXTime.h"


#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <mach/mach.h>
#include <unistd.h>

namespace {

using hostprogram::Say;

// ---- The owner's side of the shared pool (--pool-test) ----

MxStub<unsigned long long(const CSharedRawPointer&, unsigned long long)> sChecksum(
    kMxStatic, "KinoportTest::Checksum", {"unsigned long long", "const CSharedRawPointer &", "unsigned long long"});
// The same method with the argument element as built here, well-formed or not.
MxStub<unsigned long long(MxAtom, unsigned long long)> sChecksumElement(
    kMxStatic, "KinoportTest::Checksum", {"unsigned long long", "const CSharedRawPointer &", "unsigned long long"});
// Takes a ready-made element where the child declares a void *, so the form of the pointer is
// settled before the call: by MarshalRawPointer, or by hand for the refused cases.
MxStub<unsigned long long(MxAtom, unsigned long long)> sChecksumAt(kMxStatic, "KinoportTest::ChecksumAt",
                                                                   {"unsigned long long", "void *", "unsigned long long"});
MxStub<int()> sAttachedChunks(kMxStatic, "KinoportTest::AttachedChunks", {"int"});
// Called with 1000 and 0x61, it is expected to leave two allocations in the host's default pool.
// The second has 2000 bytes, the first 1000 of them 0x61 and the rest 0x62.
MxStub<int(unsigned long long, int)> sFillFromDefaultPool(kMxStatic, "KinoportTest::FillFromDefaultPool",
                                                          {"int", "unsigned long long", "int"});
MxStub<unsigned long long(MxCountedPointer, unsigned long long)> sChecksumBlock(
    kMxStatic, "KinoportTest::ChecksumBlock", {"unsigned long long", "const CSharedBlockPtr &", "unsigned long long"});

// 64-bit FNV-1a: xor the byte in first, then multiply, with the product wrapping modulo 2^64. The
// child's result is compared with this one for equality, so both sides must keep the same
// constants and order. A count of 0 gives the starting value.
uint64_t Fnv1a64(const uint8_t* bytes, uint64_t count)
{
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < count; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

/// Lines of the process's address-space table that map the chunk's object.
int CountMappings(pid_t pid, const MxUID& uid)
{
    char name[kSharedChunkNameBufferSize];
    // -1 means that no name could be made, which the printed lines keep apart from a true count of
    // 0.
    if (!MakeSharedChunkName(name, sizeof name, uid))
        return -1;
    // When the table cannot be opened, for instance because the process has ended, the loop reads
    // no line and the count is 0.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find(name) != std::string::npos ? 1 : 0;
    return count;
}

/// The status a call ends with: 0, or the LException's code and text.
template <class F>
std::string Outcome(F call)
{
    // Turns a refusal into text, so that a call expected to fail is printed like one that succeeds
    // and the test goes on. Exceptions of other types pass through.
    try {
        call();
        return "0";
    } catch (const LException& e) {
        return std::to_string(e.GetCode()) + " " + e.what();
    }
}

// Builds the shared-pointer element by hand: the tag, the chunk reference under a type the caller
// chooses, then the offset as type 9. Nothing is checked here, which lets the refused cases be
// made with it.
MxElement ShRP(uint64_t reference, uint32_t referenceType, uint64_t offset)
{
    MxElement e(kSharedRawPointerTag, 0);
    e.Append(MxMakeTyped(referenceType, reference));
    MxAppendType9(e, offset);
    return e;
}

// Kinoport allocates from the default pool of this process and reads a block of it.
void RunDefaultPoolTest(pid_t child)
{
    auto pool = std::make_unique<CHostSharedPool>(1 << 20);
    // Has to come before the fill call, because the child allocates from whatever pool is the
    // default here when it asks.
    CHostSharedPool::SetDefault(pool.get());
    try {
        sFillFromDefaultPool(1000, 0x61);
        const std::vector<CHostSharedPool::Allocation> made = pool->Allocations();
        // The size test comes first and guards made[1], here and in the loop below, which stops at
        // the first wrong byte.
        bool written = made.size() == 2 && made[1].count == 2000;
        for (uint64_t i = 0; written && i < 2000; ++i)
            written = pool->Chunk().Bytes()[made[1].offset + i] == (i < 1000 ? 0x61 : 0x62);
        // The list was copied right after the call returned, so "both" means that the child had
        // freed the two allocations by then.
        Say("pool: default pool allocations %zu, written %s, freed %s", made.size(), written ? "right" : "wrong",
            made.size() == 2 && made[0].freed && made[1].freed ? "both" : "not both");

        // Lives inside the try, so an exception destroys the block before the pool it was made
        // from is reset below.
        auto block = std::make_unique<CHostSharedBlock>(*pool, 4096);
        uint8_t* bytes = pool->Chunk().Bytes() + block->Memory().offset;
        for (int i = 0; i < 4096; ++i)
            bytes[i] = uint8_t(i * 13);
        // The same block is sent twice and the fetch count is printed after both, which shows
        // whether the second use cost another fetch.
        const bool first = sChecksumBlock(block->Reference(), 4096) == Fnv1a64(bytes, 4096);
        const bool second = sChecksumBlock(block->Reference(), 4096) == Fnv1a64(bytes, 4096);
        Say("pool: block checksums %s; fetches %d; mappings %d", first && second ? "right" : "wrong",
            CHostSharedBlock::CountFetches(), CountMappings(child, pool->Chunk().UID()));
        // One byte more than the whole 1 MiB chunk, so the range runs past its end wherever in the
        // chunk the block lies.
        Say("pool: block past its chunk: %s",
            Outcome([&] { (void)sChecksumBlock(block->Reference(), (1 << 20) + 1); }).c_str());
        block.reset();   // deletes Kinoport's block proxy
    } catch (const LException& e) {
        Say("pool: default pool failed %d %s", e.GetCode(), e.what());
    }
    // Copied out first, because the chunk that holds the UID goes with the pool, and the mappings
    // are counted by that UID afterwards.
    const MxUID uid = pool->Chunk().UID();
    pool.reset();
    Say("pool: default pool released; mappings %d", CountMappings(child, uid));
}

// Runs against a linked child while the factory is still held, since each checksum is a remote
// call. The chunk's tests come first and the default pool's last. The child's module is needed for
// marshalling pointers outside the chunk.
void RunPoolTest(pid_t child, const MxUID& childModule)
{
    constexpr uint64_t kSize = 64ull << 20;
    auto chunk = std::make_unique<CHostSharedChunk>(kSize);
    // Without a chunk there is nothing to point into; the default pool test is skipped too.
    if (!chunk->IsMapped()) {
        Say("pool: no chunk");
        return;
    }
    uint8_t* bytes = chunk->Bytes();
    // i * 31 alone repeats every 256 bytes, so a mapping off by a page would look right. Adding
    // the page number tells neighbouring pages apart: byte 0 is 0, byte 4096 is 1. The pattern
    // comes round again after 1 MiB.
    for (uint64_t i = 0; i < kSize; ++i)
        bytes[i] = uint8_t(i * 31 + (i >> 12));
    Say("pool: chunk of %llu bytes", static_cast<unsigned long long>(kSize));
    try {
        // Starts at 4219, off a page boundary, and stops 1000 bytes before the end, so the last
        // byte, changed below, is not part of this first sum.
        const uint64_t offset = 4096 + 123, count = kSize - offset - 1000;
        const bool first = sChecksum(chunk->PointerAt(offset), count) == Fnv1a64(bytes + offset, count);
        // Queries and mappings are printed here and again after the second checksum; equal numbers
        // mean that the second pointer needed no new query and no new mapping.
        Say("pool: first checksum %s; queries %d; mappings %d", first ? "right" : "wrong",
            CHostSharedChunk::CountUIDAndSizeQueries(), CountMappings(child, chunk->UID()));
        bytes[kSize - 1] ^= 0xFF;   // written after Kinoport mapped it: Kinoport sees the same pages
        const bool second = sChecksum(chunk->PointerAt(kSize - 4096), 4096) == Fnv1a64(bytes + kSize - 4096, 4096);
        Say("pool: second checksum %s; queries %d; mappings %d", second ? "right" : "wrong",
            CHostSharedChunk::CountUIDAndSizeQueries(), CountMappings(child, chunk->UID()));

        // The generic raw-pointer form: a pointer into the chunk, and fd-backed and heap memory of ours.
        const MxElement inChunk = MarshalRawPointer(bytes + 100);
        // This element was marshalled without a peer scope, unlike the region and heap pointers
        // below.
        const bool raw = sChecksumAt(MxAtom(inChunk), 50) == Fnv1a64(bytes + 100, 50);
        Say("pool: raw chunk pointer %s", raw ? "right" : "wrong");
        vm_address_t shared = 0;
        if (vm_allocate(mach_task_self(), &shared, 65536, VM_FLAGS_ANYWHERE) == KERN_SUCCESS) {
            auto* region = reinterpret_cast<uint8_t*>(shared);
            for (int i = 0; i < 65536; ++i)
                region[i] = uint8_t(i ^ 0x5A);
            // Declared outside the scope below so that the element outlives it. The scope names
            // the module the pointer is marshalled for, and it has closed again before the call is
            // made.
            MxElement element;
            {
                const MxMarshalPeerScope to(childModule);
                element = MarshalRawPointer(region + 1000);
            }
            // Hashes 2000 bytes from 1000 bytes into the region, so an offset lost on the way
            // gives a different sum.
            const bool right = sChecksumAt(MxAtom(element), 2000) == Fnv1a64(region + 1000, 2000);
            Say("pool: region pointer (%s) %s", element.Tag() == kSharedRegionRefTag ? "vmAd" : "other",
                right ? "right" : "wrong");
        }
        // Ordinary heap memory, for which the tag and the outcome are printed without a verdict,
        // as the caller of the program decides what to expect.
        std::vector<uint8_t> heap(4096, 7);
        MxElement heapElement;
        {
            const MxMarshalPeerScope to(childModule);
            heapElement = MarshalRawPointer(heap.data());
        }
        Say("pool: heap pointer (%s): %s", heapElement.Tag() == kSharedRegionRefTag ? "vmAd" : "other",
            Outcome([&] { (void)sChecksumAt(MxAtom(heapElement), 16); }).c_str());

        // Refused: malformed elements, bytes past the chunk, and a plain address of ours.
        const uint64_t reference = chunk->PeerID();
        // Holds a type-9 offset and nothing else, so the reference the child would need to find
        // the region is absent.
        MxElement badRegion(kSharedRegionRefTag, 0);
        MxAppendType9(badRegion, 0);
        // The generic flag picks the method the element goes to: the void * one when true, else
        // the one declared for shared raw pointers.
        struct Case {
            const char* name;
            MxElement element;
            uint64_t count;
            bool generic;
        };
        // The bounds cases differ in kind: kSize + 4096 starts beyond the chunk, so a single byte
        // is too much, while kSize - 16 starts inside it and 32 bytes run 16 past the end. The
        // last two put a host address where an offset belongs, under chunk reference 0.
        const Case kCases[] = {
            {"ShRP with a type-9 reference", ShRP(reference, 9, 0), 16, false},
            {"vmAd without vmRS", badRegion, 16, true},
            {"offset past the chunk", ShRP(reference, 14, kSize + 4096), 1, false},
            {"bytes past the chunk", ShRP(reference, 14, kSize - 16), 32, false},
            {"chunk 0 with an address", ShRP(0, 14, uint64_t(uintptr_t(bytes))), 16, false},
            {"raw chunk 0 with an address", ShRP(0, 14, uint64_t(uintptr_t(bytes))), 16, true},
        };
        for (const Case& c : kCases) {
            // Both stubs have the same type, so the choice binds a reference to one of them and
            // copies nothing.
            auto& stub = c.generic ? sChecksumAt : sChecksumElement;
            // Outcome catches per case, so a refusal does not keep the later cases from running. A
            // printed 0 would mean that the child took the element.
            Say("pool: %s: %s", c.name, Outcome([&] { (void)stub(MxAtom(c.element), c.count); }).c_str());
        }
        Say("pool: attached chunks %d", sAttachedChunks());
    } catch (const LException& e) {
        Say("pool: failed %d %s", e.GetCode(), e.what());
    }
    // Also reached after a caught exception, so the chunk is released either way. The UID is
    // copied because the chunk that gives it is about to go.
    const MxUID uid = chunk->UID();
    chunk.reset();   // deletes Kinoport's proxy, which unmaps the chunk there
    // The arguments are evaluated before the outer line is printed, so the line with the count
    // comes out first. The text after "attached chunks" here is the status of that call, not a
    // number of chunks.
    Say("pool: released; mappings %d; attached chunks %s", CountMappings(child, uid),
        Outcome([] { Say("pool: attached chunks after release %d", sAttachedChunks()); }).c_str());
    RunDefaultPoolTest(child);
}

// Looks beside the host's own folder: "build/host/kinoport-host" gives
// "build/host/../kinoport/Kinoport". Without a slash in argv0 the path starts from the current
// directory.
std::string DefaultKinoport(const char* argv0)
{
    std::string path = argv0;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    return folder + "/../kinoport/Kinoport";
}

int Usage()
{
    std::fprintf(stderr, "usage: kinoport-host [--kinoport PATH] [--answer CODE] [--child-key HEX] "
                         "[--hang-after-link] [--no-release] [--pool-test]\n");
    return 2;
}

}   // namespace

int main(int argc, char** argv)
{
    std::string kinoport = DefaultKinoport(argv[0]);
    std::string childKey;
    bool hang = false, release = true, poolTest = false;
    // An option that lacks its value fails the i + 1 test and falls through to the usage text. The
    // answer is stored in CHostFactory here, before the child starts, so it is in place when the
    // child registers.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--kinoport" && i + 1 < argc)
            kinoport = argv[++i];
        else if (arg == "--answer" && i + 1 < argc)
            CHostFactory::SetAnswer(std::atoi(argv[++i]));
        else if (arg == "--child-key" && i + 1 < argc)
            childKey = argv[++i];
        else if (arg == "--hang-after-link")
            hang = true;
        else if (arg == "--no-release")
            release = false;
        else if (arg == "--pool-test")
            poolTest = true;
        else
            return Usage();
    }

    (void)LXInitialize();
    (void)MxSetModuleName("kinoport-host");

    // Stays empty unless --child-key was given.
    std::vector<std::pair<std::string, std::string>> settings;
    if (!childKey.empty())
        settings.emplace_back("MX_LINK_KEY", childKey);
    CKinoportParent parent([](const char* line) { Say("%s", line); });
    CChildProcess& child = parent.GetChild();
    if (const int error = parent.Start(kinoport, settings); error != 0) {
        Say("cannot start %s: %s", kinoport.c_str(), std::strerror(error));
        return 2;
    }
    Say("started Kinoport, pid %d", int(child.GetPID()));
    if (const int32_t error = parent.Offer(); error != 0) {
        Say("cannot offer %s: %d", parent.Address().c_str() + 6, error);
        return 2;
    }
    Say("offering %s", parent.Address().c_str() + 6);

    // The limit applies to each wait separately: registration, link and exit.
    const int64_t limitMs = CKinoportParent::DefaultLimitMs();
    (void)parent.WaitForRegistration(limitMs);   // the registration, or the child's end, says which
    const CHostFactoryRegistration registration = parent.GetRegistration();
    if (registration.registered) {
        Say("RegisterFactory: pid %d, factory %s, answered %d", registration.pid,
            registration.factory.reference != 0 ? "given" : "null", CHostFactory::GetAnswer());
        if (registration.pid != int(child.GetPID()))
            Say("the registered pid is not the child's");
    } else {
        Say(!child.IsRunning() ? "Kinoport ended before registering" : "no registration");
    }

    // Without a registration the link is not waited for, which saves a second full limit.
    const bool linked = registration.registered && parent.WaitForLink(limitMs);
    if (registration.registered && !linked)
        Say("no link to Kinoport");
    // With a nonzero --answer the child is not called at all; the host goes straight to waiting
    // for its end.
    if (linked && CHostFactory::GetAnswer() == 0) {
        if (MxTransport* link = parent.GetLink()) {
            for (const MxModuleListEntry& module : link->ListPeerModules())
                Say("child module \"%s\", cost %d", module.description.name.c_str(), int(module.cost));
        }
        // Must precede the release, while the child still serves calls.
        if (poolTest)
            RunPoolTest(child.GetPID(), registration.module);
        // Keeps the link and the factory until the host is killed from outside.
        if (hang) {
            Say("hanging");
            for (;;)
                LXSleepMilliseconds(1000);
        }
        // With --no-release the wait below begins with the factory still held.
        if (release) {
            try {
                parent.ReleaseFactory();
                Say("held the factory");
                Say("released the factory");
            } catch (const LException& e) {
                Say("release failed: %d %s", e.GetCode(), e.what());
            }
        }
    }

    const auto released = std::chrono::steady_clock::now();
    if (!child.WaitForExit(limitMs)) {
        Say("Kinoport did not end; killing it");
        child.Kill();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    // Fetched again after the child's end, so that the counts include what the release and the
    // exit brought about.
    const CHostFactoryRegistration last = CHostFactory::GetRegistration();
    Say("factory objects: %d made, %d destroyed", last.constructed, last.destroyed);
    Say("Kinoport ended after %lld ms: %s", static_cast<long long>(took.count()), child.DescribeStatus().c_str());
    parent.Close();
    // A negative value means that there is no exit status to pass on; the host then ends with 2.
    const int status = child.GetExitStatus();
    // _exit does not flush stdio, so buffered output would be lost without this.
    std::fflush(stdout);
    LXJoinFinishedThreads();   // the link's inbound threads ended with the transport
    _exit(status >= 0 ? status : 2);   // the link's process-wide threads are still running
}
