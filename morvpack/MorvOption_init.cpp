// Option tables and blocks set to their defaults, and the definitions of the
// program's own options: the bottom layer of the option module.
#include "MorvOption.h"

#include "ipol.h"
#include "reference.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// One named option: its code, its parameter type and how many parameter words follow it.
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
// The named options take entries 1 .. IO_CmdArg - 1, so the first free range begins right after
// the last of them.
static_assert(CommandOptions.size() == IO_CmdArg - 1);

// Free slot ranges of the command table: first option number, parameter type
// and count.
struct FreeRange {
    // First table entry of the range; slot n of the range is entry first + n.
    int first;
    int count;
    int ptyp;
    int npar;
};
// Listed in table order. InitCommandOptions gives every slot here an empty code plus the range's
// type and count, so a Def*Option call only has to store the name.
constexpr std::array<FreeRange, 6> CommandSlots{{
    {IO_CmdArg, IO_MaxFloatOpt, IO_TypeFloat, 1},
    {IO_CmdFlexp, IO_MaxFlexpOpt, IO_TypeFlexp, 1},
    {IO_CmdNum, IO_MaxIntOpt, IO_TypeLong, 1},
    {IO_CmdLvexp, IO_MaxLvexpOpt, IO_TypeLvexp, 1},
    {IO_CmdLin, IO_MaxLineOpt, IO_TypeLine, 1},
    {IO_CmdFlg, IO_MaxFlagOpt, IO_TypeFlag, 0},
}};
// The flag range is the last one; the end entry IO_CmdEnd follows it, and entry 0 is the header,
// giving IO_CmdEnd + 1 entries.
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
// Image entries 1 .. 30 are the named options, and IO_ImgEnd is the empty end entry after them.
static_assert(ImageOptions.size() + 1 == IO_ImgEnd);
static_assert(IO_ImgEnd + 1 == IO_ImgOptLen);

// Option codes are compared in lower case and hold at most 4 characters.
void set_code(OptionDescriptor& d, const char* name)
{
    // Clearing first leaves the code NUL-terminated and zero-padded, so two codes match both by
    // strcmp and by array ==.
    d.code.fill('\0');
    // At most IO_CodeLen - 1 characters are copied, so longer names that share that start clash. A
    // null name leaves an empty code.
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
    // The 4 copied bytes are "Cmd" and its NUL. Both tables carry this header.
    std::memcpy(t[0].code.data(), "Cmd", 4);
    t[0].ptyp = IO_TypeFlag;
    // GetOption and CheckOptionDuplication search entries 1 .. npar - 1, which is every entry
    // except the end entry at len - 1.
    t[0].npar = len - 1;
}

[[noreturn]] void option_error_exit(int code)
{
    // Flushed so that the error line already printed reaches the output before exit.
    std::fflush(stdout);
    std::exit(code);
}

// Header, the named options from entry 1 on, and the empty end entry; free
// slots are the caller's. A short table is a programming error.
void fill_table(std::span<OptionDescriptor> t, int len, std::span<const OptionRow> named,
                const char* too_short)
{
    // Checked before any entry is written, because len and not the span size decides which entries
    // are filled.
    if (t.size() < static_cast<std::size_t>(len)) {
        std::printf("%s\n", too_short);
        option_error_exit(0);
    }
    set_header(t, len);
    for (std::size_t i = 0; i < named.size(); ++i)
        set_entry(t[i + 1], named[i].code, named[i].ptyp, named[i].npar);
    // The empty code together with type 0 and count 0 marks the end of the table.
    set_entry(t[static_cast<std::size_t>(len - 1)], "", 0, 0);
}

// Stores name as the code of command table entry no after the checks every
// definition function makes; what names the slot number in the message.
void def_option(CommandBlock* pcb, const char* name, int slot, int slots, const char* what,
                int first, int ptyp, int npar)
{
    // A null name is handled as an empty one. An empty name matches the empty codes of free slots
    // and is then reported as duplicated.
    if (!name) name = "";
    if (CheckOptionDuplication(pcb, name)) {
        std::printf("ERROR: Option duplicated or reserved: -%s\n", name);
        option_error_exit(-1);
    }
    // Compared unsigned, so negative slot numbers fail as well.
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(slots) ||
        pcb->co.size() < static_cast<std::size_t>(IO_CmdOptLen)) {
        // Reached for a slot outside 0 .. slots - 1, or when InitOptions has not yet sized the
        // command table.
        std::printf("ERROR: Option definition failed: %s, %s = %d \n", name, what, slot);
        option_error_exit(-1);
    }
    // For example, DefIntOption(pcb, "nx", 2) writes entry IO_CmdNum + 2, and DoCmdOption later
    // stores its value in Num[2].
    set_entry(pcb->co[static_cast<std::size_t>(first + slot)], name, ptyp, npar);
}

