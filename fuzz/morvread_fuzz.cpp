// Reading and conditioning of one image through the framework: a small KOV file is written
// from the input, with header keys the input chooses, then read with input options of block 1
// (clipping, gnawing, binning, programs, factor, geometry, dummy) once with its data and once
// header only. Both reads must agree on the header, and a read image must hold at least the
// arrays its dimensions say.
//
// Input: byte 0 and 1 the dimensions (1 .. 8 each), byte 2 switches (below), then lines:
// "-<option>=<text>" sets an option of block 1, "@<numbers>" gives the pixel values (used in
// turn), every other line "<key>=<value>" becomes a header key of the image.
// Run with -close_fd_mask=3 to silence the framework's messages.
#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvImage.h"
#include "MorvOption.h"
#include "cmpr.h"
#include "fuzz_scratch.h"
#include "kovio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum Switch : unsigned {
    WithVariance = 1,       // the file holds a variance array
    OtherVarianceDims = 2,  // ... of one more row than the image
    CreateVariance = 4,     // the run asks for variances
    Average = 8,            // binning averages
    PassHeader = 16,        // the input header is kept for the output
    ShortData = 32,         // the file stores signed 16-bit values
    Gzip = 64,              // the file's arrays are compressed
    SecondImageFirst = 128, // image 2 is read, image 1 written as well
};

// A directory of this process, removed at exit (a plain array: it must outlive the
// destructors of static objects, which run before the exit handler registered after them).
char scratch[256];

std::string scratch_file()
{
    static const bool made = [] {
        fuzz_scratch_name(scratch, "morvread_fuzz_XXXXXX");
        if (!mkdtemp(scratch)) std::abort();
        std::atexit([] {
            std::remove((std::string(scratch) + "/in.kov").c_str());
            rmdir(scratch);
        });
        return true;
    }();
    (void)made;
    return std::string(scratch) + "/in.kov";
}

// An option of block 1 named by the input; the text is stored as given, as the option
// scanner would, and evaluated by the read.
bool set_option(ImageBlock& b, std::string_view name, const std::string& text)
{
    struct Flexp {
        const char* name;
        IO_flexp ImageBlock::*field;
    };
    static const Flexp flexps[] = {
        {"min", &ImageBlock::MinClip},
        {"max", &ImageBlock::MaxClip},
        {"const", &ImageBlock::Const},
        {"fac", &ImageBlock::Factor},
        {"val", &ImageBlock::Val},
        {"vval", &ImageBlock::ErrVal},
        {"dum", &ImageBlock::Dummy},
        {"ddum", &ImageBlock::DDummy},
        {"dis", &ImageBlock::SampleDistance},
        {"wvl", &ImageBlock::WaveLength},
    };
    for (const Flexp& f : flexps)
        if (name == f.name) {
            b.*f.field = {text, -1};
            return true;
        }
    struct Vector {
        const char* name;
        std::array<IO_flexp, 3> ImageBlock::*field;
    };
    static const Vector vectors[] = {{"off", &ImageBlock::Offset},
                                     {"cen", &ImageBlock::Center},
                                     {"bis", &ImageBlock::BinSiz},
                                     {"pix", &ImageBlock::PixSiz}};
    const char last = name.empty() ? '\0' : name.back();
    const std::size_t k = last == '1' ? 1 : last == '2' ? 2 : 0;
    const std::string_view stem = k ? name.substr(0, name.size() - 1) : name;
    for (const Vector& v : vectors)
        if (k && stem == v.name) {
            (b.*v.field)[k] = {text, -1};
            return true;
        }
    if (k && stem == "bin")
        b.Bin[k] = {text, -1};
    else if (k && stem == "gnaw")
        b.Gnaw[k] = {text, -1};
    // Dimensions by option are taken as they are: keep them small, the run allocates them.
    else if (k && stem == "dim")
        b.Dim[k] = {std::to_string(std::atol(text.c_str()) % 64), -1};
    else if (stem == "rot" && last >= '1' && last <= '3')
        b.DetRot[last - '0'] = {text, -1};
    else if (name == "ori")
        b.Orientation = {text, -1};
    else if (name == "tit")
        b.Title = {text, -1};
    else if (name == "time")
        b.Time = {text, -1};
    else
        return false;
    return true;
}

struct Input {
    long dim_1 = 1, dim_2 = 1;
    unsigned flags = 0;
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<float> values;
};

Input parse(const std::uint8_t* data, std::size_t size)
{
    Input in;
    in.dim_1 = 1 + data[0] % 8;
    in.dim_2 = 1 + data[1] % 8;
    in.flags = data[2];
    const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line.find('\0') != std::string::npos) continue;
        if (line[0] == '@') {
            const char* p = line.c_str() + 1;
            char* q = nullptr;
            for (float v = std::strtof(p, &q); q != p; v = std::strtof(p, &q)) {
                in.values.push_back(v);
                p = q;
            }
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (line[0] == '-')
            in.options.emplace_back(line.substr(1, eq - 1), line.substr(eq + 1));
        else
            in.keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    if (in.values.empty()) in.values = {-1.0f, 1.0f, 2.0f, 3.0f, 5.0f};
    return in;
}

