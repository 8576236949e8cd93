/*
 * Runs the argument dialogue of morv_log. It prints the usage line when no argument was given,
 * then the banner. It reads the positional arguments of output block 0 and input block 1 through
 * two scratch header blocks, checks the input header against the reference and user systems, and
 * prints a summary of the values that were set. DialogueHeaders owns the scratch blocks and
 * releases them on every return, including the early ones after a failed status.
 */
#include "user_io.h"

#include "MorvError.h"
#include "MorvImage.h"
#include "MorvOption.h"
#include "MorvRoutine.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Header blocks filled only to offer defaults; released on every way out.
struct DialogueHeaders {
    CommandBlock* pcb;
    // The two blocks are allocated while the member initializer runs; user_io treats fewer than
    // two as an allocation failure.
    std::vector<ImageHeaderBlock> ihb = morv_new_all_images(2);
    explicit DialogueHeaders(CommandBlock* cb) : pcb(cb) {}
    ~DialogueHeaders() { morv_free_all_images(pcb, ihb); }
};

template <class Text> void summary_line(const char* format, const Text& v)
{
    if (v.I) std::printf(format, v.V.c_str());
}

void summary_long(const char* format, const IO_long& v)
{
    // The long value is narrowed to int to match the %d in each format passed here.
    if (v.I) std::printf(format, int(v.V));
}

} // namespace

void user_io(CommandBlock* pcb, std::span<ImageBlock> ib, int* pstatus)
{
    *pstatus = Success;
    // Without argv a fixed name is used, and any path is cut at the last slash, so the usage and
    // banner lines always name the program.
    const char* argv0 = pcb->argv && pcb->argc > 0 ? pcb->argv[0] : "morv_log";
    const char* slash = std::strrchr(argv0, '/');
    const char* progfn = slash ? slash + 1 : argv0;

    if (pcb->argc <= 1) std::printf("Usage: %s %s\n", progfn, pcb->MainHelp);
    std::printf("\n");
    std::printf("   %s %s\n", progfn, pcb->MainVersion);
    std::printf("\n");

    DialogueHeaders h(pcb);
    if (h.ihb.size() < 2) {
        *pstatus = NotEnoughMemoryAvailable;
        return;
    }
    ArgvFilenames(pcb, ib, h.ihb, 0, 1, pstatus);
    if (*pstatus != Success) return;

    // Only whether the header serves both systems matters here.
    float Off_1, Off_2, Ps_1, Ps_2;
    // Both calls write into the same four variables, so the user system's values overwrite the
    // reference system's; a failing status from either ends the dialogue before the summary.
    GetReference(pcb->RSys.V, 1, h.ihb, &Off_1, &Off_2, &Ps_1, &Ps_2, pstatus);
    if (*pstatus != Success) return;
    GetReference(pcb->USys.V, 1, h.ihb, &Off_1, &Off_2, &Ps_1, &Ps_2, pstatus);
    if (*pstatus != Success) return;

    std::printf("\n");
    summary_line("i/p file           : %s\n", ib[1].Name);
    summary_line("o/p file           : %s\n", ib[0].Name);
    summary_long("first image        : %d\n", ib[1].First);
    summary_long("last image         : %d\n", ib[1].Last);
    summary_long("increment          : %d\n", ib[1].Inc);
    summary_line("output dummy       : %s\n", ib[0].Dummy);
    summary_line("output dimension 1 : %s\n", ib[0].Dim[1]);
    summary_line("output dimension 2 : %s\n", ib[0].Dim[2]);
    std::printf("\n");

    if (pcb->TestBit) {
        PrintBlocks(pcb, ib);
        std::printf("\n");
    }
}
