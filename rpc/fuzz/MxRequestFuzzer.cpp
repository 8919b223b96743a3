// Feeds arbitrary bytes to the element reader and to the dispatcher as a request. A 'Qcal' or 'Qlkp'
// whose 'MuID' starts with an even byte is aimed at this process, and a method id below 4 is replaced
// by the id of one of the methods registered here, so that the message entries read fuzzed arguments.
//
// The same bytes also travel as a frame of the Mach layer's wire format, with descriptors of kinds the
// input chooses, to a service of this process, and are received through the link's exchanger: the
// layer's checks of descriptor kinds, counts and out-of-line sizes and the exchanger's checks of what it
// was asked for. Whatever a received message carried must be gone afterwards: a growing descriptor or
// mapping count ends the run.
#include "rpc/link/CMachExchanger.h"
#include "platform/mach/MachWire.h"
#include "platform/mach/testing/MachForgedFrames.h"

#include "rpc/MxElement.h"
#include "rpc/MxMethod.h"
#include "rpc/MxTransport.h"

#include "foundation/LException.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <servers/bootstrap.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
class NullTransport : public MxTransport {
public:
    NullTransport() : MxTransport(false, 0) {}
    int32_t SendAndReceive(MxElement&, const MxElement&) override { return -1; }
};

int Sum(int a, int& b, unsigned c)
{
    b += a;
    return int(c) + b;
}
TCFString Text(const TCFString& a, TCFString& b, const std::string& c)
{
    b = a;
    return TCFString(c.c_str());
}
void Atoms(const MxAtomRef& in, MxAtom& out, double d, bool flag)
{
    out = MxAtom(MxElement(FourCC("qRwd"), in.Length(), in.Bytes()));
    (void)d;
    (void)flag;
}
long long Wide(unsigned long long a, short b, MxUID uid, TCFType<CFDataRef> data, TFSSpec& spec)
{
    spec = TFSSpec(spec.GetVolume(), spec.GetDirectoryID() + 1, spec.GetRawName());
    return (long long)(a + uint64_t(b) + uid.words[0] + (data ? CFDataGetLength(data) : 0));
}
const MxMethodRow kRows[] = {
    MxServe<&Sum>(kMxStatic, "Fuzz::Sum", {"int", "int", "int &", "unsigned"}),
    MxServe<&Text>(kMxStatic, "Fuzz::Text", {"TCFString", "const TCFString &", "TCFString &", "std::string"}),
    MxServe<&Atoms>(kMxStatic, "Fuzz::Atoms", {"void", "const MxAtomRef &", "MxAtom &", "double", "bool"}),
    MxServe<&Wide>(kMxStatic, "Fuzz::Wide", {"long long", "unsigned long long", "short", "MxUID", "TCFType<CFDataRef>", "TFSSpec &"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

void Walk(const uint8_t* container, int depth)
{
    MxElementReader r(container);
    while (const uint8_t* child = r.Next()) {
        MxElement copy;
        try {
            MxReadTypedElement(copy, child);
        } catch (const LException&) {
        }
        (void)MxStringOf(child);
        if (depth < 8)
            Walk(child, depth + 1);
    }
}

void AimAtThisProcess(MxElement& request)
{
    if (request.Tag() != FourCC("Qcal") && request.Tag() != FourCC("Qlkp"))
        return;
    MxElementReader r(request);
    uint8_t* uid = const_cast<uint8_t*>(r.Next());
    if (!uid || MxTagOf(uid) != FourCC("MuID") || MxLengthOf(uid) != 16 || (uid[8] & 1))
        return;
    std::memcpy(uid + 8, MxMakeProcessUID().words, 16);
    uint8_t* id = const_cast<uint8_t*>(r.Next());
    if (!id || MxTagOf(id) != MxTypedTag(9) || MxLengthOf(id) != 8)
        return;
    uint64_t value;
    std::memcpy(&value, id + 8, 8);
    if (value < 4) {
        value = uint64_t(uintptr_t(kRows[value].message));
        std::memcpy(id + 8, &value, 8);
    }
}
// ---- The Mach frame path ----

struct FrameService {
    mach_port_t port = MACH_PORT_NULL;
    int connection = -1;
};

FrameService* OpenFrameService()
{
    auto* service = new FrameService;
    const std::string name = "com.kinoport.fuzz." + std::to_string(getpid());
    mach_port_t bootstrap = MACH_PORT_NULL;
    if (MachPortAllocate(&service->port, MACH_PORT_RIGHT_RECEIVE) != 0 ||
        mach_port_insert_right(mach_task_self(), service->port, service->port, MACH_MSG_TYPE_MAKE_SEND) != 0 ||
        task_get_special_port(mach_task_self(), TASK_BOOTSTRAP_PORT, &bootstrap) != 0 ||
        bootstrap_register(bootstrap, name.c_str(), service->port) != 0)
        std::abort();
    service->connection = machforge::ConnectToService(name);
    if (service->connection < 0)
        std::abort();
    return service;
}

int CountEntries(const char* folder)
{
    int count = 0;
    if (DIR* d = opendir(folder)) {
        while (readdir(d))
            ++count;
        closedir(d);
    }
    return count;
}

// Mappings of memory files, which is what out-of-line data arrives as; the sanitizers' own mappings come
// and go meanwhile, so they are not counted.
int CountMemoryFileMappings()
{
    int count = 0;
    if (FILE* f = std::fopen("/proc/self/maps", "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f))
            count += std::strstr(line, "/memfd:") != nullptr;
        std::fclose(f);
    }
    return count;
}

int MakeMemfd(uint64_t size, bool sealed)
{
    const int fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd >= 0 && ftruncate(fd, off_t(size)) == 0 && sealed)
        (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}

// Input: one byte of descriptor count and kinds, one byte of patch flags and receive form, then the frame.
void FeedMachFrame(const uint8_t* data, size_t size)
{
    static FrameService* service = OpenFrameService();
    static const int descriptorsAtStart = CountEntries("/proc/self/fd");
    static const int mappingsAtStart = CountMemoryFileMappings();
    static unsigned runs = 0;
    if (size < 2 + sizeof(mach_impl::WireHeader))
        return;
    const uint8_t choice = data[0], flags = data[1];
    std::vector<uint8_t> frame(data + 2, data + size);
    std::vector<int> fds, keep;
    for (unsigned i = 0; i < (choice & 3u); ++i) {
        switch ((choice >> (2 + 2 * i)) & 3u) {
        case 0: {
            int s[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s) == 0) {
                fds.push_back(s[1]);
                keep.push_back(s[0]);
            }
            break;
        }
        case 1:
            fds.push_back(MakeMemfd(uint64_t(flags) << 10, true));
            break;
        case 2:
            fds.push_back(MakeMemfd(4096, false));
            break;
        default: {
            int p[2];
            if (pipe2(p, O_CLOEXEC) == 0) {
                fds.push_back(p[1]);
                keep.push_back(p[0]);
            }
            break;
        }
        }
    }
    if (flags & 1) {
        // Past the first checks: the magic, and a message size that leaves room for the records.
        mach_impl::WireHeader h;
        std::memcpy(&h, frame.data(), sizeof h);
        h.magic = mach_impl::kFrameMagic;
        const size_t records = size_t(h.recordCount) * sizeof(mach_impl::WireRight);
        const size_t body = frame.size() - sizeof h;
        if (body >= records + sizeof(mach_msg_header_t))
            h.messageSize = uint32_t((body - records) & ~size_t(3));
        std::memcpy(frame.data(), &h, sizeof h);
    }
    const bool sent = machforge::SendPacket(service->connection, frame.data(), frame.size(), fds, MSG_DONTWAIT);
    for (int fd : fds)
        close(fd);
    // A plain message after it, so that the receive below ends whether the frame was refused or not.
    machforge::ForgedFrame stop;
    stop.id = mach_msg_id_t(FourCC("stop"));
    stop.inlineBytes = 8;
    if (!stop.Send(service->connection, MSG_DONTWAIT))
        std::abort();
    (void)sent;
    CMachExchanger exchanger(service->port, MACH_PORT_DEAD);
    const int32_t form = int32_t((flags >> 1) & 3u);
    // One packet may hold several frames, each a message: receive up to the stop, so that nothing is
    // left for the next run (left-overs pile up until the connection's queue refuses the stop).
    for (int i = 0; i < 64; ++i) {
        uint32_t id = 0;
        MxElement element;
        CMachRegion region;
        mach_port_t port = MACH_PORT_NULL;
        void* target = form == CMachExchanger::kElement ? static_cast<void*>(&element)
                       : form == CMachExchanger::kRegion ? static_cast<void*>(&region)
                                                         : static_cast<void*>(&port);
        const int32_t status = exchanger.Exchange(target, form, &id, nullptr, 0, 0, LXCurrentTime() + 5000000000LL);
        if (status == 0 && (form == CMachExchanger::kPort || form == CMachExchanger::kOptionalPort) &&
            MACH_PORT_VALID(port))
            (void)MachPortDeallocate(port);
        if (status == 0 && form == CMachExchanger::kRegion && region.address)
            (void)vm_deallocate(mach_task_self(), vm_address_t(region.address), region.size);
        if (id == FourCC("stop") || status == -30393)
            break;
    }
    for (int fd : keep)
        close(fd);
    if (++runs % 256 == 0 &&
        (CountEntries("/proc/self/fd") > descriptorsAtStart + 16 || CountMemoryFileMappings() > mappingsAtStart + 64)) {
        std::fprintf(stderr, "a received message left descriptors or mappings behind\n");
        std::abort();
    }
}
}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FeedMachFrame(data, size);
    if (size < 8 || !kRegistered)
        return 0;
    // The transports hand the dispatcher whole elements: make the header's length match the bytes.
    MxElement request(MxLoad32(data), uint32_t(size - 8), data + 8);
    Walk(request.Bytes(), 0);
    AimAtThisProcess(request);
    static NullTransport* transport = new NullTransport;
    MxElement reply;
    (void)transport->ServeRequest(reply, request);
    (void)transport->Close(0);
    return 0;
}
