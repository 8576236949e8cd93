// kov_info run as a user runs it: the listing of files with images and variances in several
// stored forms, the header and history of one image, and the answers to unreadable files.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kovpack/files/h5_files.h"
#include "look_support.h"

namespace {

using namespace look_test;
using program_test::TempDir;
namespace fs = program_test::fs;

// The listing lines of a file as words, after its heading and column names.
std::vector<std::vector<std::string>> rows(const std::string& out, const std::string& file)
{
    // Nothing is collected until a line starts with the file name and a colon, so an output
    // without that heading gives an empty result, which the error cases use to tell that a file
    // was not listed at all.
    std::vector<std::vector<std::string>> result;
    std::istringstream in(out);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // rfind with position 0 can match only at the start, so this is a starts-with test on the
        // heading.
        if (line.rfind(file + ":", 0) == 0) {
            inside = true;
            std::getline(in, line); // column names
            continue;
        }
        if (!inside) continue;
        // The first line after the heading that is not indented by two spaces ends the block, so
        // rows of a later file in the same output are never mixed in.
        if (line.rfind("  ", 0) != 0) break;
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string w; words >> w;) row.push_back(w);
        result.push_back(row);
    }
    return result;
}

// Two images of 40 x 30 pixels with variances: image 2 stored as 16-bit integers, the
// variances of image 2 compressed.
void write_two(const fs::path& file)
{
    // 1200 values fill 40 x 30 pixels; k % 7 gives whole numbers from 0 to 6.
    std::vector<float> data(1200);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = float(k % 7);
    // The first entry is the count of dimensions, followed by the two sides.
    const long dim[3] = {2, 40, 30};
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "new", &err, &status);
    ASSERT_EQ(status, 0);
    // Type and compression are settings that outlive one write, so each write resets them to 0;
    // without that, the variances of image 2 would inherit SignedShort, and the listing expects
    // them as FloatValue.
    auto put = [&](long number, long chain, long type, long compression) {
        kov_set_datatype(type);
        kov_set_datacompression(compression);
        kov_write_data(s, number, chain, dim, data.data(), MFloat, &err, &status);
        kov_set_datatype(0);
        kov_set_datacompression(0);
        ASSERT_EQ(status, 0);
    };
    put(1, 1, 0, 0);
    put(1, -1, 0, 0);
    // Keys written to image 2, chain 1, before its data; the -H 2 case below expects them among
    // the header and the history.
    kov_write_header_line(s, 2, 1, "Title", "second frame", &err, &status);
    kov_write_header_line(s, 2, 1, "History-1", "morv_log -omod n a.kov b.kov", &err, &status);
    kov_write_header_line(s, 2, 1, "History-2", "morv_log b.kov c.kov", &err, &status);
    put(2, 1, SignedShort, 0);
    put(2, -1, 0, 2);
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);
}

