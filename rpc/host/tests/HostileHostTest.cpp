// The test parent against a hostile local client: a process of the same user that writes frames straight
// to the parent's bootstrap service.

#include "rpc/link/tests/LinkTestProcess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int CountEntries(const std::string& folder)
{
    int n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Mappings of memory files, which is what out-of-line data arrives as (a sanitizer's own mappings come
// and go meanwhile).
int CountMemoryFileMappings(const std::string& path)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find("/memfd:") != std::string::npos ? 1 : 0;
    return n;
}

/// The service name from the host's "offering [name]" line.
std::string OfferedService(LinkTestProcess& host)
{
    const std::string line = host.WaitForLineStarting("offering [", 20000);
    return line.size() > 11 ? line.substr(10, line.size() - 11) : "";
}

}   // namespace

// Connects from other processes (well-formed or bogus) reach the parent before its child links: none of
// them is answered or taken as the peer, and the child started here still links and registers.
TEST(HostileHostTest, OnlyTheStartedChildLinks)
{
    // Kinoport keeps its pid but links only once the hostile connects are in.
    const std::string go = std::string(KINOPORT_BINARY_DIR) + "/rpc_host_go." + std::to_string(getpid());
    const std::string script = std::string(KINOPORT_BINARY_DIR) + "/rpc_host_gated.sh";
    (void)unlink(go.c_str());
    std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e '" << go << "' ]; do sleep 0.02; done\nexec '"
                          << KINOPORT_PROGRAM << "'\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    LinkTestProcess host(KINOPORT_HOST_PROGRAM, {"--kinoport", script}, true, "MX_LINK_DEADLINE_MS=5000");
    const std::string service = OfferedService(host);
    ASSERT_FALSE(service.empty()) << host.Output();
    LinkTestProcess squatter(LINK_HOSTILE_PEER, {"connect", service, "live", std::to_string(host.Pid())}, false);
    ASSERT_TRUE(squatter.WaitForLine("sent", 20000)) << squatter.Output();
    for (const char* kind : {"devnull", "pipe", "memfd", "closed", "dgram"}) {
        SCOPED_TRACE(kind);
        LinkTestProcess bogus(LINK_HOSTILE_PEER, {"connect", service, kind}, false);
        EXPECT_TRUE(bogus.WaitForLine("sent", 20000)) << bogus.Output();
        EXPECT_EQ(bogus.Wait(20000), 0);
    }
    std::ofstream(go) << "go\n";
    EXPECT_EQ(host.Wait(30000), 0) << host.Output();
    (void)unlink(go.c_str());
    EXPECT_TRUE(host.WaitForLineStarting("RegisterFactory: pid ", 0) != "") << host.Output();
    EXPECT_FALSE(host.HasLine("the registered pid is not the child's")) << host.Output();
    EXPECT_EQ(host.CountLines("link up"), 1) << host.Output();
    EXPECT_TRUE(host.HasLine("released the factory")) << host.Output();
    EXPECT_FALSE(host.WaitForLineStarting("kinoport-host: refused a link from process ", 0).empty()) << host.Output();
    EXPECT_TRUE(squatter.WaitForLine("unanswered", 20000)) << squatter.Output();
}

// Frames the parent's hub does not expect, 500 of each kind, each carrying rights or memory: once they
// have been read, the parent holds no more descriptors and mappings than before.
TEST(HostileHostTest, UnexpectedFramesLeaveNothingBehind)
{
    LinkTestProcess host(KINOPORT_HOST_PROGRAM, {"--kinoport", KINOPORT_PROGRAM, "--hang-after-link"}, true,
                         "MX_LINK_DEADLINE_MS=3000");
    const std::string service = OfferedService(host);
    ASSERT_FALSE(service.empty()) << host.Output();
    ASSERT_TRUE(host.WaitForLine("hanging", 20000)) << host.Output();
    const std::string proc = "/proc/" + std::to_string(host.Pid());
    const int descriptors = CountEntries(proc + "/fd"), mappings = CountMemoryFileMappings(proc + "/maps");
    ASSERT_GT(descriptors, 3);
    for (const char* kind : {"reply", "twoports", "ool", "connect2"}) {
        SCOPED_TRACE(kind);
        LinkTestProcess flood(LINK_HOSTILE_PEER, {"flood", service, kind, "500"}, false);
        EXPECT_TRUE(flood.WaitForLine("flooded 500", 30000)) << flood.Output();
        EXPECT_EQ(flood.Wait(20000), 0);
    }
    // The flood's connection closes with it; everything it carried has been let go already.
    const int64_t end = LinkTestProcess::NowMs() + 10000;
    int nowDescriptors = 0, nowMappings = 0;
    do {
        nowDescriptors = CountEntries(proc + "/fd");
        nowMappings = CountMemoryFileMappings(proc + "/maps");
        if (nowDescriptors <= descriptors && nowMappings <= mappings)
            break;
        usleep(20000);
    } while (LinkTestProcess::NowMs() < end);
    EXPECT_LE(nowDescriptors, descriptors);
    EXPECT_LE(nowMappings, mappings);
    EXPECT_FALSE(host.HasLine("link down")) << host.Output();
    host.Kill();
}
