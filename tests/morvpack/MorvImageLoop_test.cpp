/*
 * Exercises the image loop and the file, read and write helpers under it against real files in a
 * scratch directory. The Loop fixture resets the file library, sets up a command block with output
 * block 0 and input block 1, writes input files directly with the kov library, runs ImageLoop with
 * a per-image function that logs each call into a shared static list, and reads the output back
 * through Reader. Each test writes its input, adjusts options, runs, and only then inspects the
 * logged calls, the counts and the output file. The Read fixture skips the loop and calls
 * OpenImageFile and ReadImage on block 1 into its own header blocks.
 */
#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvImage.h"
#include "ipol.h"
#include "kovio.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Receives the error code and status that every kov call fills in; the error code is what
// kov_report_data_error turns into a message for a failed assertion.
struct KovStatus {
    int err = 0;
    int status = 0;
};

// One image to put into a test file.
struct TestImage {
    // The defaults give a 4 x 3 image of 12 pixels numbered 1 in its file.
    long num = 1;
    long dim_1 = 4, dim_2 = 3;
    float base = 0; // pixel k holds base + k
    // When set, a second array of the same size, all 0.5, is stored under chain -1 next to the
    // data.
    bool variance = false;
};

// A scratch directory with the file library at its defaults, a command block
// and an output and an input block.
struct Loop : testing::Test {
    // Set from mkdtemp in SetUp; every relative name given to set_name or path is resolved inside
    // it.
    std::string dir;
    CommandBlock cb;
    // Index 0 is the output and index 1 the input, matching num[0]/num[1] and ihb[0]/ihb[1] in
    // record.
    std::array<ImageBlock, 2> ib;

