// The report on standard error after a failed run must describe the first
// failure (module, routine, detail, the file library's explanation), not the
// clean-up that followed it.
#include "program_support.h"

#include <string>
#include <vector>

namespace {

using namespace program_test;

TEST(Report, NamesTheFirstFailureNotTheCleanUp)
{
    // One directory serves every case: each run overwrites answers.txt, stdout.txt and stderr.txt
    // there, so the outputs get distinct names (o1.kov to o8.kov) to keep one case's file from
    // meeting the next.
    TempDir tmp;
    // With write_input's default dimensions these keys describe a single 4 x 3 image of value 10.
    const Keys geometry{{"Dummy", "-1"}, {"PSize_1", "1e-4"}, {"PSize_2", "1e-4"}};
    write_input(tmp.path / "in.kov", geometry);
    // The pixel size "xyz" cannot be converted to a number, which the first case expects to see
    // reported as NumberConversionFailed.
    write_input(tmp.path / "badps.kov", {{"Dummy", "-1"}, {"PSize_1", "xyz"}, {"PSize_2", "1e-4"}});
    // Without pixel sizes this header cannot serve the real reference system asked for by the
    // seventh case.
    write_input(tmp.path / "nops.kov", {{"Dummy", "-1"}});
    // The first entry of the dimensions is their count, so this is a 4 x 3 x 2 cube, refused as
    // NotNdData.
    write_input(tmp.path / "cube.kov", geometry, {3, 4, 3, 2});
    // A header with center, distance and a 90 degree detector rotation, which the last case fails
    // to reorient with -oori 2.
    write_input(tmp.path / "tilted.kov", {{"Dummy", "-1"},
                                          {"Center_1", "2"},
                                          {"Center_2", "1"},
                                          {"PSize_1", "1e-4"},
                                          {"PSize_2", "1e-4"},
                                          {"SampleDistance", "1"},
                                          {"DetectorRotation_1", "90_deg"}});

    struct Case {
        const char* what;
        std::string args, answers;
        int status;
        std::vector<std::string> lines; // each must appear on standard error
    };
    // Exit values keep only 8 bits, so the cases reporting Status = -1 expect 255; the case with
    // empty arguments is driven by its answers instead, stopping at the second prompt with $exi.
    const Case cases[] = {
        {"unreadable header value",
         "-rsys real badps.kov o1.kov",
         "",
         100,
         {"ROUTINE  : ReadImageHeader\n", "PSize_1\n", "NumberConversionFailed\n"}},
        {"word that is no number, more words behind it",
         "in.kov o2.kov abc 3 1",
         "",
         3,
         {"ROUTINE  : argv_long\n", "abc\n", "Status = 3 -- ScanError"}},
        {"image not in the file",
         "in.kov o3.kov 7",
         "",
         100,
         {"ROUTINE  : ReadImageHeader\n", "CouldNotFindHeader\n"}},
        {"output dummy naming an absent key",
         "-odum '[NoSuch]' in.kov o4.kov",
         "",
         7,
         {"ROUTINE  : NewImageHeader\n", "[NoSuch]\n"}},
        {"three-dimensional input", "cube.kov o5.kov", "", 100, {"NotNdData\n"}},
        {"abort at the second prompt",
         "",
         "in.kov\n$exi\n",
         1,
         {"ROUTINE  : argv_filename\n", "Status = 1 -- Abort"}},
        {"reference system the header cannot serve",
         "-rsys real nops.kov o7.kov",
         "",
         255,
         {"ROUTINE  : GetReference\n",
          "Missing parameters for the chosen reference system (Real)\n"}},
        {"geometry that cannot be reoriented",
         "-oori 2 tilted.kov o8.kov",
         "",
         255,
         {"ROUTINE  : morv_tf_all_images\n", "Status = -1 -- Failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run_in(tmp.path, c.args, c.answers);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Most expected lines end in a newline, so the detail must end its line on standard error,
        // not merely appear in it.
        for (const std::string& line : c.lines)
            EXPECT_NE(r.err.find(line), std::string::npos) << "missing " << line << "in\n" << r.err;
        // Words from the closing steps that follow a failure; their presence would mean the
        // clean-up overwrote the first report.
        for (const char* never : {"StreamCanBeClosed", "CloseImageFile", "RoutineSucceeded"})
            EXPECT_EQ(r.err.find(never), std::string::npos) << r.err;
        // The words after a failure were left unread, not too many.
        EXPECT_EQ(r.out.find("Too many arguments"), std::string::npos) << r.out;
    }
}

// What newcomers type first, and the reports they meet first, say what to do next.
TEST(Report, NewcomersAreToldWhatToDoNext)
{
    TempDir tmp;
    // Only a dummy in the header: enough for a plain run to succeed.
    write_input(tmp.path / "in.kov", {{"Dummy", "-1"}});
    struct Case {
        const char* what;
        std::string args;
        int status;
        std::string out, err; // must appear on standard output, standard error
    };
    // An empty expected text always matches, since find of an empty string returns 0.
    const Case cases[] = {
        {"--version", "--version", 0, "morv_log 1.0.0 (morv_log : V4.61", ""},
        {"--help", "--help", 0, "Usage   : ", ""},
        {"--help after an option", "-omod n --help", 0, "morv_log +h explains every option", ""},
        {"-h stays as it was", "-h", 40, "Usage   : ", "Status = 40 -- StoppedAfterHelp"},
        {"unknown option", "-xyz in.kov out.kov", 6, "", "morv_log -h lists the options"},
        {"the same run twice", "in.kov twice.kov", 23, "", "-omod n replaces the output file"},
        {"output into a missing directory", "in.kov nodir/out.kov", 42, "",
         "The directory nodir of the output does not exist"},
    };
    // Makes twice.kov first, so the case running the same command again meets an existing output
    // and fails with 23.
    ASSERT_EQ(run_in(tmp.path, "in.kov twice.kov", "").status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run_in(tmp.path, c.args, "");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

} // namespace
