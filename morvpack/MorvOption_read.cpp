// Reading the option words of the command line into the command and image
// blocks; the top layer of the option module (it shows the help on -h).
#include "MorvOption.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvOption_private.h"
#include "cmpr.h"
#include "ipol.h"
#include "kovio.h"
#include "nxwrite.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

using namespace MorvOption_detail;

// ---- Option scanning ----------------------------------------------------------

namespace {

// Passed to SetMorvError as the module in which errors are reported.
constexpr const char* ModuleName = "MorvOption";

// ---- Command-line record of the header history ----
// The option words start the command line that output headers carry.
void history_new(const char* history_key)
{
    kov_history_new(history_key);
}
void history_argv(const char* history_key, const char* argument)
{
    kov_history_argv(history_key, argument);
}

// Number of words before the ending nullptr.
int count_words(char** argv)
{
    // Capped at INT_MAX - 1 so that nwords + 1 still fits an int; a null argv gives 0.
    int n = 0;
    if (argv)
        while (argv[n] && n < INT_MAX - 1) ++n;
    return n;
}

// Word n, or nullptr when it does not exist.
const char* word_at(char** argv, int nwords, int n)
{
    return (n >= 0 && n < nwords) ? argv[n] : nullptr;
}

// The word after the one at *pc, and *pc moved onto it. Words are only read up
// to the ending nullptr, so an index that ran past it reads as absent.
char* take_word(char** ps, int* pc)
{
    const int n = *pc;
    // *pc advances even when no word follows, so *parg_no always points at the last word taken.
    if (n < INT_MAX) ++*pc;
    // For example, with {"prog", "-x", nullptr} and *pc = 1, argv[2] (nullptr) is returned and *pc
    // becomes 2. On the next call ps[2] is null, so argv[3] is never read.
    if (!ps || n < 0 || n == INT_MAX || !ps[n]) return nullptr;
    return ps[n + 1];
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
    std::remove_cvref_t<decltype(rec.V)> v{};
    if (scan(take_word(ps, pc), &v, pstatus)) {
        rec.V = std::move(v);
        rec.I = opt_onoff;
        return Param::Stored;
    }
    // A scanner returns 0 with Success only for the wildcard. Any other status (ScanEmpty,
    // ScanError, an expression error) stops option reading.
    return *pstatus == Success ? Param::Kept : Param::Stop;
}

// Components 1 .. n of a vector parameter, one word each.
template <class Rec, std::size_t N, class Scan>
Param params(Scan scan, char** ps, int* pc, std::array<Rec, N>& rec, std::size_t n, int opt_onoff,
             int* pstatus)
{
    // Components start at 1 because component 0 holds the count. The bound i < N stops an n larger
    // than the array from going past it.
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
    // A missing word is ScanEmpty here, just as in scan_start.
    const char* w = take_word(ps, pc);
    if (!w) {
        *pstatus = ScanEmpty;
        return Param::Stop;
    }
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
    // The KOV compressions and those that only NeXus outputs have.
    return nx_string2compression(w);
}

int scan_long(const char* s1, long* pvalue, int* pstatus)
{
    return ScanLong(s1, pvalue, pstatus);
}

// What makes a value out of range, for the option words of the message.
std::string range_note(int blk_no, int opt_no)
{
    // Only the minimum header size has a note; every other out-of-range value gets an empty
    // reason.
    if (blk_no == -1 && opt_no == IO_CmdMinHeaderSize)
        return "(the minimum header size is at most " + std::to_string(KovMaxMinimumHeaderSize) +
               " bytes)";
    return "";
}

// The message of a failed scan: the word before the index and the word at it,
// then why the value was refused when that is known.
void set_scan_message(char** argv, int nwords, int n, const std::string& why)
{
    // For example, with n = 2 the message shows argv[1] and argv[2]. Nothing is set when the word
    // before does not exist.
    const char* before = word_at(argv, nwords, n - 1);
    const char* at = word_at(argv, nwords, n);
    if (!before) return;
    try {
        std::string m = "    ";
        m += before;
        if (at) {
            m += ' ';
            m += at;
        }
        m += " ... ";
        m += why;
        SetMorvErrorMessage(m.c_str());
    } catch (const std::bad_alloc&) {
        SetMorvErrorMessage("");
    }
}

void release_table(std::vector<OptionDescriptor>& t)
{
    // Swapping with an empty vector also frees the capacity, which clear() would keep.
    std::vector<OptionDescriptor>().swap(t);
}

} // namespace

