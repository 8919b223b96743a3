#pragma once
// Memory regions handed between the processes of a link: a pointer outside the shared chunks travels as a
// reference to the owner's region, which the receiver maps on demand through a memory entry that the
// owner makes when asked. Both sides' bookkeeping lives here; the link's inbound threads call the
// answer and withdrawal hooks below and install the query hook.

#include "foundation/MxUID.h"
#include "rpc/MxModule.h"
#include "rpc/MxElement.h"
#include "rpc/MxMarshalPeer.h"

#include <mach/mach_types.h>

#include <cstdint>

/// One region: {owner's MxUID, base in the owner's address space, size}. All zero = none.
struct CSharedRegionID {
    MxUID owner{};
    uint64_t base = 0;
    uint64_t size = 0;

    bool IsNone() const { return size == 0 && base == 0 && owner == MxUID{}; }
    friend bool operator==(const CSharedRegionID& a, const CSharedRegionID& b)
    {
        return a.owner == b.owner && a.base == b.base && a.size == b.size;
    }
};

/// The region of this process that holds the address (when asked, only one that is not reserved and is
/// exactly read-write); none otherwise.
CSharedRegionID FindLocalRegion(const void* address, bool exportableOnly);

/// A region and an offset into it; size 0 is the null reference.
class CSharedRegionRef {
public:
    CSharedRegionRef() = default;
    CSharedRegionRef(const CSharedRegionID& region, uint64_t offset) : mRegion(region), mOffset(offset) {}
    /// The reference of a local address; the null reference when no (exportable) region holds it.
    CSharedRegionRef(const void* address, bool exportableOnly);

    /// A local address: base + offset for our own regions; for a peer's, the address in our mapping of
    /// it (mapping it first when allowed). Null for the null reference, an offset outside the region, or
    /// a region that cannot be had.
    void* Resolve(bool allowMapping) const;
    /// The reference translated to our mapping of the region (mapping it first); null reference on failure.
    CSharedRegionRef MapToLocal() const;
    /// The same, using only an existing mapping.
    CSharedRegionRef FindLocal() const;

    const CSharedRegionID& GetRegion() const { return mRegion; }
    uint64_t GetOffset() const { return mOffset; }
    bool IsNull() const { return mRegion.size == 0; }

    /// 'vmRS' {'MuID' owner, type 9 base, type 9 size}.
    static MxElement WriteRegion(const CSharedRegionID& region);
    /// 'vmAd' {'vmRS', type 9 offset}.
    MxElement Write() const;
    /// Reads a 'vmAd' element; any other shape throws the protocol error.
    static CSharedRegionRef Read(const uint8_t* element);

private:
    CSharedRegionID mRegion;
    uint64_t mOffset = 0;
};

constexpr uint32_t kSharedRegionRefTag = FourCC("vmAd");
constexpr uint32_t kSharedRegionIDTag = FourCC("vmRS");

/// Told when an export to a peer is withdrawn (the link then sends 'Qamg' to that peer).
class CSharedRegionNotifier {
public:
    virtual ~CSharedRegionNotifier() = default;
    virtual void ExportWithdrawn(const CSharedRegionID& region, const MxUID& peer) = 0;
};

/// Asks the region's owner for a memory entry of it (the 'Qasm' query); 0 and the port on success.
using SharedRegionQueryProc = int32_t (*)(const CSharedRegionID& region, mach_port_t* port);
/// Installs the query the link makes; returns the previous one. Without one no peer region is mapped.
SharedRegionQueryProc SetSharedRegionQuery(SharedRegionQueryProc query);

/// Marks the peer that the raw pointers marshalled on this thread are sent to, for the scope's life. The
/// client stubs and the dispatcher of every transport open one around their marshalling.
using CSharedRegionPeerScope = MxMarshalPeerScope;

/// Records that a reference to the region is being sent to the current peer (see CSharedRegionPeerScope);
/// only such regions are answered when that peer asks. Without a current peer nothing is recorded.
void NoteRegionOffered(const CSharedRegionID& region);
/// Records the region as offered to the peer.
void NoteRegionOffered(const CSharedRegionID& region, const MxUID& peer);

/// The answer to a peer's region query: a memory entry when the region was offered to that peer and is
/// still exactly an exportable region of ours; else a non-zero status and port 0.
int32_t AnswerRegionQuery(const MxUID& peer, const CSharedRegionID& region, CSharedRegionNotifier* notifier,
                          mach_port_t* port);
/// Makes the memory entry and records the export; -10100995 for a repeat to the same peer, the kernel's
/// code for a refused entry, 5 for an entry shorter than the region.
int32_t ExportRegion(mach_port_t* port, const CSharedRegionID& region, const MxUID& peer,
                     CSharedRegionNotifier* notifier);
/// Withdraws every export of the region, telling each export's notifier afterwards.
void UnexportRegion(const CSharedRegionID& region);
/// Withdraws the exports of regions that are gone or changed since the last look at the address space.
void RefreshExportedRegions();
/// Number of live exports (for tests and diagnostics).
int CountExportedRegions();

/// The owner's reference of an address inside one of our mappings of a peer's region; the null reference
/// for any other address. A pointer the peer gave us thus goes back to it as the peer's own memory.
CSharedRegionRef FindImportedReference(const void* address);
/// Whether the region was sent to the peer and is still exactly an exportable region of ours.
bool WasRegionOffered(const CSharedRegionID& region, const MxUID& peer);

/// Our mapping of a peer's region, mapping it first when needed; none on failure.
CSharedRegionID ImportRegion(const CSharedRegionID& remote);
CSharedRegionID FindImportedRegion(const CSharedRegionID& remote);
/// Releases our mapping of the region and forgets it (the peer withdrew it).
void UnimportRegion(const CSharedRegionID& remote);
/// The peer is gone for good: all its regions are unmapped.
void UnimportRegionsOf(const MxUID& owner);
/// Listener of module events: 0 (gone for good) unimports the module's regions; 1 and 2 keep them.
void OnPeerLinkState(const MxModuleDescription& module, int state);
/// Number of live imports (for tests and diagnostics).
int CountImportedRegions();
