// Header-key references in parameter texts. A text such as "[Dummy]" or
// "[Offset_1,2]*2" is kept unevaluated until an image is processed; then every
// reference "[key]", "[key,block]" or "[key,block,parameter]" is replaced by
// the current value: a loop value for the special keys, otherwise the value of
// that key in the header of the image just read in the selected input block.
// key, block and parameter may hold references themselves, expanded first.
//
// Special keys (matched on their leading letters, so "FNUMBER" is "FNUM"):
// FNUM, LNUM, INUM, MNUM (file, loop and image number, data chain of the
// block), FNAME, FPATH (name and directory of its open file), CYCLES (loop
// cycles of the run).
//
// The block defaults to the caller's blkno and is limited to the blocks that
// exist; header keys are always read from an input block (1 and up), since the
// output header does not exist while its parameters are evaluated. Parameter
// 0 takes the whole value, parameter n the n-th word of it (every single blank,
// tab, CR, LF, FF or VT separates two words). A key that cannot be read stays
// in the text as written, so that the later evaluation fails on it.
//
// Start reading at replacekey (MorvReplacekey.cpp); the *keyvalue functions
// expand with it, then evaluate.
#pragma once

#include "MorvOption.h"

#include <span>

// Longest key name, block or parameter text and header value of a reference;
// longer ones are cut.
inline constexpr int ReplacekeyKeyLen = 64;
inline constexpr int ReplacekeyFieldLen = 512;
inline constexpr int ReplacekeyValueLen = 512;
// References nested deeper than this are copied as written, unexpanded: real
// texts nest one or two levels, and a bound keeps hostile texts off the stack.
inline constexpr int ReplacekeyMaxLevel = 32;

// Writes the expansion of string into buffer, cut to buffer.size() - 1
// characters without error, and returns buffer.data(); nullptr for an empty
// buffer. Num holds the current image number of every block (empty: 1 for
// all). Without pcb or image blocks the text is copied unchanged. The status
// is always Success.
char* replacekey(std::span<char> buffer, const char* string, long npar, const CommandBlock* pcb,
                 std::span<const ImageBlock> ib, std::span<const long> Num, int blkno,
                 int* pstatus);

// replacekey for texts used as text; prints the result when testing.
char* linekeyvalue(std::span<char> buffer, const char* string, long npar, const CommandBlock* pcb,
                   std::span<const ImageBlock> ib, std::span<const long> Num, int blkno,
                   int* pstatus);

// The first word of every reference, expanded into IO_len - 1 characters and
// evaluated. On failure: 0, the evaluation's status, and the expanded text as
// message of the error block.
long longkeyvalue(const char* string, const CommandBlock* pcb, std::span<const ImageBlock> ib,
                  std::span<const long> Num, int blkno, int* pstatus);
float floatkeyvalue(const char* string, const CommandBlock* pcb, std::span<const ImageBlock> ib,
                    std::span<const long> Num, int blkno, int* pstatus);
double doublekeyvalue(const char* string, const CommandBlock* pcb, std::span<const ImageBlock> ib,
                      std::span<const long> Num, int blkno, int* pstatus);

// Module name, version and date.
const char* replacekey_version();
