/*
 * Reads one image through the file library, brings it into normal orientation, finds the limits of
 * the colour map and writes an RGBA PNG through libpng's simplified API. quicklook_read fills a
 * QuickLookImage with the data, the dimensions, Dummy, DDummy and RasterOrientation.
 * quicklook_orient rewrites that image in orientation 1. quicklook_limits and quicklook_rgba only
 * read it, and both use DUMMY and the logarithmic flag to decide which values get a colour. Each
 * step writes to its output only after it succeeds, and a failure returns false with a sentence in
 * *why.
 */
#include "quicklook.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "ipol.h"
#include "kovio.h"
#include "raster.h"

namespace {

// The viridis colour map, its 256 sRGB colours rounded to 8 bits. It is perceptually uniform
// (equal steps of value look like equal steps of colour) and reads the same in grey and to
// the colour blind, so a picture does not invent structure that is not in the data.
constexpr std::array<std::array<std::uint8_t, 3>, 256> Viridis = {{
    {68, 1, 84},    {68, 2, 86},    {69, 4, 87},    {69, 5, 89},    {70, 7, 90},    {70, 8, 92},
    {70, 10, 93},   {70, 11, 94},   {71, 13, 96},   {71, 14, 97},   {71, 16, 99},   {71, 17, 100},
    {71, 19, 101},  {72, 20, 103},  {72, 22, 104},  {72, 23, 105},  {72, 24, 106},  {72, 26, 108},
    {72, 27, 109},  {72, 28, 110},  {72, 29, 111},  {72, 31, 112},  {72, 32, 113},  {72, 33, 115},
    {72, 35, 116},  {72, 36, 117},  {72, 37, 118},  {72, 38, 119},  {72, 40, 120},  {72, 41, 121},
    {71, 42, 122},  {71, 44, 122},  {71, 45, 123},  {71, 46, 124},  {71, 47, 125},  {70, 48, 126},
    {70, 50, 126},  {70, 51, 127},  {70, 52, 128},  {69, 53, 129},  {69, 55, 129},  {69, 56, 130},
    {68, 57, 131},  {68, 58, 131},  {68, 59, 132},  {67, 61, 132},  {67, 62, 133},  {66, 63, 133},
    {66, 64, 134},  {66, 65, 134},  {65, 66, 135},  {65, 68, 135},  {64, 69, 136},  {64, 70, 136},
    {63, 71, 136},  {63, 72, 137},  {62, 73, 137},  {62, 74, 137},  {62, 76, 138},  {61, 77, 138},
    {61, 78, 138},  {60, 79, 138},  {60, 80, 139},  {59, 81, 139},  {59, 82, 139},  {58, 83, 139},
    {58, 84, 140},  {57, 85, 140},  {57, 86, 140},  {56, 88, 140},  {56, 89, 140},  {55, 90, 140},
    {55, 91, 141},  {54, 92, 141},  {54, 93, 141},  {53, 94, 141},  {53, 95, 141},  {52, 96, 141},
    {52, 97, 141},  {51, 98, 141},  {51, 99, 141},  {50, 100, 142}, {50, 101, 142}, {49, 102, 142},
    {49, 103, 142}, {49, 104, 142}, {48, 105, 142}, {48, 106, 142}, {47, 107, 142}, {47, 108, 142},
    {46, 109, 142}, {46, 110, 142}, {46, 111, 142}, {45, 112, 142}, {45, 113, 142}, {44, 113, 142},
    {44, 114, 142}, {44, 115, 142}, {43, 116, 142}, {43, 117, 142}, {42, 118, 142}, {42, 119, 142},
    {42, 120, 142}, {41, 121, 142}, {41, 122, 142}, {41, 123, 142}, {40, 124, 142}, {40, 125, 142},
    {39, 126, 142}, {39, 127, 142}, {39, 128, 142}, {38, 129, 142}, {38, 130, 142}, {38, 130, 142},
    {37, 131, 142}, {37, 132, 142}, {37, 133, 142}, {36, 134, 142}, {36, 135, 142}, {35, 136, 142},
    {35, 137, 142}, {35, 138, 141}, {34, 139, 141}, {34, 140, 141}, {34, 141, 141}, {33, 142, 141},
    {33, 143, 141}, {33, 144, 141}, {33, 145, 140}, {32, 146, 140}, {32, 146, 140}, {32, 147, 140},
    {31, 148, 140}, {31, 149, 139}, {31, 150, 139}, {31, 151, 139}, {31, 152, 139}, {31, 153, 138},
    {31, 154, 138}, {30, 155, 138}, {30, 156, 137}, {30, 157, 137}, {31, 158, 137}, {31, 159, 136},
    {31, 160, 136}, {31, 161, 136}, {31, 161, 135}, {31, 162, 135}, {32, 163, 134}, {32, 164, 134},
    {33, 165, 133}, {33, 166, 133}, {34, 167, 133}, {34, 168, 132}, {35, 169, 131}, {36, 170, 131},
    {37, 171, 130}, {37, 172, 130}, {38, 173, 129}, {39, 173, 129}, {40, 174, 128}, {41, 175, 127},
    {42, 176, 127}, {44, 177, 126}, {45, 178, 125}, {46, 179, 124}, {47, 180, 124}, {49, 181, 123},
    {50, 182, 122}, {52, 182, 121}, {53, 183, 121}, {55, 184, 120}, {56, 185, 119}, {58, 186, 118},
    {59, 187, 117}, {61, 188, 116}, {63, 188, 115}, {64, 189, 114}, {66, 190, 113}, {68, 191, 112},
    {70, 192, 111}, {72, 193, 110}, {74, 193, 109}, {76, 194, 108}, {78, 195, 107}, {80, 196, 106},
    {82, 197, 105}, {84, 197, 104}, {86, 198, 103}, {88, 199, 101}, {90, 200, 100}, {92, 200, 99},
    {94, 201, 98},  {96, 202, 96},  {99, 203, 95},  {101, 203, 94}, {103, 204, 92}, {105, 205, 91},
    {108, 205, 90}, {110, 206, 88}, {112, 207, 87}, {115, 208, 86}, {117, 208, 84}, {119, 209, 83},
    {122, 209, 81}, {124, 210, 80}, {127, 211, 78}, {129, 211, 77}, {132, 212, 75}, {134, 213, 73},
    {137, 213, 72}, {139, 214, 70}, {142, 214, 69}, {144, 215, 67}, {147, 215, 65}, {149, 216, 64},
    {152, 216, 62}, {155, 217, 60}, {157, 217, 59}, {160, 218, 57}, {162, 218, 55}, {165, 219, 54},
    {168, 219, 52}, {170, 220, 50}, {173, 220, 48}, {176, 221, 47}, {178, 221, 45}, {181, 222, 43},
    {184, 222, 41}, {186, 222, 40}, {189, 223, 38}, {192, 223, 37}, {194, 223, 35}, {197, 224, 33},
    {200, 224, 32}, {202, 225, 31}, {205, 225, 29}, {208, 225, 28}, {210, 226, 27}, {213, 226, 26},
    {216, 226, 25}, {218, 227, 25}, {221, 227, 24}, {223, 227, 24}, {226, 228, 24}, {229, 228, 25},
    {231, 228, 25}, {234, 229, 26}, {236, 229, 27}, {239, 229, 28}, {241, 229, 29}, {244, 230, 30},
    {246, 230, 32}, {248, 230, 33}, {251, 231, 35}, {253, 231, 37},
}};
// quicklook_rgba indexes this table with 0 to 255, so it must hold exactly 256 entries.
static_assert(Viridis.size() == 256);

// The library's message for an error number, framed by line ends: the text without the last.
std::string library_error(const std::string& what, int error)
{
    // Only trailing line ends are removed; any leading ones in the library text stay between what
    // and the message.
    std::string text = what + kov_report_data_error(error);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Closes a stream of the file library when the reading is over, however it ends.
struct Stream {
    // Stays -1 until a stream opens, so a failed open is never closed; errors from the close
    // itself are ignored.
    int id = -1;
    ~Stream()
    {
        if (id < 0) return;
        int err = 0, status = 0;
        kov_close_data_file(id, &err, &status);
    }
};

// A header value: true when absent (value unchanged) or read, false when it cannot be read.
template <class T, class Read>
bool header_value(Read read, int stream, long number, long chain, const char* key, T* value)
{
    // found is the reader's return value. 0 means the key is absent, so *value keeps the caller's
    // default, such as the DDSET(Dummy) given for DDummy.
    int err = 0, status = 0;
    T v{};
    const int found = read(stream, number, chain, key, &v, &err, &status);
    if (found == 0) return true;
    if (status != status_success) return false;
    *value = v;
    return true;
}

// Decides which values count for the percentiles: finite, not a dummy by Dummy and DDummy, and
// above 0 on a logarithmic scale. For example 0.0f counts on a linear scale but not under --log.
bool drawn(float v, const QuickLookImage& image, bool log)
{
    return std::isfinite(v) && !DUMMY(v, image.Dummy, image.DDummy) && (!log || v > 0.0f);
}

} // namespace

const std::array<std::array<std::uint8_t, 3>, 256>& quicklook_viridis()
{
    return Viridis;
}

bool quicklook_read(const std::string& file, long number, long chain, QuickLookImage* image,
                    std::string* why)
{
    int err = 0, status = 0;
    // Declared before the open so its destructor closes the stream on each early return below.
    Stream stream;
    stream.id = kov_open_data_file(file.c_str(), "read", &err, &status);
    if (status != status_success) {
        *why = library_error("cannot read " + file, err);
        return false;
    }
    const std::string which =
        "image " + std::to_string(number) + " (chain " + std::to_string(chain) + ") of " + file;
    // A result of 1 means the image exists. Any other result with a successful status means it is
    // absent; otherwise the library's error is reported.
    if (kov_test_header(stream.id, number, chain, &err, &status) != 1) {
        *why = status == status_success ? which + " does not exist"
                                        : library_error("cannot read " + which, err);
        return false;
    }
    long* stored = nullptr;
    std::size_t bytes = 0;
    kov_read_data_dimension(stream.id, number, chain, &stored, &bytes, &err, &status);
    if (status != status_success || !stored) {
        *why = library_error("cannot read the dimensions of " + which, err);
        return false;
    }
    // stored[0] is the number of dimensions and the sizes follow it, so stored[0]+1 longs are
    // copied. A 100 x 50 x 1 image passes the loop below as 100 x 50.
    const std::vector<long> dim(stored, stored + stored[0] + 1);
    for (std::size_t k = 3; k < dim.size(); ++k)
        if (dim[k] != 1) {
            *why = which + " has " + std::to_string(dim[0]) + " dimensions, not 2";
            return false;
        }
    // A one-dimensional image becomes a single row with Dim_2 of 1. Under the limits below, 16384
    // x 2048 (2^25 pixels) passes and 16384 x 2049 is refused.
    const long d1 = dim[1], d2 = dim.size() > 2 ? dim[2] : 1;
    // Each side is bounded before the product is formed, so the product cannot overflow.
    if (d1 > QuickLookMaxSide || d2 > QuickLookMaxSide || d1 * d2 > QuickLookMaxPixels) {
        *why = which + " is " + std::to_string(d1) + " x " + std::to_string(d2) +
               " pixels, too large for a quick look (at most " + std::to_string(QuickLookMaxSide) +
               " pixels a side and " + std::to_string(QuickLookMaxPixels) + " pixels)";
        return false;
    }
    // The file must hold the array before memory of its size is taken.
    if (kov_test_data(stream.id, number, chain, &err, &status) != 1) {
        *why = library_error("cannot read the data of " + which, err);
        return false;
    }
    std::vector<float> data;
    try {
        // d1 * d2 is at most 2^25 here, so the buffer is at most 128 MiB; bad_alloc becomes a
        // message instead of escaping.
        data.resize(static_cast<std::size_t>(d1 * d2));
    } catch (const std::bad_alloc&) {
        *why = "not enough memory for " + which;
        return false;
    }
    std::array<long, 3> fit{2, 0, 0}; // room for two dimensions; a third must be 1
    long* pfit = fit.data();
    std::size_t size = data.size() * sizeof(float);
    void* pdata = data.data();
    // The library gets the buffer and its byte size. It writes the dimensions it found into fit,
    // which must equal d1 and d2, and pdata may come back pointing elsewhere, which the copy below
    // handles.
    kov_read_data(stream.id, number, chain, &pfit, &size, &pdata, MFloat, &err, &status);
    if (status != status_success || fit[1] != d1 || fit[2] != d2) {
        *why = library_error("cannot read the data of " + which, err);
        return false;
    }
    if (pdata != data.data())
        std::copy_n(static_cast<const float*>(pdata), data.size(), data.begin());

    // Defaults for absent header values: Dummy 0 and orientation 1.
    float dummy = 0.0f;
    long orientation = 1;
    if (!header_value(kov_read_header_float, stream.id, number, chain, "Dummy", &dummy)) {
        *why = "the header value Dummy of " + which + " is no number";
        return false;
    }
    // DDummy's default is derived from Dummy, so Dummy must be read first.
    float ddummy = DDSET(dummy);
    if (!header_value(kov_read_header_float, stream.id, number, chain, "DDummy", &ddummy)) {
        *why = "the header value DDummy of " + which + " is no number";
        return false;
    }
    if (!header_value(kov_read_header_long, stream.id, number, chain, "RasterOrientation",
                      &orientation)) {
        *why = "the header value RasterOrientation of " + which + " is no number";
        return false;
    }
    // image is written only here, after every read has succeeded, so a failure leaves it as it
    // was.
    image->Data = std::move(data);
    image->Dim_1 = d1;
    image->Dim_2 = d2;
    image->Dummy = dummy;
    image->DDummy = ddummy;
    image->Orientation = orientation;
    return true;
}

bool quicklook_orient(QuickLookImage* image, std::string* why)
{
    // An empty result means the orientation number does not exist for two dimensions. Entries 1
    // and 2 are signed numbers of normal axes, and the check runs even for orientation 1.
    const std::vector<long> order = raster_number2order(2, image->Orientation);
    if (order.empty()) {
        *why = "RasterOrientation " + std::to_string(image->Orientation) +
               " is no orientation of a two-dimensional image";
        return false;
    }
    if (image->Orientation == 1) return true;
    // The stored axis k runs along normal axis |order[k]|: the normal dimensions follow.
    std::array<long, 3> dim{2, 0, 0};
    const std::array<long, 3> stored{2, image->Dim_1, image->Dim_2};
    for (std::size_t k = 1; k <= 2; ++k)
        dim[static_cast<std::size_t>(std::labs(order[k]))] = stored[k];
    std::vector<float> normal;
    try {
        // raster_normalization copies from the stored data into a second buffer of the same size,
        // not in place.
        normal.resize(image->Data.size());
    } catch (const std::bad_alloc&) {
        *why = "not enough memory to reorient the image";
        return false;
    }
    int errval = RasterNormSuccess;
    if (raster_normalization(normal.data(), image->Data.data(), dim, image->Orientation,
                             sizeof(float), &errval) != 0) {
        *why = "the image cannot be brought into normal orientation (error " +
               std::to_string(errval) + ")";
        return false;
    }
    // With Orientation set to 1, a second call returns early without copying.
    image->Data = std::move(normal);
    image->Dim_1 = dim[1];
    image->Dim_2 = dim[2];
    image->Orientation = 1;
    return true;
}

bool quicklook_limits(const QuickLookImage& image, const QuickLookOptions& options, double* lo,
                      double* hi, std::string* why)
{
    const double plo = options.LowPercentile, phi = options.HighPercentile;
    // Written as a negation so that NaN percentiles, which fail every comparison, are refused. 0
    // 100 passes; 50 50 and 99 1 fail.
    if (!(plo >= 0.0 && plo < phi && phi <= 100.0)) {
        *why = "the percentiles must lie between 0 and 100, the lower one first";
        return false;
    }
    for (const auto& [limit, name] : {std::pair{options.Min, "--min"}, {options.Max, "--max"}}) {
        if (limit && !std::isfinite(*limit)) {
            *why = std::string(name) + " must be a finite number";
            return false;
        }
        if (limit && options.Log && *limit <= 0.0) {
            *why = std::string(name) + " must be above 0 on a logarithmic scale";
            return false;
        }
    }
    if (options.Min && options.Max && *options.Min >= *options.Max) {
        *why = "--min must be below --max";
        return false;
    }
    // Both stay 0 when no value is drawable. Under --log, quicklook_rgba treats those limits as
    // unusable.
    double low = 0.0, high = 0.0;
    // Percentiles are computed only when a limit is missing. One given limit still leaves the
    // other to be taken from the data.
    if (!options.Min || !options.Max) {
        std::vector<float> values;
        try {
            // Reserving the full size first means push_back below never reallocates, so the only
            // allocation failure is the one caught here.
            values.reserve(image.Data.size());
        } catch (const std::bad_alloc&) {
            *why = "not enough memory to find the limits";
            return false;
        }
        for (float v : image.Data)
            if (drawn(v, image, options.Log)) values.push_back(v);
        if (!values.empty()) {
            // Nearest rank: the value at the percentile's place among the sorted values.
            auto at = [&](double p) {
                // Example: with 10 values last is 9, so p 1 gives k = round(0.09) = 0, the
                // smallest value, and p 99 gives round(8.91) = 9, the largest. nth_element only
                // reorders values, so the second call still finds its rank correctly.
                const double last = static_cast<double>(values.size() - 1);
                auto k = static_cast<std::size_t>(std::llround(p / 100.0 * last));
                std::nth_element(values.begin(), values.begin() + static_cast<long>(k),
                                 values.end());
                return static_cast<double>(values[k]);
            };
            low = at(plo);
            high = at(phi);
        }
    }
    *lo = options.Min ? *options.Min : low;
    *hi = options.Max ? *options.Max : high;
    return true;
}

std::vector<std::uint8_t> quicklook_rgba(const QuickLookImage& image,
                                         const QuickLookOptions& options, double lo, double hi)
{
    const bool log = options.Log;
    auto scale = [log](double v) { return log ? std::log10(v) : v; };
    // log10 needs both limits above 0. Otherwise, as with the 0 and 0 of an image with nothing
    // drawable, every drawable pixel gets the first colour.
    const bool usable = !log || (lo > 0.0 && hi > 0.0);
    const double flo = usable ? scale(lo) : 0.0, fhi = usable ? scale(hi) : 0.0;
    const std::array<std::uint8_t, 4> none{0, 0, 0, 0};
    const std::array<std::uint8_t, 4>& dummy = options.GreyDummies ? QuickLookGrey : none;

    const std::size_t w = static_cast<std::size_t>(image.Dim_1);
    const std::size_t h = static_cast<std::size_t>(image.Dim_2);
    // For an image from quicklook_read, w * h * 4 is at most 2^27 bytes.
    std::vector<std::uint8_t> rgba(w * h * 4);
    // Example with h of 3: picture row 0 takes image row 2, and picture row 2 takes image row 0.
    for (std::size_t y = 0; y < h; ++y) {
        const float* row = image.Data.data() + (h - 1 - y) * w; // first row at the bottom
        std::uint8_t* out = rgba.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x, out += 4) {
            const float v = row[x];
            if (!std::isfinite(v) || DUMMY(v, image.Dummy, image.DDummy)) {
                std::copy(dummy.begin(), dummy.end(), out);
                continue;
            }
            std::size_t index = 0;
            // Values at or below 0 under --log keep index 0, the same colour as values below lo.
            if (usable && (!log || v > 0.0f)) {
                const double f = scale(v);
                // With equal limits, t is 1 above the limit and 0 at or below it. Example: lo 1
                // and hi 1000 on a log scale give flo 0 and fhi 3, so v 10 gives t = 1/3 and index
                // 85.
                const double t = fhi > flo ? (f - flo) / (fhi - flo) : (f > flo ? 1.0 : 0.0);
                // Adding 0.5 before truncation rounds to the nearest colour; t 0.5 gives 128.
                index = t <= 0.0 ? 0 : t >= 1.0 ? 255 : static_cast<std::size_t>(t * 255.0 + 0.5);
            }
            const auto& c = Viridis[index];
            out[0] = c[0];
            out[1] = c[1];
            out[2] = c[2];
            out[3] = 255;
        }
    }
    return rgba;
}

