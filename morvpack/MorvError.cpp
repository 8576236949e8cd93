/*
 * Keeps one process-wide error record (module, routine, message, external error number and its
 * reporter) and turns numeric statuses into texts. The setters fill this record, which is reset on
 * first use. MorvErrorBlock and RestoreMorvError copy the record out and back in. ReportMorvStatus
 * prints and releases the text fields and explains an external error through the registered
 * reporter or the file library. It then hands the status to ReportInputStatus, which may end the
 * process, and clears the record.
 */
#include "MorvError.h"

#include "kovio.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Texts of the statuses -1 .. 52, in order.
constexpr std::array<const char*, 54> StatusTexts{
    "Failed: Routine failed",
    "Success: Normal successful operation",
    "Abort: Input aborted",
    "SkipInput: Input skipped",
    "ScanError: Input conversion error",
    "ScanEmpty: Unexpected end of argument list",
    "NoDefault: No default possible",
    "NoOption: Unknown option",
    "NoFloatNumber: This is not a float number",
    "NoIntegerNumber: This is not an integer number",
    "InvalidOrientation: Invalid orientation",
    "BadParenthesis: Wrong number of parentheses",
    "DivByZero: Division by zero",
    "NoFlag: No flag (true|false|yes|no)",
    "CommaExpected",
    "FloatingPointError",
    "DomainError",
    "IntegerOverflow",
    "UnknownFloatFunction",
    "UnknownIntegerFunction",
    "WrongImageNumber",
    "NotEnoughBlocks",
    "NotEnoughMemoryAvailable",
    "FileNotFound",
    "ImageProtected",
    "FileProtected",
    "FileOpeningError",
    "FileAlreadyOpened",
    "FileMustBeOpened",
    "HeaderNotInitialized",
    "FilePositioningError",
    "FileReadError",
    "FileClosingError",
    "KeywordMissing",
    "UnknownDataType",
    "UnsupportedDataType",
    "UnknownUnit",
    "SizeMismatch",
    "FileWriteError",
    "OutOfRange",
    "TypeConversionFailed",
    "StoppedAfterHelp",
    "CannotFindHeader",
    "FileNameError",
    "NotWaxsProjection",
    "NotNormalReference",
    "NotMorvReference",
    "ReferenceNotSupported",
    "ExpressionWriteError",
    "NoVariable",
    "VariableError",
    "ProgramError",
    "NoInstruction",
    "NoAccumulator",
};
// Texts are indexed by Status - Failed, so with Failed at -1 status 3 maps to index 4,
// "ScanError"; the assertion ties the array length to that range.
static_assert(StatusTexts.size() == NoAccumulator - Failed + 1);

// MORVERROR_init records whether block has been reset yet, so no explicit init call is needed
// before first use.
struct ErrorState {
    bool MORVERROR_init = false;
    MorvErrBlk block;
};
ErrorState err;

// Every accessor calls this first; it resets the record only once, leaving later contents alone.
void ensure_init()
{
    if (!err.MORVERROR_init) MorvError_init();
}

// Prints a field on standard error and releases it.
void print_and_release(const char* format, std::optional<std::string>& field)
{
    // An empty field prints nothing; resetting it afterwards makes each field print at most once.
    if (!field) return;
    std::fprintf(stderr, format, field->c_str());
    field.reset();
}

} // namespace

const char* MorvStatusText(int Status)
{
    // ExternalErrorReport is tested before the range check so it gets its own text whatever its
    // value; any other status outside Failed..NoAccumulator yields "...".
    if (Status == ExternalErrorReport) return "ExternalErrorReport";
    if (Status < Failed || Status > NoAccumulator) return "...";
    return StatusTexts[static_cast<std::size_t>(Status - Failed)];
}

int MorvError_init()
{
    err.block = MorvErrBlk{};
    err.MORVERROR_init = true;
    return 0;
}

const char* MorvErrorVersion()
{
    return "MorvError : V1.54 2012-01-31";
}

void SetMorvError(const char* ModuleName, const char* RoutineName, const char* Message)
{
    ensure_init();
    // A null name is stored as an empty optional and is later skipped when printing.
    err.block.ModuleName = MorvError_newstr(ModuleName);
    err.block.RoutineName = MorvError_newstr(RoutineName);
    SetMorvErrorMessage(Message);
    // A new error drops any external number and reporter left by an earlier one, so a report never
    // explains a stale number.
    err.block.ExternalError = 0;
    err.block.ReportError = nullptr;
}

void SetMorvErrorMessage(const char* Message)
{
    ensure_init();
    err.block.Message.reset();
    err.block.Message = MorvError_newstr(Message);
}

void SetMorvErrorExternal(int ExternalError, MorvErrorReporter ReportError)
{
    ensure_init();
    err.block.ExternalError = ExternalError;
    err.block.ReportError = ReportError;
}

std::optional<std::string> MorvError_newstr(const char* string)
{
    // Null input and allocation failure both give an empty optional, so setting an error never
    // throws bad_alloc.
    if (!string) return std::nullopt;
    try {
        return std::string(string);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

MorvErrBlk MorvErrorBlock()
{
    ensure_init();
    return err.block;
}

void RestoreMorvError(const MorvErrBlk& block)
{
    // The flag is set first so that a later ensure_init cannot wipe the restored block.
    err.MORVERROR_init = true;
    err.block = block;
}

int ReportInputStatus(int Status, int ExitFlag)
{
    // The status line is printed for every status, Success included; a nonzero ExitFlag flushes
    // stdout and exits with Status as the code.
    std::fprintf(stderr, "Status = %d -- %s\n", Status, MorvStatusText(Status));
    if (Status == Success) return 0;
    if (ExitFlag) {
        std::fflush(stdout);
        std::exit(Status);
    }
    return Status;
}

int ReportMorvStatus(int Status, int ExitFlag)
{
    ensure_init();
    if (Status == Success) return 0;

    std::fprintf(stderr, "\n");
    // After StoppedAfterHelp no fields are printed; they are still cleared by MorvError_init
    // below.
    if (Status != StoppedAfterHelp) {
        MorvErrBlk& b = err.block;
        print_and_release("MODULE   : %s\n", b.ModuleName);
        print_and_release("ROUTINE  : %s\n", b.RoutineName);
        print_and_release("%s\n", b.Message);
        // Error number 0 explains nothing ("RoutineSucceeded"): the number of the
        // failing call was not kept, and a text of success would mislead.
        if (Status == ExternalErrorReport && b.ExternalError != 0) {
            // Without a registered reporter the file library explains its own number.
            const std::string text = b.ReportError ? b.ReportError(b.ExternalError)
                                                   : kov_report_data_error(b.ExternalError);
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }
    ReportInputStatus(Status, ExitFlag);
    // Clears the record so the next error starts empty; this is not reached when ReportInputStatus
    // exits.
    MorvError_init();
    return Status;
}
