// Quick-look pictures of one image of a KOV or BSL file, for kov_png: the image read through the
// file library, brought into normal orientation by the raster module, its values mapped onto the
// viridis colour map between two limits, and the picture written as a PNG file.
//
// Start with quicklook_read, then quicklook_orient, quicklook_limits, quicklook_rgba and
// quicklook_write_png, in the order kov_png calls them. Failures return false with a sentence
// for the user in *why; nothing throws.
//
// Pictures show axis 1 from left to right and axis 2 from bottom to top, as detector images
// are usually shown: the first pixel of the first row is at the lower left corner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Largest pictures: a side of the PNG, and all pixels (the image, its normal copy and the
// picture are held at once: about 12 bytes a pixel).
inline constexpr long QuickLookMaxSide = 16384;
inline constexpr long QuickLookMaxPixels = 1L << 25;

// One image as kov_png draws it: floats, row after row, Dim_1 pixels a row.
struct QuickLookImage {
    std::vector<float> Data;
    long Dim_1 = 0, Dim_2 = 0;
    float Dummy = 0.0f, DDummy = 0.0f; // header "Dummy" and "DDummy" (default DDSET(Dummy))
    long Orientation = 1;              // header "RasterOrientation", 1 when absent
};

struct QuickLookOptions {
    bool Log = false;             // logarithmic scale (base 10) instead of linear
    bool GreyDummies = false;     // dummies opaque grey instead of transparent
    std::optional<double> Min;    // limits chosen by the user ...
    std::optional<double> Max;    // ... or, when absent, these percentiles of the values drawn:
    double LowPercentile = 1.0;   // the values that are neither dummies nor NaN or infinite,
    double HighPercentile = 99.0; // and, on a logarithmic scale, above 0
};

// Colour of a dummy pixel drawn grey (opaque mid grey); transparent ones are 0, 0, 0, 0.
inline constexpr std::array<std::uint8_t, 4> QuickLookGrey = {128, 128, 128, 255};

// The 256 colours of the viridis map (dark blue-violet to yellow), 8 bits per channel.
const std::array<std::array<std::uint8_t, 3>, 256>& quicklook_viridis();

// Reads image number of chain chain (1 images, -1 variances) with its dummies and orientation.
// Refuses images with more than two dimensions that are not 1, and images larger than the
// limits above, before anything of their size is allocated.
bool quicklook_read(const std::string& file, long number, long chain, QuickLookImage* image,
                    std::string* why);

// Brings the data from the stored orientation image->Orientation into the normal one (1); the
// dimensions follow the axes.
bool quicklook_orient(QuickLookImage* image, std::string* why);

// The limits of the colour map: chosen ones, or percentiles of the values drawn (nearest rank).
// Without any value drawn both are 0.
bool quicklook_limits(const QuickLookImage& image, const QuickLookOptions& options, double* lo,
                      double* hi, std::string* why);

// The picture as 8-bit RGBA, top row first (the last row of the image): values at or below lo
// get the first colour, at or above hi the last, on the scale of the options; values that
// cannot be drawn on a logarithmic scale (0 and below) the first. NaN and infinities are drawn
// like dummies.
std::vector<std::uint8_t> quicklook_rgba(const QuickLookImage& image,
                                         const QuickLookOptions& options, double lo, double hi);

// Writes the RGBA picture to a hidden temporary file beside out and renames it to out only
// when everything reached the disk: a failed run leaves out as it was.
bool quicklook_write_png(const std::string& out, std::span<const std::uint8_t> rgba, long width,
                         long height, std::string* why);

// A whole number given on the command line of the tools: all of text, in range.
bool quicklook_read_long(const char* text, long* value);

// The file library's message for an error number without the line ends around it, for the
// tools' own messages.
std::string quicklook_library_text(int error);
