// Everything a user can set: the command block for the whole run, one image
// block per image sequence (0 output, 1.. inputs), and the two option tables
// whose entry numbers select the fields during option scanning.
//
// Start reading at InitOptions (MorvOption_init.cpp) and ReadOptions
// (MorvOption_read.cpp), the two calls a program makes. The sources are
// layered, each calling only those below it: MorvOption_init.cpp (tables,
// defaults) and MorvOption_show.cpp (listings) < MorvOption_scanner.cpp (one
// parameter each) < the MorvInput module, which uses the scanners <
// MorvOption_help.cpp (the help text with every module's version) <
// MorvOption_read.cpp (the option words, -h included).
#pragma once

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Compiled expression program of the expression module.
struct NumProg;

// Texts hold at most IO_len - 1 characters: the file library's longest header
// line. Longer input is cut, never rejected.
inline constexpr int IO_len = 256;
// Option code field: at most 4 characters plus terminator.
inline constexpr int IO_CodeLen = 5;
// Slots of program-defined command options.
inline constexpr int IO_MaxFloatOpt = 30;
inline constexpr int IO_MaxFlexpOpt = 30;
inline constexpr int IO_MaxIntOpt = 10;
inline constexpr int IO_MaxLvexpOpt = 10;
inline constexpr int IO_MaxLineOpt = 10;
inline constexpr int IO_MaxFlagOpt = 10;

// Open mode bits of an image block's OpenMode.
enum IO_OpenModeBits : long {
    IO_New = 0x0001,
    IO_Old = 0x0002,
    IO_FileProtect = 0x0004,
    IO_ImageProtect = 0x0008,
    IO_DontReadData = 0x0010,
    IO_DontReadWrite = 0x0020,
    IO_DontOpen = 0x0040,
    IO_Dummy = 0x0080,
};

// Parameter types of an option; the help shows them as + s d D f F M R P A.
enum IO_ParameterType : int {
    IO_TypeFlag = 1,
    IO_TypeLine = 2,
    IO_TypeLong = 3,
    IO_TypeLvexp = 4,
    IO_TypeFloat = 5,
    IO_TypeFlexp = 6,
    IO_TypeMode = 7,
    IO_TypeRSys = 8,
    IO_TypeProjection = 9,
    IO_TypeAxisType = 10,
};

// Value records: V the value, I the set flag. I == 0: V is a default. Options
// store +1 / -1 by the option's sign, the argument readers 1; copies store 1.
// Texts are std::string cut at IO_len - 1 characters by IO_cut.
struct IO_line {
    std::string V;
    int I = 0;
};
// Text of a float expression, evaluated only when the image loop needs it,
// because it may refer to header values.
struct IO_flexp {
    std::string V;
    int I = 0;
};
// Text of an integer expression, kept unevaluated like IO_flexp.
struct IO_lvexp {
    std::string V;
    int I = 0;
};
struct IO_long {
    long V = 0;
    int I = 0;
};
struct IO_float {
    float V = 0.0f;
    int I = 0;
};
// A compiled program; it lives in the expression module's program list and is
// released through it, never with delete.
struct IO_prog {
    NumProg* V = nullptr;
    int I = 0;
};

// Stores text cut to the length every text field holds.
void IO_cut(std::string& V, std::string_view text);

// One option table entry. Entry 0 is a header ("Cmd", npar = entries after
// it); an empty code is a free slot or the end of the table.
struct OptionDescriptor {
    std::array<char, IO_CodeLen> code{};
    int ptyp = 0;
    int npar = 0;
};

// Lengths of the two option tables; option numbers are positions in them.
inline constexpr int IO_CmdOptLen = 122;
inline constexpr int IO_ImgOptLen = 32;