    void SetUp() override
    {
        // Drops library state left by an earlier test, so streams and defaults don't carry over.
        kov_free_all();
        // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable
        // array, not a literal.
        char tmpl[] = "/tmp/morvloop_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Option defaults come first; names, modes and MainName are assigned after it.
        InitOptions("help", "version", nullptr, 1, &cb, ib);
        // MainName is the program name that opens the summary line checked in
        // CountsWhatWasReadWrittenAndMissing.
        cb.MainName = "looptest";
        set_name(1, "in.kov");
        set_name(0, "out.kov");
        // The input must already exist; the output is created new and an existing image in it is
        // protected.
        ib[1].OpenMode = {IO_Old | IO_FileProtect, 1};
        ib[0].OpenMode = {IO_New | IO_ImageProtect, 1};
        // calls() is a function-local static shared by all tests, so it is emptied per test.
        calls().clear();
    }
    void TearDown() override
    {
        // The library is released before the directory is removed; the error_code overload of
        // remove_all reports failure without throwing, so cleanup never fails a test.
        kov_free_all();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void set_name(int blk, const std::string& name)
    {
        // Names starting with '/' such as /dev/null are kept as they are; all others go into the
        // scratch directory. An empty name reads the terminating '\0' and is placed in the
        // directory too.
        ib[static_cast<std::size_t>(blk)].Name = {name[0] == '/' ? name : path(name), 1};
    }

    // Writes images with header keys Dummy = -1, Offset_1 = 5, Title = "t<num>".
    void write_input(const std::string& name, const std::vector<TestImage>& images)
    {
        KovStatus s;
        // "new" creates the file; each image is then keyed by its number and chain, chain 1 for
        // data.
        const int stream = kov_open_data_file(path(name).c_str(), "new", &s.err, &s.status);
        ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
        for (const TestImage& t : images) {
            // The leading 2 is the rank, followed by the two extents.
            const long dim[3] = {2, t.dim_1, t.dim_2};
            std::vector<float> data(static_cast<std::size_t>(t.dim_1 * t.dim_2));
            // Example: base 10 on a 4 x 3 image gives pixels 10, 11, .. 21.
            for (std::size_t k = 0; k < data.size(); ++k) data[k] = t.base + float(k);
            kov_write_header_float(stream, t.num, 1, "Dummy", -1.0f, &s.err, &s.status);
            kov_write_header_float(stream, t.num, 1, "Offset_1", 5.0f, &s.err, &s.status);
            const std::string title = "t" + std::to_string(t.num);
            kov_write_header_line(stream, t.num, 1, "Title", title.c_str(), &s.err, &s.status);
            kov_write_data(stream, t.num, 1, dim, data.data(), MFloat, &s.err, &s.status);
            ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
            if (t.variance) {
                std::vector<float> var(data.size(), 0.5f);
                kov_write_data(stream, t.num, -1, dim, var.data(), MFloat, &s.err, &s.status);
                ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
            }
        }
        // Closing here lets ImageLoop open the file on its own stream afterwards.
        kov_close_data_file(stream, &s.err, &s.status);
        ASSERT_EQ(s.status, status_success);
    }

    // status starts at Failed, so a loop that never sets it reads as a failure.
    int run(int allneeded = 1)
    {
        int status = Failed;
        // record is the per-image function; the two nullptr hooks are left unused by every test.
        ImageLoop(&cb, ib, record, nullptr, nullptr, allneeded, &status);
        return status;
    }

    // What the per-image function saw in each call.
    struct Call {
        long out, in;
        long cycles;
        // Tests use 0 to recognise the first call that touches a freshly started output image.
        long actual; // ActualLoopCount of the output before the call
    };
    static std::vector<Call>& calls()
    {
        static std::vector<Call> c;
        return c;
    }
    // Adds the input into the output pixel by pixel, variances likewise.
    static void record(CommandBlock* pcb, std::span<const long> num,
                       std::span<ImageHeaderBlock> ihb, int* pstatus)
    {
        *pstatus = Success;
        // Logged before any pixel work, so every call is seen even when the arrays are empty.
        calls().push_back({num[0], num[1], pcb->Cycles, ihb[0].ActualLoopCount});
        ImageHeaderBlock& o = ihb[0];
        const ImageHeaderBlock& i = ihb[1];
        // Walks only as far as the shorter of the two arrays.
        for (std::size_t k = 0; k < o.Data.size() && k < i.Data.size(); ++k) {
            // Input dummies leave the output pixel unchanged; in
            // OutputIncrementZeroAccumulatesIntoOneImage five inputs of {1, 2} build up {5, 10}.
            if (DUMMY(i.Data[k], i.Dummy.V, i.DDummy.V)) continue;
            UPDATE(o.Data[k], i.Data[k], o.Dummy.V, o.DDummy.V);
            // Variances are combined only when both blocks carry them, as happens with
            // CreateVariance and a stored variance array.
            if (!o.VarDat.empty() && !i.VarDat.empty())
                UPDATE(o.VarDat[k], i.VarDat[k], VarDummy, VarDDummy);
        }
    }

    // The input image numbers in the order the loop visited them.
    std::vector<long> seen_inputs() const
    {
        std::vector<long> v;
        for (const Call& c : calls()) v.push_back(c.in);
        return v;
    }
};

// Reads back images of a file written by the loop.
struct Reader {
    // -1 until opened; the destructor closes only a stream that was opened.
    int stream = -1;
    KovStatus s;
    explicit Reader(const std::string& name)
    {
        stream = kov_open_data_file(name.c_str(), "read", &s.err, &s.status);
    }
    ~Reader()
    {
        if (stream >= 0) kov_close_data_file(stream, &s.err, &s.status);
    }
    bool has(long num, long chain = 1)
    {
        // chain 1 tests for the data image, chain -1 for its variance image.
        return kov_test_header(stream, num, chain, &s.err, &s.status) != 0;
    }
    std::string line(long num, const char* key, long chain = 1)
    {
        char v[KovMaxLinLen + 1] = "";
        if (!kov_read_header_line(stream, num, chain, key, v, &s.err, &s.status)) return "<none>";
        return v;
    }
    float flt(long num, const char* key, long chain = 1)
    {
        // The return value is ignored, so a missing key shows up as this sentinel.
        float v = -12345;
        kov_read_header_float(stream, num, chain, key, &v, &s.err, &s.status);
        return v;
    }
    std::vector<float> data(long num, long chain = 1)
    {
        // dim[0] is the rank; kov_read_data_dimension fills the extents through pd, and an image
        // it cannot find leaves them 0, giving an empty vector.
        long dim[3] = {2, 0, 0};
        long* pd = dim;
        std::size_t bytes = 0;
        kov_read_data_dimension(stream, num, chain, &pd, &bytes, &s.err, &s.status);
        std::vector<float> d(static_cast<std::size_t>(dim[1] * dim[2]));
        void* p = d.data();
        std::size_t len = d.size() * sizeof(float);
        // len is the buffer size in bytes; the data are delivered as floats into d through p.
        kov_read_data(stream, num, chain, nullptr, &len, &p, MFloat, &s.err, &s.status);
        return d;
    }
};

} // namespace

// Both output images must carry the defaults the loop writes, the passed Title and Offset_1, and
// data and variances equal to the input's.
TEST_F(Loop, WritesEveryInputImageWithHeaderDataAndVariances)
{
    write_input("in.kov", {{1, 4, 3, 10, true}, {2, 4, 3, 20, true}});
    // Variances are wanted, so the stored 0.5 arrays travel through record into chain -1 of the
    // output.
    cb.CreateVariance = {1, 1};
    ASSERT_EQ(run(), Success);
    ASSERT_EQ(seen_inputs(), (std::vector<long>{1, 2}));

    Reader r(path("out.kov"));
    ASSERT_GE(r.stream, 0);
    for (long num : {1L, 2L}) {
        SCOPED_TRACE(num);
        ASSERT_TRUE(r.has(num));
        EXPECT_EQ(r.line(num, "MorvDataVersion"), "2.40");
        EXPECT_EQ(r.flt(num, "Dummy"), -1.0f);
        EXPECT_FLOAT_EQ(r.flt(num, "DDummy"), 0.1f);
        EXPECT_EQ(r.flt(num, "Offset_1"), 5.0f);
        EXPECT_EQ(r.flt(num, "Offset_2"), 0.0f);
        EXPECT_EQ(r.line(num, "Title"), "t" + std::to_string(num));
        EXPECT_EQ(r.line(num, "RasterOrientation"), "<none>");
        const std::vector<float> d = r.data(num);
        ASSERT_EQ(d.size(), 12u);
        // The output starts empty and record adds the input once, so image 2 pixel 5 holds 20 + 5
        // = 25.
        for (std::size_t k = 0; k < d.size(); ++k) EXPECT_EQ(d[k], float(num * 10) + float(k));
        ASSERT_TRUE(r.has(num, -1));
        EXPECT_EQ(r.flt(num, "Dummy", -1), -1.0f);
        for (float v : r.data(num, -1)) EXPECT_EQ(v, 0.5f);
    }
}

