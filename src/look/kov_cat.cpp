// kov_cat: the one-image files of a numbered series (the outputs of a batch, one per frame)
// gathered into one series file, image N from file N. The stored bytes and the header of every
// image and chain are copied as they are, through the file library only; the output is replaced
// only when it is complete, as every writer of the library does.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "filename.h"
#include "kovio.h"
#include "quicklook.h"

namespace {

constexpr const char* Usage =
    "usage: kov_cat PATTERN,FIRST,LAST[,INC] OUTPUT\n"
    "Gathers the files of a numbered series, each holding one image (with its variances or\n"
    "other chains), into one KOV file OUTPUT: image N of OUTPUT is the image of file N, with\n"
    "its stored bytes and header (whose number and HeaderID keys say where it is in OUTPUT).\n"
    "Every \"%\" of PATTERN is a digit of the file number.\n"
    "A file of the series that is not there is left out and counted as missing.\n"
    "Exit status: 0, 1 when a file cannot be read or OUTPUT cannot be written, 2 for wrong\n"
    "arguments.\n"
    "example: kov_cat 'log/frame_%%%%%.kov,1,40' series.kov\n";

constexpr const char* HeaderKey = "kov_cat";

bool fail(const std::string& what, int error)
{
    std::fprintf(stderr, "kov_cat: %s\n%s\n", what.c_str(), quicklook_library_text(error).c_str());
    return false;
}

// Copies every chain of the one image of file into image number of stream out.
bool copy_file(const char* file, long number, int out)
{
    int err = 0, status = 0;
    const int in = kov_open_data_file(file, "read", &err, &status);
    if (status != status_success) return fail(std::string("cannot read ") + file, err);
    std::vector<KovBlockListing> list;
    bool ok = kov_list_blocks(in, &list, &err, &status) == 1;
    if (!ok) fail(std::string("cannot list ") + file, err);
    // One image per file: with two the file number could not say which is frame N.
    std::set<long> numbers;
    for (const KovBlockListing& b : list) {
        if (ok && !b.Readable) {
            std::fprintf(stderr, "kov_cat: a header of %s cannot be read\n", file);
            ok = false;
        }
        if (b.DataChain != 0) numbers.insert(b.DataNumber);
    }
    if (ok && numbers.size() != 1) {
        std::fprintf(stderr, "kov_cat: %s holds %zu images, not one\n", file, numbers.size());
        ok = false;
    }
    for (const KovBlockListing& b : list) {
        if (!ok) break;
        if (b.DataChain == 0) continue;
        const std::string which =
            "image " + b.BlockKey + " (chain " + std::to_string(b.DataChain) + ") of " + file;
        if (!kov_new_header(HeaderKey)) {
            ok = fail("cannot copy " + which, CouldNotMallocMemory);
            break;
        }
        kov_read_header(in, b.DataNumber, b.DataChain, HeaderKey, &err, &status);
        if (status == status_success)
            kov_write_header(out, number, b.DataChain, HeaderKey, &err, &status);
        if (status != status_success) {
            ok = fail("cannot copy the header of " + which, err);
            break;
        }
        long* dim = nullptr;
        std::size_t size = 0;
        void* data = nullptr;
        long type = 0, offset = 0, order = 0, raster = 0;
        kov_read_data_raw(in, b.DataNumber, b.DataChain, &dim, &size, &data, &type, &offset, &order,
                          &raster, &err, &status);
        if (status == status_success)
            kov_write_data_raw(out, number, b.DataChain, dim, data, type, offset, order, raster,
                               &err, &status);
        if (status != status_success) ok = fail("cannot copy the data of " + which, err);
    }
    kov_free_header(HeaderKey);
    int close_err = 0, close_status = 0;
    kov_close_data_file(in, &close_err, &close_status);
    return ok;
}

bool read_number(const char* pattern, int parno, long fallback, long* value)
{
    char text[FilenameMaxLen + 1];
    const char* p = filename_parameter(text, pattern, parno);
    if (!p || !*p) {
        *value = fallback;
        return parno != 1 && parno != 2; // first and last must be given
    }
    return quicklook_read_long(p, value);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (argc != 3) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const char* pattern = argv[1];
    const char* output = argv[2];
    long first = 0, last = 0, inc = 1;
    if (!filename_has_pattern(pattern) || !read_number(pattern, 1, 0, &first) ||
        !read_number(pattern, 2, 0, &last) || !read_number(pattern, 3, 1, &inc) || inc < 1 ||
        first < 0 || last < first) {
        std::fprintf(stderr,
                     "kov_cat: %s is not PATTERN,FIRST,LAST[,INC] with %% in PATTERN,\n"
                     "0 <= FIRST <= LAST and INC >= 1\n%s",
                     pattern, Usage);
        return 2;
    }
    int err = 0, status = 0;
    const int out = kov_open_data_file(output, "new", &err, &status);
    if (status != status_success) {
        fail(std::string("cannot write ") + output, err);
        return 1;
    }
    long copied = 0, missing = 0;
    for (long n = first;; n += inc) {
        char name[FilenameMaxLen + 1];
        char unix_name[FilenameMaxLen + 1];
        if (!filename_pattern(name, pattern, n) || !filename_unix(unix_name, name)) {
            std::fprintf(stderr, "kov_cat: no file name for number %ld of %s\n", n, pattern);
            return 1; // the library abandons the unfinished output at exit
        }
        if (!filename_exists(unix_name))
            ++missing;
        else if (!copy_file(unix_name, n, out))
            return 1;
        else
            ++copied;
        if (last - n < inc) break; // n + inc would pass LAST, or overflow
    }
    kov_close_data_file(out, &err, &status);
    if (status != status_success) {
        fail(std::string("cannot write ") + output, err);
        return 1;
    }
    kov_free_all();
    std::printf("kov_cat: %ld image%s into %s, %ld missing\n", copied, copied == 1 ? "" : "s",
                output, missing);
    return 0;
}