TEST(KovInfo, ListsEveryImageAndChainWithItsStoredFormAndPlace)
{
    TempDir tmp;
    write_two(tmp.path / "two.kov");
    const ToolRun r = run(KOV_INFO_BINARY, tmp.path, "two.kov");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("two.kov: 4 images\n"), std::string::npos) << r.out;
    const auto list = rows(r.out, "two.kov");
    ASSERT_EQ(list.size(), 4u) << r.out;
    // Both the writing here and the expected column use the byte order of the machine that runs
    // the test.
    const std::string order = kov_byteorder2string(kov_byteorder());
    // image, chain, dimensions, type, byte order, compression; image after image
    const std::vector<std::vector<std::string>> expected = {
        {"1", "1", "40x30", "FloatValue", order, "None"},
        {"1", "-1", "40x30", "FloatValue", order, "None"},
        {"2", "1", "40x30", "SignedShort", order, "None"},
        {"2", "-1", "40x30", "FloatValue", order, "GzipCompression"},
    };
    for (std::size_t k = 0; k < expected.size(); ++k) {
        // Each row has six describing words and then four places: header position, header size,
        // data position and data size, at words 6 to 9.
        ASSERT_EQ(list[k].size(), 10u) << r.out;
        EXPECT_EQ(std::vector<std::string>(list[k].begin(), list[k].begin() + 6), expected[k]);
    }
    // In file order the blocks tile the file: each header is followed by its data, each data
    // section by the next header, the last one ends the file.
    struct Place {
        unsigned long header_pos, header_size, data_pos, data_size;
    };
    std::vector<Place> places;
    for (const auto& row : list)
        places.push_back(
            {std::stoul(row[6]), std::stoul(row[7]), std::stoul(row[8]), std::stoul(row[9])});
    // The listing is in image order, which need not be file order, so the blocks are sorted by
    // where their headers start before being walked.
    std::sort(places.begin(), places.end(),
              [](const Place& a, const Place& b) { return a.header_pos < b.header_pos; });
    // Example: a header at 0 of 8192 bytes puts its data at 8192, and 5120 bytes of data put the
    // next header at 13312.
    unsigned long end = 0;
    for (const Place& p : places) {
        EXPECT_EQ(p.header_pos, end);
        EXPECT_EQ(p.data_pos, p.header_pos + p.header_size);
        EXPECT_EQ(p.data_size % 512, 0u); // sections end on the block boundary
        end = p.data_pos + p.data_size;
    }
    EXPECT_EQ(end, fs::file_size(tmp.path / "two.kov"));
    EXPECT_EQ(places[0].header_size, 8192u); // the default minimum header size
    // 40 x 30 floats of 4 bytes is 4800, rounded up to the next multiple of 512, which is 5120.
    EXPECT_EQ(places[0].data_size, 5120u);   // 4800 bytes of floats, padded
}

TEST(KovInfo, ListsTheFramesOfABslFile)
{
    TempDir tmp;
    // Two frames of 4 x 3 pixels of 4 bytes each: 96 zero bytes.
    std::ofstream(tmp.path / "frames.bin", std::ios::binary) << std::string(2 * 4 * 3 * 4, '\0');
    std::ofstream(tmp.path / "run.hdr")
        << "ToolRun title\nsecond line\n4 3 2 0 0 0 0 0 0 0\nframes.bin\n";
    const ToolRun r = run(KOV_INFO_BINARY, tmp.path, "run.hdr");
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto list = rows(r.out, "run.hdr");
    ASSERT_EQ(list.size(), 2u) << r.out;
    for (std::size_t k = 0; k < 2; ++k) {
        // This listing has twelve words per row, the last one being the path of the data file.
        ASSERT_EQ(list[k].size(), 12u) << r.out;
        EXPECT_EQ(list[k][0], std::to_string(k + 1));
        EXPECT_EQ(list[k][2], "4x3");
        EXPECT_EQ(list[k][3], "FloatValue");
        // A frame is 4 x 3 x 4 = 48 bytes, so frame k + 1 starts at k * 48: 0, then 48.
        EXPECT_EQ(list[k][8], std::to_string(k * 48)); // the frames lie one after the other
        EXPECT_EQ(list[k][9], "48");
        EXPECT_EQ(fs::path(list[k][11]).filename(), "frames.bin");
    }
}

