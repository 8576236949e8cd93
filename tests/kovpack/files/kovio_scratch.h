// A scratch directory under /tmp for the file library's tests: the library's state is freed
// before and after, so streams left open by a failing test do not leak into the next one.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "kovio.h"

namespace kovio_test {

class Scratch {
  public:
    explicit Scratch(const char* prefix = "kovio_test")
    {
        kov_free_all();
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~Scratch()
    {
        kov_free_all();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

} // namespace kovio_test
