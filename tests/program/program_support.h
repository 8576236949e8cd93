// What the whole-program tests share: a scratch directory, input files written
// through the file library, and a run of the binary with its answers and output.
#pragma once

#include "kovio.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace program_test {

namespace fs = std::filesystem;

// A fresh directory of its own: ctest runs the tests as parallel processes.
struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string templ = (fs::temp_directory_path() / "morv_log_program_XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path = templ;
    }
    ~TempDir() { fs::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

using Keys = std::vector<std::pair<const char*, const char*>>;

// `images` images of 4 x 3 values 10 (or of the dimensions given) with the given header values.
inline void write_input(const fs::path& file, const Keys& keys, std::vector<long> dim = {2, 4, 3},
                        long images = 1)
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "new", &err, &status);
    ASSERT_EQ(status, 0) << file;
    long n = 1;
    for (std::size_t k = 1; k < dim.size(); ++k) n *= dim[k];
    const std::vector<float> data(std::size_t(n), 10.0f);
    for (long image = 1; image <= images; ++image) {
        for (const auto& [key, value] : keys) {
            kov_write_header_line(s, image, 1, key, value, &err, &status);
            ASSERT_EQ(status, 0) << key;
        }
        kov_write_data(s, image, 1, dim.data(), data.data(), MFloat, &err, &status);
        ASSERT_EQ(status, 0);
    }
    kov_close_data_file(s, &err, &status);
    ASSERT_EQ(status, 0);
}

inline std::string slurp(const fs::path& file)
{
    std::ifstream f(file);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Outcome {
    int status = -1; // exit value, -1 when the process did not exit
    std::string out, err;
};

// Runs the program in `dir` with `answers` as standard input.
inline Outcome run_in(const fs::path& dir, const std::string& args, const std::string& answers)
{
    std::ofstream(dir / "answers.txt") << answers;
    const std::string cmd = "cd '" + dir.string() + "' && " + MORV_LOG_BINARY + " " + args +
                            " < answers.txt > stdout.txt 2> stderr.txt";
    const int rc = std::system(cmd.c_str());
    Outcome r;
    if (WIFEXITED(rc)) r.status = WEXITSTATUS(rc);
    r.out = slurp(dir / "stdout.txt");
    r.err = slurp(dir / "stderr.txt");
    return r;
}

// A text value of image `number`, empty when absent or unreadable.
inline std::string header_line(const fs::path& file, long number, const char* key)
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "read", &err, &status);
    if (status != 0) return "";
    std::vector<char> value(std::size_t(KovMaxLinLen) + 1, '\0');
    kov_read_header_line(s, number, 1, key, value.data(), &err, &status);
    const std::string text = status == 0 ? value.data() : "";
    kov_close_data_file(s, &err, &status);
    return text;
}

// What the library reads of one image and chain of a file: its header keys (general ones
// included) and its stored bytes with their description. Empty when it cannot be read.
struct StoredImage {
    std::map<std::string, std::string> keys;
    std::string bytes;
    long type = 0, order = 0, raster = 0;
    bool operator==(const StoredImage&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const StoredImage& im)
    {
        for (const auto& [key, value] : im.keys) out << key << " = " << value << "\n";
        return out << im.bytes.size() << " bytes of type " << im.type << ", order " << im.order
                   << ", raster " << im.raster;
    }
};

inline StoredImage stored_image(const fs::path& file, long number, long chain = 1)
{
    StoredImage im;
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "read", &err, &status);
    if (status != 0) return {};
    kov_new_header("stored_image");
    kov_read_header(s, number, chain, "stored_image", &err, &status);
    const char *key = nullptr, *value = nullptr;
    for (kov_first_header_element("stored_image", &key, &value, &err, &status); key;
         kov_next_header_element("stored_image", &key, &value, &err, &status))
        im.keys[key] = value;
    kov_free_header("stored_image");
    long* dim = nullptr;
    std::size_t size = 0;
    void* data = nullptr;
    long offset = 0;
    if (kov_read_data_raw(s, number, chain, &dim, &size, &data, &im.type, &offset, &im.order,
                          &im.raster, &err, &status) == 1 &&
        status == 0)
        im.bytes.assign(static_cast<const char*>(data), size);
    kov_close_data_file(s, &err, &status);
    return im.bytes.empty() ? StoredImage{} : im;
}

} // namespace program_test
