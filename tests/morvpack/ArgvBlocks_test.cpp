/*
 * Runs ArgvBlocks for a program whose usage is "<i1nam> <onam>" and checks how positional words,
 * prompted answers and the input file's header fill the output block ib[0] and the input block
 * ib[1]. Args builds the argv, the blocks and a stream of answers. It must outlive the call,
 * because cb keeps pointers into its members. run calls ArgvBlocks once with standard output
 * captured and returns the status.
 */
#include "MorvError.h"
#include "MorvImage.h"
#include "MorvOption.h"
#include "MorvRoutine.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Three 32 x 24 images numbered 1 to 3.
const std::string Series = std::string(MORV_TEST_DATA) + "/program/series.kov";

// The program's blocks after option scanning, with the positional words
// still to read and answers waiting on the input stream.
struct Args {
    CommandBlock cb;
    std::array<ImageBlock, 2> ib;
    std::vector<ImageHeaderBlock> ihb = morv_new_all_images(2);
    // Header blocks for the same two images; index 1 receives the input file's header.
    std::vector<std::string> words;
    std::vector<char*> argv;
    int arg_no = 0;
    // Temporary stream holding the answers that prompts read, closed in the destructor.
    std::FILE* in = std::tmpfile();

    // argv points into the strings of words, so "prog" is inserted before any pointer is taken and
    // words is never changed afterwards.
    Args(std::vector<std::string> w, const std::string& answers = "", bool prompt = false)
        : words(std::move(w))
    {
        InitOptions("<i1nam> <onam>", "prog : V1.0", nullptr, 1, &cb, ib);
        words.insert(words.begin(), "prog");
        for (std::string& s : words) argv.push_back(s.data());
        argv.push_back(nullptr);
        cb.argc = int(words.size());
        cb.argv = argv.data();
        cb.parg_no = &arg_no;
        std::fputs(answers.c_str(), in);
        std::rewind(in);
        cb.infile = in;
        // Prompting is switched on or off in both members together.
        cb.Prompt = {prompt ? 1 : 0, prompt ? 1 : 0};
    }
    ~Args()
    {
        morv_free_all_images(&cb, ihb);
        std::fclose(in);
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    int run(const char* Extension = nullptr)
    {
        // -99 shows whether ArgvBlocks wrote a status at all.
        int status = -99;
        std::fflush(stdout);
        testing::internal::CaptureStdout(); // prompts and "... skipped" lines
        ArgvBlocks(&cb, ib, ihb, nullptr, Extension, 0, 1, &status);
        testing::internal::GetCapturedStdout();
        return status;
    }
};

TEST(ArgvBlocks, AllWordsGivenAskNothingAndMarkEverything)
{
    // Words in order: input name, output name, first, last and increment of the input, then the
    // output dummy and the output dimensions 1 and 2.
    Args a({Series, "out.kov", "2", "3", "1", "-5", "10", "8"});
    ASSERT_EQ(a.run(), Success);
    const ImageBlock &o = a.ib[0], &i = a.ib[1];
    EXPECT_EQ(i.Name.V, Series);
    EXPECT_EQ(o.Name.V, "out.kov");
    EXPECT_EQ(i.First.V, 2);
    EXPECT_EQ(i.Last.V, 3);
    EXPECT_EQ(i.Inc.V, 1);
    EXPECT_EQ(o.Dummy.V, "-5");
    EXPECT_EQ(o.Dim[1].V, "10");
    EXPECT_EQ(o.Dim[2].V, "8");
    for (int flag :
         {i.Name.I, o.Name.I, i.First.I, i.Last.I, i.Inc.I, o.Dummy.I, o.Dim[1].I, o.Dim[2].I})
        EXPECT_NE(flag, 0);
    // The header of the first input image was read, and the input closed.
    EXPECT_EQ(a.ihb[1].ImNum, 2);
    EXPECT_EQ(a.ihb[1].Dim[1], 32);
    EXPECT_EQ(a.ihb[1].Dim[2], 24);
    // -1: the input was opened to read the header of image 2 and closed again.
    EXPECT_EQ(i.Stream, -1);
    EXPECT_EQ(i.OpenMode.V, IO_Old | IO_FileProtect);
    EXPECT_EQ(o.OpenMode.V, IO_ImageProtect);
}

TEST(ArgvBlocks, DefaultsComeFromTheInputFile)
{
    {
        SCOPED_TRACE("image range of the file");
        Args a({Series, "out.kov"});
        ASSERT_EQ(a.run(), Success);
        // With no range words, First and Last span the file's images 1 to 3.
        EXPECT_EQ(a.ib[1].First.V, 1);
        EXPECT_EQ(a.ib[1].Last.V, 3);
        // Without prompting and without a word the output values stay unset.
        EXPECT_EQ(a.ib[0].Dummy.I, 0);
        EXPECT_EQ(a.ib[0].Dim[1].I, 0);
    }
    {
        SCOPED_TRACE("first image as the last word asks for that image alone");
        Args a({Series, "out.kov", "2"});
        ASSERT_EQ(a.run(), Success);
        EXPECT_EQ(a.ib[1].First.V, 2);
        EXPECT_EQ(a.ib[1].Last.V, 2);
    }
    {
        SCOPED_TRACE("output name offered without extension");
        // Empty answers accept each offered default. The output name is "output.kov" without an
        // extension, or the input's base name with the given extension.
        Args a({Series}, "\n\n\n\n\n\n\n", true);
        ASSERT_EQ(a.run(), Success);
        EXPECT_EQ(a.ib[0].Name.V, "output.kov");
    }
    {
        SCOPED_TRACE("output name offered with an extension");
        Args a({Series}, "\n\n\n\n\n\n\n", true);
        ASSERT_EQ(a.run(".log"), Success);
        EXPECT_EQ(a.ib[0].Name.V, "series.log");
    }
}

TEST(ArgvBlocks, FailuresStopTheSequence)
{
    {
        SCOPED_TRACE("missing input file");
        // A name in the temporary directory that no test creates.
        Args a({(fs::temp_directory_path() / "morv_argv_absent.kov").string(), "out.kov", "1"});
        EXPECT_EQ(a.run(), FileNotFound);
        EXPECT_EQ(a.ib[1].Stream, -1);
        // The output name stays unmarked because the sequence stopped at the input.
        EXPECT_EQ(a.ib[0].Name.I, 0);
    }
    {
        SCOPED_TRACE("aborted answer closes the input again");
        // The second answer aborts the dialogue; the input stream must be closed on the way out.
        Args a({Series}, "\n$exi\n", true);
        const int status = a.run();
        EXPECT_EQ(status, Abort);
        EXPECT_EQ(a.ib[1].Stream, -1);
    }
}

} // namespace
