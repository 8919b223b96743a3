// Kinoport links only to the service that its parent offers: another process of the same user that
// registers the name first is sent nothing.

#include "rpc/link/tests/LinkTestProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// A script that keeps its pid, waits for the go file, then becomes Kinoport: the pid, and with it the
/// service name, is known before Kinoport looks it up.
struct GatedKinoport {
    std::string go, script;
    GatedKinoport()
    {
        const std::string stem = "/tmp/kinoport_gate." + std::to_string(getpid());
        go = stem + ".go";
        script = stem + ".sh";
        (void)unlink(go.c_str());
        std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e '" << go << "' ]; do sleep 0.02; done\nexec '"
                              << KINOPORT_PROGRAM << "'\n";
        (void)chmod(script.c_str(), 0755);
    }
    void Open() const { std::ofstream(go) << "go\n"; }
    ~GatedKinoport()
    {
        (void)unlink(go.c_str());
        (void)unlink(script.c_str());
    }
};

}   // namespace

// The squatter holds the name for the whole run: Kinoport finds only its service, refuses it, says so,
// and ends at its link deadline without having sent it a thing.
TEST(KinoportParentLinkTest, ANameSquatterIsSentNothing)
{
    const GatedKinoport gate;
    LinkTestProcess child(gate.script, {}, true, "MX_LINK_DEADLINE_MS=2000");
    const std::string service = "com.varnow.CSubIN." + std::to_string(child.Pid());
    LinkTestProcess squatter(SERVICE_SQUATTER, {service, std::to_string(child.Pid())}, false);
    ASSERT_TRUE(squatter.WaitForLine("registered", 20000)) << squatter.Output();
    const int64_t opened = LinkTestProcess::NowMs();
    gate.Open();
    EXPECT_EQ(child.Wait(30000), 1) << child.Output();
    EXPECT_GE(LinkTestProcess::NowMs() - opened, 2000);
    const std::string why = "Kinoport: not linking to " + service + ": it is offered by process " +
                            std::to_string(squatter.Pid()) + ", not by process " + std::to_string(getpid());
    EXPECT_EQ(child.CountLines(why), 1) << child.Output();
    EXPECT_TRUE(squatter.WaitForLine("received 0 messages", 20000)) << squatter.Output();
    EXPECT_EQ(squatter.Wait(20000), 0);
}