// Without range options the loop takes the image range from the input file; with a negative
// increment it walks that range backwards.
TEST_F(Loop, RangeComesFromTheFileInEitherDirection)
{
    write_input("in.kov", {{1}, {2}, {3}});
    ASSERT_EQ(run(), Success);
    EXPECT_EQ(seen_inputs(), (std::vector<long>{1, 2, 3}));

    calls().clear();
    // Releasing the library and deleting the output lets the second run create out.kov again
    // instead of hitting the protected image 1.
    kov_free_all();
    fs::remove(path("out.kov"));
    ib[1].Inc = {-1, 1};
    // The range options are marked unset again (.I = 0), so the first run's values don't fix the
    // second run's range.
    ib[1].First.I = ib[1].Last.I = 0;
    ib[0].First.I = ib[0].Last.I = ib[0].Inc.I = 0;
    ASSERT_EQ(run(), Success);
    EXPECT_EQ(seen_inputs(), (std::vector<long>{3, 2, 1}));
}

TEST_F(Loop, LastBeyondTheFileStopsAtItsLastImage)
{
    write_input("in.kov", {{1}, {2}});
    // Last 9 is beyond the file's last image, 2, and the loop stops at 2 rather than failing.
    ib[1].Last = {9, 1};
    ASSERT_EQ(run(), Success);
    EXPECT_EQ(seen_inputs(), (std::vector<long>{1, 2}));
}

// Image 2 is absent from the range 1..3; with allneeded 1 that pass is left out, no output image 2
// is written and the run still succeeds.
TEST_F(Loop, MissingImageIsSkippedWhenAllAreNeeded)
{
    write_input("in.kov", {{1}, {3}});
    ib[1].First = {1, 1};
    ib[1].Last = {3, 1};
    ASSERT_EQ(run(), Success);
    EXPECT_EQ(seen_inputs(), (std::vector<long>{1, 3}));
    Reader r(path("out.kov"));
    EXPECT_TRUE(r.has(1));
    EXPECT_FALSE(r.has(2));
    EXPECT_TRUE(r.has(3));
}

// Five 2 x 1 inputs with base 1, i.e. {1, 2} each, all go into output image 1.
TEST_F(Loop, OutputIncrementZeroAccumulatesIntoOneImage)
{
    write_input("in.kov", {{1, 2, 1, 1}, {2, 2, 1, 1}, {3, 2, 1, 1}, {4, 2, 1, 1}, {5, 2, 1, 1}});
    // An output increment of 0 keeps the output at the same image number on every pass.
    ib[0].Inc = {0, 1};
    ASSERT_EQ(run(), Success);
    ASSERT_EQ(calls().size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(calls()[k].cycles, 5);
        EXPECT_EQ(calls()[k].actual, long(k)); // one image, touched once per pass
        EXPECT_EQ(calls()[k].out, 1);
    }
    Reader r(path("out.kov"));
    EXPECT_TRUE(r.has(1));
    EXPECT_FALSE(r.has(2));
    EXPECT_EQ(r.data(1), (std::vector<float>{5, 10})); // five times 1, 2
}

// With Add 3, seven 1 x 1 inputs of value 1 fall into output images 1 (passes 1..3, value 3), 4
// (passes 4..6) and 7 (pass 7 alone, value 1, written when the loop ends).
TEST_F(Loop, AddWritesEveryThirdPassAndAtTheEnd)
{
    std::vector<TestImage> images;
    for (long n = 1; n <= 7; ++n) images.push_back({n, 1, 1, 1});
    write_input("in.kov", images);
    cb.Add = {3, 1};
    ASSERT_EQ(run(), Success);
    // New output images start in passes 1, 4 and 7, with those numbers.
    std::vector<long> fresh;
    for (const Call& c : calls())
        if (c.actual == 0) fresh.push_back(c.out);
    EXPECT_EQ(fresh, (std::vector<long>{1, 4, 7}));
    Reader r(path("out.kov"));
    for (long n = 1; n <= 7; ++n) EXPECT_EQ(r.has(n), n == 1 || n == 4 || n == 7) << n;
    EXPECT_EQ(r.data(1), (std::vector<float>{3}));
    EXPECT_EQ(r.data(7), (std::vector<float>{1}));
}

