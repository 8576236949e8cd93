// kov_list_blocks: every block of a file with its chain, number, stored form and place, the
// places checked against the text listing of kov_dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kovio.h"
#include "kovio_scratch.h"

namespace {

using kovio_test::Scratch;

// One block the test writes: its number and chain, the stored data type and compression, and its
// dimension array. A type or compression of 0 leaves the library's default. The first element of
// dim counts the dimensions that follow it.
struct Written {
    long number, chain, type, compression;
    std::vector<long> dim;
};

// Header and binary positions by (chain key, block key), read from kov_dump format 10000.
std::map<std::pair<std::string, std::string>, std::pair<unsigned long, unsigned long>>
dumped_places(int stream)
{
    // The dump goes to an anonymous temporary file, which is rewound and then scanned one line at
    // a time.
    std::FILE* f = std::tmpfile();
    kov_dump(f, stream, 10000, nullptr, nullptr, nullptr);
    std::rewind(f);
    std::map<std::pair<std::string, std::string>, std::pair<unsigned long, unsigned long>> out;
    char line[256];
    std::string chain, block;
    // Lines of up to 255 characters are read. The chain and block lines set the current keys, so
    // each position line is filed under the chain and block named most recently above it.
    while (std::fgets(line, sizeof line, f)) {
        char word[128];
        unsigned long pos = 0;
        // %127s stops at the first blank and leaves room for the terminator in the 128-byte word.
        if (std::sscanf(line, "chain = %127s", word) == 1) chain = word;
        if (std::sscanf(line, "  block = %127s", word) == 1) block = word;
        // A header position and a binary position land in the same map entry, first and second,
        // whichever line comes first.
        if (std::sscanf(line, "   HeaderBlockPos = %lu", &pos) == 1)
            out[{chain, block}].first = pos;
        if (std::sscanf(line, "   BinaryBlockPos = %lu", &pos) == 1)
            out[{chain, block}].second = pos;
    }
    std::fclose(f);
    return out;
}

// Writes five blocks with a general block, reopens the file for reading and checks each listed
// block against what was written and against the positions in the dump.
TEST(KovListing, ListsEveryBlockWithItsChainFormAndPlace)
{
    // Scratch frees the library's state before and after and removes its directory, so a failed
    // assertion leaves no stream open for the next test.
    Scratch scratch("kov_listing");
    const std::string name = scratch.path("list.kov");
    // Chain 25 has a key but no number the listing can give it.
    const Written written[] = {
        {1, 1, 0, 0, {2, 4, 3}},
        {1, -1, 0, 0, {2, 4, 3}},
        {3, 1, UnsignedShort, 2, {2, 16, 8}}, // compressible: 256 bytes alike
        {1, 2, DoubleValue, 0, {1, 7}},
        {4, 25, 0, 0, {2, 2, 2}},
    };
    // The library's settings go back to their defaults however the test ends.
    struct Settings {
        // Runs however the test ends, including an ASSERT that returns early, so the next test
        // starts with the default type, compression and no general block.
        ~Settings()
        {
            kov_set_datatype(0);
            kov_set_datacompression(0);
            kov_general_block(0);
        }
    } settings;
    int err = 0, status = 0;
    // The general block is written into the file but, as the expected list shows, does not appear
    // in the listing.
    kov_general_block(1);
    int s = kov_open_data_file(name.c_str(), "new", &err, &status);
    ASSERT_GE(s, 0);
    // 128 floats cover the largest image, 16 x 8. Every block reads its pixels from the front of
    // this one buffer.
    const std::vector<float> data(128, 2.0f);
    for (const Written& w : written) {
        // Type and compression are library settings, so each must be set before the write of the
        // block it applies to.
        kov_set_datatype(w.type);
        kov_set_datacompression(w.compression);
        kov_write_data(s, w.number, w.chain, w.dim.data(), data.data(), MFloat, &err, &status);
        ASSERT_EQ(status, 0);
    }
    kov_set_datatype(0);
    kov_set_datacompression(0);
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);

