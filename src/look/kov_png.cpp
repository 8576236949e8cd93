// kov_png: a quick-look PNG picture of one image of a KOV, BSL or HDF5 file. The work is done by
// the quicklook module; this file reads the command line.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovio.h"
#include "quicklook.h"

namespace {

// Printed in full by -h and after every wrong argument. The size limits it states are
// QuickLookMaxSide and QuickLookMaxPixels from quicklook.h.
constexpr const char* Usage =
    "usage: kov_png [options] FILE IMAGE OUT.png\n"
    "Draws image number IMAGE of the KOV, BSL or HDF5 file FILE as the PNG picture OUT.png,\n"
    "its values mapped onto the viridis colour map (dark violet for low values, yellow for\n"
    "high ones). The image is drawn in normal orientation (its header value\n"
    "RasterOrientation undone) with axis 1 from left to right and axis 2 from bottom to\n"
    "top: the first pixel of the first row is at the lower left corner. Pixels without\n"
    "data (the header values Dummy and DDummy) and values that are NaN or infinite are\n"
    "transparent. OUT.png is replaced only when the whole picture is written.\n"
    "options:\n"
    "  -c, --chain N            chain of the image: 1 images (default), -1 variances\n"
    "  --log                    logarithmic scale (values of 0 and below get the\n"
    "                           lowest colour); --linear is the default\n"
    "  --min V, --max V         limits of the colour map; by default each is a\n"
    "                           percentile of the values drawn\n"
    "  --percentiles LOW HIGH   those percentiles (default 1 99)\n"
    "  --grey                   dummies grey instead of transparent\n"
    "  -h, --help               this text\n"
    "Images of more than 16384 pixels a side or 2^25 pixels in all are refused.\n"
    "Exit status: 0, 1 when the image cannot be read or drawn, 2 for wrong arguments.\n"
    "example: kov_png --log demo/demo.kov 2 frame2.png\n";

// Succeeds only when strtod consumes the whole text and the result is finite. "" and null fail,
// "1e999" fails through ERANGE, "2x" fails on its trailing character, and "nan" and "inf" fail
// std::isfinite. *value is left unchanged on failure.
bool read_double(const char* text, double* value)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtod reports overflow only through errno, so errno is cleared first.
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

// Reports a wrong argument on stderr followed by the whole usage text, and returns 2 so that main
// can return it as the exit status.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "kov_png: %s\n%s", what.c_str(), Usage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QuickLookOptions options;
    long chain = 1;
    std::vector<const char*> words;
    // Options and the three words may come in any order. next advances i past an option's value,
    // so the value is never taken as a word; at the end of argv next gives nullptr, which the
    // readers refuse.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The value after an option word; nullptr (and i unchanged) when there is none.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        double v = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (a == "-c" || a == "--chain") {
            if (!quicklook_read_long(next(), &chain))
                return usage_error(a + " needs a whole number");
        } else if (a == "--log" || a == "--linear") {
            options.Log = a == "--log";
        } else if (a == "--grey" || a == "--transparent") {
            options.GreyDummies = a == "--grey";
        } else if (a == "--min" || a == "--max") {
            if (!read_double(next(), &v)) return usage_error(a + " needs a number");
            (a == "--min" ? options.Min : options.Max) = v;
        } else if (a == "--percentiles") {
            // The second number is read only when the first one is good, so a bad first value
            // stops the reading at once.
            if (!read_double(next(), &options.LowPercentile) ||
                !read_double(next(), &options.HighPercentile))
                return usage_error(a + " needs two numbers");
        } else if (a.size() > 1 && a[0] == '-') {
            // A lone "-" is a word, not an option, but a word such as "-3" is refused here as an
            // unknown option.
            return usage_error("unknown option " + a);
        } else {
            words.push_back(argv[i]);
        }
    }
    long number = 0;
    if (words.size() != 3) return usage_error("FILE, IMAGE and OUT.png are needed");
    if (!quicklook_read_long(words[1], &number)) return usage_error("IMAGE must be a whole number");
    const std::string out = words[2];
    // At least one character must come before ".png", so ".png" alone is refused, and the
    // comparison is case-sensitive.
    if (out.size() < 5 || out.compare(out.size() - 4, 4, ".png") != 0)
        return usage_error("the picture's name must end in .png: " + out);
    // Limits that no image can satisfy are wrong arguments, found before any file is read: on
    // an image without values only the options themselves are checked.
    {
        std::string why;
        double lo = 0, hi = 0;
        // For example --percentiles 90 10, or --log --min 0, end here with status 2 before the
        // file is opened.
        if (!quicklook_limits(QuickLookImage{}, options, &lo, &hi, &why)) return usage_error(why);
    }

    std::string why;
    QuickLookImage image;
    double lo = 0, hi = 0;
    // Each step runs only when the one before it succeeded, and the step that fails sets why.
    const bool ok = quicklook_read(words[0], number, chain, &image, &why) &&
                    quicklook_orient(&image, &why) &&
                    quicklook_limits(image, options, &lo, &hi, &why);
    // The file library's memory is freed on success and failure alike, because the image already
    // holds its own copy of the values.
    kov_free_all();
    if (!ok) {
        std::fprintf(stderr, "kov_png: %s\n", why.c_str());
        return 1;
    }
    // Rows come out flipped, last image row first, so the sizes passed on are the oriented Dim_1
    // and Dim_2.
    const std::vector<std::uint8_t> rgba = quicklook_rgba(image, options, lo, hi);
    if (!quicklook_write_png(words[2], rgba, image.Dim_1, image.Dim_2, &why)) {
        std::fprintf(stderr, "kov_png: %s\n", why.c_str());
        return 1;
    }
    // The limits printed are the ones actually used: the given ones, the percentiles found, or 0
    // and 0 when no pixel could be drawn.
    std::printf("%s: %ld x %ld pixels, %s scale from %g to %g\n", words[2], image.Dim_1,
                image.Dim_2, options.Log ? "logarithmic" : "linear", lo, hi);
    return 0;
}
