// Listings of the option tables and blocks, and the lists of accepted names a
// failed scan shows; they use nothing of the option module but its records.
#include "MorvOption.h"

#include "MorvOption_private.h"
#include "cmpr.h"
#include "kovio.h"
#include "nxwrite.h"

#include <algorithm>
#include <cstdio>
#include <string>

using namespace MorvOption_detail;

// ---- Help and block printing ----------------------------------------------------

namespace {

// Letters of the parameter types 1 .. 10 as the help shows them.
constexpr std::array<const char*, 11> TypeLetters{"?", "+", "s", "d", "D", "f",
                                                  "F", "M", "R", "P", "A"};

// Maps a parameter type number to its help letter; 0, negatives and anything from 11 up show "?".
const char* type_letter(int ptyp)
{
    return ptyp > 0 && ptyp < static_cast<int>(TypeLetters.size())
               ? TypeLetters[static_cast<std::size_t>(ptyp)]
               : "?";
}

// Field names are padded so that the "=" of every line stands in one column.
constexpr int FieldWidth = 24;

// Builds the field label of a listing line, e.g. ("Bin", 1) gives "Bin[1].V" and ("Name", -1)
// gives "Name.V".
std::string field_name(const char* name, int index)
{
    std::string f = name;
    if (index >= 0) f += "[" + std::to_string(index) + "]";
    return f + ".V";
}

// One line of a block listing; prefix names the record (and block).
struct BlockPrinter {
    std::string prefix;

    // Prints prefix, ".", the label left-aligned in FieldWidth columns, then "= " and V, so that
    // all "=" signs stand in one column.
    void line(const char* name, int index, const std::string& V) const
    {
        std::printf("%s.%-*s= %s\n", prefix.c_str(), FieldWidth, field_name(name, index).c_str(),
                    V.c_str());
    }
    template <class Rec> void text(const char* name, const Rec& r, int index = -1) const
    {
        if (r.I) line(name, index, r.V);
    }
    // Like text, but for an IO_long, whose value is printed with %ld.
    void number(const char* name, const IO_long& r, int index = -1) const
    {
        if (r.I)
            std::printf("%s.%-*s= %ld\n", prefix.c_str(), FieldWidth,
                        field_name(name, index).c_str(), r.V);
    }
    // Lists elements 1 to n, never element 0, and stops before N. For example, Bin with n = 2
    // prints Bin[1] and Bin[2].
    template <class Rec, std::size_t N>
    void texts(const char* name, const std::array<Rec, N>& a, std::size_t n) const
    {
        for (std::size_t i = 1; i <= n && i < N; ++i) text(name, a[i], static_cast<int>(i));
    }
};

} // namespace

// Lists the usable entries of an option table four to a row, each shown as c followed by the code,
// then its npar and type letter.
void ShowOptions(const char* c, std::span<const OptionDescriptor> dsc)
{
    int printed = 0;
    // dsc[0].npar bounds the table: entries 1 up to npar - 1 are shown, and never more than the
    // span holds. An empty span or a negative npar lists nothing.
    const std::size_t end =
        dsc.empty() ? 0 : std::min(static_cast<std::size_t>(std::max(dsc[0].npar, 0)), dsc.size());
    for (std::size_t n = 1; n < end; ++n) {
        const OptionDescriptor& d = dsc[n];
        // Entries with an empty code or a code starting with "#" are not offered as options.
        if (d.code[0] == '\0' || d.code[0] == '#') continue;
        // Starts a new indented row before the 1st, 5th, 9th and later entries, counting only the
        // entries actually printed.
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
    // Pushes the heading out before kov_showdatatypes writes, so the two outputs cannot appear out
    // of order.
    std::fflush(stdout);
    kov_showdatatypes(0);
}

// Prints every entry of a descriptor table with a non-empty code, starting at entry 0 (unlike
// ShowOptions), one row each under a column heading.
void PrintOptions(const char* dname, std::span<const OptionDescriptor> dsc, int dscl)
{
    std::printf("%20s\t\t    code      ptyp\t   npar      poff\n", nz(dname));
    // Rows run from 0 to dscl - 2 and stay inside the span; for example dscl = 5 with ten entries
    // prints rows 0 to 3.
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
    // OpenMode is a set of bits, so it is printed in hexadecimal with a 0x prefix instead of
    // through number().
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
    // AxisType is listed element by element, with its indices 1 and 2 written into the labels.
    p.number("AxisType", b.AxisType[1], 1);
    p.number("AxisType", b.AxisType[2], 2);
}

// cb must point to a block; flagged fields are listed under the prefix "CommandBlock".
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
    // The data type and compression are stored as numbers but listed by name through their I/O
    // libraries' converters.
    if (c.OutputDataType.I) p.line("OutputDataType", -1, kov_datatype2string(c.OutputDataType.V));
    p.number("OutputDataValueOffset", c.OutputDataValueOffset);
    if (c.OutputCompression.I)
        p.line("OutputCompression", -1, nx_compression2string(c.OutputCompression.V));
    p.number("BslInputByteOrder", c.BslInputByteOrder);
    p.number("MaxLineWidth", c.MaxLineWidth);
    p.number("MinHeaderSize", c.MinHeaderSize);
    p.number("CommonOrientation", c.CommonOrientation);
    p.number("Add", c.Add);
    if (c.IPMin.I)
        std::printf("%s.%-*s= %g\n", p.prefix.c_str(), FieldWidth, "IPMin.V",
                    static_cast<double>(c.IPMin.V));
    // Arg is printed in %e notation. Arg and the later arrays are listed from index 0 through
    // their full size, unlike the texts() arrays, which start at 1.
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
    // Lists min(ImgBlkLen, ib.size()) image blocks after the command block; a negative ImgBlkLen
    // lists none. pcb must not be null.
    const long blocks = std::min(static_cast<long>(pcb->ImgBlkLen), static_cast<long>(ib.size()));
    for (long n = 0; n < blocks; ++n) PrintImageBlock(&ib[static_cast<std::size_t>(n)]);
}
