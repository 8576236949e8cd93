#include "MorvOption.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvExpression.h"
#include "MorvImage.h"
#include "MorvInput.h"
#include "MorvRoutine.h"
#include "cmpr.h"
#include "filename.h"
#include "ipol.h"
#include "kovio.h"
#include "numio.h"
#include "reference.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// One named option: the code typed after the sign, the parameter type, and npar, the number of
// parameter words that follow.
struct OptionRow {
    const char* code;
    int ptyp;
    int npar;
};

// Named command options 1 .. 20; slots 21 .. 120 are free for the program.
constexpr std::array<OptionRow, 20> CommandOptions{{
    {"test", IO_TypeFlag, 0},  {"h", IO_TypeFlag, 0},     {"p", IO_TypeFlag, 0},
    {"shft", IO_TypeFlexp, 2}, {"rsys", IO_TypeRSys, 1},  {"usys", IO_TypeRSys, 1},
    {"gblk", IO_TypeFlag, 0},  {"pass", IO_TypeFlag, 0},  {"var", IO_TypeFlag, 0},
    {"aa", IO_TypeFlag, 0},    {"vw", IO_TypeFlag, 0},    {"type", IO_TypeLong, 1},
    {"dvo", IO_TypeLong, 1},   {"cmpr", IO_TypeLong, 1},  {"bibo", IO_TypeLong, 1},
    {"add", IO_TypeLong, 1},   {"pmin", IO_TypeFloat, 1}, {"mlw", IO_TypeLong, 1},
    {"mhs", IO_TypeLong, 1},   {"cori", IO_TypeFlag, 0},
}};
// fill_table puts row i at entry i + 1, so the named rows must fill exactly entries 1 to IO_CmdArg
// - 1, just before the first free slot.
static_assert(CommandOptions.size() == IO_CmdArg - 1);

// Free slot ranges of the command table: first option number, parameter type
// and count.
struct FreeRange {
    // first is the option number of the range's slot 0. DoCmdOption subtracts it to index the
    // matching record array, so slot k of a range is option first + k.
    int first;
    int count;
    int ptyp;
    int npar;
};
// InitCommandOptions presets every slot of these ranges with an empty code and the range's type
// and count; only a Def*Option call makes a slot reachable from the command line.
constexpr std::array<FreeRange, 6> CommandSlots{{
    {IO_CmdArg, IO_MaxFloatOpt, IO_TypeFloat, 1},
    {IO_CmdFlexp, IO_MaxFlexpOpt, IO_TypeFlexp, 1},
    {IO_CmdNum, IO_MaxIntOpt, IO_TypeLong, 1},
    {IO_CmdLvexp, IO_MaxLvexpOpt, IO_TypeLvexp, 1},
    {IO_CmdLin, IO_MaxLineOpt, IO_TypeLine, 1},
    {IO_CmdFlg, IO_MaxFlagOpt, IO_TypeFlag, 0},
}};
// The flag range is the last one and ends at IO_CmdEnd; the one extra table entry is the empty end
// entry.
static_assert(IO_CmdFlg + IO_MaxFlagOpt == IO_CmdEnd);
static_assert(IO_CmdEnd + 1 == IO_CmdOptLen);

// Image options 1 .. 30.
constexpr std::array<OptionRow, 30> ImageOptions{{
    {"mod", IO_TypeMode, 1},  {"nam", IO_TypeLine, 1},       {"mem", IO_TypeLong, 1},
    {"fst", IO_TypeLong, 1},  {"lst", IO_TypeLong, 1},       {"inc", IO_TypeLong, 1},
    {"min", IO_TypeFlexp, 1}, {"max", IO_TypeFlexp, 1},      {"con", IO_TypeFlexp, 1},
    {"fac", IO_TypeFlexp, 1}, {"val", IO_TypeFlexp, 1},      {"err", IO_TypeFlexp, 1},
    {"bin", IO_TypeLvexp, 2}, {"ave", IO_TypeFlag, 0},       {"gna", IO_TypeLvexp, 2},
    {"tit", IO_TypeLine, 1},  {"time", IO_TypeLine, 1},      {"dim", IO_TypeLvexp, 2},
    {"dum", IO_TypeFlexp, 1}, {"ddum", IO_TypeFlexp, 1},     {"off", IO_TypeFlexp, 2},
    {"cen", IO_TypeFlexp, 2}, {"bis", IO_TypeFlexp, 2},      {"pix", IO_TypeFlexp, 2},
    {"dis", IO_TypeFlexp, 1}, {"wvl", IO_TypeFlexp, 1},      {"rot", IO_TypeFlexp, 3},
    {"ori", IO_TypeLvexp, 1}, {"pro", IO_TypeProjection, 1}, {"axis", IO_TypeAxisType, 2},
}};
// Entry 0 is the header, rows 1 to 30 are the named image options, and IO_ImgEnd is the end entry.
static_assert(ImageOptions.size() + 1 == IO_ImgEnd);
static_assert(IO_ImgEnd + 1 == IO_ImgOptLen);

// Option codes are compared in lower case and hold at most 4 characters.
void set_code(OptionDescriptor& d, const char* name)
{
    // The zero fill keeps the code terminated and lets the whole-array == in
    // CheckOptionDuplication see no leftovers. At most IO_CodeLen - 1 lower-cased characters are
    // copied; a null name gives an empty code.
    d.code.fill('\0');
    for (int i = 0; i < IO_CodeLen - 1 && name && name[i]; ++i)
        d.code[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
}

void set_entry(OptionDescriptor& d, const char* code, int ptyp, int npar)
{
    set_code(d, code);
    d.ptyp = ptyp;
    d.npar = npar;
}

// The table header: its npar counts the entries after it.
void set_header(std::span<OptionDescriptor> t, int len)
{
    // npar = len - 1 is the index of the end entry and bounds the searches in GetOption,
    // CheckOptionDuplication and ShowOptions. For len 10, entries 1 to 8 are searched and entry 9
    // is the end entry.
    std::memcpy(t[0].code.data(), "Cmd", 4);
    t[0].ptyp = IO_TypeFlag;
    t[0].npar = len - 1;
}

[[noreturn]] void option_error_exit(int code)
{
    std::fflush(stdout);
    std::exit(code);
}

// Header, the named options from entry 1 on, and the empty end entry; free
// slots are the caller's. A short table is a programming error.
void fill_table(std::span<OptionDescriptor> t, int len, std::span<const OptionRow> named,
                const char* too_short)
{
    // A table shorter than len prints the message and ends the program with status 0.
    if (t.size() < static_cast<std::size_t>(len)) {
        std::printf("%s\n", too_short);
        option_error_exit(0);
    }
    set_header(t, len);
    for (std::size_t i = 0; i < named.size(); ++i)
        set_entry(t[i + 1], named[i].code, named[i].ptyp, named[i].npar);
    // The end entry gets an empty code, type 0 and no parameters.
    set_entry(t[static_cast<std::size_t>(len - 1)], "", 0, 0);
}

// Stores name as the code of command table entry no after the checks every
// definition function makes; what names the slot number in the message.
void def_option(CommandBlock* pcb, const char* name, int slot, int slots, const char* what,
                int first, int ptyp, int npar)
{
    if (!name) name = "";
    // The check covers the named options as well as slots already defined, and it reserves names
    // starting with 'o' or 'i'. Either failure, like a bad slot number, ends the program with
    // status -1.
    if (CheckOptionDuplication(pcb, name)) {
        std::printf("ERROR: Option duplicated or reserved: -%s\n", name);
        option_error_exit(-1);
    }
    // Compared unsigned, so negative slot numbers fail as well.
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(slots) ||
        pcb->co.size() < static_cast<std::size_t>(IO_CmdOptLen)) {
        std::printf("ERROR: Option definition failed: %s, %s = %d \n", name, what, slot);
        option_error_exit(-1);
    }
    // For example, DefFlgOption(pcb, "Keep", 0) stores "keep" at entry IO_CmdFlg; "+keep" then
    // sets cb.Flg[0] to V 1, I 1.
    set_entry(pcb->co[static_cast<std::size_t>(first + slot)], name, ptyp, npar);
}