// With no increment on either block the loop makes a single pass, even though the file holds two
// images.
TEST_F(Loop, AllIncrementsZeroMakeOnePass)
{
    write_input("in.kov", {{1}, {2}});
    ib[1].Inc = {0, 1};
    ib[0].Inc = {0, 1};
    ASSERT_EQ(run(), Success);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Loop, PatternedOutputNameMakesOneFilePerInputImage)
{
    write_input("in.kov", {{1}, {2}, {3}});
    set_name(0, "out%%.kov");
    ASSERT_EQ(run(), Success);
    EXPECT_EQ(Single2Multi(), 1);
    EXPECT_EQ(Multi2Single(), 0);
    EXPECT_EQ(seen_inputs(), (std::vector<long>{1, 2, 3}));
    for (const char* name : {"out01.kov", "out02.kov", "out03.kov"}) {
        Reader r(path(name));
        EXPECT_TRUE(r.has(1)) << name;
    }
}

// The output file already holds image 1 and is not opened as new, so the image protection stops
// the run with ImageProtected.
TEST_F(Loop, ExistingOutputImageIsProtected)
{
    write_input("in.kov", {{1}});
    write_input("out.kov", {{1}});
    ib[0].OpenMode = {IO_ImageProtect, 1};
    EXPECT_EQ(run(), ImageProtected);
}

// Output to /dev/null still calls record for both images and reports reading, but prints no
// writing message.
TEST_F(Loop, OutputToTheDummyFileComputesWithoutWriting)
{
    write_input("in.kov", {{1}, {2}});
    set_name(0, "/dev/null");
    testing::internal::CaptureStdout();
    const int status = run();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, Success);
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(out.find("Writing"), std::string::npos);
    EXPECT_NE(out.find("Reading image: "), std::string::npos);
}

// No input file is written: the run succeeds, record is never called and no output image 1
// appears.
TEST_F(Loop, MissingInputFileIsNoFailure)
{
    EXPECT_EQ(run(), Success);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(path("out.kov")) && Reader(path("out.kov")).has(1));
}

// The counts behind the summary line: an image number the file does not hold is missing, and
// the line names the program.
TEST_F(Loop, CountsWhatWasReadWrittenAndMissing)
{
    // Images 1, 2, 4 and 5 in the range 1..5: four read and written, image 3 counted once as
    // missing.
    write_input("in.kov", {{1}, {2}, {4}, {5}});
    ib[1].First = {1, 1};
    ib[1].Last = {5, 1};
    testing::internal::CaptureStdout();
    const int status = run();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, Success);
    const ImageLoopCounts c = GetImageLoopCounts();
    EXPECT_EQ(c.read, 4);
    EXPECT_EQ(c.written, 4);
    EXPECT_EQ(c.missing, 1);
    EXPECT_EQ(c.skipped, 0);
    // The summary line starts on a new line with MainName.
    EXPECT_NE(out.find("\nlooptest: 4 images read, 4 written, 1 missing, 0 skipped, "),
              std::string::npos)
        << out;
}

// Two inputs: where the second lacks its image the first one's is read but not used.
struct Loop2 : Loop {
    // The loop in this fixture runs on these three blocks: output 0, inputs 1 and 2; the inherited
    // ib stays unused by it.
    std::array<ImageBlock, 3> ib3;
    void SetUp() override
    {
        Loop::SetUp();
        // Options are initialised again for the three blocks, so MainName has to be set again
        // after it.
        InitOptions("help", "version", nullptr, 1, &cb, ib3);
        cb.MainName = "looptest";
        ib3[0].Name = {path("out.kov"), 1};
        ib3[1].Name = {path("in1.kov"), 1};
        ib3[2].Name = {path("in2.kov"), 1};
        ib3[0].OpenMode = {IO_New | IO_ImageProtect, 1};
        ib3[1].OpenMode = ib3[2].OpenMode = {IO_Old | IO_FileProtect, 1};
    }
};

