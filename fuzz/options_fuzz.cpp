// Random command lines for the option scanner. The input is split into words
// at NUL and line-feed bytes; the first byte chooses RejectNum and the number
// of image blocks. Run with -close_fd_mask=1: help and name lists go to
// standard output.
#include "MorvOption.h"

#include "ipol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const int rjctnum = data[0] & 1;
    const std::size_t blocks = (data[0] >> 1) % 4;

    std::vector<std::string> words{"prog"};
    std::string word;
    for (std::size_t i = 1; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    words.push_back(word);

    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const float ipmin = Ipolmin(-1.0f);
    CommandBlock cb;
    std::array<ImageBlock, 3> ib;
    const std::span<ImageBlock> used = std::span<ImageBlock>(ib).first(blocks);
    InitOptions("help", "version", nullptr, rjctnum, &cb, used);
    int arg_no = 0;
    int status = 0;
    ReadOptions(argv.data(), &arg_no, &cb, used, &status);

    // The index never passes the ending nullptr, and every text keeps its limit.
    if (arg_no < 0 || arg_no > static_cast<int>(words.size())) __builtin_trap();
    for (const ImageBlock& b : used)
        if (b.Name.V.size() > IO_len - 1 || b.Title.V.size() > IO_len - 1) __builtin_trap();
    if (status == 0) PrintBlocks(&cb, used);
    Ipolmin(ipmin);
    return 0;
}
