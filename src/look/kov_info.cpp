// kov_info: what KOV, BSL and HDF5 files hold, one line per image and chain, and on request the
// header and history of one image. Everything comes from the file library's listing and
// header readers; this file only chooses the words and columns.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cmpr.h"
#include "kovio.h"
#include "quicklook.h"

namespace {

// Printed to stdout for -h or --help, and to stderr after any wrong argument.
constexpr const char* Usage =
    "usage: kov_info [options] FILE...\n"
    "Lists what KOV, BSL and HDF5 files hold: one line per image and chain with its\n"
    "number, chain (1 images, -1 variances), dimensions, data type, byte order,\n"
    "compression, and where its header and data lie in the file (byte offset and size).\n"
    "options:\n"
    "  -H, --header NUM   also print the full header and the history of image NUM\n"
    "  -c, --chain N      chain of that image (default 1)\n"
    "  -h, --help         this text\n"
    "Exit status: 0, 1 when a file or the image asked for cannot be read, 2 for wrong\n"
    "arguments.\n"
    "example: kov_info -H 2 demo/demo.kov\n";

// The name under which the library holds the header or history being read; each use frees it again
// before the next one.
constexpr const char* ListKey = "kov_info";

// Joins the elements after the first with "x", so {2, 640, 480} gives "640x480"; an empty list
// gives "-".
std::string dimensions(const std::vector<long>& dim)
{
    if (dim.empty()) return "-";
    std::string text;
    for (std::size_t k = 1; k < dim.size(); ++k)
        text += (k > 1 ? "x" : "") + std::to_string(dim[k]);
    return text;
}

// A block of length zero shows "-" here, whatever position the library reports for it.
std::string position(std::uint64_t pos, std::uint64_t len)
{
    return len == 0 ? "-" : std::to_string(pos);
}

std::string size(std::uint64_t len)
{
    return len == 0 ? "-" : std::to_string(len);
}

// Image after image; of one image the chains 1, -1, 2, -2, ..., then those without a number.
void sort_listing(std::vector<KovBlockListing>& list)
{
    // Chain 1 ranks 1, -1 ranks 2, 2 ranks 3, -2 ranks 4; chain 0 ranks last.
    auto rank = [](long chain) {
        return chain == 0 ? std::numeric_limits<long>::max() : 2 * std::labs(chain) - (chain > 0);
    };
    // A stable sort keeps the library's order among entries with equal rank, such as several
    // chains without a number.
    std::stable_sort(list.begin(), list.end(),
                     [&](const KovBlockListing& a, const KovBlockListing& b) {
                         if (a.DataNumber != b.DataNumber) return a.DataNumber < b.DataNumber;
                         return rank(a.DataChain) < rank(b.DataChain);
                     });
}

void print_listing(const std::vector<KovBlockListing>& list)
{
    // These column widths match the data rows below, so the names sit above their values.
    std::printf("  %6s %6s %-12s %-16s %-14s %-15s %11s %11s %11s %11s\n", "image", "chain",
                "dimensions", "type", "byte_order", "compression", "header_pos", "header_size",
                "data_pos", "data_size");
    for (const KovBlockListing& b : list) {
        // A chain without a number is shown by its key instead.
        const std::string chain = b.DataChain != 0 ? std::to_string(b.DataChain) : b.ChainKey;
        if (!b.Readable) {
            // The 60-wide field covers the dimensions, type, byte order and compression columns
            // (12+16+14+15 plus three spaces), so the position columns stay aligned.
            std::printf("  %6s %6s %-60s %11s %11s\n", b.BlockKey.c_str(), chain.c_str(),
                        "(header cannot be read)", position(b.HeaderPos, b.HeaderLen).c_str(),
                        size(b.HeaderLen).c_str());
            continue;
        }
        std::printf("  %6s %6s %-12s %-16s %-14s %-15s %11s %11s %11s %11s", b.BlockKey.c_str(),
                    chain.c_str(), dimensions(b.Dim).c_str(), kov_datatype2string(b.DataType),
                    kov_byteorder2string(b.ByteOrder), kov_compression2string(b.Compression),
                    position(b.HeaderPos, b.HeaderLen).c_str(), size(b.HeaderLen).c_str(),
                    position(b.BinaryPos, b.BinaryLen).c_str(), size(b.BinaryLen).c_str());
        // When the data lies in a separate file, its name follows the row.
        if (!b.BinaryFileName.empty()) std::printf("  in %s", b.BinaryFileName.c_str());
        std::printf("\n");
    }
}

// Header keys in the order the library writes them, then the history lines oldest first.
bool print_header(int stream, const char* file, long number, long chain)
{
    int err = 0, status = 0;
    const std::string which =
        "image " + std::to_string(number) + " (chain " + std::to_string(chain) + ") of " + file;
    // On failure, status separates an image that is not in the file (success) from a read error.
    if (kov_test_header(stream, number, chain, &err, &status) != 1) {
        if (status == status_success)
            std::fprintf(stderr, "kov_info: %s does not exist\n", which.c_str());
        else
            std::fprintf(stderr, "kov_info: cannot read %s\n%s\n", which.c_str(),
                         quicklook_library_text(err).c_str());
        return false;
    }
    // The comma operator runs the read, then tests its status; the header is freed on this failure
    // path too.
    if (!kov_new_header(ListKey) ||
        (kov_read_header(stream, number, chain, ListKey, &err, &status), status != 0)) {
        std::fprintf(stderr, "kov_info: cannot read the header of %s\n%s\n", which.c_str(),
                     quicklook_library_text(err).c_str());
        kov_free_header(ListKey);
        return false;
    }
    std::printf("header of %s:\n", which.c_str());
    const char* key = nullptr;
    const char* value = nullptr;
    // The walk ends when the library returns no key or no value.
    kov_first_header_element(ListKey, &key, &value, &err, &status);
    while (key && value) {
        std::printf("  %s = %s\n", key, value);
        kov_next_header_element(ListKey, &key, &value, &err, &status);
    }
    kov_free_header(ListKey);

    std::vector<std::pair<std::string, std::string>> lines;
    // Each step runs only if the one before succeeded, and the history is freed afterwards
    // whichever step failed.
    const bool history =
        kov_history_new(ListKey) &&
        (kov_read_header_history(stream, number, chain, ListKey, &err, &status), status == 0) &&
        kov_history_lines(ListKey, &lines);
    kov_history_free(ListKey);
    if (!history) {
        std::fprintf(stderr, "kov_info: cannot read the history of %s\n%s\n", which.c_str(),
                     quicklook_library_text(err).c_str());
        return false;
    }
    std::printf("history of %s:\n", which.c_str());
    if (lines.empty()) std::printf("  (none)\n");
    for (const auto& [k, line] : lines) std::printf("  %s = %s\n", k.c_str(), line.c_str());
    return true;
}

// Lists one file (and the header asked for); false when something could not be read.
bool info(const char* file, bool header, long number, long chain)
{
    int err = 0, status = 0;
    // A file that cannot be opened is reported and counts as a failure, but main goes on with the
    // other files.
    const int stream = kov_open_data_file(file, "read", &err, &status);
    if (status != status_success) {
        std::fprintf(stderr, "kov_info: cannot read %s\n%s\n", file,
                     quicklook_library_text(err).c_str());
        return false;
    }
    std::vector<KovBlockListing> list;
    bool ok = kov_list_blocks(stream, &list, &err, &status) == 1;
    if (ok) {
        std::printf("%s: %zu image%s\n", file, list.size(), list.size() == 1 ? "" : "s");
        sort_listing(list);
        print_listing(list);
        // Unreadable headers are still listed, but they make this file a failure and the exit
        // status 1.
        for (const KovBlockListing& b : list)
            if (!b.Readable) ok = false;
        // The same image number and chain are looked up in every file given.
        if (header && !print_header(stream, file, number, chain)) ok = false;
    } else {
        std::fprintf(stderr, "kov_info: cannot list %s\n%s\n", file,
                     quicklook_library_text(err).c_str());
    }
    // The stream is closed on every path after a successful open; its close status is not checked.
    kov_close_data_file(stream, &err, &status);
    // Flushing here keeps this file's listing ahead of any stderr message about the next file.
    std::fflush(stdout);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    bool header = false;
    // Without -c the chain is 1, the images themselves.
    long number = 0, chain = 1;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        // Each of these options takes the next argument as its value; when an option is given
        // twice, the last value wins.
        if (a == "-H" || a == "--header" || a == "-c" || a == "--chain") {
            long v = 0;
            if (i + 1 >= argc || !quicklook_read_long(argv[i + 1], &v)) {
                std::fprintf(stderr, "kov_info: %s needs a whole number\n%s", a.c_str(), Usage);
                return 2;
            }
            ++i;
            if (a == "-H" || a == "--header") {
                header = true;
                number = v;
            } else {
                chain = v;
            }
            continue;
        }
        // A lone "-" is taken as a file name, not as an option.
        if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "kov_info: unknown option %s\n%s", a.c_str(), Usage);
            return 2;
        }
        files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fputs(Usage, stderr);
        return 2;
    }
    bool ok = true;
    // Every file is listed even after an earlier one fails; any failure makes the exit status 1.
    for (const char* file : files)
        if (!info(file, header, number, chain)) ok = false;
    // Releases whatever the library still holds before exit.
    kov_free_all();
    return ok ? 0 : 1;
}