// Command option numbers (positions in the command table).
enum IO_CmdOption : int {
    IO_CmdTest = 1,
    IO_CmdHelp = 2,
    IO_CmdPrompt = 3,
    IO_CmdShift = 4,
    IO_CmdRSys = 5,
    IO_CmdUSys = 6,
    IO_CmdGeneralBlock = 7,
    IO_CmdPassHeader = 8,
    IO_CmdCreateVariance = 9,
    IO_CmdAntiAliased = 10,
    IO_CmdVarianceWeight = 11,
    IO_CmdOutputDataType = 12,
    IO_CmdOutputDataValueOffset = 13,
    IO_CmdOutputCompression = 14,
    IO_CmdBslInputByteOrder = 15,
    IO_CmdAdd = 16,
    IO_CmdIPMin = 17,
    IO_CmdMaxLineWidth = 18,
    IO_CmdMinHeaderSize = 19,
    IO_CmdCommonOrientation = 20,
    IO_CmdArg = 21,   // Arg[0 .. IO_MaxFloatOpt-1]
    IO_CmdFlexp = 51, // Flexp[0 .. IO_MaxFlexpOpt-1]
    IO_CmdNum = 81,   // Num[0 .. IO_MaxIntOpt-1]
    IO_CmdLvexp = 91, // Lvexp[0 .. IO_MaxLvexpOpt-1]
    IO_CmdLin = 101,  // Lin[0 .. IO_MaxLineOpt-1]
    IO_CmdFlg = 111,  // Flg[0 .. IO_MaxFlagOpt-1]
    IO_CmdEnd = 121,
};

// Image option numbers (positions in the image table).
enum IO_ImgOption : int {
    IO_ImgOpenMode = 1,
    IO_ImgName = 2,
    IO_ImgMemory = 3,
    IO_ImgFirst = 4,
    IO_ImgLast = 5,
    IO_ImgInc = 6,
    IO_ImgMinClip = 7,
    IO_ImgMaxClip = 8,
    IO_ImgConst = 9,
    IO_ImgFactor = 10,
    IO_ImgVal = 11,
    IO_ImgErrVal = 12,
    IO_ImgBin = 13,
    IO_ImgAve = 14,
    IO_ImgGnaw = 15,
    IO_ImgTitle = 16,
    IO_ImgTime = 17,
    IO_ImgDim = 18,
    IO_ImgDummy = 19,
    IO_ImgDDummy = 20,
    IO_ImgOffset = 21,
    IO_ImgCenter = 22,
    IO_ImgBinSiz = 23,
    IO_ImgPixSiz = 24,
    IO_ImgSampleDistance = 25,
    IO_ImgWaveLength = 26,
    IO_ImgDetRot = 27,
    IO_ImgOrientation = 28,
    IO_ImgProjection = 29,
    IO_ImgAxisType = 30,
    IO_ImgEnd = 31,
};

// Parameters of one image sequence. Vector parameters: element 0 holds the
// number of components (as text), elements 1.. the components.
struct ImageBlock {
    int blkno = 0;
    int Stream = -1; // file table entry of the open file; -1 none
    long StreamOpenMode = 0;
    long FileNumber = 1;
    long LoopNumber = 1;
    std::string FileName; // Name with the file number inserted
    IO_line Name;
    IO_long FFirst, FLast, FInc;
    IO_long OpenMode;
    IO_long Memory; // data chain read or written
    IO_long First, Last, Inc;
    IO_flexp MinClip, MaxClip;
    IO_flexp Const;
    IO_flexp Factor;
    IO_flexp Val;
    IO_flexp ErrVal;
    std::array<IO_lvexp, 3> Bin;
    IO_long Ave;
    std::array<IO_lvexp, 3> Gnaw;
    IO_line Title;
    IO_line Time;
    std::array<IO_lvexp, 3> Dim;
    IO_flexp Dummy;
    IO_flexp DDummy;
    std::array<IO_flexp, 3> Offset;
    std::array<IO_flexp, 3> Center;
    std::array<IO_flexp, 3> BinSiz;
    std::array<IO_flexp, 3> PixSiz;
    IO_flexp SampleDistance;
    IO_flexp WaveLength;
    std::array<IO_flexp, 4> DetRot; // radians after evaluation
    IO_lvexp Orientation;
    IO_long Projection;
    std::array<IO_long, 3> AxisType; // element 0 holds 0, not a count
};

