#include <QuickTime/Movies.h>

#include <MacErrors.h>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

std::vector<int> sOrder;
OSErr RegisterExporters() { sOrder.push_back(700); return noErr; }
OSErr RegisterAudioCodecs() { sOrder.push_back(400); return -50; }
OSErr RegisterDataHandlers() { sOrder.push_back(100); return noErr; }
OSErr RegisterMoreDataHandlers() { sOrder.push_back(101); return noErr; }

TEST(MoviesTest, ModulesRegisterInRankOrderOnce)
{
    QTAddModule(kQTModuleRankExporters, "exporters", RegisterExporters);
    QTAddModule(kQTModuleRankAudioCodecs, "audio codecs", RegisterAudioCodecs);
    QTAddModule(kQTModuleRankDataHandlers, "data handlers", RegisterDataHandlers);
    QTAddModule(kQTModuleRankDataHandlers, "more data handlers", RegisterMoreDataHandlers);
    EXPECT_EQ(EnterMovies(), -50);   // the first error of a module
    EXPECT_EQ(GetMoviesError(), -50);
    EXPECT_EQ(sOrder, (std::vector<int>{100, 101, 400, 700}));
    EXPECT_EQ(EnterMovies(), noErr);   // nothing left to register
    EXPECT_EQ(sOrder.size(), 4u);
}

std::atomic<int> sRegistrations{0};
OSErr CountRegistration()
{
    ++sRegistrations;
    return noErr;
}

TEST(MoviesTest, EnterMoviesFromManyThreadsRegistersOnce)
{
    QTAddModule(kQTModuleRankImporters, "importers", CountRegistration);
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> sawIt{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_EQ(EnterMovies(), noErr);
            if (sRegistrations.load() == 1)   // every caller returns after the registration
                ++sawIt;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(sRegistrations.load(), 1);
    EXPECT_EQ(sawIt.load(), kThreads);
}

TEST(MoviesTest, TheErrorIsPerThread)
{
    EXPECT_EQ(EnterMoviesOnThread(0), noErr);
    EXPECT_EQ(QTInsertChild(nullptr, 0, 1, 1, 0, 0, nullptr, nullptr), nilHandleErr);
    EXPECT_EQ(GetMoviesError(), nilHandleErr);
    OSErr there = 1;
    std::thread other([&] {
        EnterMoviesOnThread(0);
        there = GetMoviesError();
        QTAtomContainer c = nullptr;
        (void)QTNewAtomContainer(&c);
        (void)QTDisposeAtomContainer(c);
    });
    other.join();
    EXPECT_EQ(there, noErr);
    EXPECT_EQ(GetMoviesError(), nilHandleErr);   // untouched by the other thread's calls
}

}  // namespace
