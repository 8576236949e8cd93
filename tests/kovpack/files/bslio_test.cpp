/*
 * Tests the BSL header reader, both directly and through the KOV file library. A text header names
 * binary float files, and each memory in it becomes a chain whose frames are read back as images.
 * Every test builds its files in a scratch directory owned by BslFiles, which resets the library
 * and its input byte order before and after, so no test sees another's open entries. put and
 * put_floats write header text and raw frames; read_frame and header_string read them back,
 * returning an empty vector or "<absent>" on failure.
 */
#include "bslio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kovio.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory; the file library and its BSL byte order setting are reset around a test.
class BslFiles {
  public:
    BslFiles()
    {
        reset();
        char tmpl[] = "/tmp/bslio_test_XXXXXX";
        // mkdtemp fills in the trailing X characters of tmpl in place and creates the directory,
        // so the buffer must be a modifiable array.
        dir_ = mkdtemp(tmpl);
    }
    ~BslFiles()
    {
        reset();
        std::error_code ec;
        // The error_code overload keeps a failing removal from throwing out of the destructor.
        fs::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

  private:
    static void reset()
    {
        kov_free_all();
        // Setting 0 is restored so that a test which changes the byte order leaves the next test
        // at the default; the byte order test expects 0 to read as LowByteFirst.
        kov_set_bsl_input_byteorder(0);
    }
    std::string dir_;
};

// Puts the working directory back when the test leaves.
class KeepCwd {
  public:
    KeepCwd() : cwd_(fs::current_path()) {}
    ~KeepCwd() { fs::current_path(cwd_); }