// Settings of the whole run. It does not own argv, the texts, MainData or the
// image blocks; it owns the option tables.
struct CommandBlock {
    const char* MainName = nullptr;
    const char* MainVersion = nullptr;
    const char* MainHelp = nullptr;
    void* MainData = nullptr;
    int argc = 0;
    char** argv = nullptr;  // option scanning lower-cases mode and system words in place
    int* parg_no = nullptr; // index of the last word consumed
    std::FILE* infile = nullptr;
    std::vector<OptionDescriptor> co; // command table; empty until InitOptions
    std::vector<OptionDescriptor> io; // image table
    ImageBlock* ib = nullptr;
    int ImgBlkLen = 0;
    int RejectNum = 0; // "-5" is a number, not an option
    long Cycles = 0;
    int TestBit = 0;
    IO_long Help;
    IO_long Prompt;
    IO_long RSys;
    IO_long USys;
    IO_long GeneralBlock;
    IO_long PassHeader;
    IO_long CreateVariance;
    IO_long AntiAliased;
    IO_long VarianceWeight;
    IO_long OutputDataType;
    IO_long OutputDataValueOffset;
    IO_long OutputCompression;
    IO_long BslInputByteOrder;
    IO_long MaxLineWidth;
    IO_long MinHeaderSize;
    IO_long CommonOrientation;
    IO_long Add;
    IO_float IPMin;
    IO_long Ave; // kept for the record layout; nothing reads it
    std::array<IO_flexp, 3> Shift;
    std::array<IO_float, IO_MaxFloatOpt> Arg;
    std::array<IO_flexp, IO_MaxFlexpOpt> Flexp;
    std::array<IO_long, IO_MaxIntOpt> Num;
    std::array<IO_lvexp, IO_MaxLvexpOpt> Lvexp;
    std::array<IO_line, IO_MaxLineOpt> Lin;
    std::array<IO_long, IO_MaxFlagOpt> Flg;
};

// Defaults in both kinds of blocks and the option tables. Must come first.
// Exits the process when the tables cannot be allocated.
void InitOptions(const char* mainhelp, const char* mainvers, void* maindata, int rjctnum,
                 CommandBlock* pcb, std::span<ImageBlock> ib);

// Every command block field to its default.
void InitCommandBlock(const char* mhlp, const char* mvers, void* mdat, int rjctnum,
                      std::span<ImageBlock> ib, CommandBlock* pcb);

// Every field of ib[blkno] to its default.
void InitImageBlock(std::span<ImageBlock> ib, int blkno);

// Fill the tables; a table shorter than IO_CmdOptLen / IO_ImgOptLen ends the
// process.
void InitCommandOptions(std::span<OptionDescriptor> co);
void InitImageOptions(std::span<OptionDescriptor> io);

// Give a program-defined command option slot its code. A reserved or used code
// or a slot number out of range ends the process.
void DefFlgOption(CommandBlock* pcb, const char* name, int flgopt_no);
void DefLineOption(CommandBlock* pcb, const char* name, int linopt_no);
void DefIntOption(CommandBlock* pcb, const char* name, int numopt_no);
void DefFloatOption(CommandBlock* pcb, const char* name, int argopt_no);

// 1 when name may not become a command option code: it begins with an image
// block selector, or its first 4 characters are an existing code.
int CheckOptionDuplication(CommandBlock* pcb, const char* name);

// Module name, version and date.
const char* MorvOptionVersion();

// ---- Option scanning ----------------------------------------------------------
// The words are argv, ending with nullptr; *parg_no is the index of the last
// word consumed (0 = the program name). Every function reports through
// *pstatus. Mode and system words are lower-cased in place, so the command line
// (and its record in the header history) shows them in lower case.

// Reads the options at the start of the command line into the command block
// and the image blocks, and records them in the header history. Stops at the
// first word that is not an option, or at the first failure; the failing words
// become the message of the error block.
void ReadOptions(char** argv, int* parg_no, CommandBlock* pcb, std::span<ImageBlock> ib,
                 int* pstatus);