// Sets defaults in pcb from argv, reads option words until the first word that is not an option,
// records the accepted words in the header history, and reports a failure through pstatus together
// with the error message.
void ReadOptions(char** argv, int* parg_no, CommandBlock* pcb, std::span<ImageBlock> ib,
                 int* pstatus)
{
    if (pcb->TestBit) std::printf(" %s \n", "ReadOptions");

    const int nwords = count_words(argv);
    // Only fields not already set are filled, so a second call keeps the first name, count and
    // pointers.
    if (!pcb->MainName && nwords > 0) pcb->MainName = argv[0];
    if (pcb->argc == 0 && nwords > 0) pcb->argc = nwords;
    if (!pcb->argv) pcb->argv = argv;
    if (!pcb->parg_no) pcb->parg_no = parg_no;

    SetMorvError(ModuleName, "ReadOptions", nullptr);
    *pstatus = Success;

    // History is started before the loop, but the words are only added after every option was
    // accepted.
    history_new(MorvHistoryKey);

    // blk_no -2 means "no block", -1 the command table, and 0 or more an image block.
    int blk_no = -2, opt_no = 0, opt_onoff = 0;
    // The loop ends at the first word that does not start with '+' or '-', at a number word when
    // RejectNum is set, or at the end of the words.
    while (FindOption(argv, parg_no, pcb, &blk_no, &opt_no, &opt_onoff, pstatus)) {
        DoOption(argv, parg_no, blk_no, opt_no, opt_onoff, pcb, ib, pstatus);
        if (*pstatus != Success) {
            std::string why;
            try {
                if (*pstatus == OutOfRange) why = range_note(blk_no, opt_no);
            } catch (const std::bad_alloc&) {
            }
            set_scan_message(argv, nwords, *parg_no, why);
            // On failure both tables are freed, and *parg_no stays at the word that failed so that
            // the message can quote it.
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
    // Words 1 .. *parg_no are the ones the loop consumed, option names and parameters alike.
    for (int n = 1; n <= *parg_no && n < nwords; ++n) history_argv(MorvHistoryKey, argv[n]);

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

// Looks at word *parg_no + 1. It returns 0 when that word is not an option. Otherwise it consumes
// the word, sets the block, option number and sign, and returns 1 with Success or the reason the
// option is unknown.
int FindOption(char** argv, int* parg_no, CommandBlock* pcb, int* pblk_no, int* popt_no,
               int* popt_onoff, int* pstatus)
{
    *pstatus = Success;
    *popt_no = 0;
    *popt_onoff = 0;
    *pblk_no = -2;

    const int n = *parg_no;
    const char* next = nullptr;
    // argv[n] must be non-null so that argv[n + 1] is never read past the ending nullptr. A
    // positive argc also bounds the index.
    if (argv && n >= 0 && n < INT_MAX && argv[n] && (pcb->argc <= 0 || n + 1 < pcb->argc))
        next = argv[n + 1];
    std::string word;
    try {
        // The word is cut and lower-cased like stored codes, so "-SHFT" finds "shft".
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
    // With RejectNum set, "-5" is a negative number rather than an option, so reading stops there.
    if (pcb->RejectNum && second >= '0' && second <= '9') return 0;

    // From here the word counts as consumed, and ScanError stays unless a table entry is found.
    ++*parg_no;
    *pstatus = ScanError;

    std::size_t start = 1;
    bool image = true;
    // "-i2bin" gives block 2 and code "bin". Only digits 1 .. 9 are accepted, so "-i0" or "-ix"
    // fail with ScanError.
    if (second == 'i') {
        const char digit = char_at(word, 2);
        if (digit < '1' || digit > '9') return 1;
        *pblk_no = digit - '0';
        start = 3;
    } else if (second == 'o') {
        *pblk_no = 0;
        start = 2;
        // "-o" without any image block is a ScanError.
        if (pcb->ImgBlkLen <= 0) return 1;
    } else {
        *pblk_no = -1;
        // Any other second character starts a command code, e.g. "-shft" looks up "shft" from
        // position 1.
        image = false;
    }

    const std::string_view code = std::string_view(word).substr(std::min(start, word.size()));
    // A bare "-", "+", "-o" or "-i3" names no option and fails with ScanError.
    if (code.empty()) return 1;

    *pstatus = NoOption;
    const std::string c(code);
    GetOption(c.c_str(), image ? pcb->io : pcb->co, popt_no, pstatus);
    return 1;
}

// Looks for an exact match among entries 1 .. npar - 1 and stops at the first one. *popt_no stays
// 0 with NoOption when nothing matches.
void GetOption(const char* ps, std::span<const OptionDescriptor> dsc, int* popt_no, int* pstatus)
{
    *pstatus = NoOption;
    *popt_no = 0;
    if (dsc.empty() || !ps) return;
    const std::size_t end =
        std::min(static_cast<std::size_t>(std::max(dsc[0].npar, 0)), dsc.size());
    for (std::size_t n = 1; n < end; ++n) {
        if (std::strcmp(dsc[n].code.data(), ps) != 0) continue;
        // Free slots have empty codes, so a match on one of them leaves NoOption.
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
    // The block index must be below both ImgBlkLen and the span size; blk_no -2 or any too-large
    // index gives NoOption.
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
    // Kept covers options without parameters, so they end with Success.
    Param r = Param::Kept;

    auto slot = [opt_no](int first, int count) {
        return opt_no >= first && opt_no < first + count;
    };
    // The free ranges are tested first, and their index is opt_no - first; for example, IO_CmdNum
    // + 2 stores into Num[2].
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
            // Each "+test" raises the level by one, so "+test +test" gives 2; "-test" resets it to
            // 0.
            cb.TestBit = opt_onoff > 0 ? cb.TestBit + 1 : 0;
            break;
        case IO_CmdHelp:
            flag(cb.Help, opt_onoff);
            // Help is printed at once, and StoppedAfterHelp takes ReadOptions down its failure
            // path, which frees both tables.
            ShowHelp(pcb);
            *pstatus = StoppedAfterHelp;
            return;
        case IO_CmdPrompt:
            flag(cb.Prompt, opt_onoff);
            break;
        case IO_CmdShift:
            // Two words, stored in Shift[1] and Shift[2].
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
            // The new minimum is passed on to the interpolation module at once, matching the
            // initial Ipolmin(-1.0f) read in InitCommandBlock.
            if (r == Param::Stored) Ipolmin(cb.IPMin.V);
            break;
        case IO_CmdMaxLineWidth:
            r = param(scan_long, ps, pc, cb.MaxLineWidth, opt_onoff, pstatus);
            break;
        case IO_CmdMinHeaderSize:
            r = param(scan_long, ps, pc, cb.MinHeaderSize, opt_onoff, pstatus);
            // Every header written is padded to this size: refused here rather
            // than found out when the first header takes the memory and disk.
            if (r == Param::Stored &&
                cb.MinHeaderSize.V > static_cast<long>(KovMaxMinimumHeaderSize)) {
                *pstatus = OutOfRange;
                return;
            }
            break;
        case IO_CmdCommonOrientation:
            flag(cb.CommonOrientation, opt_onoff);
            break;
        default:
            *pstatus = NoOption;
            return;
        }
    }
    // Stored and Kept both end with Success; Stop keeps the status the scanner set.
    if (r != Param::Stop) *pstatus = Success;
}

// Same scheme as DoCmdOption for one image block picked by DoOption; every image option has its
// own case.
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
            // File or image numbers written in the name overwrite the block's first, last and
            // increment values, using the same sign.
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
        // The two components go to Bin[1] and Bin[2]; Bin[0] keeps its count.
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
        // Each of the two words is looked up by ScanAxis and stored in AxisType[1] or AxisType[2].
        r = params(ScanAxis, ps, pc, b.AxisType, 2, opt_onoff, pstatus);
        break;
    default:
        *pstatus = NoOption;
        return;
    }
    if (r != Param::Stop) *pstatus = Success;
}
