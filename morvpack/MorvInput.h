// Positional arguments and the dialogue that asks for them: every reader takes
// the next command-line word, then (when prompting is on) shows the current
// value as default and reads an answer from the command block's input stream.
// Also the line input functions and the small text utilities they use.
//
// Start reading at the argv_* readers (MorvInput.cpp). Layers, each calling
// only those below it: MorvInput_text.cpp (text utilities, no calls into the
// framework) < the expression module and the option scanners <
// MorvInput.cpp (dialogue, line input, readers).
#pragma once

#include "MorvOption.h"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// An answer is read into a buffer of this size; a longer line is split and its
// rest stays in the stream for the next read.
inline constexpr int BufLen = 1024;

// Reserved answers. The terminators, null tokens and the double backslash are
// recognised in the first 4 characters without regard to case.
inline constexpr const char* Terminator1 = "$exi"; // abort the input
inline constexpr const char* Terminator2 = "$eod";
inline constexpr const char* Terminator3 = "\\\\"; // two backslashes in a row
inline constexpr char EOD = '\004';                // anywhere in an answer: abort
inline constexpr const char* NullToken1 = "$nul";  // the empty text (text prompts only)
inline constexpr const char* NullToken2 = "$nix";
inline constexpr const char* SkipToken = "..."; // keep the old value, do not mark it set
inline constexpr char CommentChar = '#';        // the rest of an answer is a comment

// Bits of EditLine, applied in the order tab expansion, UnComment, UnBlank (or
// collapsing runs of white space), Trim, case.
enum EditLineBits : int {
    EditUnBlank = 0x01,   // remove every white space character
    EditTrim = 0x02,      // remove leading and trailing white space
    EditUpperCase = 0x04, // to upper case
    EditLowerCase = 0x08, // to lower case; wins over EditUpperCase
    EditUnComment = 0x10, // cut at the first CommentChar
};
// Prompted answers: comment cut and trimmed.
inline constexpr int EditAnswer = EditUnComment | EditTrim;
// Expression texts: comment cut, every blank removed.
inline constexpr int EditExpression = EditUnComment | EditUnBlank;
// Flag answers: comment cut, lower case.
inline constexpr int EditFlagAnswer = EditUnComment | EditLowerCase;

// Module name, version and date.
const char* MorvInputVersion();

// ---- Text utilities ---------------------------------------------------------

// Edits str in place by the bits of EditFlag; tabs always become blanks.
// Without EditUnBlank every run of white space after a character shrinks to one
// blank (the very first character is kept as it is).
std::string& EditLine(int EditFlag, std::string& str);

// sout := at most len - 1 characters of s1; conversion -1 lower case, 1 upper
// case, other values copy unchanged. An absent s1 or len < 2 gives "".
std::string& CopyLine(const char* s1, std::string& sout, long len, int conversion);

// -1 when s1 is empty (take the default), else 0.
int DefaultCheck(std::string_view s1);
// -1 when s1 begins with a null token, else 0.
int NullCheck(std::string_view s1);
// -1 when s1 holds EOD or begins with a terminator or holds two backslashes in
// its first 4 characters, else 0.
int AbortCheck(std::string_view s1);
// -1 when s1 is the skip token, optionally followed by one control character
// (code below 16, such as the line end), else 0.
int SkipCheck(std::string_view s1);

// Split s1 at the first (..FL) or last (..FR) occurrence of s2: the Left
// variants copy what comes before it, the Right variants what follows it, at
// most len - 1 characters, into sout. The result is the position of the
// occurrence in s1, none when s2 is empty or absent from s1; then LeftFL and
// RightFR copy all of s1, RightFL and LeftFR give "".
std::optional<std::size_t> LeftFL(std::string_view s1, std::string_view s2, std::string& sout,
                                  long len);
std::optional<std::size_t> RightFL(std::string_view s1, std::string_view s2, std::string& sout,
                                   long len);
std::optional<std::size_t> LeftFR(std::string_view s1, std::string_view s2, std::string& sout,
                                  long len);
std::optional<std::size_t> RightFR(std::string_view s1, std::string_view s2, std::string& sout,
                                   long len);