    s = kov_open_data_file(name.c_str(), "read", &err, &status);
    ASSERT_GE(s, 0);
    std::vector<KovBlockListing> list;
    // kov_list_blocks returns 1 on success and fills the caller's vector.
    ASSERT_EQ(kov_list_blocks(s, &list, &err, &status), 1);
    EXPECT_EQ(status, 0);
    const auto places = dumped_places(s);
    // Chains in the order of their keys, blocks in numeric order; no general block.
    struct Expected {
        const char* key;
        long chain;
        // Index into the written array of the block expected at this place in the list.
        std::size_t written;
    };
    // Image.Error sorts before Image.Psd, and Image.Psd.2 sorts before Image.Psd.25. Within
    // Image.Psd, block 1 comes before block 3. The chain with key Image.Psd.25 is listed with
    // DataChain 0.
    const Expected expected[] = {
        {"Image.Error", -1, 1}, {"Image.Psd", 1, 0},    {"Image.Psd", 1, 2},
        {"Image.Psd.2", 2, 3},  {"Image.Psd.25", 0, 4},
    };
    ASSERT_EQ(list.size(), std::size(expected));
    for (std::size_t k = 0; k < list.size(); ++k) {
        const KovBlockListing& b = list[k];
        const Written& w = written[expected[k].written];
        SCOPED_TRACE(b.ChainKey + " " + b.BlockKey);
        EXPECT_TRUE(b.Readable);
        EXPECT_EQ(b.ChainKey, expected[k].key);
        EXPECT_EQ(b.DataChain, expected[k].chain);
        EXPECT_EQ(b.DataNumber, w.number);
        EXPECT_EQ(b.BlockKey, std::to_string(w.number));
        EXPECT_EQ(b.Dim, w.dim);
        // Type 0 was the default, listed as FloatValue; compression 0 is listed as 1.
        EXPECT_EQ(b.DataType, w.type ? w.type : FloatValue);
        EXPECT_EQ(b.ByteOrder, kov_byteorder());
        EXPECT_EQ(b.Compression, w.compression ? w.compression : 1);
        EXPECT_EQ(b.RasterConfiguration, 1);
        // The data sits in this file, so no separate binary file is named.
        EXPECT_TRUE(b.BinaryFileName.empty());
        const auto place = places.find({b.ChainKey, b.BlockKey});
        ASSERT_NE(place, places.end());
        EXPECT_EQ(b.HeaderPos, place->second.first);
        EXPECT_EQ(b.BinaryPos, place->second.second);
        // Each binary section starts right after its header, and both places must match the dump.
        EXPECT_EQ(b.BinaryPos, b.HeaderPos + b.HeaderLen);
        EXPECT_GT(b.BinaryLen, 0u);
    }
    kov_close_data_file(s, &err, &status);
}

TEST(KovListing, HeaderThatCannotBeReadIsMarkedAndStreamsAreChecked)
{
    Scratch scratch("kov_listing");
    const std::string name = scratch.path("two.kov");
    int err = 0, status = 0;
    int s = kov_open_data_file(name.c_str(), "new", &err, &status);
    const long dim[] = {2, 2, 2};
    const float pixels[] = {1, 2, 3, 4};
    kov_write_data(s, 1, 1, dim, pixels, MFloat, &err, &status);
    kov_write_data(s, 2, 1, dim, pixels, MFloat, &err, &status);
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);

    s = kov_open_data_file(name.c_str(), "read", &err, &status);
    ASSERT_GE(s, 0);
    std::vector<KovBlockListing> list;
    ASSERT_EQ(kov_list_blocks(s, &list, &err, &status), 1);
    ASSERT_EQ(list.size(), 2u);
    // The second header is spoilt after the file was opened: it is read again for the listing.
    {
        // The file is changed behind the open stream: two bytes at the start of block 2's header
        // are overwritten.
        std::fstream f(name, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(list[1].HeaderPos));
        f << "xx";
    }
    // Listing again reads the headers from disk. The listing still succeeds, with the spoilt block
    // marked unreadable, keyed 2 and without dimensions.
    ASSERT_EQ(kov_list_blocks(s, &list, &err, &status), 1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].Readable);
    EXPECT_EQ(list[0].Dim, (std::vector<long>{2, 2, 2}));
    EXPECT_FALSE(list[1].Readable);
    EXPECT_TRUE(list[1].Dim.empty());
    EXPECT_EQ(list[1].BlockKey, "2");
    kov_close_data_file(s, &err, &status);

    struct Case {
        const char* what;
        int stream;
        std::vector<KovBlockListing>* list;
        int error;
    };
    // The stream was closed above, so s gives NoFileOpen. KovMaxFiles is one past the last stream
    // index. A null list fails with RoutineFailed.
    const Case cases[] = {
        {"closed stream", s, &list, NoFileOpen},
        {"stream out of range", KovMaxFiles, &list, InvalidStream},
        {"no list", s, nullptr, RoutineFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is given one element first, so the check below shows that a failed call empties
        // it.
        list.assign(1, KovBlockListing{});
        EXPECT_EQ(kov_list_blocks(c.stream, c.list, &err, &status), 0);
        EXPECT_EQ(status, status_error);
        EXPECT_EQ(err, c.error);
        if (c.list) {
            EXPECT_TRUE(list.empty());
        }
    }
}

} // namespace