void init_text(IO_line& r, const char* v)
{
    // I = 0 marks a default that the command line has not set.
    r = {v, 0};
}
void init_text(IO_flexp& r, const char* v)
{
    r = {v, 0};
}
void init_text(IO_lvexp& r, const char* v)
{
    r = {v, 0};
}

// Element 0 takes the count text, for example "2" for Bin, and elements 1 to N - 1 take the
// component default. Scanning and printing use only elements 1 to n.
template <class T, std::size_t N>
void init_vector(std::array<T, N>& a, const char* count, const char* component)
{
    init_text(a[0], count);
    for (std::size_t i = 1; i < N; ++i) init_text(a[i], component);
}

} // namespace

void IO_cut(std::string& V, std::string_view text)
{
    // Keeps at most IO_len - 1 characters of text.
    V.assign(text.substr(0, IO_len - 1));
}

void InitOptions(const char* mainhelp, const char* mainvers, void* maindata, int rjctnum,
                 CommandBlock* pcb, std::span<ImageBlock> ib)
{
    // InitCommandBlock clears both tables, so it must come before they are allocated below. A
    // failed allocation ends the program with status -1.
    InitCommandBlock(mainhelp, mainvers, maindata, rjctnum, ib, pcb);
    for (std::size_t i = 0; i < ib.size(); ++i) InitImageBlock(ib, static_cast<int>(i));

    try {
        pcb->co.assign(IO_CmdOptLen, OptionDescriptor{});
    } catch (const std::bad_alloc&) {
        std::printf("ERROR: Cannot allocate memory for command options\n");
        option_error_exit(-1);
    }
    try {
        pcb->io.assign(IO_ImgOptLen, OptionDescriptor{});
    } catch (const std::bad_alloc&) {
        std::printf("ERROR: Cannot allocate memory for image options\n");
        option_error_exit(-1);
    }
    InitCommandOptions(pcb->co);
    InitImageOptions(pcb->io);
}

void InitCommandBlock(const char* mhlp, const char* mvers, void* mdat, int rjctnum,
                      std::span<ImageBlock> ib, CommandBlock* pcb)
{
    // Every record starts with I = 0. MainName, argc and argv stay empty here, so the first
    // ReadOptions call fills them in. cb.ib points into the caller's array, which must outlive the
    // command block.
    CommandBlock& cb = *pcb;
    cb.MainName = nullptr;
    cb.MainVersion = mvers;
    cb.MainHelp = mhlp;
    cb.MainData = mdat;
    cb.argc = 0;
    cb.argv = nullptr;
    cb.parg_no = nullptr;
    cb.infile = stdin;
    cb.co.clear();
    cb.io.clear();
    cb.ib = ib.data();
    cb.ImgBlkLen = static_cast<int>(ib.size());
    cb.RejectNum = rjctnum;
    cb.Cycles = 0;
    cb.TestBit = 0;
    cb.Help = {0, 0};
    cb.Prompt = {1, 0};
    cb.RSys = {IO_Image, 0};
    cb.USys = {IO_Image, 0};
    cb.GeneralBlock = {0, 0};
    cb.PassHeader = {0, 0};
    cb.CreateVariance = {0, 0};
    cb.AntiAliased = {0, 0};
    cb.VarianceWeight = {0, 0};
    cb.OutputDataType = {0, 0};
    cb.OutputDataValueOffset = {0, 0};
    cb.OutputCompression = {1, 0};
    cb.BslInputByteOrder = {0, 0};
    cb.MaxLineWidth = {0, 0};
    cb.MinHeaderSize = {0, 0};
    cb.CommonOrientation = {0, 0};
    cb.Add = {1, 0};
    cb.IPMin = {Ipolmin(-1.0f), 0}; // the interpolation module's current minimum
    cb.Ave = {0, 0};
    // Shift holds the count "2.0" in element 0 and "0.0" in both components.
    init_vector(cb.Shift, "2.0", "0.0");
    cb.Arg.fill(IO_float{});
    for (IO_flexp& f : cb.Flexp) init_text(f, "");
    cb.Num.fill(IO_long{});
    for (IO_lvexp& l : cb.Lvexp) init_text(l, "");
    for (IO_line& l : cb.Lin) init_text(l, "");
    cb.Flg.fill(IO_long{});
}

void InitImageBlock(std::span<ImageBlock> ib, int blkno)
{
    // blkno must index ib; the block records its own index for printing.
    ImageBlock& b = ib[static_cast<std::size_t>(blkno)];
    b.blkno = blkno;
    // -1 marks that no stream is open.
    b.Stream = -1;
    b.StreamOpenMode = 0;
    b.FileNumber = 1;
    b.LoopNumber = 1;
    b.FileName.clear();
    init_text(b.Name, "datafile.kov");
    b.FFirst = {1, 0};
    b.FLast = {1, 0};
    b.FInc = {1, 0};
    b.OpenMode = {IO_ImageProtect, 0};
    b.Memory = {1, 0};
    b.First = {1, 0};
    b.Last = {1, 0};
    b.Inc = {1, 0};
    init_text(b.MinClip, "-inf");
    init_text(b.MaxClip, "inf");
    init_text(b.Const, "0.0");
    init_text(b.Factor, "1.0");
    init_text(b.Val, "1.0");
    init_text(b.ErrVal, "0.0");
    init_vector(b.Bin, "2", "1");
    b.Ave = {1, 0};
    init_vector(b.Gnaw, "2", "0");
    init_text(b.Title, "");
    init_text(b.Time, "");
    init_vector(b.Dim, "2", "1");
    init_text(b.Dummy, "0.0");
    init_text(b.DDummy, "0.5");
    init_vector(b.Offset, "2", "0");
    init_vector(b.Center, "2", "0");
    init_vector(b.BinSiz, "2", "1");
    init_vector(b.PixSiz, "2", "1");
    init_text(b.SampleDistance, "1");
    init_text(b.WaveLength, "1e-10");
    init_vector(b.DetRot, "3", "0");
    init_text(b.Orientation, "1");
    b.Projection = {IO_ProMorv, 0};
    // Element 0 of AxisType is unused; components 1 and 2 start as distance axes.
    b.AxisType = {{{0, 0}, {IO_AxisTypeDistance, 0}, {IO_AxisTypeDistance, 0}}};
}