// in2 lacks image 3: in1's image 3 is read but its pass is skipped, giving 4 + 3 = 7 reads, 3
// writes, 1 missing and 1 skipped.
TEST_F(Loop2, CountsImagesReadButNotUsed)
{
    write_input("in1.kov", {{1}, {2}, {3}, {4}});
    write_input("in2.kov", {{1}, {2}, {4}});
    ib3[2].Last = {4, 1}; // steps with input 1 instead of staying at its first image
    int status = Failed;
    ImageLoop(&cb, ib3, record, nullptr, nullptr, 1, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(seen_inputs(), (std::vector<long>{1, 2, 4}));
    const ImageLoopCounts c = GetImageLoopCounts();
    EXPECT_EQ(c.read, 7);
    EXPECT_EQ(c.written, 3);
    EXPECT_EQ(c.missing, 1);
    EXPECT_EQ(c.skipped, 1);
}

// ---------------------------------------------------------------- file access

TEST_F(Loop, NumberPatternOpensTheNumberedFile)
{
    // The file carries the number 7 in two digits, the form the pattern below produces.
    write_input("f07.kov", {{1}});
    int status = Failed;
    // The %% in the name takes the file number 7, so the block opens f07.kov and records the
    // number.
    OpenImageFile(&cb, ib, 1, path("f%%.kov,3").c_str(), 7, IO_Old | IO_FileProtect, &status);
    ASSERT_EQ(status, Success);
    EXPECT_GE(ib[1].Stream, 0);
    EXPECT_EQ(ib[1].FileName, path("f07.kov"));
    EXPECT_EQ(ib[1].FileNumber, 7);
    // AlreadyOpened matches the pattern together with the number: 7 is the open file, 8 is not.
    EXPECT_EQ(AlreadyOpened(&cb, ib, 1, path("f%%.kov").c_str(), 7, &status), 1);
    EXPECT_EQ(AlreadyOpened(&cb, ib, 1, path("f%%.kov").c_str(), 8, &status), 0);
    long lo = 0, hi = 0;
    // SearchMinMaxImage reports the file's image range, here the single image 1.
    EXPECT_EQ(SearchMinMaxImage(&cb, ib, 1, &lo, &hi, &status), 1);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 1);

    // Opening the block again while its file is open is refused with FileAlreadyOpened.
    OpenImageFile(&cb, ib, 1, path("f%%.kov").c_str(), 7, IO_Old, &status);
    EXPECT_EQ(status, FileAlreadyOpened);
    CloseImageFile(&cb, ib, 1, &status);
    EXPECT_EQ(status, Success);
    // Closing resets the block to no stream and no file name.
    EXPECT_EQ(ib[1].Stream, -1);
    EXPECT_TRUE(ib[1].FileName.empty());
}

// /dev/null opens as a dummy file with no stream; its image range is the empty 1..0.
TEST_F(Loop, DummyFileHasNoStreamAndNoImages)
{
    int status = Failed;
    OpenImageFile(&cb, ib, 1, "/dev/null", 1, IO_Old, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(ib[1].Stream, -1);
    EXPECT_TRUE(ib[1].StreamOpenMode & IO_Dummy);
    long lo = 0, hi = 0;
    EXPECT_EQ(SearchMinMaxImage(&cb, ib, 1, &lo, &hi, &status), 1);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 0);
    CloseImageFile(&cb, ib, 1, &status);
    EXPECT_EQ(status, Success);
}

// Two blocks opening the same file share one stream, which stays open until the last block using
// it closes.
TEST_F(Loop, BlocksOnOneFileShareItsStream)
{
    write_input("in.kov", {{1}});
    int status = Failed;
    OpenImageFile(&cb, ib, 1, path("in.kov").c_str(), 1, 0, &status);
    ASSERT_EQ(status, Success);
    OpenImageFile(&cb, ib, 0, path("in.kov").c_str(), 1, 0, &status);
    ASSERT_EQ(status, Success);
    EXPECT_EQ(ib[0].Stream, ib[1].Stream);
    // Block 1 still uses the stream, so it may not be closed for block 0.
    EXPECT_EQ(StreamCanBeClosed(&cb, ib, 0, &status), 0);
    const int stream = ib[1].Stream;
    CloseImageFile(&cb, ib, 0, &status);
    ASSERT_EQ(status, Success);
    // Still open for block 1.
    EXPECT_EQ(kov_test_header(stream, 1, 1, &status, &status), 1);
    EXPECT_EQ(StreamCanBeClosed(&cb, ib, 1, &status), 1);
    CloseImageFile(&cb, ib, 1, &status);
    EXPECT_EQ(status, Success);
}

TEST_F(Loop, OldFileThatDoesNotExistIsNotFound)
{
    int status = Failed;
    // IO_Old requires an existing file; a missing one gives FileNotFound and no stream.
    OpenImageFile(&cb, ib, 1, path("none.kov").c_str(), 1, IO_Old, &status);
    EXPECT_EQ(status, FileNotFound);
    EXPECT_EQ(ib[1].Stream, -1);
}

// ---------------------------------------------------------------- reading and writing

namespace {

using Keys = std::vector<std::pair<const char*, const char*>>;

// One image with the given header texts, a d1 x d2 array of 1, 2, .. and,
// when vd1 > 0, a variance array of vd1 x vd2.
void write_image(const std::string& path, long num, const Keys& keys, long d1, long d2,
                 long vd1 = 0, long vd2 = 0)
{
    KovStatus s;
    // "any" opens an existing file or creates one, so several calls can add images to the same
    // file.
    const int stream = kov_open_data_file(path.c_str(), "any", &s.err, &s.status);
    ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
    for (const auto& [k, v] : keys) kov_write_header_line(stream, num, 1, k, v, &s.err, &s.status);
    std::vector<float> data(static_cast<std::size_t>(d1 * d2));
    // Pixels are 1, 2, .. d1*d2, e.g. 1..4 for a 2 x 2 image.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = float(i + 1);
    const long dim[3] = {2, d1, d2};
    kov_write_data(stream, num, 1, dim, data.data(), MFloat, &s.err, &s.status);
    if (vd1 > 0) {
        const long vdim[3] = {2, vd1, vd2};
        // The variance array may differ in size from the data, which BadInputsFailOrReportMissing
        // relies on.
        std::vector<float> var(static_cast<std::size_t>(vd1 * vd2), 1.0f);
        kov_write_data(stream, num, -1, vdim, var.data(), MFloat, &s.err, &s.status);
    }
    ASSERT_EQ(s.status, status_success) << kov_report_data_error(s.err);
    kov_close_data_file(stream, &s.err, &s.status);
}

} // namespace

