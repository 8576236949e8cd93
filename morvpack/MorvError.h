// Status codes of the whole system and the process-wide error block that
// remembers where the last failure happened, for the report at the end of a run.
//
// Start reading at SetMorvError, with which every routine names itself on
// entry, and ReportMorvStatus, with which the program reports at the end
// (both in MorvError.cpp). It calls no other framework module.
#pragma once

#include <optional>
#include <string>

// Every framework routine reports through one of these, passed by pointer.
// ExternalErrorReport means the file library failed; its own error number
// travels in the error block.
enum MorvStatus : int {
    Failed = -1,
    Success = 0,
    Abort = 1,
    SkipInput = 2,
    ScanError = 3,
    ScanEmpty = 4,
    NoDefault = 5,
    NoOption = 6,
    NoFloatNumber = 7,
    NoIntegerNumber = 8,
    InvalidOrientation = 9,
    BadParenthesis = 10,
    DivByZero = 11,
    NoFlag = 12,
    CommaExpected = 13,
    FloatingPointError = 14,
    DomainError = 15,
    IntegerOverflow = 16,
    UnknownFloatFunction = 17,
    UnknownIntegerFunction = 18,
    WrongImageNumber = 19,
    NotEnoughBlocks = 20,
    NotEnoughMemoryAvailable = 21,
    FileNotFound = 22,
    ImageProtected = 23,
    FileProtected = 24,
    FileOpeningError = 25,
    FileAlreadyOpened = 26,
    FileMustBeOpened = 27,
    HeaderNotInitialized = 28,
    FilePositioningError = 29,
    FileReadError = 30,
    FileClosingError = 31,
    KeywordMissing = 32,
    UnknownDataType = 33,
    UnsupportedDataType = 34,
    UnknownUnit = 35,
    SizeMismatch = 36,
    FileWriteError = 37,
    OutOfRange = 38,
    TypeConversionFailed = 39,
    StoppedAfterHelp = 40,
    CannotFindHeader = 41,
    FileNameError = 42,
    NotWaxsProjection = 43,
    NotNormalReference = 44,
    NotMorvReference = 45,
    ReferenceNotSupported = 46,
    ExpressionWriteError = 47,
    NoVariable = 48,
    VariableError = 49,
    ProgramError = 50,
    NoInstruction = 51,
    NoAccumulator = 52,
    ExternalErrorReport = 100,
};

// Turns an error number of an outside library into its explanation.
using MorvErrorReporter = std::string (*)(int ExternalError);

// A snapshot of the error block; empty optionals are fields that are not set.
struct MorvErrBlk {
    std::optional<std::string> ModuleName;
    std::optional<std::string> RoutineName;
    std::optional<std::string> Message;
    int ExternalError = 0;
    MorvErrorReporter ReportError = nullptr;
};

// Text of the status line for a status; "..." for values without a name.
const char* MorvStatusText(int Status);

// Clears the error block; returns 0.
int MorvError_init();

// Module name, version and date of this module.
const char* MorvErrorVersion();

// Names the routine just entered; clears any external error registered before.
void SetMorvError(const char* ModuleName, const char* RoutineName, const char* Message);

// Replaces the detail text; nullptr leaves no message.
void SetMorvErrorMessage(const char* Message);

// Registers the file library's error number and the function that explains it.
void SetMorvErrorExternal(int ExternalError, MorvErrorReporter ReportError);

// Copy of a text; none for nullptr or when memory is exhausted.
std::optional<std::string> MorvError_newstr(const char* string);

// Current content of the error block, for callers that inspect a failure.
MorvErrBlk MorvErrorBlock();

// Puts back a content taken with MorvErrorBlock. Clean-up after a failure (closing
// files, releasing images) names routines of its own on the way, and the report
// must still describe the failure.
void RestoreMorvError(const MorvErrBlk& block);

// Prints "Status = %d -- %s" on standard error. A failure ends the process with
// Status as exit value when ExitFlag is non-zero (so -1 leaves with 255).
int ReportInputStatus(int Status, int ExitFlag);

// The report at the end of a run: where the failure happened, then the status
// line. Prints nothing for Success. Returns Status unless it exits.
int ReportMorvStatus(int Status, int ExitFlag);