void InitCommandOptions(std::span<OptionDescriptor> co)
{
    // fill_table writes the header, the named options and the end entry; the loop then presets
    // every free slot between them.
    fill_table(co, IO_CmdOptLen, CommandOptions, "ERROR: Command option array too short");
    for (const FreeRange& f : CommandSlots)
        for (int n = 0; n < f.count; ++n)
            set_entry(co[static_cast<std::size_t>(f.first + n)], "", f.ptyp, f.npar);
}

void InitImageOptions(std::span<OptionDescriptor> io)
{
    // The image table has no free slots, so only the named rows are written.
    fill_table(io, IO_ImgOptLen, ImageOptions, "ERROR: Image option array too short");
}

int CheckOptionDuplication(CommandBlock* pcb, const char* name)
{
    // Compared as it will be stored and matched: lower case, 4 characters.
    OptionDescriptor probe;
    set_code(probe, name);
    // FindOption reads "-o..." and "-i<digit>..." as image options, so a command option starting
    // with either letter could never be reached.
    if (probe.code[0] == 'o' || probe.code[0] == 'i') return 1;
    // Before InitOptions builds the table, nothing can clash.
    if (pcb->co.empty()) return 0;
    const int npar = pcb->co[0].npar;
    // Entries 1 to npar - 1 are compared; the header and the end entry are skipped.
    for (int n = 1; n < npar && n < static_cast<int>(pcb->co.size()); ++n)
        if (probe.code == pcb->co[static_cast<std::size_t>(n)].code) return 1;
    return 0;
}

void DefFlgOption(CommandBlock* pcb, const char* name, int flgopt_no)
{
    // flgopt_no counts from 0 within the flag range; values outside 0 to IO_MaxFlagOpt - 1 end the
    // program. The three functions below follow the same pattern for their ranges.
    def_option(pcb, name, flgopt_no, IO_MaxFlagOpt, "flgopt_no", IO_CmdFlg, IO_TypeFlag, 0);
}

void DefLineOption(CommandBlock* pcb, const char* name, int linopt_no)
{
    def_option(pcb, name, linopt_no, IO_MaxLineOpt, "linopt_no", IO_CmdLin, IO_TypeLine, 1);
}

void DefIntOption(CommandBlock* pcb, const char* name, int numopt_no)
{
    def_option(pcb, name, numopt_no, IO_MaxIntOpt, "numopt_no", IO_CmdNum, IO_TypeLong, 1);
}

void DefFloatOption(CommandBlock* pcb, const char* name, int argopt_no)
{
    def_option(pcb, name, argopt_no, IO_MaxFloatOpt, "argopt_no", IO_CmdArg, IO_TypeFloat, 1);
}

const char* MorvOptionVersion()
{
    return "MorvOption : V1.00 2026-12-16";
}

// ---- Option scanning ----------------------------------------------------------