struct Read : Loop {
    // Two header blocks, 0 for the output and 1 for the input, matching the image block indices.
    std::vector<ImageHeaderBlock> ihb = morv_new_all_images(2);
    // num[0] is the output and num[1] the input image number.
    std::array<long, 2> num{1, 1};
    // Opens the input file and reads image num[1] into header block 1.
    int read(int* pstatus)
    {
        // Uses block 1's own name and open mode; -1 marks a failed open, otherwise ReadImage gives
        // 1 for a read image and 0 for a missing one.
        OpenImageFile(&cb, ib, 1, ib[1].Name.V.c_str(), 1, ib[1].OpenMode.V, pstatus);
        if (*pstatus != Success) return -1;
        return ReadImage(&cb, ib, 1, num, ihb, pstatus);
    }
    void TearDown() override
    {
        // The image blocks are freed before the base teardown releases the library and the
        // directory.
        morv_free_all_images(&cb, ihb);
        Loop::TearDown();
    }
};

TEST_F(Read, DummyToleranceFollowsHeaderAndOptions)
{
    // D and DD are the expected dummy and tolerance, DI and DDI the expected markers of their
    // values.
    struct Case {
        const char* what;
        Keys keys;
        const char* dum;  // option -i1dum, or nullptr
        const char* ddum; // option -i1ddum
        float D, DD;
        int DI, DDI;
    };
    // The tolerance ends at 0.1 unless the header or large dummy calls for more or -i1ddum is
    // given: header 0.01 becomes 0.1, dummy 1e6 gives 10, the option 0.01 stays, and a -i1dum of 5
    // ignores the header's 2.
    const Case cases[] = {
        {"no tolerance in the header", {{"Dummy", "-1"}}, nullptr, nullptr, -1, 0.1f, 1, 1},
        {"large dummy", {{"Dummy", "1e6"}}, nullptr, nullptr, 1e6f, 10, 1, 1},
        {"header tolerance raised",
         {{"Dummy", "-1"}, {"DDummy", "0.01"}},
         nullptr,
         nullptr,
         -1,
         0.1f,
         1,
         1},
        {"option tolerance kept", {{"Dummy", "-1"}}, nullptr, "0.01", -1, 0.01f, 1, -1},
        {"option dummy replaces the tolerance",
         {{"Dummy", "-1"}, {"DDummy", "2"}},
         "5",
         nullptr,
         5,
         0.1f,
         -1,
         -1},
        {"no dummy at all", {}, nullptr, nullptr, 0, 0.1f, 1, 1},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own file so no earlier case's image is read.
        const std::string name = "d" + std::to_string(k++) + ".kov";
        write_image(path(name), 1, c.keys, 2, 2);
        set_name(1, name);
        // With no option the value is a placeholder whose marker 0 keeps it from being used.
        ib[1].Dummy = {c.dum ? c.dum : "0", c.dum ? -1 : 0};
        ib[1].DDummy = {c.ddum ? c.ddum : "0.5", c.ddum ? -1 : 0};
        int status = Failed;
        ASSERT_EQ(read(&status), 1);
        ASSERT_EQ(status, Success);
        const ImageHeaderBlock& h = ihb[1];
        EXPECT_EQ(h.I, 1);
        EXPECT_FLOAT_EQ(h.Dummy.V, c.D);
        EXPECT_FLOAT_EQ(h.DDummy.V, c.DD);
        EXPECT_EQ(h.Dummy.I, c.DI);
        EXPECT_EQ(h.DDummy.I, c.DDI);
        // Offset_1 is absent from these headers and comes back as 0 with marker 1.
        EXPECT_EQ(h.Offset[1].V, 0);
        EXPECT_EQ(h.Offset[1].I, 1);
        // The image and the file are released so the next case opens its own file.
        FreeImage(&cb, 1, ihb);
        CloseImageFile(&cb, ib, 1, &status);
    }
}

TEST_F(Read, OptionsUseHeaderValuesAndPrograms)
{
    // Header keys feed the options below through [key] references.
    write_image(path("in.kov"), 1,
                {{"Offset_1", "3"}, {"PSize_2", "1e-4"}, {"Title", "abc"}, {"DDummy", "0.5"}}, 3,
                2);
    // [Offset_1] is 3 in the header, so the constant is 3 * 2 = 6.
    ib[1].Const = {"[Offset_1]*2", -1};
    ib[1].Val = {"10*_i1val", -1};
    // [Title] is abc, giving the title abcx.
    ib[1].Title = {"[Title]x", -1};
    int status = Failed;
    ASSERT_EQ(read(&status), 1);
    ASSERT_EQ(status, Success) << MorvStatusText(status);
    const ImageHeaderBlock& h = ihb[1];
    EXPECT_EQ(h.Const.V, 6);
    EXPECT_EQ(h.Const.I, -1);
    EXPECT_EQ(h.Title.V, "abcx");
    EXPECT_FLOAT_EQ(h.PixSiz[2].V, 1e-4f);
    EXPECT_EQ(h.PixSiz[2].I, 1);
    ASSERT_NE(h.Val.V, nullptr);
    // Value program first, then the constant: 10 * v + 6.
    EXPECT_EQ(h.Data, (PixelArray{16, 26, 36, 46, 56, 66}));
}