  private:
    fs::path cwd_;
};

void put(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Writes floats at a byte position of a file that is first made size bytes long.
void put_floats(const std::string& path, std::uintmax_t size, std::uintmax_t pos,
                const std::vector<float>& v, bool swap = false)
{
    {
        // Append mode creates a missing file without truncating an existing one, so bytes written
        // earlier survive the resize below.
        std::ofstream create(path, std::ios::binary | std::ios::app);
    }
    // Growing the file pads it with zero bytes, which is why frames that are never written read
    // back as zeros.
    fs::resize_file(path, size);
    std::string bytes(v.size() * 4, '\0');
    if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
    // Reversing the four bytes of each float stores it in the opposite byte order to the
    // machine's.
    if (swap)
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
            std::swap(bytes[i], bytes[i + 3]);
            std::swap(bytes[i + 1], bytes[i + 2]);
        }
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(pos));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> ramp(std::size_t n, float step)
{
    std::vector<float> v(n);
    // Value i is i*step - 7.25; with step 0.5 this gives -7.25, -6.75, -6.25, so a frame read from
    // the wrong place compares unequal.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step - 7.25f;
    return v;
}

struct Status {
    // -99 tells apart a field the library call left untouched.
    int err = -99;
    int status = -99;
};

// Reads an image as floats through the file library; empty on failure.
std::vector<float> read_frame(int stream, long number, long chain, Status& s, long* dim1 = nullptr,
                              long* dim2 = nullptr)
{
    long* dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    // A return other than 1, or a status other than success, yields an empty vector, which differs
    // from every non-empty frame it is compared with.
    if (kov_read_data(stream, number, chain, &dim, &size, &data, MFloat, &s.err, &s.status) != 1 ||
        s.status != status_success)
        return {};
    if (dim1) *dim1 = dim[1];
    if (dim2) *dim2 = dim[2];
    // The element count comes from the dimension array, not from size.
    const long n = kov_dim_product(dim);
    const float* p = static_cast<const float*>(data);
    return std::vector<float>(p, p + n);
}

std::string header_string(int stream, long number, long chain, const char* key)
{
    Status s;
    const char* text = nullptr;
    if (kov_read_header_string(stream, number, chain, key, &text, &s.err, &s.status) != 1 ||
        s.status != status_success)
        return "<absent>";
    return text;
}

// Bytes in one 512 x 256 float frame: 512 * 256 * 4 = 524288.
constexpr std::uintmax_t FrameA = 512 * 256 * 4;

TEST(Bslio, TwoMemoriesBecomeChainsOfFrames)
{
    BslFiles files;
    // Memory 2's indicator ends in text (one integer 0); the last indicator has no file name.
    const std::string hdr = files.path("run.hdr");
    // The spaces around the title are expected to be trimmed away. Memory 1 has 512 x 256 pixels
    // and 3 frames in frames1.bin; memory 2 has 100 x 100 pixels and 1 frame in frames2.bin.
    put(hdr, "  Run 17  \nsubtitle\n"
             "512 256 3 0 0 0 0 0 0 0\nframes1.bin\n"
             "100 100 1 0 0 0 0 0 0 junk\nframes2.bin\n"
             "4 4 1 0 0 0 0 0 0 0\n");
    const std::vector<float> third = ramp(512 * 256, 0.5f), other = ramp(100 * 100, -0.25f);
    // Only the third frame of frames1.bin gets data, at byte 2 * FrameA; frames 1 and 2 stay zero.
    put_floats(files.path("frames1.bin"), 3 * FrameA, 2 * FrameA, third);
    put_floats(files.path("frames2.bin"), 100 * 100 * 4, 0, other);

    int bsl = open_bsl_file(hdr.c_str(), "read");
    ASSERT_GE(bsl, 0);
    const char *first = nullptr, *second = nullptr;
    ASSERT_EQ(read_bsl_file_headers(bsl, &first, &second), 0);
    EXPECT_STREQ(first, "Run 17");
    EXPECT_STREQ(second, "subtitle");
    long lo = 0, hi = 0;
    ASSERT_EQ(bsl_memory_range(bsl, &lo, &hi), 0);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 2);
    ASSERT_EQ(bsl_frame_range(bsl, 1, &lo, &hi), 0);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    ASSERT_EQ(bsl_frame_range(bsl, 2, &lo, &hi), 0);
    EXPECT_EQ(hi, 1);
    // There is no memory 3, so the call returns -1.
    EXPECT_EQ(bsl_frame_range(bsl, 3, &lo, &hi), -1);
    const BslDataSpec* frame_data = read_bsl_data_spec(bsl, 1, 3);
    ASSERT_NE(frame_data, nullptr);
    // Frame 3 starts after two whole frames: 2 * 524288 = 1048576 bytes.
    EXPECT_EQ(frame_data->BinaryFilePos, 1048576u);
    EXPECT_EQ(frame_data->BinaryFileLen, FrameA);
    EXPECT_EQ(frame_data->BinaryFileName, files.path("frames1.bin"));
    EXPECT_EQ(frame_data->Dim[1], 512);
    EXPECT_EQ(frame_data->Dim[2], 256);
    // Frame indices outside a memory, such as frame 4 of memory 1 or frame 0 of memory 2, give
    // null.
    EXPECT_EQ(read_bsl_data_spec(bsl, 1, 4), nullptr);
    EXPECT_EQ(read_bsl_data_spec(bsl, 2, 0), nullptr);
    EXPECT_EQ(close_bsl_file(bsl), 0);
    // A second close of the same handle fails with -1.
    EXPECT_EQ(close_bsl_file(bsl), -1);

