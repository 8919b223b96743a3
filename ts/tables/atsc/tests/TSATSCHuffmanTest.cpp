// The Huffman decoder over the committed title and description tables: their structure, a round trip through
// an encoder derived from the trees, the sample encodings and the decoder's bounds.

#include "ts/tables/atsc/TSATSCStrings.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Table {
    const uint8_t* bytes;
    int32_t size;
    int32_t Tree(int prior) const { return bytes[2 * prior] << 8 | bytes[2 * prior + 1]; }
    int32_t TreeEnd(int prior) const { return prior == 127 ? size : Tree(prior + 1); }
};

Table Get(int type)
{
    Table t{};
    t.bytes = ATSC_HuffmanTable(type, &t.size);
    return t;
}

using Code = std::vector<int>;

// Every leaf's code in one tree; checks along the way that each node is inside the tree and visited once.
void Walk(const Table& t, int prior, int node, Code& path, std::map<int, Code>& codes, std::vector<int>& visits,
          double& kraft)
{
    const int32_t nodes = (t.TreeEnd(prior) - t.Tree(prior)) / 2;
    ASSERT_LT(node, nodes) << "prior " << prior;
    ASSERT_LE(++visits[node], 1) << "prior " << prior << " node " << node;
    for (int b = 0; b < 2; ++b) {
        const uint8_t branch = t.bytes[t.Tree(prior) + 2 * node + b];
        path.push_back(b);
        if (branch & 0x80) {
            kraft += 1.0 / double(1ull << path.size());
            codes.emplace(branch & 0x7F, path);   // the escape/escape trees keep the first
        } else {
            Walk(t, prior, branch, path, codes, visits, kraft);
        }
        path.pop_back();
    }
}

struct Encoder {
    std::vector<std::map<int, Code>> codes;   // per prior character