namespace {

constexpr const char* ModuleName = "MorvOption";

// ---- Command-line record of the header history ----
// The option words start the command line that output headers carry.
void history_new(const char* history_key)
{
    // Starts the record of the command line stored under history_key; history_argv appends one
    // word to it.
    kov_history_new(history_key);
}
void history_argv(const char* history_key, const char* argument)
{
    kov_history_argv(history_key, argument);
}

const char* nz(const char* s)
{
    // Null strings print as empty text.
    return s ? s : "";
}

// Number of words before the ending nullptr.
int count_words(char** argv)
{
    int n = 0;
    if (argv)
        while (argv[n] && n < INT_MAX - 1) ++n;
    return n;
}

// Word n, or nullptr when it does not exist.
const char* word_at(char** argv, int nwords, int n)
{
    // Out-of-range indexes, including negative ones, give nullptr instead of reading argv.
    return (n >= 0 && n < nwords) ? argv[n] : nullptr;
}

// The word after the one at *pc, and *pc moved onto it. Words are only read up
// to the ending nullptr, so an index that ran past it reads as absent.
char* take_word(char** ps, int* pc)
{
    // Returns argv[n + 1] and advances *pc to it. For example, with *pc 3 and argv[3] set, it
    // returns argv[4] and leaves *pc at 4. *pc still advances when the result is nullptr.
    const int n = *pc;
    if (n < INT_MAX) ++*pc;
    // Testing ps[n] instead of ps[n + 1] means a terminator at n stops the read before the element
    // past it.
    if (!ps || n < 0 || n == INT_MAX || !ps[n]) return nullptr;
    return ps[n + 1];
}

bool is_wildcard(const char* s1)
{
    // s1 must not be null; scan_start checks that before calling.
    return std::strcmp(s1, WildCard) == 0;
}

void lower_in_place(char* s)
{
    for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// Character i of s, '\0' beyond its end.
char char_at(std::string_view s, std::size_t i)
{
    return i < s.size() ? s[i] : '\0';
}

// Outcome of one option parameter.
enum class Param { Stored, Kept, Stop };

// Scans the next word into rec with the scanner of the option's type; a
// stored value gets the option's sign as its flag. "=" keeps rec as it is.
template <class Rec, class Scan>
Param param(Scan scan, char** ps, int* pc, Rec& rec, int opt_onoff, int* pstatus)
{
    // The scan writes into a local, so a failed or wildcard scan leaves rec untouched.
    std::remove_cvref_t<decltype(rec.V)> v{};
    if (scan(take_word(ps, pc), &v, pstatus)) {
        rec.V = std::move(v);
        rec.I = opt_onoff;
        return Param::Stored;
    }
    // Scanners return false with Success only for the wildcard, which keeps the old value.
    return *pstatus == Success ? Param::Kept : Param::Stop;
}

// Components 1 .. n of a vector parameter, one word each.
template <class Rec, std::size_t N, class Scan>
Param params(Scan scan, char** ps, int* pc, std::array<Rec, N>& rec, std::size_t n, int opt_onoff,
             int* pstatus)
{
    // Element 0 holds the count and is never scanned; i < N keeps n within the array. A Stop ends
    // the vector early, and components already stored keep their new values.
    for (std::size_t i = 1; i <= n && i < N; ++i)
        if (param(scan, ps, pc, rec[i], opt_onoff, pstatus) == Param::Stop) return Param::Stop;
    return Param::Kept;
}

void flag(IO_long& rec, int opt_onoff)
{
    rec.V = opt_onoff > 0 ? 1 : 0;
    rec.I = opt_onoff;
}

// A word converted by a name lookup of the file library; 0 means unknown.
// The wildcard has no meaning here.
Param named(long (*lookup)(const char*), char** ps, int* pc, IO_long& rec, int opt_onoff,
            int* pstatus)
{
    const char* w = take_word(ps, pc);
    if (!w) {
        *pstatus = ScanEmpty;
        return Param::Stop;
    }
    // The word is passed to the lookup as typed, wildcard included.
    const long v = lookup(w);
    if (v == 0) {
        *pstatus = ScanError;
        return Param::Stop;
    }
    rec = {v, opt_onoff};
    return Param::Stored;
}

long datatype_of(const char* w)
{
    return kov_string2datatype(w);
}

long compression_of(const char* w)
{
    return kov_string2compression(w);
}

int scan_long(const char* s1, long* pvalue, int* pstatus)
{
    return ScanLong(s1, pvalue, pstatus);
}

// The message of a failed scan: the word before the index and the word at it.
void set_scan_message(char** argv, int nwords, int n)
{
    // After a failed scan the index sits on the failing word. For example, "prog -ofac x" moves
    // the index to 1 for "-ofac" and then to 2 for "x", so the message becomes "    -ofac x ... ".
    const char* before = word_at(argv, nwords, n - 1);
    const char* at = word_at(argv, nwords, n);
    // Without a word in front of the index, nothing is set.
    if (!before) return;
    try {
        std::string m = "    ";
        m += before;
        if (at) {
            m += ' ';
            m += at;
        }
        m += " ... ";
        SetMorvErrorMessage(m.c_str());
    } catch (const std::bad_alloc&) {
        // When building the text runs out of memory, an empty message is set instead.
        SetMorvErrorMessage("");
    }
}

void release_table(std::vector<OptionDescriptor>& t)
{
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<OptionDescriptor>().swap(t);
}

} // namespace

void ReadOptions(char** argv, int* parg_no, CommandBlock* pcb, std::span<ImageBlock> ib,
                 int* pstatus)
{
    if (pcb->TestBit) std::printf(" %s \n", "ReadOptions");

    const int nwords = count_words(argv);
    // Values set by an earlier call or by the caller are kept.
    if (!pcb->MainName && nwords > 0) pcb->MainName = argv[0];
    if (pcb->argc == 0 && nwords > 0) pcb->argc = nwords;
    if (!pcb->argv) pcb->argv = argv;
    if (!pcb->parg_no) pcb->parg_no = parg_no;

    // Sets the module and function that error reports name.
    SetMorvError(ModuleName, "ReadOptions", nullptr);
    *pstatus = Success;

    history_new(MorvHistoryKey);

    int blk_no = -2, opt_no = 0, opt_onoff = 0;
    // FindOption returns 0 at the first word that is not an option; *parg_no is then left on the
    // last word consumed.
    while (FindOption(argv, parg_no, pcb, &blk_no, &opt_no, &opt_onoff, pstatus)) {
        DoOption(argv, parg_no, blk_no, opt_no, opt_onoff, pcb, ib, pstatus);
        // An unknown option, a bad parameter and help all stop here. Both tables are freed and the
        // history is not extended.
        if (*pstatus != Success) {
            set_scan_message(argv, nwords, *parg_no);
            release_table(pcb->co);
            release_table(pcb->io);
            return;
        }
    }

    // The program name without its directory, then every option word and
    // parameter.
    if (nwords > 0) {
        const char* slash = std::strrchr(argv[0], '/');
        history_argv(MorvHistoryKey, slash ? slash + 1 : argv[0]);
    }
    // Words 1 to *parg_no are exactly the option words and parameters consumed above.
    for (int n = 1; n <= *parg_no && n < nwords; ++n) history_argv(MorvHistoryKey, argv[n]);

    // With +test, the words, both tables and all blocks are listed.
    if (pcb->TestBit) {
        std::printf("List :");
        for (int n = 1; n < nwords; ++n) std::printf(" %s", argv[n]);
        std::printf("\n");
        PrintOptions("CommandOption", pcb->co, static_cast<int>(pcb->co.size()));
        PrintOptions("ImageOption", pcb->io, static_cast<int>(pcb->io.size()));
        PrintBlocks(pcb, ib);
    }

    // Only the image table is freed here; the command table stays allocated.
    release_table(pcb->io);
}

int FindOption(char** argv, int* parg_no, CommandBlock* pcb, int* pblk_no, int* popt_no,
               int* popt_onoff, int* pstatus)
{
    *pstatus = Success;
    *popt_no = 0;
    *popt_onoff = 0;
    *pblk_no = -2;

    const int n = *parg_no;
    const char* next = nullptr;
    // argv[n] is checked before argv[n + 1] is read, and argc bounds the index when it is known.
    if (argv && n >= 0 && n < INT_MAX && argv[n] && (pcb->argc <= 0 || n + 1 < pcb->argc))
        next = argv[n + 1];
    std::string word;
    try {
        // The word is shortened to IO_len - 1 characters and lower-cased, so option codes match in
        // any case.
        IO_cut(word, nz(next));
    } catch (const std::bad_alloc&) {
        *pstatus = NotEnoughMemoryAvailable;
        return 0;
    }
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (char_at(word, 0) == '-')
        *popt_onoff = -1;
    else if (char_at(word, 0) == '+')
        *popt_onoff = 1;
    else
        return 0;

    const char second = char_at(word, 1);
    // With RejectNum set, a word such as "-5" counts as a number and not an option, and it is not
    // consumed.
    if (pcb->RejectNum && second >= '0' && second <= '9') return 0;

    // From here on the word counts as consumed and every return is 1; the status says whether an
    // option was found.
    ++*parg_no;
    *pstatus = ScanError;

    std::size_t start = 1;
    bool image = true;
    if (second == 'i') {
        const char digit = char_at(word, 2);
        // "-i3fac" selects block 3 with code "fac"; "-i0..." or "-ix..." returns with ScanError.
        if (digit < '1' || digit > '9') return 1;
        *pblk_no = digit - '0';
        start = 3;
    } else if (second == 'o') {
        *pblk_no = 0;
        start = 2;
        // "-o" without any image block returns with ScanError.
        if (pcb->ImgBlkLen <= 0) return 1;
    } else {
        *pblk_no = -1;
        image = false;
    }

    // The min keeps start within the word, for example for "-i3" with no code after it.
    const std::string_view code = std::string_view(word).substr(std::min(start, word.size()));
    if (code.empty()) return 1;

    *pstatus = NoOption;
    const std::string c(code);
    GetOption(c.c_str(), image ? pcb->io : pcb->co, popt_no, pstatus);
    return 1;
}

void GetOption(const char* ps, std::span<const OptionDescriptor> dsc, int* popt_no, int* pstatus)
{
    *pstatus = NoOption;
    *popt_no = 0;
    if (dsc.empty() || !ps) return;
    // The header npar bounds the search and is clamped to the table size; a negative value
    // searches nothing.
    const std::size_t end =
        std::min(static_cast<std::size_t>(std::max(dsc[0].npar, 0)), dsc.size());
    for (std::size_t n = 1; n < end; ++n) {
        if (std::strcmp(dsc[n].code.data(), ps) != 0) continue;
        // A match on an empty code, when ps is empty and meets an unnamed slot, does not count as
        // an option. A word longer than any stored code matches nothing.
        if (dsc[n].code[0]) {
            *popt_no = static_cast<int>(n);
            *pstatus = Success;
        }
        return;
    }
}

void DoOption(char** argv, int* parg_no, int blk_no, int opt_no, int opt_onoff, CommandBlock* pcb,
              std::span<ImageBlock> ib, int* pstatus)
{
    if (pcb->TestBit)
        std::printf("blk_no = %d, opt_no = %d, opt_onoff = %d\n", blk_no, opt_no, opt_onoff);
    // Block 0 is the "-o" block and 1 upward the "-i<n>" blocks. With ImgBlkLen 2, "-i1" is
    // accepted and "-i2" gives NoOption, and so does a block number of -2 left by FindOption.
    const long blocks = std::min(static_cast<long>(pcb->ImgBlkLen), static_cast<long>(ib.size()));
    if (blk_no >= 0 && blk_no < blocks)
        DoImgOption(argv, parg_no, opt_no, opt_onoff, &ib[static_cast<std::size_t>(blk_no)],
                    pstatus);
    else if (blk_no == -1)
        DoCmdOption(argv, parg_no, opt_no, opt_onoff, pcb, pstatus);
    else
        *pstatus = NoOption;
}

void DoCmdOption(char** ps, int* pc, int opt_no, int opt_onoff, CommandBlock* pcb, int* pstatus)
{
    CommandBlock& cb = *pcb;
    *pstatus = ScanError;
    Param r = Param::Kept;

    auto slot = [opt_no](int first, int count) {
        return opt_no >= first && opt_no < first + count;
    };
    // Free slot ranges are tried first by number; only numbers outside all of them reach the named
    // options in the switch.
    if (slot(IO_CmdArg, IO_MaxFloatOpt)) {
        r = param(ScanFloat, ps, pc, cb.Arg[static_cast<std::size_t>(opt_no - IO_CmdArg)],
                  opt_onoff, pstatus);
    } else if (slot(IO_CmdFlexp, IO_MaxFlexpOpt)) {
        r = param(ScanLine, ps, pc, cb.Flexp[static_cast<std::size_t>(opt_no - IO_CmdFlexp)],
                  opt_onoff, pstatus);
    } else if (slot(IO_CmdNum, IO_MaxIntOpt)) {
        r = param(scan_long, ps, pc, cb.Num[static_cast<std::size_t>(opt_no - IO_CmdNum)],
                  opt_onoff, pstatus);
    } else if (slot(IO_CmdLvexp, IO_MaxLvexpOpt)) {
        r = param(ScanLine, ps, pc, cb.Lvexp[static_cast<std::size_t>(opt_no - IO_CmdLvexp)],
                  opt_onoff, pstatus);
    } else if (slot(IO_CmdLin, IO_MaxLineOpt)) {
        r = param(ScanLine, ps, pc, cb.Lin[static_cast<std::size_t>(opt_no - IO_CmdLin)], opt_onoff,
                  pstatus);
    } else if (slot(IO_CmdFlg, IO_MaxFlagOpt)) {
        flag(cb.Flg[static_cast<std::size_t>(opt_no - IO_CmdFlg)], opt_onoff);
    } else {
        switch (opt_no) {
        case IO_CmdTest:
            // Each "+test" raises TestBit by one, so "+test +test" gives 2, and "-test" resets it
            // to 0.
            cb.TestBit = opt_onoff > 0 ? cb.TestBit + 1 : 0;
            break;
        case IO_CmdHelp:
            flag(cb.Help, opt_onoff);
            // Help is printed at once, and StoppedAfterHelp makes ReadOptions stop like an error.
            // "+h" prints the full help and "-h" only the usage.
            ShowHelp(pcb);
            *pstatus = StoppedAfterHelp;
            return;
        case IO_CmdPrompt:
            flag(cb.Prompt, opt_onoff);
            break;
        case IO_CmdShift:
            r = params(ScanFlExp, ps, pc, cb.Shift, 2, opt_onoff, pstatus);
            break;
        case IO_CmdRSys:
            r = param(ScanSys, ps, pc, cb.RSys, opt_onoff, pstatus);
            // USys follows RSys unless it was given itself.
            if (r == Param::Stored && cb.USys.I == 0) cb.USys.V = cb.RSys.V;
            break;
        case IO_CmdUSys:
            r = param(ScanSys, ps, pc, cb.USys, opt_onoff, pstatus);
            break;
        case IO_CmdGeneralBlock:
            flag(cb.GeneralBlock, opt_onoff);
            break;
        case IO_CmdPassHeader:
            flag(cb.PassHeader, opt_onoff);
            break;
        case IO_CmdCreateVariance:
            flag(cb.CreateVariance, opt_onoff);
            break;
        case IO_CmdAntiAliased:
            flag(cb.AntiAliased, opt_onoff);
            break;
        case IO_CmdVarianceWeight:
            flag(cb.VarianceWeight, opt_onoff);
            break;
        case IO_CmdOutputDataType:
            r = named(datatype_of, ps, pc, cb.OutputDataType, opt_onoff, pstatus);
            break;
        case IO_CmdOutputDataValueOffset:
            r = param(scan_long, ps, pc, cb.OutputDataValueOffset, opt_onoff, pstatus);
            break;
        case IO_CmdOutputCompression:
            r = named(compression_of, ps, pc, cb.OutputCompression, opt_onoff, pstatus);
            break;
        case IO_CmdBslInputByteOrder:
            r = param(scan_long, ps, pc, cb.BslInputByteOrder, opt_onoff, pstatus);
            break;
        case IO_CmdAdd:
            r = param(scan_long, ps, pc, cb.Add, opt_onoff, pstatus);
            break;
        case IO_CmdIPMin:
            r = param(ScanFloat, ps, pc, cb.IPMin, opt_onoff, pstatus);
            // The stored minimum is also passed to the interpolation module.
            if (r == Param::Stored) Ipolmin(cb.IPMin.V);
            break;
        case IO_CmdMaxLineWidth:
            r = param(scan_long, ps, pc, cb.MaxLineWidth, opt_onoff, pstatus);
            break;
        case IO_CmdMinHeaderSize:
            r = param(scan_long, ps, pc, cb.MinHeaderSize, opt_onoff, pstatus);
            break;
        case IO_CmdCommonOrientation:
            flag(cb.CommonOrientation, opt_onoff);
            break;
        default:
            *pstatus = NoOption;
            return;
        }
    }
    // A kept value and a plain flag both count as success.
    if (r != Param::Stop) *pstatus = Success;
}

void DoImgOption(char** ps, int* pc, int opt_no, int opt_onoff, ImageBlock* pib, int* pstatus)
{
    ImageBlock& b = *pib;
    *pstatus = ScanError;
    Param r = Param::Kept;

    switch (opt_no) {
    case IO_ImgOpenMode:
        r = param(ScanMode, ps, pc, b.OpenMode, opt_onoff, pstatus);
        break;
    case IO_ImgName:
        r = param(ScanLine, ps, pc, b.Name, opt_onoff, pstatus);
        if (r == Param::Stored) {
            // A newly stored name also sets the file or image numbers it carries; a failure there
            // keeps its status.
            extract_filenumbers(pib, &b.Name, opt_onoff, pstatus);
            if (*pstatus != Success) return;
        }
        break;
    case IO_ImgMemory:
        r = param(scan_long, ps, pc, b.Memory, opt_onoff, pstatus);
        break;
    case IO_ImgFirst:
        r = param(scan_long, ps, pc, b.First, opt_onoff, pstatus);
        break;
    case IO_ImgLast:
        r = param(scan_long, ps, pc, b.Last, opt_onoff, pstatus);
        break;
    case IO_ImgInc:
        r = param(scan_long, ps, pc, b.Inc, opt_onoff, pstatus);
        break;
    case IO_ImgMinClip:
        r = param(ScanFlExp, ps, pc, b.MinClip, opt_onoff, pstatus);
        break;
    case IO_ImgMaxClip:
        r = param(ScanFlExp, ps, pc, b.MaxClip, opt_onoff, pstatus);
        break;
    case IO_ImgConst:
        r = param(ScanFlExp, ps, pc, b.Const, opt_onoff, pstatus);
        break;
    case IO_ImgFactor:
        r = param(ScanFlExp, ps, pc, b.Factor, opt_onoff, pstatus);
        break;
    case IO_ImgVal:
        r = param(ScanFlExp, ps, pc, b.Val, opt_onoff, pstatus);
        break;
    case IO_ImgErrVal:
        r = param(ScanFlExp, ps, pc, b.ErrVal, opt_onoff, pstatus);
        break;
    case IO_ImgBin:
        r = params(ScanLvExp, ps, pc, b.Bin, 2, opt_onoff, pstatus);
        break;
    case IO_ImgAve:
        flag(b.Ave, opt_onoff);
        break;
    case IO_ImgGnaw:
        r = params(ScanLvExp, ps, pc, b.Gnaw, 2, opt_onoff, pstatus);
        break;
    case IO_ImgTitle:
        r = param(ScanLine, ps, pc, b.Title, opt_onoff, pstatus);
        break;
    case IO_ImgTime:
        r = param(ScanLine, ps, pc, b.Time, opt_onoff, pstatus);
        break;
    case IO_ImgDim:
        r = params(ScanLvExp, ps, pc, b.Dim, 2, opt_onoff, pstatus);
        break;
    case IO_ImgDummy:
        r = param(ScanFlExp, ps, pc, b.Dummy, opt_onoff, pstatus);
        break;
    case IO_ImgDDummy:
        r = param(ScanFlExp, ps, pc, b.DDummy, opt_onoff, pstatus);
        break;
    case IO_ImgOffset:
        r = params(ScanFlExp, ps, pc, b.Offset, 2, opt_onoff, pstatus);
        break;
    case IO_ImgCenter:
        r = params(ScanFlExp, ps, pc, b.Center, 2, opt_onoff, pstatus);
        break;
    case IO_ImgBinSiz:
        r = params(ScanFlExp, ps, pc, b.BinSiz, 2, opt_onoff, pstatus);
        break;
    case IO_ImgPixSiz:
        r = params(ScanFlExp, ps, pc, b.PixSiz, 2, opt_onoff, pstatus);
        break;
    case IO_ImgSampleDistance:
        r = param(ScanFlExp, ps, pc, b.SampleDistance, opt_onoff, pstatus);
        break;
    case IO_ImgWaveLength:
        r = param(ScanFlExp, ps, pc, b.WaveLength, opt_onoff, pstatus);
        break;
    case IO_ImgDetRot:
        r = params(ScanFlExp, ps, pc, b.DetRot, 3, opt_onoff, pstatus);
        break;
    case IO_ImgOrientation:
        r = param(ScanLvExp, ps, pc, b.Orientation, opt_onoff, pstatus);
        break;
    case IO_ImgProjection:
        r = param(ScanPro, ps, pc, b.Projection, opt_onoff, pstatus);
        break;
    case IO_ImgAxisType:
        // Scans AxisType components 1 and 2; element 0 is left alone.
        r = params(ScanAxis, ps, pc, b.AxisType, 2, opt_onoff, pstatus);
        break;
    default:
        *pstatus = NoOption;
        return;
    }
    if (r != Param::Stop) *pstatus = Success;
}

// ---- Scanners ---------------------------------------------------------------------

namespace {

// Common start of every scanner: ScanEmpty for an absent word; Success and
// false for the wildcard; true when the word is to be converted.
bool scan_start(const char* s1, int* pstatus)
{
    if (!s1) {
        *pstatus = ScanEmpty;
        return false;
    }
    *pstatus = Success;
    // The wildcard returns false with Success, so the caller keeps its old value.
    return !is_wildcard(s1);
}

int scan_text(const char* s1, std::string* line, bool nonempty, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    // A word present but empty is refused only for expression text.
    if (nonempty && !*s1) {
        *pstatus = ScanError;
        return 0;
    }
    try {
        // The text is stored at most IO_len - 1 characters long and not evaluated.
        IO_cut(*line, s1);
    } catch (const std::bad_alloc&) {
        *pstatus = NotEnoughMemoryAvailable;
        return 0;
    }
    return 1;
}

struct ModeName {
    const char* name;
    long bits;
};
// Matched exactly and in this order; "a" sets no bits, and "a+ip" and "a+fp" set only a protect
// bit.
constexpr std::array<ModeName, 9> ModeNames{{
    {"n+fp", IO_New | IO_FileProtect},
    {"n+ip", IO_New | IO_ImageProtect},
    {"n", IO_New},
    {"o+fp", IO_Old | IO_FileProtect},
    {"o+ip", IO_Old | IO_ImageProtect},
    {"o", IO_Old},
    {"a+ip", IO_ImageProtect},
    {"a+fp", IO_FileProtect},
    {"a", 0},
}};

} // namespace

int ScanLine(const char* s1, std::string* line, int* pstatus)
{
    return scan_text(s1, line, false, pstatus);
}

int ScanFlExp(const char* s1, std::string* line, int* pstatus)
{
    // The expression is kept as text to be evaluated later; unlike ScanLine, an empty word is an
    // error. ScanLvExp does the same.
    return scan_text(s1, line, true, pstatus);
}

int ScanLvExp(const char* s1, std::string* line, int* pstatus)
{
    return scan_text(s1, line, true, pstatus);
}

int ScanFloat(const char* s1, float* pvalue, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    *pvalue = floatexpr(s1, pstatus);
    return *pstatus == Success;
}

int ScanLong(const char* s1, long* pvalue, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    *pvalue = longexpr(s1, pstatus);
    return *pstatus == Success;
}

int ScanMode(char* s1, long* pmode, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    // The argv word itself is lower-cased, so the history records it in lower case; ScanSys does
    // the same.
    lower_in_place(s1);
    for (const ModeName& m : ModeNames)
        if (std::strcmp(s1, m.name) == 0) {
            *pmode = m.bits;
            return 1;
        }
    *pstatus = ScanError;
    // On an unknown mode the valid modes are listed before returning.
    ShowModes();
    return 0;
}

int ScanSys(char* s1, long* prsys, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    lower_in_place(s1);
    const long rsys = strtoref(s1);
    if (rsys == IO_NoRSys) {
        *pstatus = ScanError;
        ShowSys();
        return 0;
    }
    *prsys = rsys;
    return 1;
}

int ScanPro(const char* s1, long* ppro, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    const long pro = strtopro(s1);
    if (pro == IO_NoPro) {
        *pstatus = ScanError;
        ShowPro();
        return 0;
    }
    *ppro = pro;
    return 1;
}

int ScanAxis(const char* s1, long* paxis, int* pstatus)
{
    if (!scan_start(s1, pstatus)) return 0;
    const long axis = strtoaxis(s1);
    if (axis == IO_NoAxisType) {
        *pstatus = ScanError;
        ShowAxis();
        return 0;
    }
    *paxis = axis;
    return 1;
}

int extract_filenumbers(ImageBlock* pib, const IO_line* pName, int opt_onoff, int* pstatus)
{
    *pstatus = Success;
    // Nothing is extracted unless the name was given on the command line.
    if (!pName || pName->I == 0) return 0;
    const char* name = pName->V.c_str();
    // A file-number pattern numbers files; a plain name numbers images.
    const bool pattern = filename_has_pattern(name) != 0;
    const std::array<IO_long*, 3> target =
        pattern ? std::array<IO_long*, 3>{&pib->FFirst, &pib->FLast, &pib->FInc}
                : std::array<IO_long*, 3>{&pib->First, &pib->Last, &pib->Inc};
    int found = 0;
    // Parameters 1 to 3 go to First, Last and Inc of the chosen set; the first failing status
    // stops the loop.
    for (int parno = 1; parno <= 3; ++parno) {
        found += scan_for_filenumber(target[static_cast<std::size_t>(parno - 1)], name, parno,
                                     opt_onoff, pstatus);
        if (*pstatus != Success) break;
    }
    return found;
}

int scan_for_filenumber(IO_long* pNumber, const char* fname, int parno, int opt_onoff, int* pstatus)
{
    *pstatus = Success;
    std::array<char, FilenameMaxLen + 1> field{};
    // 0 means the name has no such parameter. An empty field counts as found but leaves the number
    // unchanged.
    if (!filename_parameter(field, fname, parno)) return 0;
    if (!field[0]) return 1;
    // Rounds half up: "2.5" gives 3 and "-2.5" gives -2.
    const double x = std::floor(doubleexpr(field.data(), pstatus) + 0.5);
    // A number no long can hold is refused rather than converted.
    if (!(x >= static_cast<double>(LONG_MIN) && x < -static_cast<double>(LONG_MIN))) {
        // An evaluation error keeps its own status.
        if (*pstatus == Success) *pstatus = IntegerOverflow;
        return 1;
    }
    pNumber->V = static_cast<long>(x);
    pNumber->I = opt_onoff;
    return 1;
}

// ---- Help and block printing ----------------------------------------------------

namespace {

// Letters of the parameter types 1 .. 10 as the help shows them.
constexpr std::array<const char*, 11> TypeLetters{"?", "+", "s", "d", "D", "f",
                                                  "F", "M", "R", "P", "A"};

const char* type_letter(int ptyp)
{
    // Index 0 and any type outside the table print as "?".
    return ptyp > 0 && ptyp < static_cast<int>(TypeLetters.size())
               ? TypeLetters[static_cast<std::size_t>(ptyp)]
               : "?";
}

// Field names are padded so that the "=" of every line stands in one column.
constexpr int FieldWidth = 24;

std::string field_name(const char* name, int index)
{
    std::string f = name;
    // For example, ("Bin", 1) gives "Bin[1].V" and an index of -1 gives "Bin.V".
    if (index >= 0) f += "[" + std::to_string(index) + "]";
    return f + ".V";
}

// One line of a block listing; prefix names the record (and block).
struct BlockPrinter {
    std::string prefix;