// ---- Line input -------------------------------------------------------------
// Each prints Prompt (with "[default] " when Flag is non-zero) and ": " on
// standard output, reads one line from Fptr (an absent stream or its end reads
// as an empty line) and returns Abort, SkipInput, NoDefault (empty answer and
// Flag 0) or the status of the evaluation. Value is written only on Success.

// Text, cut to IO_len - 1 characters. The null token gives ""; an empty answer
// gives DefVal, or SkipInput when DefVal is the skip token.
int GetLine(std::FILE* Fptr, std::string& Value, int Flag, const char* Prompt, const char* DefVal);
// GetLine without the cut at IO_len - 1 (an answer still holds at most
// BufLen - 1 characters).
int GetString(std::FILE* Fptr, std::string& Value, int Flag, const char* Prompt,
              const char* DefVal);
// Numbers given as expressions; there is no null token.
int GetDouble(std::FILE* Fptr, double* Value, int Flag, const char* Prompt, double DefVal);
int GetReal(std::FILE* Fptr, float* Value, int Flag, const char* Prompt, float DefVal);
int GetLong(std::FILE* Fptr, long* Value, int Flag, const char* Prompt, long DefVal);
// The long result truncated to int.
int GetInteger(std::FILE* Fptr, int* Value, int Flag, const char* Prompt, int DefVal);

// ---- Argument readers -------------------------------------------------------
// Each consumes one command-line position (word or not), so positions stay
// aligned with the usage text. An unset value (I == 0) first takes defval. A
// word "..." keeps the value unmarked, "=" keeps it and marks it set, any other
// word becomes the value (numbers are evaluated; a failure names the word in
// the error block and returns its status). No word left also marks the value.
// When prompting, the answer follows the same rules (an empty answer accepts
// the shown value). A marked value gets I = 1; otherwise "... skipped" is
// printed. Abort from a terminator answer is returned as it is.

void argv_line(CommandBlock* pcb, const char* promptline, IO_line* value, const char* defval,
               int* pstatus);
// An answer or word that leaves the text empty (null token, nothing to default
// to) restores the record as it was before the call and prints "... skipped".
void argv_flexp(CommandBlock* pcb, const char* promptline, IO_flexp* value, const char* defval,
                int* pstatus);
void argv_lvexp(CommandBlock* pcb, const char* promptline, IO_lvexp* value, const char* defval,
                int* pstatus);
void argv_long(CommandBlock* pcb, const char* promptline, IO_long* value, long defval,
               int* pstatus);
void argv_float(CommandBlock* pcb, const char* promptline, IO_float* value, float defval,
                int* pstatus);
// Answers 0 f n / 1 t y (any case), other single characters give NoFlag, longer
// answers are integer expressions (true, yes, no, numbers). The result is 0 or 1.
void argv_flag(CommandBlock* pcb, const char* promptline, IO_long* value, long defval,
               int* pstatus);
// The Name of image block blkno, read like argv_line.
void argv_filename(CommandBlock* pcb, const char* promptline, std::span<ImageBlock> ib, int blkno,
                   const char* defval, int* pstatus);
// A distance typed in the user's reference system USys (offset UOff, pixel size
// UPs) and stored in RSys (ROff, RPs): stored = RPs / UPs * typed. A zero pixel
// size gives DivByZero.
void argv_dist(CommandBlock* pcb, long RSys, float ROff, float RPs, long USys, float UOff,
               float UPs, const char* promptline, IO_float* value, float defval, int* pstatus);
// A coordinate, converted through the index: stored = (typed / UPs - UOff +
// ROff) * RPs. A zero pixel size gives DivByZero.
void argv_coord(CommandBlock* pcb, long RSys, float ROff, float RPs, long USys, float UOff,
                float UPs, const char* promptline, IO_float* value, float defval, int* pstatus);

// Before the readers: unless prompting was set by an option, prompt exactly
// when fewer than narg positional words follow the options.
void argv_start(CommandBlock* pcb, int narg);
// After the readers: warns about words left over (with the usage) and moves the
// argument index to the end.
void argv_end(CommandBlock* pcb);
// Diagnostic line with the word count and the argument index.
void show_arg_no(const char* RoutineName, CommandBlock* pcb);
