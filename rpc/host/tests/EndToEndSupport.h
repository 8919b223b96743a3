#pragma once
// What the end-to-end tests share: the outcome of a remote call, whole-file reads and writes, a private
// folder, and a child program linked for a suite that must end cleanly once the suite lets it go.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostUQTUtils64.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils/chapters/ChapterSamples.h"

#include "foundation/LException.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// "code text" of the exception a call ends with, or "0".
template <class F> std::string Outcome(F call)
{
    try {
        call();
        return "0";
    } catch (const LException& e) {
        return std::to_string(e.GetCode()) + " " + e.what();
    }
}

// The whole file, empty when it cannot be read.
inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes or replaces the file with exactly these bytes.
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The status of the exception a call ends with, or 0.
template <class F> int CodeOf(F call)
{
    try {
        call();
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

// The type code spelled by the first four bytes of s, which may hold a NUL ("PNG\0").
inline uint32_t Code(const char* s) { return LoadBE32(reinterpret_cast<const uint8_t*>(s)); }

// The records the chapter and caption methods take, from their fields.
inline ChapterMarkersSample Marker(int64_t start, int64_t duration, const char* title)
{
    ChapterMarkersSample m;
    m.start = start;
    m.duration = duration;
    m.title = TCFString(title);
    return m;
}
inline ClosedCaptionSample Caption(int64_t time, std::vector<uint8_t> bytes)
{
    ClosedCaptionSample c;
    c.time = time;
    c.bytes = std::move(bytes);
    return c;
}

// Each signature has a message entry in the child.
template <class TKeys> void ExpectServed(CHostQT64& qt, const TKeys& keys)
{
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        uint64_t typed = 0, message = 0;
        EXPECT_EQ(qt.Lookup(key, &typed, &message), 0);
        EXPECT_NE(message, 0u);
    }
}

// Releases the child's factory; the child must then end with status 0.
inline void ExpectCleanRelease(CKinoportParent& parent)
{
    EXPECT_EQ(Outcome([&] { parent.ReleaseFactory(); }), "0");
    EXPECT_TRUE(parent.WaitForExit(CKinoportParent::DefaultLimitMs()));
    EXPECT_EQ(parent.GetChild().DescribeStatus(), "exit status 0");
    parent.Close();
}

// A folder under /tmp that only this user can enter (mkdtemp makes it 0700), removed with all it holds;
// path stays empty when it could not be made.
class CPrivateFolder {
public:
    explicit CPrivateFolder(const std::string& name)
    {
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~CPrivateFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    CPrivateFolder(const CPrivateFolder&) = delete;
    CPrivateFolder& operator=(const CPrivateFolder&) = delete;

    std::string path;
};

// A child started, linked and registered at construction. A suite's own class adds its clients as
// members, which go before the child is released here.
class CLinkedChild {
public:
    explicit CLinkedChild(const char* program, const std::vector<std::pair<std::string, std::string>>& settings = {},
                          bool mainThreadServing = false)
        : mLinked((parent.SetMainThreadServing(mainThreadServing),
                   parent.Link(program, settings, CKinoportParent::DefaultLimitMs())))
    {
    }
    virtual ~CLinkedChild()
    {
        if (mLinked)
            ExpectCleanRelease(parent);
    }
    CLinkedChild(const CLinkedChild&) = delete;
    CLinkedChild& operator=(const CLinkedChild&) = delete;

    bool Linked() const { return mLinked; }
    MxModule* Module() { return parent.GetChildModule(); }

    CKinoportParent parent;

private:
    const bool mLinked;
};

// A linked child with the QuickTime client.
class CQTChild : public CLinkedChild {
public:
    explicit CQTChild(const char* program, const std::vector<std::pair<std::string, std::string>>& settings = {})
        : CLinkedChild(program, settings)
    {
        if (Linked())
            qt = std::make_unique<CHostQT64>(Module());
    }
    std::unique_ptr<CHostQT64> qt;
};

// A linked child with the QuickTime client and the client of one further interface.
template <class TClient> class TQTAndClientChild : public CQTChild {
public:
    explicit TQTAndClientChild(const char* program) : CQTChild(program)
    {
        if (Linked())
            client = std::make_unique<TClient>(Module());
    }
    std::unique_ptr<TClient> client;
};

using CQTAndUtilsChild = TQTAndClientChild<CHostUQTUtils64>;

// A linked child with one client of each interface, made in the order named once the link is up and
// released in the reverse order, before the child. Get is for a linked child only.
template <class... TClients> class TClientsChild : public CLinkedChild {
public:
    explicit TClientsChild(const char* program, const std::vector<std::pair<std::string, std::string>>& settings = {},
                           bool mainThreadServing = false)
        : CLinkedChild(program, settings, mainThreadServing)
    {
        if (Linked())
            mClients = std::tuple<std::unique_ptr<TClients>...>{std::make_unique<TClients>(Module())...};
    }
    ~TClientsChild() override { ReleaseLastFirst(std::index_sequence_for<TClients...>{}); }

    template <class T> T& Get() { return *std::get<std::unique_ptr<T>>(mClients); }

private:
    template <size_t... I> void ReleaseLastFirst(std::index_sequence<I...>)
    {
        (std::get<sizeof...(I) - 1 - I>(mClients).reset(), ...);
    }
    std::tuple<std::unique_ptr<TClients>...> mClients;
};

// A suite that shares one child among its tests: SetUpTestSuite makes sChild, and the child is released
// after the last test, which checks that it ended cleanly. TSuite is the suite itself, so that each
// suite has a child of its own.
template <class TSuite, class TChild> class TSharedChildTest : public testing::Test {
protected:
    static void TearDownTestSuite()
    {
        delete sChild;
        sChild = nullptr;
    }
    static inline TChild* sChild = nullptr;
};