    void line(const char* name, int index, const std::string& V) const
    {
        std::printf("%s.%-*s= %s\n", prefix.c_str(), FieldWidth, field_name(name, index).c_str(),
                    V.c_str());
    }
    template <class Rec> void text(const char* name, const Rec& r, int index = -1) const
    {
        if (r.I) line(name, index, r.V);
    }
    void number(const char* name, const IO_long& r, int index = -1) const
    {
        if (r.I)
            std::printf("%s.%-*s= %ld\n", prefix.c_str(), FieldWidth,
                        field_name(name, index).c_str(), r.V);
    }
    template <class Rec, std::size_t N>
    void texts(const char* name, const std::array<Rec, N>& a, std::size_t n) const
    {
        // Prints components 1 to n; element 0 holds the count and is skipped.
        for (std::size_t i = 1; i <= n && i < N; ++i) text(name, a[i], static_cast<int>(i));
    }
};

} // namespace

void ShowHelp(const CommandBlock* pcb)
{
    std::printf("\nMain    : %s\n", nz(pcb->MainVersion));
    std::printf("Usage   : %s %s\n", nz(pcb->MainName), nz(pcb->MainHelp));
    // The version list, option tables, modes and systems appear only for "+h", which sets Help.V
    // to 1.
    if (pcb->Help.V == 0) return;

    std::printf("MorvDefinition : data version %s\n", MorvDataVersion);
    std::printf("%s\n", reference_version());
    std::printf("%s\n", MorvErrorVersion());
    std::printf("%s\n", MorvInputVersion());
    std::printf("%s\n", MorvOptionVersion());
    std::printf("%s\n", MorvImageVersion());
    std::printf("%s\n", MorvRoutineVersion());
    std::printf("%s\n", numio_version());
    std::printf("%s\n", kovio_version());
    ShowDataTypes();
    std::printf("\nList of options [<num of parameters>,<type>]");

    ShowOptions("-", pcb->co);
    // "-o" is listed when there is at least one block; "-i<n>" is listed only when blocks beyond
    // the output block exist.
    if (pcb->ImgBlkLen > 0) ShowOptions("-o", pcb->io);
    if (pcb->ImgBlkLen > 1) ShowOptions("-i<n>", pcb->io);

    std::printf("\nNumber of image blocks            : %d\n", pcb->ImgBlkLen);
    if (pcb->ImgBlkLen > 1)
        std::printf("Maximum number <n> of input blocks: %d\n", pcb->ImgBlkLen - 1);
    if (pcb->ImgBlkLen > 0) std::printf("Dummy file name                   : %s\n", DUMMYFILENAME);

    std::printf("\n");
    if (pcb->ImgBlkLen > 0) ShowModes();
    ShowSys();
}

void ShowOptions(const char* c, std::span<const OptionDescriptor> dsc)
{
    int printed = 0;
    const std::size_t end =
        dsc.empty() ? 0 : std::min(static_cast<std::size_t>(std::max(dsc[0].npar, 0)), dsc.size());
    for (std::size_t n = 1; n < end; ++n) {
        const OptionDescriptor& d = dsc[n];
        // Empty codes and codes starting with '#' are left out of the help.
        if (d.code[0] == '\0' || d.code[0] == '#') continue;
        // Options are printed four per line.
        if (printed % 4 == 0) std::printf(" \n ");
        const std::string name = std::string(nz(c)) + d.code.data();
        std::printf("%10s [% 1d, %s]", name.c_str(), d.npar, type_letter(d.ptyp));
        ++printed;
    }
    std::printf("\n");
}

void ShowModes()
{
    std::printf("Use -o%s with one of the following modes : \n", "mod");
    std::printf(" %8s, %8s, %8s\n %8s, %8s, %8s\n %8s, %8s, %8s\n", "n+fp", "n+ip", "n", "o+fp",
                "o+ip", "o", "a+fp", "a+ip", "a");
}

void ShowSys()
{
    std::printf("\n");
    std::printf("Use -%s and -%s with one of the following reference systems : \n", "rsys", "usys");
    std::printf(" %8s, %8s, %8s, %8s, %8s, %8s, %8s, %8s\n", "array", "image", "center", "region",
                "real", "normal", "tangens", "morv");
}

void ShowPro()
{
    std::printf("\n");
    std::printf("Use -%s with one of the following projection types : \n", "pro");
    std::printf(" %8s, %8s\n", "Morv", "Waxs");
}

void ShowAxis()
{
    std::printf("\n");
    std::printf("Use -%s with one of the following axis types : \n", "axis");
    std::printf(" %8s, %8s, %8s\n", "Distance", "Angle", "Numerator");
}

void ShowDataTypes()
{
    std::printf("\n");
    std::printf("Conversion of file data types to internal data types\n");
    std::fflush(stdout);
    // Standard output is flushed before the library prints its list.
    kov_showdatatypes(0);
}

void PrintOptions(const char* dname, std::span<const OptionDescriptor> dsc, int dscl)
{
    std::printf("%20s\t\t    code      ptyp\t   npar      poff\n", nz(dname));
    // Entries 0 to dscl - 2 are listed, so the header appears but the end entry at dscl - 1 does
    // not.
    const long end = std::min(static_cast<long>(dscl) - 1, static_cast<long>(dsc.size()));
    for (long n = 0; n < end; ++n) {
        const OptionDescriptor& d = dsc[static_cast<std::size_t>(n)];
        if (d.code[0] == '\0') continue;
        std::printf("%20s[% 4ld] %9s %9d % 9d\n", nz(dname), n, d.code.data(), d.ptyp, d.npar);
    }
}

void PrintImageBlock(const ImageBlock* ib)
{
    const ImageBlock& b = *ib;
    std::printf("Image Block (blkno = %d)\n", b.blkno);
    const BlockPrinter p{"ImageBlock[" + std::to_string(b.blkno) + "]"};
    p.text("Name", b.Name);
    p.number("FFirst", b.FFirst);
    p.number("FLast", b.FLast);
    p.number("FInc", b.FInc);
    // The open mode is a set of bits, so it is printed in hexadecimal.
    if (b.OpenMode.I)
        std::printf("%s.%-*s= %#lx\n", p.prefix.c_str(), FieldWidth, "OpenMode.V", b.OpenMode.V);
    p.number("Memory", b.Memory);
    p.number("First", b.First);
    p.number("Last", b.Last);
    p.number("Inc", b.Inc);
    p.text("MinClip", b.MinClip);
    p.text("MaxClip", b.MaxClip);
    p.text("Const", b.Const);
    p.text("Factor", b.Factor);
    p.text("Val", b.Val);
    p.text("ErrVal", b.ErrVal);
    p.texts("Bin", b.Bin, 2);
    p.number("Ave", b.Ave);
    p.texts("Gnaw", b.Gnaw, 2);
    p.text("Title", b.Title);
    p.text("Time", b.Time);
    p.texts("Dim", b.Dim, 2);
    p.text("Dummy", b.Dummy);
    p.text("DDummy", b.DDummy);
    p.texts("Offset", b.Offset, 2);
    p.texts("Center", b.Center, 2);
    p.texts("BinSiz", b.BinSiz, 2);
    p.texts("PixSiz", b.PixSiz, 2);
    p.text("SampleDistance", b.SampleDistance);
    p.text("WaveLength", b.WaveLength);
    p.texts("DetRot", b.DetRot, 3);
    p.text("Orientation", b.Orientation);
    p.number("Projection", b.Projection);
    p.number("AxisType", b.AxisType[1], 1);
    p.number("AxisType", b.AxisType[2], 2);
}

void PrintCommandBlock(const CommandBlock* cb)
{
    const CommandBlock& c = *cb;
    const BlockPrinter p{"CommandBlock"};
    p.number("Prompt", c.Prompt);
    p.number("Help", c.Help);
    p.texts("Shift", c.Shift, 2);
    p.number("RSys", c.RSys);
    p.number("USys", c.USys);
    p.number("GeneralBlock", c.GeneralBlock);
    p.number("PassHeader", c.PassHeader);
    p.number("CreateVariance", c.CreateVariance);
    p.number("AntiAliased", c.AntiAliased);
    p.number("VarianceWeight", c.VarianceWeight);
    // Data type and compression are printed by their library names, not their numbers.
    if (c.OutputDataType.I) p.line("OutputDataType", -1, kov_datatype2string(c.OutputDataType.V));
    p.number("OutputDataValueOffset", c.OutputDataValueOffset);
    if (c.OutputCompression.I)
        p.line("OutputCompression", -1, kov_compression2string(c.OutputCompression.V));
    p.number("BslInputByteOrder", c.BslInputByteOrder);
    p.number("MaxLineWidth", c.MaxLineWidth);
    p.number("MinHeaderSize", c.MinHeaderSize);
    p.number("CommonOrientation", c.CommonOrientation);
    p.number("Add", c.Add);
    if (c.IPMin.I)
        std::printf("%s.%-*s= %g\n", p.prefix.c_str(), FieldWidth, "IPMin.V",
                    static_cast<double>(c.IPMin.V));
    // Unlike the vector fields, the free slot arrays are listed from index 0, because index k is
    // slot k.
    for (std::size_t i = 0; i < c.Arg.size(); ++i)
        if (c.Arg[i].I)
            std::printf("%s.%-*s= %e\n", p.prefix.c_str(), FieldWidth,
                        field_name("Arg", static_cast<int>(i)).c_str(),
                        static_cast<double>(c.Arg[i].V));
    for (std::size_t i = 0; i < c.Flexp.size(); ++i)
        p.text("Flexp", c.Flexp[i], static_cast<int>(i));
    for (std::size_t i = 0; i < c.Num.size(); ++i) p.number("Num", c.Num[i], static_cast<int>(i));
    for (std::size_t i = 0; i < c.Lvexp.size(); ++i)
        p.text("Lvexp", c.Lvexp[i], static_cast<int>(i));
    for (std::size_t i = 0; i < c.Lin.size(); ++i) p.text("Lin", c.Lin[i], static_cast<int>(i));
    for (std::size_t i = 0; i < c.Flg.size(); ++i) p.number("Flg", c.Flg[i], static_cast<int>(i));
}

void PrintBlocks(const CommandBlock* pcb, std::span<const ImageBlock> ib)
{
    PrintCommandBlock(pcb);
    // Only blocks that both ImgBlkLen and the span cover are printed.
    const long blocks = std::min(static_cast<long>(pcb->ImgBlkLen), static_cast<long>(ib.size()));
    for (long n = 0; n < blocks; ++n) PrintImageBlock(&ib[static_cast<std::size_t>(n)]);
}