// Option dimensions larger than the stored array: the stored pixels come
// first, the rest is 0, whatever the buffer held from the image before.
TEST_F(Read, OptionDimensionsBeyondTheStoredArrayGiveZeros)
{
    // Image 1 is 4 x 3 (pixels 1..12) and image 2 is 2 x 2 (pixels 1..4), both in in.kov.
    write_image(path("in.kov"), 1, {}, 4, 3);
    write_image(path("in.kov"), 2, {}, 2, 2);
    ib[1].Dim[1] = {"4", 1};
    ib[1].Dim[2] = {"3", 1};
    int status = Failed;
    ASSERT_EQ(read(&status), 1);
    ASSERT_EQ(status, Success) << MorvStatusText(status);
    // Reading image 2 after image 1 checks that the leftover pixels 5..12 are replaced by zeros.
    num = {2, 2};
    ASSERT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
    ASSERT_EQ(status, Success) << MorvStatusText(status);
    EXPECT_EQ(ihb[1].Data, (PixelArray{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// With variances wanted, an input without stored ones gets no array (absent
// variances count 0 everywhere), unless a program is to make them.
TEST_F(Read, StoredOrProgrammedVariancesOnly)
{
    // Image 1 has no stored variances; image 2 stores a 2 x 2 array of ones.
    write_image(path("in.kov"), 1, {}, 2, 2);
    write_image(path("in.kov"), 2, {}, 2, 2, 2, 2);
    cb.CreateVariance = {1, 1};
    struct Case {
        long num;
        const char* err; // -i1err program, or nullptr
        PixelArray want;
    };
    // Image 1 gives no array, image 2 its stored ones, and image 1 with the program _i1val*2 gives
    // twice its pixels 1..4.
    const Case cases[] = {
        {1, nullptr, {}},
        {2, nullptr, {1, 1, 1, 1}},
        {1, "_i1val*2", {2, 4, 6, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.num);
        // An empty program with marker 0 leaves the variances to what the file stores.
        ib[1].ErrVal = {c.err ? c.err : "", c.err ? 1 : 0};
        num = {c.num, c.num};
        int status = Failed;
        // The file is opened on the first case only and stays open for the rest.
        if (ib[1].Stream < 0)
            OpenImageFile(&cb, ib, 1, path("in.kov").c_str(), 1, ib[1].OpenMode.V, &status);
        ASSERT_EQ(ReadImage(&cb, ib, 1, num, ihb, &status), 1);
        ASSERT_EQ(status, Success) << MorvStatusText(status);
        EXPECT_EQ(ihb[1].VarDat, c.want);
    }
}

// /dev/null has no images, so ReadImage builds a 10 x 20 image filled with the dummy 7 and zero
// variances.
TEST_F(Read, DummyFileGivesDummiesOfTheOptionDimensions)
{
    set_name(1, "/dev/null");
    ib[1].Dim[1] = {"10", 1};
    ib[1].Dim[2] = {"20", 1};
    ib[1].Dummy = {"7", 1};
    cb.CreateVariance = {1, 1};
    int status = Failed;
    ASSERT_EQ(read(&status), 1);
    ASSERT_EQ(status, Success);
    const ImageHeaderBlock& h = ihb[1];
    EXPECT_EQ(h.Dim[1], 10);
    EXPECT_EQ(h.Dim[2], 20);
    EXPECT_EQ(h.Data, PixelArray(200, 7.0f));
    EXPECT_EQ(h.VarDat, PixelArray(200, 0.0f));
}

TEST_F(Read, BadInputsFailOrReportMissing)
{
    // bad.kov holds a non-numeric PSize_1, var.kov a 3 x 2 variance next to 2 x 2 data, few.kov
    // only image 1.
    write_image(path("bad.kov"), 1, {{"PSize_1", "abc"}}, 2, 2);
    write_image(path("var.kov"), 1, {}, 2, 2, 3, 2);
    write_image(path("few.kov"), 1, {}, 2, 2);
    int status = Failed;

    set_name(1, "bad.kov");
    // The image is read, but the bad key fails the status and is named in the error block.
    EXPECT_EQ(read(&status), 1);
    EXPECT_NE(status, Success);
    EXPECT_EQ(MorvErrorBlock().Message.value_or(""), "PSize_1");
    CloseImageFile(&cb, ib, 1, &status);

    set_name(1, "var.kov");
    cb.CreateVariance = {1, 1};
    testing::internal::CaptureStderr();
    // Mismatched variance dimensions fail the read and print both array shapes on stderr.
    EXPECT_EQ(read(&status), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, Failed);
    EXPECT_NE(err.find("ERROR: Dimensions of data array and variance array are different\n"),
              std::string::npos);
    EXPECT_NE(err.find("       2d variance array[ 3, 2]\n"), std::string::npos);
    CloseImageFile(&cb, ib, 1, &status);

    set_name(1, "few.kov");
    // few.kov has no image 5, so the read reports missing with 0 and the header block is marked
    // unread.
    num[1] = 5;
    EXPECT_EQ(read(&status), 0);
    EXPECT_EQ(ihb[1].I, 0);
}

TEST_F(Loop, OutputHeaderGetsDefaultsAndOnlyMeaningfulKeys)
{
    // Of these input keys only BSize_2 and DetectorRotation_1 are expected in the output; the
    // others must be dropped.
    write_image(path("in.kov"), 1,
                {{"BSize_2", "2"},
                 {"RasterOrientation", "1"},
                 {"ProjectionType", "Cone"},
                 {"DetectorRotation_1", "0.5"}},
                2, 2);
    ASSERT_EQ(run(), Success);
    Reader r(path("out.kov"));
    ASSERT_TRUE(r.has(1));
    // The output header gets its defaults although the input has no Dummy, DDummy or Offset keys.
    EXPECT_EQ(r.flt(1, "Dummy"), 0);
    EXPECT_FLOAT_EQ(r.flt(1, "DDummy"), 0.1f);
    EXPECT_EQ(r.flt(1, "Offset_1"), 0);
    EXPECT_EQ(r.flt(1, "Offset_2"), 0);
    EXPECT_EQ(r.flt(1, "BSize_1"), 1); // written because BSize_2 is not 1
    EXPECT_EQ(r.flt(1, "BSize_2"), 2);
    EXPECT_EQ(r.line(1, "RasterOrientation"), "<none>");
    EXPECT_EQ(r.line(1, "ProjectionType"), "<none>");
    EXPECT_EQ(r.line(1, "Center_1"), "<none>");
    // The rotation is written with a _deg unit and still reads back as 0.5.
    EXPECT_NE(r.line(1, "DetectorRotation_1").find("_deg"), std::string::npos);
    EXPECT_FLOAT_EQ(r.flt(1, "DetectorRotation_1"), 0.5f);
    // No dummy defined: the data are as computed, without marker.
    EXPECT_EQ(r.data(1), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(Loop, UnwritableOutputLeavesNoImageEvenWhenTheFileIsClosed)
{
    // The run stops with the error block naming the cause before a single key of the
    // output image is stored: closing the output file afterwards, which writes the
    // file's active block, must not bring a header without data into the file. A passed
    // input header is the first thing a new image stores; header values are only known
    // when the image is written, after that.
    write_input("in.kov", {{1}});
    // Each case sets options that make the output invalid; pass sets PassHeader and status,
    // external and detail are the expected run status, external error code and message fragment.
    struct Case {
        const char* what;
        void (*set)(std::array<ImageBlock, 2>& ib);
        long pass;
        int status;
        int external;
        const char* detail;
    };
    const Case cases[] = {
        {"wavelength NaN",
         [](std::array<ImageBlock, 2>& b) {
             b[1].WaveLength = {"1_inf*10-1_inf*10", 1};
         },
         0, ExternalErrorReport, NonFiniteNumber, "WaveLength"},
        {"rotation inf",
         [](std::array<ImageBlock, 2>& b) {
             b[0].DetRot[3] = {"1_inf*10", 1};
         },
         0, ExternalErrorReport, NonFiniteNumber, "DetectorRotation_3"},
        {"no pixels",
         [](std::array<ImageBlock, 2>& b) {
             b[0].Dim[1] = {"3", 1};
             b[0].Dim[2] = {"0", 1};
         },
         1, OutOfRange, 0, "output dimensions 3 x 0"},
        {"dummy inf",
         [](std::array<ImageBlock, 2>& b) {
             b[0].Dummy = {"1e39", 1};
         },
         1, OutOfRange, 0, "output dummy inf"},
    };
    // A copy of the blocks as SetUp left them, restored at the start of each case.
    const std::array<ImageBlock, 2> fresh = ib;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ib = fresh;
        cb.PassHeader = {c.pass, 1};
        // The case's index into cases names its own output file, e.g. out_2.kov for the third
        // case.
        const std::string out = std::string("out_") + std::to_string(&c - cases) + ".kov";
        set_name(0, out);
        c.set(ib);
        ASSERT_EQ(run(), c.status);
        const MorvErrBlk e = MorvErrorBlock();
        ASSERT_TRUE(e.Message.has_value());
        EXPECT_NE(e.Message->find(c.detail), std::string::npos) << *e.Message;
        EXPECT_EQ(e.ExternalError, c.external);
        for (int blk : {0, 1}) {
            int status = Failed;
            // Both blocks have to close cleanly after the failed run before the output is
            // inspected.
            CloseImageFile(&cb, ib, blk, &status);
            ASSERT_EQ(status, Success);
        }
        Reader r(path(out));
        // Even after closing, the output holds no image 1.
        EXPECT_FALSE(r.has(1));
    }
}
