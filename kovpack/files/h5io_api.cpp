// Loading the HDF5 C library on first use, and the table of its names.
#define H5IO_API_NO_MACROS
#include "h5io_api.h"

#include <dlfcn.h>

#include <mutex>

namespace h5io_detail {

namespace {

// The module's state: the table, and how loading went.
struct H5ioLoader {
    std::once_flag once;
    H5ioApi api;
    bool loaded = false;
    std::string why;
};
H5ioLoader loader;

// A name of the library into its slot of the table; false if it has none.
template <typename T> bool bind(void* library, const char* name, T* slot)
{
    *slot = reinterpret_cast<T>(dlsym(library, name));
    return *slot != nullptr;
}

void load()
{
    // Kept for the life of the process: HDF5 closes files still open at exit.
    void* library = dlopen(H5IO_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) {
        const char* e = dlerror();
        loader.why =
            std::string("the HDF5 library cannot be loaded (") + (e ? e : H5IO_LIBRARY) + ")";
        return;
    }
    H5ioApi api;
    std::string missing;
#define H5IO_BIND(name)                                                                            \
    if (!bind(library, #name, &api.name)) missing += missing.empty() ? #name : ", " #name;
    H5IO_FUNCTIONS(H5IO_BIND)
#undef H5IO_BIND
    // A program linked with HDF5 that uses one of its globals holds its own copy of it (a copy
    // relocation), and the library then uses that copy: the process's name comes first.
#define H5IO_BIND_GLOBAL(name)                                                                     \
    if (!bind(RTLD_DEFAULT, #name, &api.name) && !bind(library, #name, &api.name))                 \
        missing += missing.empty() ? #name : ", " #name;
    H5IO_GLOBALS(H5IO_BIND_GLOBAL)
#undef H5IO_BIND_GLOBAL
    if (!missing.empty()) {
        loader.why = std::string("the HDF5 library ") + H5IO_LIBRARY + " lacks " + missing;
        return;
    }
    loader.api = api;
    loader.loaded = true;
}

} // namespace

const H5ioApi& h5api()
{
    return loader.api;
}

bool h5io_load(std::string* why)
{
    std::call_once(loader.once, load);
    if (!loader.loaded && why) *why = loader.why;
    return loader.loaded;
}

} // namespace h5io_detail