bool quicklook_write_png(const std::string& out, std::span<const std::uint8_t> rgba, long width,
                         long height, std::string* why)
{
    namespace fs = std::filesystem;
    // png_image holds 32-bit sizes, and the buffer must hold exactly width x height RGBA pixels;
    // both are checked here.
    if (width < 1 || height < 1 || width > QuickLookMaxSide || height > QuickLookMaxSide ||
        rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        *why = "no picture of " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels can be written";
        return false;
    }
    const fs::path target(out);
    const std::string name = target.filename().string();
    // A path such as "dir/", ".", or ".." names no file to write.
    if (name.empty() || name == "." || name == "..") {
        *why = out + " names no file";
        return false;
    }
    // The temporary file goes in out's own directory, so the rename stays on one file system; a
    // bare name uses the current directory.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // For out pics/a.png the pattern is pics/.a.png.XXXXXX. mkstemp replaces the last six
    // characters inside temp's own buffer.
    std::string temp = (dir / ("." + name + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        *why = "cannot create a file in " + dir.string() + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; the picture gets the permissions of any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::FILE* f = ::fdopen(fd, "wb");
    // Once fdopen succeeds, f owns fd. fail closes whichever of the two is open and removes the
    // temporary file, so no failure leaves it behind.
    auto fail = [&](const std::string& reason) {
        if (f)
            std::fclose(f);
        else
            ::close(fd);
        ::unlink(temp.c_str());
        *why = "cannot write " + out + ": " + reason;
        return false;
    };
    if (!f) return fail(std::strerror(errno));
    // The structure must be zeroed and given its version. Row stride 0 lets libpng derive the
    // stride from the width and format, and no colour map is passed.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_stdio(&png, f, 0, rgba.data(), 0, nullptr)) {
        // Copied before png_image_free releases the structure.
        const std::string message = png.message;
        png_image_free(&png);
        return fail(message);
    }
    png_image_free(&png);
    // The data leaves the stdio buffer and reaches the disk before the rename, so out is never
    // replaced by a partial picture.
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) return fail(std::strerror(errno));
    // fclose releases f even when it fails, so f is cleared, and the failures from here on clean
    // up by hand instead of through fail.
    const int closed = std::fclose(f);
    f = nullptr;
    if (closed != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        *why = "cannot write " + out + ": " + std::strerror(e);
        return false;
    }
    if (std::rename(temp.c_str(), out.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        *why = "cannot write " + out + ": " + std::strerror(e);
        return false;
    }
    // The new name reaches the disk with the directory.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    // A failure to open or sync the directory is ignored, because the picture already has its
    // name.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Base 10 only. strtol skips leading white space, so "12" and " 12" pass, while "12 ", "1.5", an
// empty text and values outside long fail. *value is left unchanged on failure.
bool quicklook_read_long(const char* text, long* value)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

// Unlike library_error, this removes line ends from both ends of the message.
std::string quicklook_library_text(int error)
{
    std::string text = kov_report_data_error(error);
    while (!text.empty() && text.front() == '\n') text.erase(text.begin());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}