TEST(KovInfo, ListsTheFramesOfAnHdf5SeriesAndNamesAMissingFilter)
{
    REQUIRE_H5_FILES();
    TempDir tmp;
    const std::string master = h5_test::files().path("master.h5");
    // The path is quoted so that it reaches the tool as a single word.
    ToolRun r = run(KOV_INFO_BINARY, tmp.path, "'" + master + "'");
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto list = rows(r.out, master);
    ASSERT_EQ(list.size(), 5u) << r.out;
    for (std::size_t k = 0; k < list.size(); ++k) {
        ASSERT_GE(list[k].size(), 6u) << r.out;
        EXPECT_EQ(list[k][0], std::to_string(k + 1));
        EXPECT_EQ(list[k][2], "4x5");
        EXPECT_EQ(list[k][3], "UnsignedInteger");
    }
    // Without the plugin folder the bitshuffle data file cannot be read: the message names
    // the filter the file asks for.
    r = run(KOV_INFO_BINARY, tmp.path, "'" + master + "'", "HDF5_PLUGIN_PATH=" + tmp.path.string());
    // The plugin path points at the empty temporary directory, so no filter plugin can be found
    // there.
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.err.find("bitshuffle"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("filter id 32008"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("data_000001"), std::string::npos) << r.err;
}

TEST(KovInfo, PrintsTheHeaderAndHistoryOfOneImage)
{
    TempDir tmp;
    write_two(tmp.path / "two.kov");
    struct Case {
        std::string args;
        std::vector<std::string> said; // each on standard output, in this order
    };
    const Case cases[] = {
        {"-H 2 two.kov",
         {"header of image 2 (chain 1) of two.kov:\n", "  DataType = SignedShort\n",
          "  Title = second frame\n", "history of image 2 (chain 1) of two.kov:\n",
          "  History-1 = morv_log -omod n a.kov b.kov\n  History-2 = morv_log b.kov c.kov\n"}},
        {"--header 1 --chain -1 two.kov",
         {"header of image 1 (chain -1) of two.kov:\n", "  Dim_1 = 40\n",
          "history of image 1 (chain -1) of two.kov:\n  (none)\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(KOV_INFO_BINARY, tmp.path, c.args);
        ASSERT_EQ(r.exit, 0) << r.err;
        // The search goes on from the last match, so the pieces must appear in the order given;
        // once one is missing, at is npos and every later search fails as well.
        std::size_t at = 0;
        for (const std::string& s : c.said) {
            at = r.out.find(s, at);
            EXPECT_NE(at, std::string::npos) << s << "\n" << r.out;
        }
    }
}

TEST(KovInfo, UnreadableFileGivesTheLibrarysMessageAndExitStatus)
{
    TempDir tmp;
    write_two(tmp.path / "two.kov");
    // The header is opened but never closed, so the file cannot be read as an image file.
    std::ofstream(tmp.path / "junk.kov") << "{\r\nDim_1 = 3 ;\r\nno end\r\n";
    struct Case {
        const char* what;
        std::string args;
        int exit;
        std::vector<std::string> err; // each on standard error
        // When true, the four rows of two.kov must still be listed even though another argument
        // failed.
        bool listed;                  // two.kov listed all the same
    };
    const Case cases[] = {
        {"missing file",
         "none.kov two.kov",
         1,
         {"kov_info: cannot read none.kov\nCouldNotOpenFile\nnone.kov: No such file"},
         true},
        {"no image file", "junk.kov", 1, {"kov_info: cannot read junk.kov\n"}, false},
        {"a directory", ". two.kov", 1, {"CouldNotOpenFile\n", "not a regular file"}, true},
        {"missing image", "-H 7 two.kov", 1, {"image 7 (chain 1) of two.kov does not exist"}, true},
        {"unknown option", "--all two.kov", 2, {"unknown option --all", "usage: kov_info"}, false},
        {"header number missing", "two.kov -H", 2, {"-H needs a whole number"}, false},
        {"no file", "", 2, {"usage: kov_info"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = run(KOV_INFO_BINARY, tmp.path, c.args);
        // Exit 1 is for files that cannot be read, exit 2 for wrong arguments, which stop the run
        // before any listing.
        EXPECT_EQ(r.exit, c.exit);
        for (const std::string& s : c.err) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        // rows gives zero when the heading for two.kov never appears, which is how the cases that
        // stop early are told apart.
        EXPECT_EQ(rows(r.out, "two.kov").size(), c.listed ? 4u : 0u) << r.out;
    }
    // Asking for help is no error: the usage goes to standard output, at its very start, with exit
    // 0.
    const ToolRun help = run(KOV_INFO_BINARY, tmp.path, "-h");
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(help.out.rfind("usage: kov_info", 0), 0u) << help.out;
}

} // namespace
