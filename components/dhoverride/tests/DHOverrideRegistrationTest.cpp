// Registration lasts for the process, so each case runs in a child process of its own.

#include "components/dhoverride/DHOverride.h"

#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks what Register captures when there is no 'alis' handler, when there are nine, and when
// eight threads call it at once. Each case passes a body to RunChild inside EXPECT_EXIT; the body
// returns a fault text, or an empty string that becomes exit status 0. The fake handlers count
// their opens in this array, one slot per handler, which shows which handler an override delegates
// to. Since registrations last as long as the process, the cases depend on starting in a fresh
// child.
std::atomic<int> sOpened[9];

// Each instantiation is a separate function with its own counter, so a plain function pointer is
// enough to tell the nine handlers apart. Every selector is answered with noErr, which lets opens
// and closes succeed.
template <int I> ComponentResult FakeAlias(ComponentParameters* cp, Handle)
{
    if (cp->what == kComponentOpenSelect)
        sOpened[I].fetch_add(1);
    return noErr;
}
constexpr ComponentRoutineUPP kFakes[9] = {FakeAlias<0>, FakeAlias<1>, FakeAlias<2>, FakeAlias<3>, FakeAlias<4>,
                                           FakeAlias<5>, FakeAlias<6>, FakeAlias<7>, FakeAlias<8>};

Component RegisterFake(int i)
{
    ComponentDescription cd{DataHandlerType, FourCC("alis"), FourCC("fake"), 0, 0};
    return RegisterComponent(&cd, kFakes[i], 0, nullptr, nullptr, nullptr);
}

std::vector<Component> AliasHandlers()
{
    // A manufacturer of 0 matches any, so the search returns fakes, built-in handlers and
    // overrides alike, in the order the Component Manager lists them.
    ComponentDescription looking{DataHandlerType, FourCC("alis"), 0, 0, 0};
    std::vector<Component> out;
    for (Component c = FindNextComponent(nullptr, &looking); c; c = FindNextComponent(c, &looking))
        out.push_back(c);
    return out;
}

// Runs the body in this (child) process and exits 0 when it found nothing wrong; exit handlers run, so
// a sanitizer's report changes the status.
template <class Body> void RunChild(Body&& body)
{
    // The body's locals are destroyed before std::exit, which would not unwind this stack itself.
    const std::string fault = body();
    if (!fault.empty())
        std::fprintf(stderr, "%s\n", fault.c_str());
    std::fflush(stderr);
    std::exit(fault.empty() ? 0 : 1);
}

class DHOverrideRegistrationTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // the child begins without registrations or threads left by the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DHOverrideRegistrationTest, NoAliasHandlerGivesZeroForGood)
{
    EXPECT_EXIT(RunChild([]() -> std::string {
                    // The Movie Toolbox is not entered: no built-in handler exists.
                    if (DHOverride::Register() != nullptr)
                        return "an override without a handler";
                    // This handler appears after the first Register call has found nothing. The
                    // second call must still give null, so the empty result is kept rather than
                    // searched for again.
                    const Component late = RegisterFake(0);
                    if (!late)
                        return "no fake";
                    if (DHOverride::Register() != nullptr)
                        return "searched again";
                    if (DHOverride::CaptureCount() != 0)
                        return "captured";
                    // Exactly one handler, the fake itself, shows that no override was added and
                    // the fake was not hidden.
                    const std::vector<Component> found = AliasHandlers();
                    if (found.size() != 1 || found[0] != late)
                        return "the late handler was captured";
                    return "";
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(DHOverrideRegistrationTest, NineHandlersGiveEightCaptures)
{
    EXPECT_EXIT(RunChild([]() -> std::string {
                    Component fakes[9];
                    for (int i = 0; i < 9; ++i)
                        if (!(fakes[i] = RegisterFake(i)))
                            return "no fake";
                    // Register returns the override of the first captured handler, which the
                    // listing below must show at index 1.
                    const Component first = DHOverride::Register();
                    if (!first)
                        return "no override";
                    if (DHOverride::CaptureCount() != 8)
                        return "captures: " + std::to_string(DHOverride::CaptureCount());
                    // The ninth stays visible, before the eight overrides in registration order.
                    const std::vector<Component> found = AliasHandlers();
                    // Nine entries are the one uncaptured fake plus eight overrides; the eight
                    // captured fakes no longer turn up in the search.
                    if (found.size() != 9 || found[0] != fakes[8] || found[1] != first)
                        return "found " + std::to_string(found.size());
                    for (int k = 0; k < 8; ++k) {
                        // The override carries the manufacturer of the handler it stands for, so a
                        // client that searches by description still finds it.
                        ComponentDescription cd{};
                        if (GetComponentInfo(found[1 + size_t(k)], &cd, nullptr, nullptr, nullptr) != noErr ||
                            cd.componentManufacturer != FourCC("fake"))
                            return "not the captured handler's description";
                        ComponentInstance ci = nullptr;
                        if (OpenAComponent(found[1 + size_t(k)], &ci) != noErr)
                            return "override " + std::to_string(k) + " does not open";
                        // The counts add up over the loop. After override 2 is opened, handlers 0
                        // to 2 stand at 1 and the rest at 0, so override k opens handler k and no
                        // other. Handler 8 is never opened.
                        for (int i = 0; i < 9; ++i)
                            if (sOpened[i].load() != (i <= k ? 1 : 0))
                                return "override " + std::to_string(k) + " opened handler " + std::to_string(i);
                        CloseComponent(ci);
                    }
                    return "";
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(DHOverrideRegistrationTest, EightThreadsFirstCallsGetOneOverride)
{
    EXPECT_EXIT(RunChild([]() -> std::string {
                    if (EnterMovies() != noErr)
                        return "no toolbox";
                    // The latch holds all eight threads until the last one arrives, so that their
                    // first calls to Register overlap as far as possible.
                    std::latch start(8);
                    Component got[8] = {};
                    std::vector<std::thread> threads;
                    for (int t = 0; t < 8; ++t)
                        threads.emplace_back([&, t] {
                            start.arrive_and_wait();
                            got[t] = DHOverride::Register();
                        });
                    for (std::thread& t : threads)
                        t.join();
                    // A null in any slot fails as well as a different component; comparing with
                    // slot 0 alone would accept eight nulls.
                    for (int t = 0; t < 8; ++t)
                        if (!got[t] || got[t] != got[0])
                            return "thread " + std::to_string(t) + " got another override";
                    // A count of 1 shows that the race led to a single capture, not one capture
                    // per thread.
                    if (DHOverride::CaptureCount() != 1)
                        return "captures: " + std::to_string(DHOverride::CaptureCount());
                    return "";
                }),
                ::testing::ExitedWithCode(0), "");
}

}   // namespace
