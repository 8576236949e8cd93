// Header-key replacement of arbitrary texts against a small file whose keys refer to each
// other. Byte 0 picks the parameter number and the block, bytes 1-2 the result room; the rest
// is the text. The result must fit its buffer and be the start of the uncut result; a text
// without "[" must come out unchanged.
#include "MorvOption.h"
#include "MorvReplacekey.h"
#include "fuzz_scratch.h"
#include "kovio.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Setup {
    CommandBlock cb;
    std::array<ImageBlock, 3> ib;
    std::array<long, 3> Num{1, 1, 2};

    Setup()
    {
        std::freopen("/dev/null", "w", stdout); // diagnostics of high test levels
        InitOptions("help", "version", nullptr, 1, &cb, ib);
        char name[256];
        fuzz_scratch_name(name, "replacekey_fuzz_XXXXXX");
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        close(fd);
        std::remove(name);
        int err = 0, status = 0;
        const int out = kov_open_data_file(name, "new", &err, &status);
        const char* keys[][3] = {
            {"1", "Dummy", "-1"},  {"1", "Pair", "1.5 2.5"}, {"1", "Name", "Pair"},
            {"1", "Self", "Self"}, {"1", "Two", "2"},        {"1", "Gaps", "a  b\tc"},
            {"2", "Dummy", "-2"},  {"2", "Word", "[Two]"},
        };
        const float px = 1.0f;
        const long dim[] = {2, 1, 1};
        for (long image = 1; image <= 2; ++image) {
            for (const auto& k : keys)
                if (std::atol(k[0]) == image)
                    kov_write_header_string(out, image, 1, k[1], k[2], &err, &status);
            kov_write_data(out, image, 1, dim, &px, MFloat, &err, &status);
        }
        kov_close_data_file(out, &err, &status);
        const int in = kov_open_data_file(name, "read", &err, &status);
        if (in < 0) std::abort();
        std::remove(name); // the open stream keeps what it read
        for (int b = 1; b <= 2; ++b) ib[b].Stream = in;
        ib[1].FileName = "dir/in_001.kov";
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup s;
    if (size < 3) return 0;
    const long npar = data[0] & 3;
    const int blkno = (data[0] >> 2) % 4;
    s.cb.TestBit = (data[0] >> 4) & 3;
    const std::size_t room = (std::size_t(data[1]) << 8 | data[2]) % 1200;
    const std::string text(reinterpret_cast<const char*>(data) + 3, size - 3);

    int status = -99;
    std::vector<char> whole(text.size() * 4 + 512), cut(room);
    const char* w = replacekey(whole, text.c_str(), npar, &s.cb, s.ib, s.Num, blkno, &status);
    if (status != 0 || w == nullptr) std::abort();
    const std::size_t n = std::strlen(w);
    if (n >= whole.size()) std::abort();
    const char* c = replacekey(cut, text.c_str(), npar, &s.cb, s.ib, s.Num, blkno, &status);
    if (room == 0) {
        if (c != nullptr) std::abort();
    } else {
        const std::size_t m = std::strlen(c);
        if (m >= room || m != std::min(n, room - 1) || std::memcmp(c, w, m) != 0) std::abort();
    }
    const std::size_t len = std::strlen(text.c_str());
    if (text.find('[') == std::string::npos && std::string(w) != std::string(text.c_str(), len))
        std::abort();

    doublekeyvalue(text.c_str(), &s.cb, s.ib, s.Num, blkno, &status);
    return 0;
}