    // The same file through the file library, read like any KOV file.
    Status s;
    int stream = kov_open_data_file(hdr.c_str(), "read", &s.err, &s.status);
    ASSERT_GE(stream, 0) << kov_report_data_error(s.err);
    // Through the library each memory is a chain, and its frames are image numbers 1 up to the
    // frame count.
    ASSERT_EQ(kov_search_minmax_number(stream, 1, &lo, &hi, &s.err, &s.status), 1);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);
    ASSERT_EQ(kov_search_minmax_number(stream, 2, &lo, &hi, &s.err, &s.status), 1);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 1);
    EXPECT_EQ(kov_test_header(stream, 1, 3, &s.err, &s.status), 0);
    // Title and SubTitle come from the two header lines for any image of any chain, and each frame
    // is reported as uncompressed floats.
    EXPECT_EQ(header_string(stream, 2, 1, "Title"), "Run 17");
    EXPECT_EQ(header_string(stream, 1, 2, "SubTitle"), "subtitle");
    EXPECT_EQ(header_string(stream, 3, 1, "DataType"), "FloatValue");
    EXPECT_EQ(header_string(stream, 3, 1, "Compression"), "None");
    long d1 = 0, d2 = 0;
    EXPECT_EQ(read_frame(stream, 3, 1, s, &d1, &d2), third);
    EXPECT_EQ(d1, 512);
    EXPECT_EQ(d2, 256);
    // Image 1 of chain 2 is memory 2's only frame.
    EXPECT_EQ(read_frame(stream, 1, 2, s, &d1, &d2), other);
    EXPECT_EQ(d1, 100);
    // Back to the first chain: its header stayed in memory, its data come from the file again.
    EXPECT_EQ(read_frame(stream, 3, 1, s), third);
    EXPECT_EQ(read_frame(stream, 1, 1, s), std::vector<float>(512 * 256, 0.0f));
    // A BSL stream is read-only, so writing a header value is refused with FileIsNotWritable.
    EXPECT_EQ(kov_write_header_string(stream, 1, 1, "Title", "x", &s.err, &s.status), 0);
    EXPECT_EQ(s.err, FileIsNotWritable);
    kov_close_data_file(stream, &s.err, &s.status);
    EXPECT_EQ(s.status, status_success);
    // Reading and closing leave the binary file at its original size.
    EXPECT_EQ(fs::file_size(files.path("frames1.bin")), 3 * FrameA);
}

TEST(Bslio, RefusesHeadersThatDoNotDescribeTheirFiles)
{
    BslFiles files;
    // b holds 16 floats, that is 64 bytes, so a 4 x 4 memory of one frame fits exactly, while two
    // frames do not.
    put_floats(files.path("b"), 64, 0, ramp(16, 1.0f)); // 16 floats
    // One float per allowed frame: memories may all name it, the count of all is limited.
    put_floats(files.path("big"), std::uintmax_t(BslMaxFrames) * 4, 0, {});
    const std::string many = std::to_string(BslMaxFrames);
    struct Case {
        const char* what;
        std::string text;
    };
    // A bad second memory must fail the whole file, even though the first memory alone would open.
    const Case cases[] = {
        {"nine integers", "t\ns\n2 2 1 0 0 0 0 0 0\nb\n"},
        {"one header line", "t\n"},
        {"no memory", "1 2 3\nhello\n"},
        {"zero pixels per row", "t\ns\n0 2 1 0 0 0 0 0 0 0\nb\n"},
        {"negative rows", "t\ns\n2 -2 1 0 0 0 0 0 0 0\nb\n"},
        {"no frames", "t\ns\n2 2 0 0 0 0 0 0 0 0\nb\n"},
        {"frames beyond the file", "t\ns\n4 4 2 0 0 0 0 0 0 0\nb\n"},
        {"frame count beyond the file", "t\ns\n1 1 100000 0 0 0 0 0 0 0\nb\n"},
        {"frame count beyond the limit", "t\ns\n1 1 4000000000 0 0 0 0 0 0 0\nb\n"},
        {"frame size overflows", "t\ns\n4611686018427387904 4 1 0 0 0 0 0 0 0\nb\n"},
        {"total size overflows", "t\ns\n17592186044416 1 200000 0 0 0 0 0 0 0\nb\n"},
        {"missing binary file", "t\ns\n2 2 1 0 0 0 0 0 0 0\nmissing\n"},
        {"binary file is a directory", "t\ns\n2 2 1 0 0 0 0 0 0 0\n.\n"},
        {"second memory bad", "t\ns\n4 4 1 0 0 0 0 0 0 0\nb\n2 2 1 0\nb\n"},
        {"more frames in all than allowed",
         "t\ns\n1 1 " + many + " 0 0 0 0 0 0 0\nbig\n1 1 1 0 0 0 0 0 0 0\nb\n"},
    };
    const std::string hdr = files.path("h");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(hdr, c.text);
        Status s;
        // Both the library opener and kov_search_stream must refuse every case; the opener reports
        // CannotOpenAsBslFile with status_error.
        EXPECT_EQ(kov_open_data_file(hdr.c_str(), "read", &s.err, &s.status), -1);
        EXPECT_EQ(s.err, CannotOpenAsBslFile);
        EXPECT_EQ(s.status, status_error);
        Status q;
        EXPECT_EQ(kov_search_stream(hdr.c_str(), "read", &q.err, &q.status), -1);
    }
    // Every failure gave its entries back: the first ones are free again.
    put(hdr, "t\ns\n4 4 1 0 0 0 0 0 0 0\nb\n");
    int bsl = open_bsl_file(hdr.c_str(), "read");
    // The reader and the library each hand out their first handle, 0.
    EXPECT_EQ(bsl, 0);
    close_bsl_file(bsl);
    Status s;
    EXPECT_EQ(kov_open_data_file(hdr.c_str(), "read", &s.err, &s.status), 0);
}

