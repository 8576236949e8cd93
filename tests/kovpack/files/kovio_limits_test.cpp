#include "kovio.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Size of a file with one 4 x 3 image written under the current settings.
std::uintmax_t written_size(const fs::path& file)
{
    int err = 0, status = 0;
    const int s = kov_open_data_file(file.c_str(), "new", &err, &status);
    const long dim[] = {2, 4, 3};
    const std::vector<float> data(12, 1.0f);
    kov_write_data(s, 1, 1, dim, data.data(), MFloat, &err, &status);
    kov_close_data_file(s, &err, &status);
    EXPECT_EQ(status, 0);
    return fs::file_size(file);
}

TEST(KovioLimits, MinimumHeaderSizeAboveTheBoundIsRefused)
{
    char tmpl[] = "/tmp/kovio_limits_XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    ASSERT_EQ(kov_set_minimumheadersize(16384), 0);
    const auto before = written_size(dir / "a.kov");
    // Every header is padded to the setting: a huge one would fill the disk.
    for (unsigned long n : {KovMaxMinimumHeaderSize + 1, 99999999999UL, ~0UL}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(kov_set_minimumheadersize(n), -1);
        EXPECT_EQ(written_size(dir / "b.kov"), before);
    }
    EXPECT_EQ(kov_set_minimumheadersize(KovMaxMinimumHeaderSize), 0);
    EXPECT_GT(written_size(dir / "c.kov"), KovMaxMinimumHeaderSize);
    kov_set_minimumheadersize(8192);
    kov_free_all();
    fs::remove_all(dir);
}

} // namespace
