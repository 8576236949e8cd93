// The HDF5 files of make_h5_files.py, written by h5py once per test process into a directory
// of its own, and the values their frames hold.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace h5_test {

constexpr long Rows = 5, Columns = 4;

// The value of frame f (from 0), row y, column x in every series of the files.
inline double value(long f, long y, long x)
{
    return double(f * 1000 + y * 10 + x);
}

// Pixels of master.h5 under its pixel mask, and its saturation value.
inline bool masked(long y, long x)
{
    return (y == 0 && x == 1) || (y == 2 && x == 3) || (y == 3 && x == 0);
}
// Frame 4 holds it, unmasked, at (3, 1): a value equal to it is data, only those above are not.
constexpr double Saturation = 4031;

class Files {
  public:
    Files()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "h5_files_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        const std::string cmd = std::string(MORV_PYTHON) + " " + MORV_H5_FILES_SCRIPT + " '" +
                                dir_.string() + "' > '" + dir_.string() + "/make.log' 2>&1";
        ok_ = std::system(cmd.c_str()) == 0;
    }
    ~Files()
    {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;

    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    std::filesystem::path dir_;
    bool ok_ = false;
};

// The files of this process, made on first use.
inline const Files& files()
{
    static const Files f;
    return f;
}

} // namespace h5_test

// At the top of a test that reads the files: they exist, or the test fails saying why.
#define REQUIRE_H5_FILES()                                                                         \
    ASSERT_TRUE(h5_test::files().ok())                                                             \
        << "make_h5_files.py failed (are python3-h5py and python3-hdf5plugin installed?), see "    \
        << h5_test::files().path("make.log")
