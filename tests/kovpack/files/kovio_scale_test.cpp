// Headers of many keys and files of many blocks: the written order of keys stays what it was
// before the key lists were indexed, and header ends are found where they are.
#include "kovio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kovpack/files/kovio_many_keys.h"
#include "kovpack/files/kovio_scratch.h"

namespace {

namespace fs = std::filesystem;

using kovio_test::Scratch;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ref(const char* name)
{
    return std::string(MORV_TEST_DATA) + "/kovio/" + name;
}

} // namespace

// The fixtures were written by the library before its keys, chains and blocks were indexed:
// the same keys written in the same order must give the same bytes, and reading the old file
// and writing it back must give what the old library gave.
TEST(KovioScale, ManyKeysAreWrittenInTheEarlierOrder)
{
    Scratch dir("kovio_scale_test");
    const std::string written = dir.path("many.kov"), rewritten = dir.path("rewritten.kov");
    ASSERT_EQ(many_keys::write(written), status_success);
    const std::string expect = slurp(ref("many_keys.kov"));
    ASSERT_FALSE(expect.empty());
    EXPECT_TRUE(slurp(written) == expect) << "written order of keys changed";

    ASSERT_EQ(many_keys::rewrite(ref("many_keys.kov"), rewritten), status_success);
    EXPECT_TRUE(slurp(rewritten) == slurp(ref("many_keys_rewritten.kov")))
        << "order of keys read and written back changed";
}

// Every spelling that compares equal finds the one element of a header list, however many
// elements the list holds; deleting it leaves the others.
TEST(KovioScale, HeaderListFindsKeysUnderEverySpelling)
{
    Scratch dir("kovio_scale_test");
    int err = 0, status = 0;
    ASSERT_EQ(kov_new_header("list"), 1);
    for (long k : many_keys::shuffled(3000))
        kov_add_header_element("list", many_keys::key(k).c_str(), std::to_string(k).c_str(), &err,
                               &status);
    struct Case {
        const char* key;
        const char* value; // nullptr: absent
    };
    const Case cases[] = {
        {"History-8", "8"},      {"HISTORY-8", "8"},       {"history - 8", "8"},
        {"KOV_User9", "9"},      {"kov_user9", "9"},       {"sample Name10", "10"},
        {"SAMPLENAME10", "10"},  {"History-8~1", nullptr}, {"History-80~", nullptr},
        {"History-08", nullptr}, {"Zeta 2997", "2997"},    {"Zeta 2998", nullptr},
    };
    for (const Case& c : cases) {
        const char* value = nullptr;
        const int found = kov_search_header_element("list", c.key, &value, &err, &status);
        if (c.value) {
            ASSERT_EQ(found, 1) << c.key;
            EXPECT_STREQ(value, c.value) << c.key;
        } else {
            EXPECT_EQ(found, 0) << c.key;
        }
    }
    kov_delete_header_element("list", "history-8", &err, &status);
    const char* value = nullptr;
    EXPECT_EQ(kov_search_header_element("list", "History-8", &value, &err, &status), 0);
    EXPECT_EQ(kov_search_header_element("list", "History-16", &value, &err, &status), 1);
    // Iteration still visits every element once.
    const char* key = nullptr;
    long n = 0;
    for (kov_first_header_element("list", &key, &value, &err, &status); key;
         kov_next_header_element("list", &key, &value, &err, &status))
        ++n;
    EXPECT_EQ(n, 2999);
}

// A file from another program: LF line ends, the first header padded so that its image starts
// on the block boundary, but an image length that is not a multiple of it, so that the second
// header starts off the boundary. The image data of the second block holds the bytes of an end
// marker exactly one boundary after that header starts; they must stay data.
TEST(KovioScale, ForeignHeaderEndIsNotTakenFromImageData)
{
    Scratch dir("kovio_scale_test");
    const std::size_t lens[] = {1000, 1024, 1024};
    auto header = [&](long n, std::size_t pad_to) {
        std::string h = "{\nKOV_DataBlockID = " + std::to_string(n) +
                        ".Image.Psd ;\nKOV_BinarySize = " + std::to_string(lens[n - 1]) +
                        " ;\nDataType = UnsignedByte ;\nDim_1 = " + std::to_string(lens[n - 1]) +
                        " ;\nDim_2 = 1 ;\nTitle = frame " + std::to_string(n) + " ;\n";
        if (pad_to) h.append(pad_to - h.size() - 3, ' ');
        return h + "\n}\n";
    };
    std::vector<std::string> data(3);
    std::string file;
    for (long n = 1; n <= 3; ++n) {
        std::string& d = data[std::size_t(n - 1)];
        for (std::size_t k = 0; k < lens[n - 1]; ++k) d += char('a' + (k + std::size_t(n)) % 26);
        const std::string h = header(n, n == 1 ? 512 : 0);
        if (n == 2) {
            ASSERT_NE(file.size() % 512, 0u);
            ASSERT_NE((file.size() + 508) % 512, 508u);
            d.replace(512 - 4 - h.size(), 4, "\r\n}\n");
        }
        file += h + d;
    }
    const std::string path = dir.path("foreign.kov");
    std::ofstream(path, std::ios::binary) << file;

    int err = 0, status = 0;
    const int s = kov_open_data_file(path.c_str(), "read", &err, &status);
    ASSERT_EQ(status, status_success);
    for (long n = 1; n <= 3; ++n) {
        long* dim = nullptr;
        std::size_t size = 0;
        void* pixels = nullptr;
        long type = 0, offset = 0, order = 0, raster = 0;
        kov_read_data_raw(s, n, 1, &dim, &size, &pixels, &type, &offset, &order, &raster, &err,
                          &status);
        ASSERT_EQ(status, status_success) << "image " << n;
        ASSERT_EQ(size, lens[n - 1]) << "image " << n;
        EXPECT_TRUE(std::string(static_cast<const char*>(pixels), size) == data[std::size_t(n - 1)])
            << "image " << n;
    }
    kov_close_data_file(s, &err, &status);
}
