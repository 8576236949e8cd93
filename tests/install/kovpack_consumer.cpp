// Opens a KOV file through the installed library and prints the size of its image 1.
#include "kovio.h"
#include <cstdio>

int main(int argc, char** argv)
{
    int err = 0, status = 0;
    const int stream = argc == 2 ? kov_open_data_file(argv[1], "read", &err, &status) : -1;
    long* dim = nullptr;
    std::size_t size = 0;
    if (stream < 0 || !kov_read_data_dimension(stream, 1, 1, &dim, &size, &err, &status))
        return std::fprintf(stderr, "cannot read image 1 (error %d)\n", err), 1;
    std::printf("image 1: %ld x %ld, %zu bytes\n", dim[1], dim[2], size);
    kov_close_data_file(stream, &err, &status);
    return status;
}
