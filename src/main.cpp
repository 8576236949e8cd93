// Entry of morv_log. Until the image loop is in place the program only shows
// how it is called.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* MainUsage = "[options] \n"
                                  "                <i1nam> <onam> <i1fst> <i1lst> <i1inc> \n"
                                  "                <odum> <odim1> <odim2> \n"
                                  "    Calculation of the logarithm (base 10)";
constexpr const char* MainVersion = "morv_log : V4.61 2012-01-31";
} // namespace

int main(int argc, char* argv[])
{
    (void)argc;
    const char* slash = std::strrchr(argv[0], '/');
    const char* name = slash ? slash + 1 : argv[0];
    std::printf("Usage: %s %s\n", name, MainUsage);
    std::printf("\n   %s %s\n\n", name, MainVersion);
    return 0;
}
