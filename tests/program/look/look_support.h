// What the tests of kov_info and kov_png share: small KOV files written through the library,
// runs of the two programs, and PNG pictures read back through libpng.
#pragma once

#include <png.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../program_support.h"
#include "kovio.h"

namespace look_test {

using program_test::fs::path;

// One image to write: its number and chain, dimensions, values (row after row) and header keys.
struct Image {
    long number = 1, chain = 1;
    long dim_1 = 0, dim_2 = 0;
    std::vector<float> data;
    std::vector<std::pair<std::string, std::string>> keys;
};

inline void write_images(const path& file, const std::vector<Image>& images)
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "new", &err, &status);
    ASSERT_EQ(status, 0) << file;
    for (const Image& im : images) {
        for (const auto& [key, value] : im.keys) {
            kov_write_header_line(s, im.number, im.chain, key.c_str(), value.c_str(), &err,
                                  &status);
            ASSERT_EQ(status, 0) << key;
        }
        const long dim[3] = {2, im.dim_1, im.dim_2};
        kov_write_data(s, im.number, im.chain, dim, im.data.data(), MFloat, &err, &status);
        ASSERT_EQ(status, 0);
    }
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);
}

struct ToolRun {
    int exit = -1; // exit value, -1 when the process did not exit
    bool killed = false;
    std::string out, err;
};

// Runs binary with args (words for the shell) in dir, with env before it.
inline ToolRun run(const char* binary, const path& dir, const std::string& args,
                   const std::string& env = "")
{
    const std::string cmd = "cd '" + dir.string() + "' && " + env + " " + binary + " " + args +
                            " < /dev/null > stdout.txt 2> stderr.txt";
    const int rc = std::system(cmd.c_str());
    ToolRun r;
    if (WIFEXITED(rc)) r.exit = WEXITSTATUS(rc);
    // The shell reports a child killed by a signal as 128 + the signal.
    r.killed = WIFSIGNALED(rc) || r.exit == 128 + SIGKILL;
    r.out = program_test::slurp(dir / "stdout.txt");
    r.err = program_test::slurp(dir / "stderr.txt");
    return r;
}

// A PNG picture as 8-bit RGBA, top row first; width 0 when it cannot be read.
struct Picture {
    long width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    // Pixel (x, y) counted from the top left corner.
    std::vector<std::uint8_t> at(long x, long y) const
    {
        const auto* p = rgba.data() + (y * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

inline Picture read_png(const path& file)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Picture pic;
    if (!png_image_begin_read_from_file(&image, file.c_str())) return pic;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return pic;
    }
    pic.width = image.width;
    pic.height = image.height;
    pic.rgba = std::move(rgba);
    return pic;
}

} // namespace look_test