// I = 0 marks a value not set from the command line; param() replaces it with the option's sign.
void init_text(IO_line& r, const char* v)
{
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

// Component 0 holds the component count as text, and components 1 .. N-1 hold the value. For
// example, Shift becomes {"2.0", "0.0", ...}.
template <class T, std::size_t N>
void init_vector(std::array<T, N>& a, const char* count, const char* component)
{
    init_text(a[0], count);
    for (std::size_t i = 1; i < N; ++i) init_text(a[i], component);
}

} // namespace

void IO_cut(std::string& V, std::string_view text)
{
    // Keeps at most IO_len - 1 characters; shorter text is stored whole. Assigning can throw
    // bad_alloc, which every caller catches.
    V.assign(text.substr(0, IO_len - 1));
}

// The order matters: the blocks are set first, then the tables are allocated and filled. If
// allocation fails, the program exits with -1.
void InitOptions(const char* mainhelp, const char* mainvers, void* maindata, int rjctnum,
                 CommandBlock* pcb, std::span<ImageBlock> ib)
{
    // This call clears co and io, so both must be assigned after it.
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
    // Only a pointer to the caller's array is kept, so that storage must outlive the command
    // block.
    cb.ib = ib.data();
    cb.ImgBlkLen = static_cast<int>(ib.size());
    cb.RejectNum = rjctnum;
    cb.Cycles = 0;
    cb.TestBit = 0;
    cb.Help = {0, 0};
    // Prompting and OutputCompression start with value 1; the other flags start at 0.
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
    init_vector(cb.Shift, "2.0", "0.0");
    cb.Arg.fill(IO_float{});
    for (IO_flexp& f : cb.Flexp) init_text(f, "");
    cb.Num.fill(IO_long{});
    for (IO_lvexp& l : cb.Lvexp) init_text(l, "");
    for (IO_line& l : cb.Lin) init_text(l, "");
    cb.Flg.fill(IO_long{});
}

// Defaults: file and image numbers both run 1 .. 1 with step 1, the name is "datafile.kov", and
// the clip limits are -inf and inf.
void InitImageBlock(std::span<ImageBlock> ib, int blkno)
{
    ImageBlock& b = ib[static_cast<std::size_t>(blkno)];
    b.blkno = blkno;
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
    // Component 0 is unused here; components 1 and 2 are the two axes, as params() fills them.
    b.AxisType = {{{0, 0}, {IO_AxisTypeDistance, 0}, {IO_AxisTypeDistance, 0}}};
}

void InitCommandOptions(std::span<OptionDescriptor> co)
{
    fill_table(co, IO_CmdOptLen, CommandOptions, "ERROR: Command option array too short");
    // The free slots are filled after fill_table, so the end entry it wrote stays at IO_CmdEnd
    // right after the flag range.
    for (const FreeRange& f : CommandSlots)
        for (int n = 0; n < f.count; ++n)
            set_entry(co[static_cast<std::size_t>(f.first + n)], "", f.ptyp, f.npar);
}

void InitImageOptions(std::span<OptionDescriptor> io)
{
    fill_table(io, IO_ImgOptLen, ImageOptions, "ERROR: Image option array too short");
}

// Returns 1 when name may not be defined, otherwise 0; an empty table gives 0.
int CheckOptionDuplication(CommandBlock* pcb, const char* name)
{
    // Compared as it will be stored and matched: lower case, 4 characters.
    OptionDescriptor probe;
    set_code(probe, name);
    // Codes starting with 'o' or 'i' are refused because FindOption reads "-o..." and "-i<n>..."
    // as image-block options before it looks at command options.
    if (probe.code[0] == 'o' || probe.code[0] == 'i') return 1;
    if (pcb->co.empty()) return 0;
    const int npar = pcb->co[0].npar;
    // Entries 1 .. npar - 1 are searched, which covers the named options and every free slot
    // already defined.
    for (int n = 1; n < npar && n < static_cast<int>(pcb->co.size()); ++n)
        if (probe.code == pcb->co[static_cast<std::size_t>(n)].code) return 1;
    return 0;
}

// Slot numbers count from 0 inside each range; the check on the range size happens in def_option.
void DefFlgOption(CommandBlock* pcb, const char* name, int flgopt_no)
{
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