TEST(Bslio, OverlongLinesAreCutWithoutShiftingTheNextLine)
{
    BslFiles files;
    put_floats(files.path("b"), 8, 0, {1.5f, -2.0f});
    const std::string longtitle(700, 'T');
    // CR LF line ends; text after a CR in a line is not part of it.
    put(files.path("h"), longtitle + "\r\n\tsub\rignored\r\n" + "2 1 1 0 0 0 0 0 0 0 " +
                             std::string(600, '7') + "\r\n b \r\n");
    int bsl = open_bsl_file(files.path("h").c_str(), "old");
    ASSERT_GE(bsl, 0);
    const char *first = nullptr, *second = nullptr;
    read_bsl_file_headers(bsl, &first, &second);
    // The title is cut at BslMaxLineLen and the next line still reads as sub, without its leading
    // tab.
    EXPECT_EQ(std::string(first), longtitle.substr(0, BslMaxLineLen));
    EXPECT_STREQ(second, "sub");
    const BslDataSpec* frame_data = read_bsl_data_spec(bsl, 1, 1);
    ASSERT_NE(frame_data, nullptr);
    // The file name line " b " resolves to b beside the header once its blanks are dropped.
    EXPECT_EQ(frame_data->BinaryFileName, files.path("b"));
    EXPECT_EQ(frame_data->Dim[1], 2);
    close_bsl_file(bsl);
}

TEST(Bslio, InputByteOrderSettingSwapsFrames)
{
    // The expected outcomes assume the machine order is LowByteFirst, so the test is skipped on
    // other machines.
    if (kov_byteorder() != LowByteFirst) GTEST_SKIP() << "written for a little-endian machine";
    BslFiles files;
    const std::vector<float> v = {1.0f, -2.5f, 3.25e7f, 0.125f, 6.0f, -1e-3f};
    // The six floats are written byte-swapped, so they read back equal only under the
    // HighByteFirst setting.
    put_floats(files.path("be"), 24, 0, v, /*swap=*/true);
    put(files.path("h"), "t\ns\n3 2 1 0 0 0 0 0 0 0\nbe\n");
    const std::string hdr = files.path("h");
    struct Case {
        long setting;
        const char* name;
        bool equal;
    };
    for (const Case& c :
         {Case{HighByteFirst, "HighByteFirst", true}, Case{0, "LowByteFirst", false},
          Case{LowByteFirst, "LowByteFirst", false}}) {
        SCOPED_TRACE(c.setting);
        kov_set_bsl_input_byteorder(c.setting);
        Status s;
        int stream = kov_open_data_file(hdr.c_str(), "read", &s.err, &s.status);
        ASSERT_GE(stream, 0);
        EXPECT_EQ(header_string(stream, 1, 1, "ByteOrder"), c.name);
        std::vector<float> got = read_frame(stream, 1, 1, s);
        ASSERT_EQ(got.size(), v.size());
        EXPECT_EQ(got == v, c.equal);
        kov_close_data_file(stream, &s.err, &s.status);
    }
}