// 1 when the next word is an option word (it is then consumed), 0 if not.
// *pblk_no: -1 command option, 0.. image block, -2 undetermined; *popt_no the
// option number (0 none); *popt_onoff -1 for "-", +1 for "+".
int FindOption(char** argv, int* parg_no, CommandBlock* pcb, int* pblk_no, int* popt_no,
               int* popt_onoff, int* pstatus);

// Number of the code ps in the table dsc (compared exactly; no abbreviations).
void GetOption(const char* ps, std::span<const OptionDescriptor> dsc, int* popt_no, int* pstatus);

// Performs one option found by FindOption; a malformed option word or a block
// beyond the last one gives NoOption.
void DoOption(char** argv, int* parg_no, int blk_no, int opt_no, int opt_onoff, CommandBlock* pcb,
              std::span<ImageBlock> ib, int* pstatus);
// One command option; its parameters are the words after *pc.
void DoCmdOption(char** ps, int* pc, int opt_no, int opt_onoff, CommandBlock* pcb, int* pstatus);
// One image option of the block *pib.
void DoImgOption(char** ps, int* pc, int opt_no, int opt_onoff, ImageBlock* pib, int* pstatus);

// Parameter scanners. Each returns 1 when it stored a value in its output.
// An absent word (nullptr) gives ScanEmpty; the wildcard "=" stores nothing
// and leaves Success, so the value stays as it is.
int ScanLine(const char* s1, std::string* line, int* pstatus);  // any text, cut at 255
int ScanFlExp(const char* s1, std::string* line, int* pstatus); // non-empty text
int ScanLvExp(const char* s1, std::string* line, int* pstatus); // non-empty text
// Evaluated at once; *pvalue is written even when the evaluation fails.
int ScanFloat(const char* s1, float* pvalue, int* pstatus);
int ScanLong(const char* s1, long* pvalue, int* pstatus);
// Names; a bad one gives ScanError and prints the valid names. Mode and system
// words are lower-cased in place first.
int ScanMode(char* s1, long* pmode, int* pstatus);
int ScanSys(char* s1, long* prsys, int* pstatus);
int ScanPro(const char* s1, long* ppro, int* pstatus);
int ScanAxis(const char* s1, long* paxis, int* pstatus);

// File and image numbers that follow a file name after commas
// ("img.kov,5,9"): they go to FFirst/FLast/FInc when the name is a file-number
// pattern, else to First/Last/Inc, with I = opt_onoff. Returns how many comma
// fields exist (0 when the name is not set).
int extract_filenumbers(ImageBlock* pib, const IO_line* pName, int opt_onoff, int* pstatus);
// Comma field parno of fname as a number in *pNumber (rounded to the nearest
// integer); 1 if the field exists (an empty one changes nothing), else 0.
int scan_for_filenumber(IO_long* pNumber, const char* fname, int parno, int opt_onoff,
                        int* pstatus);

// ---- Help and block printing (standard output) --------------------------------

// The version and usage lines; for +h also the module versions, data types,
// every option and the valid names.
void ShowHelp(const CommandBlock* pcb);
// The options of one table, four to a line, each written with prefix c.
void ShowOptions(const char* c, std::span<const OptionDescriptor> dsc);
// The valid names of modes, reference systems, projections and axis types.
void ShowModes();
void ShowSys();
void ShowPro();
void ShowAxis();
// The file data types the library converts, with their internal types.
void ShowDataTypes();
// Diagnostic listing of the first dscl entries of an option table.
void PrintOptions(const char* dname, std::span<const OptionDescriptor> dsc, int dscl);
// Every set field of a block, one per line.
void PrintImageBlock(const ImageBlock* ib);
void PrintCommandBlock(const CommandBlock* cb);
// The command block and then its ImgBlkLen image blocks.
void PrintBlocks(const CommandBlock* pcb, std::span<const ImageBlock> ib);