// Writes the image (and image 1 before it when image 2 is to be read); false when the
// library refuses what the input asked for, which is not a finding here.
bool write_file(const std::string& name, const Input& in, long num)
{
    int err = 0, status = 0;
    kov_set_datatype((in.flags & ShortData) ? long(SignedShort) : 0L);
    kov_set_datacompression((in.flags & Gzip) ? long(GzipCompression) : 0L);
    // Short headers: the reads below parse every byte of them twice, and the padding of the
    // usual 8 KiB would be most of the run's time without reaching any other code.
    kov_set_minimumheadersize(0);
    const int stream = kov_open_data_file(name.c_str(), "new", &err, &status);
    if (stream < 0) return false;
    bool ok = true;
    std::vector<float> px(static_cast<std::size_t>(in.dim_1 * in.dim_2));
    for (std::size_t k = 0; k < px.size(); ++k) px[k] = in.values[k % in.values.size()];
    for (long n = num == 2 ? 1 : num; n <= num && ok; ++n) {
        for (const auto& [key, value] : in.keys)
            kov_write_header_line(stream, n, 1, key.c_str(), value.c_str(), &err, &status);
        const long dim[3] = {2, in.dim_1, in.dim_2};
        ok = kov_write_data(stream, n, 1, dim, px.data(), MFloat, &err, &status) != 0;
        if (ok && (in.flags & WithVariance)) {
            const long vdim[3] = {2, in.dim_1, in.dim_2 + ((in.flags & OtherVarianceDims) ? 1 : 0)};
            std::vector<float> var(static_cast<std::size_t>(vdim[1] * vdim[2]));
            for (std::size_t k = 0; k < var.size(); ++k) var[k] = std::fabs(px[k % px.size()]);
            ok = kov_write_data(stream, n, -1, vdim, var.data(), MFloat, &err, &status) != 0;
        }
    }
    kov_close_data_file(stream, &err, &status);
    kov_set_datatype(0);
    kov_set_datacompression(0);
    return ok && status == status_success;
}

struct Read {
    int found = 0;
    int status = Failed;
    ImageHeaderBlock h;
};

Read read(const std::string& name, const Input& in, long num, bool header_only)
{
    CommandBlock cb;
    std::array<ImageBlock, 2> ib;
    InitOptions("help", "version", nullptr, 1, &cb, ib);
    cb.MainName = "morvread_fuzz";
    cb.CreateVariance = {(in.flags & CreateVariance) ? 1L : 0L, 1};
    cb.PassHeader = {(in.flags & PassHeader) ? 1L : 0L, 1};
    ImageBlock& b = ib[1];
    b.Name = {name, 1};
    b.OpenMode = {IO_Old | IO_FileProtect, 1};
    b.Ave = {(in.flags & Average) ? 1L : 0L, 1};
    for (const auto& [option, text] : in.options) set_option(b, option, text);

    Read r;
    std::vector<ImageHeaderBlock> ihb = morv_new_all_images(2);
    const std::array<long, 2> nums{1, num};
    OpenImageFile(&cb, ib, 1, name.c_str(), 1, b.OpenMode.V, &r.status);
    if (r.status == Success) {
        r.found = header_only ? ReadImageHeader(&cb, ib, 1, nums, ihb, &r.status)
                              : ReadImage(&cb, ib, 1, nums, ihb, &r.status);
        const ImageHeaderBlock& h = ihb[1];
        if (r.found && r.status == Success && !header_only) {
            const std::size_t n =
                static_cast<std::size_t>(h.Dim[1]) * static_cast<std::size_t>(h.Dim[2]);
            // Binning works in place: the arrays keep their length and hold the binned
            // image at their beginning.
            if (h.Dim[1] < 0 || h.Dim[2] < 0 || h.Data.size() < n) std::abort();
            // Variances, where there is an array, cover the image; an input without
            // stored or programmed ones has none (read as variances of 0).
            if (!h.VarDat.empty() && h.VarDat.size() < n) std::abort();
        }
        r.h = h; // the copy keeps the numbers; the programs are released below
        r.h.Val.V = r.h.ErrVal.V = nullptr;
        r.h.Data.clear();
        r.h.VarDat.clear();
        int status = Success;
        CloseImageFile(&cb, ib, 1, &status);
    }
    morv_free_all_images(&cb, ihb);
    return r;
}

bool same(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    static const std::string name = scratch_file();
    const Input in = parse(data, size);
    const long num = (in.flags & SecondImageFirst) ? 2 : 1;
    std::remove(name.c_str());
    if (write_file(name, in, num)) {
        const Read whole = read(name, in, num, false);
        const Read header = read(name, in, num, true);
        // Reading the header alone simulates the conditioning: the geometry must come out
        // as if the data had been processed.
        if (whole.found && whole.status == Success) {
            if (!header.found || header.status != Success) std::abort();
            const ImageHeaderBlock& a = whole.h;
            const ImageHeaderBlock& b = header.h;
            if (a.Dim[1] != b.Dim[1] || a.Dim[2] != b.Dim[2]) std::abort();
            for (int k = 1; k <= 2; ++k)
                if (!same(a.Offset[k].V, b.Offset[k].V) || !same(a.Center[k].V, b.Center[k].V) ||
                    !same(a.BinSiz[k].V, b.BinSiz[k].V) || !same(a.PixSiz[k].V, b.PixSiz[k].V))
                    std::abort();
            if (!same(a.Dummy.V, b.Dummy.V) || !same(a.DDummy.V, b.DDummy.V)) std::abort();
        }
    }
    kov_free_all();
    return 0;
}
