/*
 * Tests status reporting. MorvStatusText maps a status number to its text. A process-wide error
 * block holds the module, routine, detail message and an external error number with its explainer;
 * SetMorvError, SetMorvErrorMessage and SetMorvErrorExternal fill it. ReportMorvStatus prints that
 * block and the status line to standard error and clears the block. With the exit flag set, a
 * failure ends the process with the status as exit code. Because the block is process-wide, what
 * one call leaves in it carries over until a report or MorvError_init clears it.
 */
#include "MorvError.h"

#include "kovio.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the final report with standard error captured.
std::string report(int status)
{
    testing::internal::CaptureStderr();
    ReportMorvStatus(status, 0);
    return testing::internal::GetCapturedStderr();
}

// Explainer for external error numbers; only number 7 has a specific text.
std::string library_text(int ExternalError)
{
    return ExternalError == 7 ? "file library says seven" : "other";
}

} // namespace

TEST(MorvError, StatusTextsAreExact)
{
    struct Case {
        int status;
        const char* text;
    };
    // Known statuses give "Name: description" or only the name. Numbers outside the table, such as
    // 53, 99 and -2, give "...".
    const Case cases[] = {
        {-1, "Failed: Routine failed"},
        {0, "Success: Normal successful operation"},
        {1, "Abort: Input aborted"},
        {4, "ScanEmpty: Unexpected end of argument list"},
        {12, "NoFlag: No flag (true|false|yes|no)"},
        {13, "CommaExpected"},
        {21, "NotEnoughMemoryAvailable"},
        {29, "FilePositioningError"},
        {40, "StoppedAfterHelp"},
        {46, "ReferenceNotSupported"},
        {52, "NoAccumulator"},
        {100, "ExternalErrorReport"},
        {53, "..."},
        {99, "..."},
        {-2, "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(MorvStatusText(c.status), c.text);
    }
}

TEST(MorvError, ReportOfSuccessPrintsNothing)
{
    SetMorvError("MorvImage", "FreeImage", "a.kov");
    // Success prints nothing even with context set, and with the exit flag set it returns 0
    // instead of exiting.
    EXPECT_EQ(report(Success), "");
    EXPECT_EQ(ReportMorvStatus(Success, 1), 0); // does not exit either
}

TEST(MorvError, ReportNamesModuleRoutineAndDetailThenClears)
{
    SetMorvError("MorvImage", "FreeImage", "in.kov");
    // The layout is a blank line, the MODULE and ROUTINE lines, the detail, then "Status = <n> --
    // <text>".
    EXPECT_EQ(report(FileNotFound), "\nMODULE   : MorvImage\nROUTINE  : FreeImage\nin.kov\n"
                                    "Status = 22 -- FileNotFound\n");
    // The block is cleared by the report.
    EXPECT_EQ(report(Failed), "\nStatus = -1 -- Failed: Routine failed\n");
}

TEST(MorvError, ReportAfterHelpShowsOnlyTheStatusLine)
{
    SetMorvError("MorvOption", "ReadOptions", "    -h ... ");
    // After help, module, routine and detail are not printed, and the block is cleared anyway.
    EXPECT_EQ(report(StoppedAfterHelp), "\nStatus = 40 -- StoppedAfterHelp\n");
    EXPECT_FALSE(MorvErrorBlock().ModuleName.has_value());
}

TEST(MorvError, ExternalErrorIsExplainedByTheRegisteredFunction)
{
    SetMorvError("MorvImage", "OpenImageFile", "x.kov");
    SetMorvErrorExternal(7, library_text);
    EXPECT_EQ(report(ExternalErrorReport), "\nMODULE   : MorvImage\nROUTINE  : OpenImageFile\n"
                                           "x.kov\nfile library says seven\n"
                                           "Status = 100 -- ExternalErrorReport\n");
    // The explanation belongs to file errors only.
    SetMorvError("MorvImage", "OpenImageFile", nullptr);
    SetMorvErrorExternal(7, library_text);
    EXPECT_EQ(report(FileReadError),
              "\nMODULE   : MorvImage\nROUTINE  : OpenImageFile\nStatus = 30 -- FileReadError\n");
}

TEST(MorvError, SetMorvErrorReplacesContextAndClearsExternalError)
{
    SetMorvError("A", "first", "detail");
    SetMorvErrorExternal(12, library_text);
    SetMorvError("B", "second", nullptr);
    // SetMorvError also resets the message, the external number and the explainer.
    const MorvErrBlk b = MorvErrorBlock();
    EXPECT_EQ(b.ModuleName, "B");
    EXPECT_EQ(b.RoutineName, "second");
    EXPECT_FALSE(b.Message.has_value());
    EXPECT_EQ(b.ExternalError, 0);
    EXPECT_EQ(b.ReportError, nullptr);

    // SetMorvErrorMessage changes only the message, and null removes it.
    SetMorvErrorMessage("key Offset_1");
    EXPECT_EQ(MorvErrorBlock().Message, "key Offset_1");
    EXPECT_EQ(MorvErrorBlock().RoutineName, "second");
    SetMorvErrorMessage(nullptr);
    EXPECT_FALSE(MorvErrorBlock().Message.has_value());
    // Leaves the block empty for the tests that follow.
    MorvError_init();
}

TEST(MorvError, NewstrCopiesOrGivesNone)
{
    EXPECT_FALSE(MorvError_newstr(nullptr).has_value());
    EXPECT_EQ(MorvError_newstr(""), "");
    EXPECT_EQ(MorvError_newstr("MorvError"), "MorvError");
    EXPECT_NE(std::string(MorvErrorVersion()).find("V1.54"), std::string::npos);
}

TEST(MorvError, ReportInputStatusReturnsWithoutExitFlag)
{
    testing::internal::CaptureStderr();
    // ReportInputStatus prints only the status line and returns the status. With the flag set it
    // still returns 0 for Success.
    EXPECT_EQ(ReportInputStatus(ScanError, 0), ScanError);
    EXPECT_EQ(ReportInputStatus(Success, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Status = 3 -- ScanError: Input conversion error\n"
              "Status = 0 -- Success: Normal successful operation\n");
}

TEST(MorvErrorDeathTest, FailureWithExitFlagEndsTheProcessWithTheStatus)
{
    // The exit code is the status taken modulo 256, so -1 becomes 255.
    EXPECT_EXIT(ReportMorvStatus(Failed, 1), testing::ExitedWithCode(255),
                "Status = -1 -- Failed: Routine failed");
    EXPECT_EXIT(ReportInputStatus(ScanEmpty, 1), testing::ExitedWithCode(4),
                "Status = 4 -- ScanEmpty");
    // The program returns the report's result from main: -1 becomes 255.
    EXPECT_EXIT(std::exit(ReportMorvStatus(Failed, 0)), testing::ExitedWithCode(255),
                "Failed: Routine failed");
}

TEST(MorvError, ExternalErrorWithoutReporterUsesTheFileLibraryText)
{
    SetMorvError("MorvImage", "ReadImage", nullptr);
    // Without an explainer, the external number is explained by kov_report_data_error.
    SetMorvErrorExternal(CouldNotFindHeaderKey, nullptr);
    const std::string expected = "\nMODULE   : MorvImage\nROUTINE  : ReadImage\n" +
                                 kov_report_data_error(CouldNotFindHeaderKey) +
                                 "\nStatus = 100 -- ExternalErrorReport\n";
    EXPECT_EQ(report(ExternalErrorReport), expected);
}

TEST(MorvError, ErrorNumberZeroExplainsNothing)
{
    // A file failure whose number was not kept must not be explained as success.
    SetMorvError("MorvImage", "ReadImage", nullptr);
    SetMorvErrorExternal(RoutineSucceeded, nullptr);
    EXPECT_EQ(report(ExternalErrorReport), "\nMODULE   : MorvImage\nROUTINE  : ReadImage\n"
                                           "Status = 100 -- ExternalErrorReport\n");
}

TEST(MorvError, RestoreBringsBackTheFailureAfterCleanUp)
{
    SetMorvError("MorvImage", "ReadImageHeader", "PSize_1");
    SetMorvErrorExternal(7, library_text);
    // Copy of the failure's context, taken before clean-up overwrites the block.
    const MorvErrBlk cause = MorvErrorBlock();
    SetMorvError("MorvImage", "CloseImageFile", "in.kov"); // clean-up names itself
    SetMorvErrorExternal(RoutineSucceeded, library_text);
    RestoreMorvError(cause);
    EXPECT_EQ(report(ExternalErrorReport), "\nMODULE   : MorvImage\nROUTINE  : ReadImageHeader\n"
                                           "PSize_1\nfile library says seven\n"
                                           "Status = 100 -- ExternalErrorReport\n");
}
