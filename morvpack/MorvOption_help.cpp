// The help text with the version of every module: apart from the listings
// because it needs every module, so it sits above all but option reading.
#include "MorvOption.h"

#include "MorvDefinition.h"
#include "MorvError.h"
#include "MorvImage.h"
#include "MorvInput.h"
#include "MorvOption_private.h"
#include "MorvRoutine.h"
#include "kovio.h"
#include "numio.h"
#include "reference.h"

#include <cstdio>

using namespace MorvOption_detail;

void ShowHelp(const CommandBlock* pcb)
{
    std::printf("\nMain    : %s\n", nz(pcb->MainVersion));
    std::printf("Usage   : %s %s\n", nz(pcb->MainName), nz(pcb->MainHelp));
    // With -h, flag() stores 0 in Help.V and the listing ends after the usage line; +h stores 1
    // and goes on to the module versions, data types and option tables.
    if (pcb->Help.V == 0) return;

    std::printf("MorvDefinition : data version %s\n", MorvDataVersion);
    std::printf("%s\n", reference_version());
    std::printf("%s\n", MorvErrorVersion());
    std::printf("%s\n", MorvInputVersion());
    std::printf("%s\n", MorvOptionVersion());
    std::printf("%s\n", MorvImageVersion());
    std::printf("%s\n", MorvRoutineVersion());
    std::printf("%s\n", numio_version());
    std::printf("%s\n", kovio_version());
    ShowDataTypes();
    std::printf("\nList of options [<num of parameters>,<type>]");

    // Command options print with prefix "-". Image options print under "-o" for block 0 when any
    // block exists, and again under "-i<n>" when input blocks exist; both use the same io table.
    ShowOptions("-", pcb->co);
    if (pcb->ImgBlkLen > 0) ShowOptions("-o", pcb->io);
    if (pcb->ImgBlkLen > 1) ShowOptions("-i<n>", pcb->io);

    std::printf("\nNumber of image blocks            : %d\n", pcb->ImgBlkLen);
    // Block 0 is the output block, so for example ImgBlkLen 3 leaves two input blocks, -i1 and
    // -i2.
    if (pcb->ImgBlkLen > 1)
        std::printf("Maximum number <n> of input blocks: %d\n", pcb->ImgBlkLen - 1);
    if (pcb->ImgBlkLen > 0) std::printf("Dummy file name                   : %s\n", DUMMYFILENAME);

    std::printf("\n");
    // Open modes are only meaningful with image blocks; the reference systems are listed in every
    // full help.
    if (pcb->ImgBlkLen > 0) ShowModes();
    ShowSys();
}
