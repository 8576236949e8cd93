// Files whose headers hold many keys of every kind the key order knows, built the same way on
// every run: their bytes show the written order of keys (the fixtures in ref/kovio were made
// by an earlier build of the library, before its key lists were indexed).
#pragma once

#include "kovio.h"

#include <cctype>
#include <string>
#include <vector>

namespace many_keys {

// Keys of one block: history lines numbered so that text and number order differ, mixed case
// spellings of one key, the caller's own "KOV_" keys, blanks inside keys, and values long
// enough to need continuation keys; visited in a shuffled order.
inline std::string key(long k)
{
    const std::string n = std::to_string(k);
    switch (k % 8) {
    case 0:
        return "History-" + n;
    case 1:
        return "KOV_User" + n;
    case 2:
        return "sample Name" + n;
    case 3:
        return "Detector" + n;
    case 4:
        return "kov_mixed" + n;
    case 5:
        return "Zeta " + n;
    case 6:
        return "H" + n;
    default:
        return "Offset_" + n;
    }
}

inline std::string value(long k)
{
    if (k % 23 == 0) return std::string(300 + std::size_t(k), char('a' + k % 26)) + " end";
    return "value of " + std::to_string(k) + (k % 5 == 0 ? " ; with {braces}" : "");
}

inline std::vector<long> shuffled(long n)
{
    std::vector<long> p;
    for (long k = 0; k < n; ++k) p.push_back((k * 37 + 11) % n);
    return p;
}

constexpr long Keys = 120;

// Blocks 3, 1 and 2, in that order: keys written one by one, some replaced under another
// spelling and some deleted, and a header list added to block 2. Returns the last status.
inline int write(const std::string& path)
{
    int err = 0, status = 0;
    kov_set_minimumheadersize(512);
    const int s = kov_open_data_file(path.c_str(), "new", &err, &status);
    const long dim[] = {2, 2, 2};
    const float data[4] = {1, 2, 3, 4};
    for (long block : {3L, 1L, 2L}) {
        for (long k : shuffled(Keys)) {
            const long n = k + 1000 * block;
            kov_write_header_string(s, block, 1, key(n).c_str(), value(n).c_str(), &err, &status);
        }
        for (long k = 0; k < Keys; k += 9) {
            std::string upper = key(k + 1000 * block);
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            kov_write_header_string(s, block, 1, upper.c_str(), "replaced", &err, &status);
        }
        for (long k = 4; k < Keys; k += 13)
            kov_delete_key(s, block, 1, key(k + 1000 * block).c_str(), &err, &status);
        if (block == 2) {
            kov_new_header("many_keys");
            for (long k : shuffled(Keys / 2))
                kov_add_header_element("many_keys", key(k + 5000).c_str(), value(k).c_str(), &err,
                                       &status);
            kov_write_header(s, block, 1, "many_keys", &err, &status);
            kov_free_header("many_keys");
        }
        kov_write_data(s, block, 1, dim, data, MFloat, &err, &status);
    }
    kov_close_data_file(s, &err, &status);
    kov_set_minimumheadersize(8192);
    return status;
}

// Every block of in read into a header list and written with its data to out, in the order
// 2, 3, 1. Returns the last status.
inline int rewrite(const std::string& in, const std::string& out)
{
    int err = 0, status = 0;
    kov_set_minimumheadersize(512);
    const int s = kov_open_data_file(in.c_str(), "read", &err, &status);
    const int t = kov_open_data_file(out.c_str(), "new", &err, &status);
    for (long block : {2L, 3L, 1L}) {
        kov_new_header("many_keys");
        kov_read_header(s, block, 1, "many_keys", &err, &status);
        long* dim = nullptr;
        std::size_t size = 0;
        void* data = nullptr;
        kov_read_data(s, block, 1, &dim, &size, &data, MFloat, &err, &status);
        const std::vector<long> d(dim, dim + dim[0] + 1);
        const std::vector<float> pixels(static_cast<float*>(data),
                                        static_cast<float*>(data) + size / sizeof(float));
        kov_write_header(t, block, 1, "many_keys", &err, &status);
        kov_write_data(t, block, 1, d.data(), pixels.data(), MFloat, &err, &status);
        kov_free_header("many_keys");
    }
    kov_close_data_file(t, &err, &status);
    kov_close_data_file(s, &err, &status);
    kov_set_minimumheadersize(8192);
    return status;
}

} // namespace many_keys
