// morv_log: the base-10 logarithm of a series of images.
#include "MorvError.h"
#include "MorvImage.h"
#include "MorvInput.h"
#include "MorvOption.h"
#include "morv_log.h"
#include "user_io.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
constexpr const char* MainUsage = "[options] \n"
                                  "                <i1nam> <onam> <i1fst> <i1lst> <i1inc> \n"
                                  "                <odum> <odim1> <odim2> \n"
                                  "    Calculation of the logarithm (base 10)";
constexpr const char* MainVersion = "morv_log : V4.61 2012-01-31";

// What a newcomer can do next after the reports that newcomers meet first.
void hint(int status, const ImageBlock& output)
{
    if (status == FileNameError) {
        // The file library refuses a name whose directory is not there without saying so.
        const std::string& name = output.Name.V;
        const auto slash = name.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return;
        const std::string dir = name.substr(0, slash);
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0)
            std::fprintf(stderr, "The directory %s of the output does not exist: %s.\n",
                         dir.c_str(), std::strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            std::fprintf(stderr, "%s, where the output should go, is not a directory.\n",
                         dir.c_str());
    } else if (status == NoOption)
        std::fprintf(stderr, "morv_log -h lists the options, morv_log +h explains them.\n");
    else if (status == ImageProtected)
        std::fprintf(stderr, "The output already holds this image: -omod n replaces the output "
                             "file with this run's images, -omod o adds them to it or replaces "
                             "them.\n");
}
} // namespace

int main(int argc, char* argv[])
{
    // Every image of a series takes and gives back arrays of the same size. Kept in the
    // heap instead of being returned to the system after each image, they are not faulted
    // in page by page again for the next one.
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
    // The words every newcomer types first, beside the options of the family (-h, +h):
    // --version the package's version and the program's own, --help the short help.
    std::vector<char*> words(argv, argv + argc + 1);
    bool help = false;
    char short_help[] = "-h";
    for (int k = 1; k < argc; ++k) {
        const std::string_view w = argv[k];
        if (w == "--version") {
            std::printf("morv_log %s (%s)\n", MORV_PACKAGE_VERSION, MainVersion);
            return 0;
        }
        if (w == "--help") {
            words[std::size_t(k)] = short_help;
            help = true;
        }
    }

    CommandBlock cb;
    std::array<ImageBlock, 2> ib; // 0 the output, 1 the input
    int status = Success;
    int arg_no = 0;

    InitOptions(MainUsage, MainVersion, nullptr, 1, &cb, ib);
    ReadOptions(words.data(), &arg_no, &cb, ib, &status);
    if (help && status == StoppedAfterHelp) {
        std::printf("\nmorv_log +h explains every option; the manual: man morv_log.\n");
        return 0;
    }
    if (status == Success) {
        argv_start(&cb, 1);
        user_io(&cb, ib, &status);
        // After a failed dialogue the words it did not read are not surplus.
        if (status == Success) argv_end(&cb);
    }
    // Every first pass of morv_log sets every output pixel.
    NewImageFill(0);
    if (status == Success) ImageLoop(&cb, ib, morv_log, nullptr, nullptr, 1, &status);
    const int exit_value = ReportMorvStatus(status, 0);
    hint(status, ib[0]);
    return exit_value;
}