    explicit Encoder(const Table& t) : codes(128)
    {
        for (int p = 0; p < 128; ++p) {
            std::vector<int> visits(size_t(t.size), 0);
            Code path;
            double kraft = 0;
            Walk(t, p, 0, path, codes[p], visits, kraft);
        }
    }
    void Put(std::vector<int>& bits, const Code& c) { bits.insert(bits.end(), c.begin(), c.end()); }
    void PutChar(std::vector<int>& bits, int prior, int c)
    {
        const auto& tree = codes[prior & 0x7F];
        auto it = tree.find(c);
        if (c < 0x80 && c != 0x1B && it != tree.end()) {
            Put(bits, it->second);
            return;
        }
        Put(bits, tree.at(0x1B));
        for (int i = 7; i >= 0; --i)
            bits.push_back((c >> i) & 1);
    }
    std::vector<uint8_t> Encode(const std::string& text, bool terminate, int64_t* bitCount = nullptr)
    {
        std::vector<int> bits;
        int prior = 0;
        for (unsigned char c : text) {
            PutChar(bits, prior, c);
            prior = c;
        }
        if (terminate)
            PutChar(bits, prior, 0);
        if (bitCount)
            *bitCount = int64_t(bits.size());
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            out[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
        return out;
    }
};

std::string Decode(int type, const std::vector<uint8_t>& bytes, int64_t bits = -1)
{
    // An exact-size heap copy, so that a read past the bytes shows under ASan.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    std::vector<uint8_t> out(kATSCTextBufferSize, 0xAA);
    const int32_t n = ATSC_HuffmanDecode(type, copy.get(), bits < 0 ? int64_t(bytes.size()) * 8 : bits, out.data());
    EXPECT_EQ(out[size_t(n)], 0);
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
}

class HuffmanTable : public testing::TestWithParam<int> {};

TEST_P(HuffmanTable, OffsetsAndTreesFormFullPrefixCodes)
{
    const Table t = Get(GetParam());
    ASSERT_NE(t.bytes, nullptr);
    EXPECT_EQ(t.size, GetParam() == 1 ? 1940 : 1782);
    for (int p = 0; p < 128; ++p) {
        SCOPED_TRACE(p);
        EXPECT_EQ(t.Tree(p) % 2, 0);
        EXPECT_GE(t.Tree(p), 256);
        EXPECT_LT(t.Tree(p), t.size);
        EXPECT_LT(t.Tree(p), t.TreeEnd(p));
        std::vector<int> visits(size_t(t.size), 0);
        std::map<int, Code> codes;
        Code path;
        double kraft = 0;
        Walk(t, p, 0, path, codes, visits, kraft);
        EXPECT_DOUBLE_EQ(kraft, 1.0);
        const int32_t nodes = (t.TreeEnd(p) - t.Tree(p)) / 2;
        for (int n = 0; n < nodes; ++n)
            EXPECT_EQ(visits[size_t(n)], 1) << "node " << n << " unreachable";
        EXPECT_TRUE(codes.count(0x1B)) << "no escape";
    }
}

TEST_P(HuffmanTable, RoundTripsEveryCharacterInEveryContext)
{
    const int type = GetParam();
    Encoder encoder(Get(type));
    std::string set;
    for (int c = 1; c < 256; ++c)
        set.push_back(char(c));   // printable ASCII through the trees, the rest escaped
    // Every character at the start (context 0) ...
    for (unsigned char c : set) {
        const std::string text(1, char(c));
        ASSERT_EQ(Decode(type, encoder.Encode(text, true)), text) << int(c);
    }
    // ... and after every prior character, escaped ones above 0x7F folding onto their low 7 bits.
    for (int p = 1; p < 256; ++p) {
        std::string text;
        for (unsigned char c : set) {
            text.push_back(char(p));
            text.push_back(char(c));
        }
        ASSERT_EQ(Decode(type, encoder.Encode(text, true)), text) << "prior " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(TitleAndDescription, HuffmanTable, testing::Values(1, 2));

TEST(HuffmanDecode, SampleEncodings)
{
    struct Case {
        int type;
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {1, {0x5E, 0x00}, "TV"},
        {2, {0xD8, 0xE5, 0xD0}, "TV."},
        {1, {0xE9, 0x6C, 0xD2, 0x90, 0xB0, 0x29, 0x24, 0x00}, "Lorem ipsum"},
        {2, {0x9C, 0xEC, 0xFE, 0xA3, 0x33, 0x2F, 0xF5, 0x80}, "Lorem ipsum."},
        {1, {0xE9, 0x6D, 0x78, 0xDA, 0x52, 0x16, 0x05, 0x24, 0x80}, "Lorem ipsum"},
        {2, {0x9C, 0xED, 0xCD, 0xB7, 0xD4, 0x66, 0x65, 0xFE, 0xB0}, "Lorem ipsum."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decode(c.type, c.bytes), c.text) << c.text;
}

TEST(HuffmanDecode, TruncatedEncodingKeepsTheWholeCharacters)
{
    Encoder encoder(Get(2));
    const std::string text = "Evening news\xE9!";
    int64_t bits = 0;
    const std::vector<uint8_t> full = encoder.Encode(text, true, &bits);
    ASSERT_EQ(Decode(2, full), text);
    // Cut at every bit: the result is always a prefix, and grows to the whole text.
    size_t longest = 0;
    for (int64_t cut = 0; cut < bits; ++cut) {
        const std::string got = Decode(2, full, cut);
        ASSERT_EQ(text.compare(0, got.size(), got), 0) << cut;
        ASSERT_GE(got.size(), longest);
        longest = got.size();
    }
    EXPECT_EQ(longest, text.size());   // the end symbol is all that the last cuts lack
    // Whole bytes cut off: the decoder reads only the bytes it was given (exact-size buffers under ASan).
    for (size_t n = 0; n < full.size(); ++n) {
        const std::vector<uint8_t> part(full.begin(), full.begin() + long(n));
        EXPECT_EQ(text.compare(0, Decode(2, part).size(), Decode(2, part)), 0);
    }
}

TEST(HuffmanDecode, StopsAt4095Characters)
{
    Encoder encoder(Get(1));
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text.push_back(char('a' + i % 26));
    const std::vector<uint8_t> bytes = encoder.Encode(text, true);
    ASSERT_GT(bytes.size(), 255u);   // more than any segment carries
    EXPECT_EQ(Decode(1, bytes), text.substr(0, 4095));
}

TEST(HuffmanDecode, OtherCompressionTypesDecodeNothing)
{
    EXPECT_EQ(Decode(3, {0x5E, 0x00}), "");
    EXPECT_EQ(Decode(0, {0x5E, 0x00}), "");
}

}   // namespace
