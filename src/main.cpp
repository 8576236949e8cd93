// morv_log: the base-10 logarithm of a series of images.
#include "MorvError.h"
#include "MorvImage.h"
#include "MorvInput.h"
#include "MorvOption.h"
#include "morv_log.h"
#include "user_io.h"

#include <array>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
constexpr const char* MainUsage = "[options] \n"
                                  "                <i1nam> <onam> <i1fst> <i1lst> <i1inc> \n"
                                  "                <odum> <odim1> <odim2> \n"
                                  "    Calculation of the logarithm (base 10)";
constexpr const char* MainVersion = "morv_log : V4.61 2012-01-31";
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
    CommandBlock cb;
    std::array<ImageBlock, 2> ib; // 0 the output, 1 the input
    int status = Success;
    int arg_no = 0;

    InitOptions(MainUsage, MainVersion, nullptr, 1, &cb, ib);
    ReadOptions(argv, &arg_no, &cb, ib, &status);
    if (status == Success) {
        argv_start(&cb, 1);
        user_io(&cb, ib, &status);
        // After a failed dialogue the words it did not read are not surplus.
        if (status == Success) argv_end(&cb);
    }
    // Every first pass of morv_log sets every output pixel.
    NewImageFill(0);
    if (status == Success) ImageLoop(&cb, ib, morv_log, nullptr, nullptr, 1, &status);
    (void)argc;
    return ReportMorvStatus(status, 0);
}