TEST(Bslio, OnlyOldAndReadUseTheBslReader)
{
    BslFiles files;
    put_floats(files.path("b"), 4, 0, {2.0f});
    const std::string text = "t\ns\n1 1 1 0 0 0 0 0 0 0\nb\n";
    const std::string hdr = files.path("h");
    for (const char* mode : {"old", "read"}) {
        SCOPED_TRACE(mode);
        put(hdr, text);
        Status s;
        int stream = kov_open_data_file(hdr.c_str(), mode, &s.err, &s.status);
        ASSERT_GE(stream, 0);
        EXPECT_EQ(read_frame(stream, 1, 1, s), std::vector<float>{2.0f});
        // Read-only whatever the mode asked for.
        Status q;
        // Searching the open header with mode old finds the existing stream but reports
        // IncompatibleOpeningModes, even when that stream was opened with old.
        EXPECT_EQ(kov_search_stream(hdr.c_str(), "old", &q.err, &q.status), stream);
        EXPECT_EQ(q.err, IncompatibleOpeningModes);
        kov_close_data_file(stream, &s.err, &s.status);
    }
    // "any" takes the existing text for a KOV file and fails to read it; "new" truncates it.
    put(hdr, text);
    Status s;
    // Mode any reads the text as a KOV file and fails on its general block.
    EXPECT_EQ(kov_open_data_file(hdr.c_str(), "any", &s.err, &s.status), -1);
    EXPECT_EQ(s.err, ErrorReadingGeneralBlock);
    // Mode new truncates the header to zero bytes and opens an empty KOV file.
    int stream = kov_open_data_file(hdr.c_str(), "new", &s.err, &s.status);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(kov_test_header(stream, 1, 1, &s.err, &s.status), 0);
    kov_close_data_file(stream, &s.err, &s.status);
    EXPECT_EQ(fs::file_size(hdr), 0u);
    // The reader itself never opens a header for writing.
    put(hdr, text);
    // open_bsl_file refuses mode new with -1 and leaves the header's size unchanged.
    EXPECT_EQ(open_bsl_file(hdr.c_str(), "new"), -1);
    EXPECT_EQ(fs::file_size(hdr), text.size());
}

TEST(Bslio, BinaryFileIsFoundBesideARelativeHeaderName)
{
    BslFiles files;
    KeepCwd keep;
    fs::create_directory(files.path("sub"));
    put_floats(files.path("sub/b"), 8, 0, {4.0f, 5.0f});
    // The decoy holds other values, so the result shows which b was read.
    put_floats(files.path("b"), 8, 0, {-1.0f, -1.0f}); // a decoy beside the working directory
    put(files.path("sub/h"), "t\ns\n2 1 1 0 0 0 0 0 0 0\nb\n");
    // From the scratch directory the header is named sub/h, and its b must resolve to sub/b beside
    // it rather than to the decoy.
    fs::current_path(files.dir());
    Status s;
    int stream = kov_open_data_file("sub/h", "read", &s.err, &s.status);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(read_frame(stream, 1, 1, s), (std::vector<float>{4.0f, 5.0f}));
    kov_close_data_file(stream, &s.err, &s.status);
    // A bare name reads from the working directory.
    fs::current_path(files.path("sub"));
    stream = kov_open_data_file("h", "read", &s.err, &s.status);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(read_frame(stream, 1, 1, s), (std::vector<float>{4.0f, 5.0f}));
    kov_close_data_file(stream, &s.err, &s.status);
}

} // namespace
