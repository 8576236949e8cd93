// The Python module kovpack: KOV, BSL and HDF5 files as numpy arrays, read and written by the file
// library itself, so that Python and the program see one format through one reader and writer.
//
// Start at class File: each method takes the library's lock, calls the library, and turns its
// status into a value or a kovpack.Error that carries the library's error text.
//
// Threads: the library keeps one process-wide file table without locks. Every call into it
// happens with `library` held, and that mutex is only ever taken after the GIL was released, so
// other Python threads run while one waits for the disk, no two library calls overlap, and a
// thread waiting for the mutex never holds the GIL that the mutex holder will want back.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmpr.h"
#include "filename.h"
#include "h5io.h"
#include "ipol.h"
#include "kovio.h"
#include "nxwrite.h"

namespace py = pybind11;

namespace {

std::mutex library;

// Runs f with the GIL released and the library held; f must not touch Python objects.
template <typename F> auto locked(F&& f)
{
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(library);
    return f();
}

// A failed library call: its error number, the library's text for it and what was being done.
struct LibraryError : std::runtime_error {
    int code;
    std::string file;
    LibraryError(int code, const std::string& text, std::string file)
        : std::runtime_error(text), code(code), file(std::move(file))
    {
    }
};

// What Python code catches besides kovpack.Error: a file that is not there is also a
// FileNotFoundError, an image that is not there also a KeyError.
struct MissingFile : LibraryError {
    using LibraryError::LibraryError;
};
struct MissingImage : LibraryError {
    using LibraryError::LibraryError;
};

// kovpack.Error and its two kinds; the module object keeps them alive.
PyObject* error_type = nullptr;
PyObject* missing_file_type = nullptr;
PyObject* missing_image_type = nullptr;

// The library's text for an error number (framed by line ends, which an exception text does
// not need), then what was being done. Must be called with the library held: the text includes
// the reason the system gave, which the library keeps until the next failure.
template <class Failure = LibraryError>
[[noreturn]] void fail(int code, const std::string& file, const std::string& doing)
{
    std::string text = kov_report_data_error(code);
    const auto first = text.find_first_not_of('\n');
    const auto last = text.find_last_not_of('\n');
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    // The name, then the reason the system gave, if any, on one line.
    for (std::size_t eol; (eol = text.find('\n')) != std::string::npos;) text.replace(eol, 1, ": ");
    throw Failure(code, text + " (" + doing + ")", file);
}

std::string image_text(long num, long chain)
{
    return "image " + std::to_string(num) + ", chain " + std::to_string(chain);
}

// Text to and from Python: header bytes that are not UTF-8 survive a round trip unchanged.
py::str to_py(const std::string& s)
{
    PyObject* o =
        PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

std::string from_py(const py::handle& text, const char* what)
{
    if (!py::isinstance<py::str>(text)) throw py::type_error(std::string(what) + " must be a str");
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
    if (!b) throw py::error_already_set();
    auto bytes = py::reinterpret_steal<py::bytes>(b);
    std::string s = bytes;
    // The library keeps texts as C strings: a NUL would cut them without a word.
    if (s.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + " must not contain NUL characters");
    return s;
}

// ---- data types ----

// numpy's letter and size of each data type with a machine type (numbers 1 to 10).
struct TypeRow {
    KovDataType type;
    char kind;
    std::size_t size;
};
constexpr TypeRow type_rows[] = {
    {UnsignedByte, 'u', 1}, {SignedByte, 'i', 1},      {UnsignedShort, 'u', 2},
    {SignedShort, 'i', 2},  {UnsignedInteger, 'u', 4}, {SignedInteger, 'i', 4},
    {Unsigned64, 'u', 8},   {Signed64, 'i', 8},        {FloatValue, 'f', 4},
    {DoubleValue, 'f', 8},
};
static_assert(std::size(type_rows) == DoubleValue);

// The data type of a numpy dtype; TypeError for types the format has not.
long type_of(const py::dtype& dt)
{
    for (const TypeRow& r : type_rows)
        if (r.kind == dt.kind() && r.size == static_cast<std::size_t>(dt.itemsize())) return r.type;
    throw py::type_error("no KOV data type for numpy dtype " +
                         py::str(static_cast<const py::handle&>(dt)).cast<std::string>());
}

// The numpy dtype of a data type stored in a byte order; nullopt for types without one.
std::optional<std::string> dtype_text(long type, long order)
{
    for (const TypeRow& r : type_rows)
        if (r.type == type) {
            const char o = r.size == 1              ? '|'
                           : order == HighByteFirst ? '>'
                           : order == LowByteFirst  ? '<'
                                                    : '=';
            return std::string{o, r.kind} + std::to_string(r.size);
        }
    return std::nullopt;
}

// The byte order of a dtype's elements, in the library's numbers.
long order_of(const py::dtype& dt)
{
    const char o = py::str(dt.attr("byteorder")).cast<std::string>().at(0);
    if (o == '<') return LowByteFirst;
    if (o == '>') return HighByteFirst;
    return kov_byteorder(); // '=' native, '|' single bytes
}

long byteorder_arg(const py::object& arg, long fallback)
{
    if (arg.is_none()) return fallback;
    const std::string s = from_py(arg, "byteorder");
    if (s == "little" || s == "<") return LowByteFirst;
    if (s == "big" || s == ">") return HighByteFirst;
    if (s == "native" || s == "=") return kov_byteorder();
    const long n = kov_string2byteorder(s.c_str());
    if (n == LowByteFirst || n == HighByteFirst) return n;
    throw py::value_error("byteorder must be \"LowByteFirst\", \"HighByteFirst\", \"little\", "
                          "\"big\" or None, not \"" +
                          s + "\"");
}

long compression_arg(const py::object& arg)
{
    if (arg.is_none()) return UnCompressed;
    const std::string s = from_py(arg, "compression");
    const long n = kov_string2compression(s.c_str());
    if (n == 0) throw py::value_error("unknown compression \"" + s + "\"");
    return n;
}

// A key as the library compares keys: printable non-blank characters, upper case.
std::string reduced(const std::string& key)
{
    std::string r;
    for (unsigned char c : key)
        if (c > ' ' && c < 127) r.push_back(static_cast<char>(std::toupper(c)));
    return r;
}

// Keys that the writer derives from the array and the arguments: a header read from a file
// holds them, and passing it to write() must not contradict the new array.
bool derived_key(const std::string& key)
{
    const std::string r = reduced(key);
    for (const char* k : {"DATATYPE", "BYTEORDER", "COMPRESSION", "DATAVALUEOFFSET",
                          "DATARASTERCONFIGURATION", "HEADERID", "SIZE"})
        if (r == k) return true;
    return r.size() > 4 && r.compare(0, 4, "DIM_") == 0 &&
           std::all_of(r.begin() + 4, r.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keys of the file layout, which only the library writes.
bool layout_key(const std::string& key)
{
    return reduced(key).compare(0, 4, "KOV_") == 0;
}

// The library's default chain keys turned back into chain numbers: "Image.Psd" 1,
// "Image.Error" -1, "Image.Psd.<n>" n, "Image.Error.<n>" -n.
std::optional<long> chain_of_key(const std::string& key)
{
    for (const auto& [base, sign] :
         {std::pair{std::string("Image.Psd"), 1L}, std::pair{std::string("Image.Error"), -1L}}) {
        if (key.size() < base.size() ||
            compare_keys(key.substr(0, base.size()).c_str(), base.c_str(), 1) != 0)
            continue;
        if (key.size() == base.size()) return sign;
        if (key[base.size()] != '.') continue;
        long n = 0;
        const char* b = key.data() + base.size() + 1;
        const char* e = key.data() + key.size();
        auto [p, ec] = std::from_chars(b, e, n);
        if (ec == std::errc() && p == e && n > 1) return sign * n;
    }
    return std::nullopt;
}

// A file name as the system sees it, from a str, bytes or path object.
std::string fs_text(const py::object& path)
{
    py::module_ os = py::module_::import("os");
    std::string s = py::cast<py::bytes>(os.attr("fsencode")(os.attr("fspath")(path)));
    if (s.find('\0') != std::string::npos)
        throw py::value_error("file names must not contain NUL characters");
    return s;
}

struct FreeText {
    void operator()(char* p) const { std::free(p); }
};

// Two names of one file, or of one file to be: a file written anew does not exist under its
// name before it is closed.
bool same_file(const std::string& a, const std::string& b)
{
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(a, ea);
    const auto cb = std::filesystem::weakly_canonical(b, eb);
    if (!ea && !eb && ca == cb) return true;
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// An open descriptor, closed once.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// ---- the file ----

class File {
  public:
    File(const std::string& name, const std::string& mode) : name_(name)
    {
        const char* m = mode == "r"    ? "read"
                        : mode == "w"  ? "new"
                        : mode == "a"  ? "any"
                        : mode == "r+" ? "old"
                                       : nullptr;
        if (!m)
            throw py::value_error("mode must be \"r\", \"w\", \"a\" or \"r+\", not \"" + mode +
                                  "\"");
        // morv_log writes a NeXus file for such a name; a KOV file under it would mislead
        // every reader. An existing HDF5 file is refused by the library itself.
        if (mode != "r" && nx_is_nexus_name(name_.c_str()) && ::access(name_.c_str(), F_OK) != 0)
            throw py::value_error("\"" + name_ +
                                  "\": names ending in .h5 or .nxs are NeXus files, which "
                                  "kovpack reads but does not write (morv_log writes them)");
        mode_ = mode;
        fresh_ = mode == "w";
        stream_ = locked([&] {
            int err = 0, status = 0;
            const int s = kov_open_data_file(name_.c_str(), m, &err, &status);
            if (status != status_success || s < 0) {
                struct stat st {};
                const bool absent = mode_ != "w" && mode_ != "a" &&
                                    ::stat(name_.c_str(), &st) != 0 && errno == ENOENT;
                if (absent) fail<MissingFile>(err, name_, "opening " + name_);
                fail(err, name_, "opening " + name_);
            }
            return s;
        });
    }

    ~File()
    {
        // A File that is collected unclosed is closed; errors have nobody left to go to.
        try {
            close();
        } catch (...) {
        }
    }

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Writes what is pending and releases the file; a second call does nothing.
    void close()
    {
        locked([&] {
            if (stream_ < 0) return;
            // Data in separate files must be on disk before the header that points to them.
            std::string bad;
            for (auto& [path, fd] : binaries_)
                if (::fsync(fd.fd) != 0 && bad.empty()) bad = path;
            binaries_.clear();
            int err = 0, status = 0;
            kov_close_data_file(stream_, &err, &status);
            stream_ = -1;
            if (status != status_success) fail(err, name_, "closing " + name_);
            if (!bad.empty()) fail(WriteDataError, name_, "writing the binary file " + bad);
        });
    }

    bool closed() const
    {
        return locked([&] { return stream_ < 0; });
    }
    const std::string& name() const { return name_; }
    const std::string& mode() const { return mode_; }

    // (number, chain) of every image: chain 1 first, then the further positive chains, then
    // the variances (-1) and the further negative chains; numbers ascending within a chain.
    std::vector<std::pair<long, long>> images()
    {
        return locked([&] {
            check_open();
            std::vector<long> chains = chain_list();
            std::sort(chains.begin(), chains.end(), [](long a, long b) {
                if ((a < 0) != (b < 0)) return a > 0;
                return a > 0 ? a < b : a > b;
            });
            std::vector<std::pair<long, long>> out;
            for (long c : chains) {
                std::vector<long> numbers;
                int err = 0, status = 0;
                if (!kov_chain_numbers(stream_, c, &numbers, &err, &status)) continue;
                for (long n : numbers) out.emplace_back(n, c);
            }
            return out;
        });
    }

    // Image numbers of chain 1, ascending: what len() counts and iteration gives.
    std::vector<long> numbers()
    {
        return locked([&] {
            check_open();
            std::vector<long> out;
            int err = 0, status = 0;
            kov_chain_numbers(stream_, 1, &out, &err, &status);
            return out;
        });
    }

    // The array, with the pixels that are dummies by the library's own rule masked.
    py::object read_masked(long num, long chain)
    {
        py::array values = read(num, chain, py::none(), false);
        const auto [dummy, ddummy] = locked([&] {
            check_open();
            float d = 0.0f, dd = 0.0f;
            int err = 0, status = 0;
            if (!kov_read_header_float(stream_, num, chain, "Dummy", &d, &err, &status)) d = 0.0f;
            if (!kov_read_header_float(stream_, num, chain, "DDummy", &dd, &err, &status))
                dd = DDSET(d);
            return std::pair{d, dd};
        });
        py::array_t<bool> mask(values.request().shape);
        const auto* v = static_cast<const float*>(values.data());
        bool* m = mask.mutable_data();
        for (py::ssize_t i = 0; i < values.size(); ++i) m[i] = DUMMY(v[i], dummy, ddummy);
        return py::module_::import("numpy.ma").attr("MaskedArray")(values, py::arg("mask") = mask);
    }

    py::object read_checked(long num, long chain, const py::object& dtype, bool raw, bool masked)
    {
        if (masked && (raw || !dtype.is_none()))
            throw py::value_error("masked=True reads float32 values: no dtype, no raw");
        require_image(num, chain);
        return masked ? read_masked(num, chain) : read(num, chain, dtype, raw);
    }

    // MissingImage (a KeyError) when the file holds no such image.
    void require_image(long num, long chain)
    {
        locked([&] {
            check_open();
            int err = 0, status = 0;
            const int r = kov_test_header(stream_, num, chain, &err, &status);
            if (status != status_success) fail(err, name_, "looking for " + image_text(num, chain));
            if (r != 1)
                fail<MissingImage>(CouldNotFindHeader, name_,
                                   "reading " + image_text(num, chain) + " of " + name_);
        });
    }

    py::array read(long num, long chain, const py::object& dtype, bool raw)
    {
        if (raw && !dtype.is_none())
            throw py::value_error("raw=True reads the stored type: no dtype");
        long mtype = MFloat;
        if (!dtype.is_none()) {
            const py::dtype want = py::dtype::from_args(dtype);
            const long type = type_of(want);
            // The types the library converts to on reading; the others would only fail with
            // DataConversionFailed and no reason.
            if (type != FloatValue && type != DoubleValue && type != SignedShort &&
                type != UnsignedShort && type != SignedInteger && type != Signed64)
                throw LibraryError(
                    DataConversionFailed,
                    "DataConversionFailed: read converts to float32, float64, int16, uint16, "
                    "int32 and int64, not " +
                        py::str(static_cast<const py::handle&>(want)).cast<std::string>() +
                        "; raw=True gives the stored values in their own type (reading " +
                        image_text(num, chain) + " of " + name_ + ")",
                    name_);
            mtype = kov_datatype2machinetype(type);
        }
        const std::string doing = "reading " + image_text(num, chain) + " of " + name_;

        // The sizes first, checked against what the file holds before anything is allocated.
        struct Plan {
            std::vector<long> dim;
            long type = FloatValue;
            std::size_t elements = 0, bytes = 0;
        };
        Plan plan = locked([&] {
            check_open();
            Plan p;
            int err = 0, status = 0;
            long* dim = nullptr;
            std::size_t raw_bytes = 0;
            kov_read_data_dimension(stream_, num, chain, &dim, &raw_bytes, &err, &status);
            if (status != status_success) fail(err, name_, doing);
            p.dim.assign(dim, dim + dim[0] + 1);
            if (!kov_test_data(stream_, num, chain, &err, &status)) fail(err, name_, doing);
            const char* text = nullptr;
            if (kov_read_header_string(stream_, num, chain, "DataType", &text, &err, &status))
                p.type = kov_string2datatype(text);
            if (raw && !dtype_text(p.type, LowByteFirst))
                fail(DataConversionFailed, name_,
                     doing + ": the data type " + kov_datatype2string(p.type) +
                         " has no numpy equivalent");
            p.elements = static_cast<std::size_t>(kov_dim_product(p.dim.data()));
            if (raw)
                p.bytes = raw_bytes;
            else if (__builtin_mul_overflow(p.elements, kov_machine_sizeof(mtype), &p.bytes))
                fail(CouldNotReadDimension, name_, doing);
            return p;
        });

        const std::string dt = raw ? "u1" // typed after the read, which tells the byte order
                                   : *dtype_text(kov_machinetype2datatype(mtype), kov_byteorder());
        const std::size_t count = raw ? plan.bytes : plan.elements;
        py::array buffer(py::dtype(dt), std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)});
        void* data = buffer.mutable_data();

        long order = kov_byteorder();
        locked([&] {
            check_open();
            int err = 0, status = 0;
            long* dim = nullptr;
            void* out = data;
            std::size_t len = plan.bytes;
            if (raw) {
                long type = 0, offset = 0, raster = 1;
                kov_read_data_raw(stream_, num, chain, &dim, &len, &out, &type, &offset, &order,
                                  &raster, &err, &status);
                if (status != status_success) fail(err, name_, doing);
                if (type != plan.type || len != plan.bytes) fail(DataBufferTooSmall, name_, doing);
                // Turned into the normal orientation, so that rows and columns mean what they
                // mean in every other read; the values stay as stored.
                if (raster != 1 &&
                    kov_raster_normalization(data, data, std::span<const long>(dim, dim[0] + 1),
                                             raster, kov_data_sizeof(type)) != 0)
                    fail(DataConversionFailed, name_, doing);
            } else {
                kov_read_data(stream_, num, chain, &dim, &len, &out, mtype, &err, &status);
                if (status != status_success) fail(err, name_, doing);
            }
            // The image may have been rewritten between the two steps by another thread.
            if (out != data || dim[0] != plan.dim[0] ||
                !std::equal(plan.dim.begin(), plan.dim.end(), dim))
                fail(DataBufferTooSmall, name_, doing);
        });

        std::vector<py::ssize_t> shape(plan.dim.rbegin(), plan.dim.rend() - 1);
        if (raw) return buffer.view(py::str(*dtype_text(plan.type, order))).reshape(shape);
        return buffer.reshape(shape);
    }

    py::object variance(long num)
    {
        require_image(num, 1);
        const bool present = locked([&] {
            check_open();
            int err = 0, status = 0;
            const int r = kov_test_header(stream_, num, -1, &err, &status);
            if (status != status_success) fail(err, name_, "looking for " + image_text(num, -1));
            return r == 1;
        });
        if (!present) return py::none();
        return read(num, -1, py::none(), false);
    }

    py::dict header(long num, long chain)
    {
        require_image(num, chain);
        auto items = locked([&] {
            check_open();
            const std::string doing =
                "reading the header of " + image_text(num, chain) + " of " + name_;
            std::vector<std::pair<std::string, std::string>> out;
            int err = 0, status = 0;
            if (!kov_new_header(list_name)) fail(CouldNotCreateHeader, name_, doing);
            struct Release {
                ~Release() { kov_free_header(list_name); }
            } release;
            kov_read_header(stream_, num, chain, list_name, &err, &status);
            if (status != status_success) fail(err, name_, doing);
            const char *key = nullptr, *value = nullptr;
            kov_first_header_element(list_name, &key, &value, &err, &status);
            while (status == status_success && key) {
                out.emplace_back(key, value ? value : "");
                kov_next_header_element(list_name, &key, &value, &err, &status);
            }
            if (status != status_success) fail(err, name_, doing);
            return out;
        });
        py::dict d;
        for (const auto& [k, v] : items) d[to_py(k)] = to_py(v);
        return d;
    }

    void write(long num, const py::array& array_in, const py::object& header, long chain,
               const py::object& dtype, const py::object& byteorder, const py::object& compression,
               const py::object& binary_file)
    {
        py::array array = py::array::ensure(array_in, py::array::c_style);
        if (!array) throw py::error_already_set();
        const long in_type = type_of(array.dtype());
        const long in_order = order_of(array.dtype());
        const long out_type = dtype.is_none() ? in_type : type_of(py::dtype::from_args(dtype));
        const long out_order = byteorder_arg(byteorder, in_order);
        const long packing = compression_arg(compression);
        std::vector<long> dim{static_cast<long>(array.ndim())};
        for (py::ssize_t i = array.ndim(); i-- > 0;)
            dim.push_back(static_cast<long>(array.shape(i)));
        std::vector<std::pair<std::string, std::string>> keys;
        if (!header.is_none()) {
            for (auto [k, v] : py::dict(header)) {
                std::string key = from_py(k, "header keys");
                if (layout_key(key))
                    throw py::value_error("\"" + key +
                                          "\": keys beginning with KOV_ describe the file "
                                          "layout and are written by the library");
                if (derived_key(key)) continue;
                keys.emplace_back(
                    std::move(key),
                    from_py(py::isinstance<py::str>(v) ? v : py::str(v), "header values"));
            }
        }
        std::optional<std::string> binary;
        if (!binary_file.is_none()) {
            binary = fs_text(binary_file);
            if (binary->empty() || binary->front() == '/')
                throw py::value_error("binary_file is named relative to the directory of the "
                                      "KOV file");
        }
        const auto* data = static_cast<const unsigned char*>(array.data());
        const std::size_t n = static_cast<std::size_t>(array.size());
        const std::string doing = "writing " + image_text(num, chain) + " of " + name_;

        locked([&] {
            check_open();
            std::vector<unsigned char> stored;
            const unsigned char* bytes =
                store(data, n, in_type, in_order, out_type, out_order, &stored, doing);
            if (binary)
                write_separate(num, chain, dim, bytes, n * kov_data_sizeof(out_type), out_type,
                               out_order, packing, *binary, keys, doing);
            else
                write_inside(num, chain, dim, bytes, out_type, out_order, packing, keys, doing);
        });
    }

  private:
    static constexpr const char* list_name = "kovpack-python";

    void check_open() const
    {
        if (stream_ < 0) throw py::value_error("I/O operation on closed kovpack.File");
    }

    // Chain numbers of the chains in the file, from the library's listing of chain keys.
    std::vector<long> chain_list()
    {
        char* text = nullptr;
        std::size_t len = 0;
        std::FILE* mem = open_memstream(&text, &len);
        if (!mem) fail(CouldNotMallocMemory, name_, "listing " + name_);
        kov_dump(mem, stream_, 1, nullptr, nullptr, nullptr);
        std::fclose(mem);
        std::unique_ptr<char, FreeText> own(text);
        // One line per chain: the file name, a tab, the chain key, then a tab and each block.
        std::vector<long> chains;
        const std::string lead = name_ + "\t";
        std::string_view rest(text, len);
        while (!rest.empty()) {
            const std::size_t eol = rest.find("\r\n");
            std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
            if (line.substr(0, lead.size()) != lead) continue;
            line.remove_prefix(lead.size());
            if (auto c = chain_of_key(std::string(line.substr(0, line.find('\t')))))
                if (std::find(chains.begin(), chains.end(), *c) == chains.end())
                    chains.push_back(*c);
        }
        return chains;
    }

    // The bytes as they go to the file: converted by the library (values rounded half up and
    // clipped) when the type changes, then put into the byte order asked for.
    const unsigned char* store(const unsigned char* data, std::size_t n, long in_type,
                               long in_order, long out_type, long out_order,
                               std::vector<unsigned char>* buf, const std::string& doing)
    {
        const std::size_t in_item = kov_data_sizeof(in_type);
        const std::size_t out_item = kov_data_sizeof(out_type);
        const long native = kov_byteorder();
        if (in_type == out_type) {
            if (in_order == out_order || in_item == 1) return data;
            buf->resize(n * in_item);
            kov_bswap(buf->data(), data, in_item, n);
            return buf->data();
        }
        std::vector<unsigned char> native_in;
        if (in_order != native && in_item > 1) {
            native_in.resize(n * in_item);
            kov_bswap(native_in.data(), data, in_item, n);
            data = native_in.data();
        }
        buf->resize(std::max<std::size_t>(n * out_item, 1));
        if (kov_machine2machine(buf->data(), kov_datatype2machinetype(out_type), data, 0,
                                kov_datatype2machinetype(in_type), n) != 0)
            fail(DataConversionFailed, name_,
                 doing + ": no conversion from " + kov_datatype2string(in_type) + " to " +
                     kov_datatype2string(out_type));
        if (out_order != native && out_item > 1) kov_bswap(buf->data(), buf->data(), out_item, n);
        return buf->data();
    }

    // The header keys as one list, so that a refused key leaves the image untouched.
    void write_keys(long num, long chain,
                    const std::vector<std::pair<std::string, std::string>>& keys,
                    const std::string& doing)
    {
        if (keys.empty()) return;
        int err = 0, status = 0;
        if (!kov_new_header(list_name)) fail(CouldNotCreateHeader, name_, doing);
        struct Release {
            ~Release() { kov_free_header(list_name); }
        } release;
        for (const auto& [k, v] : keys)
            if (!kov_add_header_element(list_name, k.c_str(), v.c_str(), &err, &status))
                fail(err, name_, doing);
        if (!kov_write_header(stream_, num, chain, list_name, &err, &status))
            fail(err, name_, doing);
    }

    void write_inside(long num, long chain, const std::vector<long>& dim,
                      const unsigned char* bytes, long type, long order, long packing,
                      const std::vector<std::pair<std::string, std::string>>& keys,
                      const std::string& doing)
    {
        // The library compresses by its setting; it goes back to "None" for every other write.
        struct Packing {
            explicit Packing(long n) { kov_set_datacompression(n); }
            ~Packing() { kov_set_datacompression(0); }
        } packed(packing);
        write_keys(num, chain, keys, doing);
        int err = 0, status = 0;
        if (!kov_write_data_raw(stream_, num, chain, dim.data(), bytes, type, 0, order, 1, &err,
                                &status))
            fail(err, name_, doing);
    }

    // The array goes to the end of a binary file beside the KOV file; the image's header, written
    // by the library, names that file, the position and the size.
    void write_separate(long num, long chain, const std::vector<long>& dim,
                        const unsigned char* bytes, std::size_t len, long type, long order,
                        long packing, const std::string& binary,
                        std::vector<std::pair<std::string, std::string>> keys,
                        const std::string& doing)
    {
        std::vector<char> packed;
        if (packing == GzipCompression || packing == ZCompression) {
            // As inside a KOV file: compressed data must be smaller than the array.
            packed.resize(len);
            std::size_t got = 0;
            int errval = 0;
            if (cmpr_deflate(packed, std::span(reinterpret_cast<const char*>(bytes), len),
                             static_cast<int>(packing), &got, &errval) != 0)
                fail(WriteDataError, name_,
                     doing + ": the compressed array is not smaller than the array");
            packed.resize(got);
            bytes = reinterpret_cast<const unsigned char*>(packed.data());
            len = got;
        }
        const std::string path = directory_of(name_) + binary;
        if (same_file(name_, path))
            fail(WriteDataError, name_, doing + ": the binary file is the KOV file itself");
        auto it = binaries_.find(path);
        if (it == binaries_.end()) {
            // A file written anew starts its binary files anew; otherwise they grow.
            const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (fresh_ ? O_TRUNC : 0);
            Fd fd(::open(path.c_str(), flags, 0666));
            struct stat st {};
            if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
                fail(WriteDataError, name_, doing + ": cannot write the binary file " + path);
            ::fcntl(fd.fd, F_SETFL, 0);
            it = binaries_.emplace(path, std::move(fd)).first;
        }
        const off_t pos = ::lseek(it->second.fd, 0, SEEK_END);
        std::size_t done = 0;
        while (pos >= 0 && done < len) {
            const ssize_t w = ::write(it->second.fd, bytes + done, len - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        if (pos < 0 || done != len)
            fail(WriteDataError, name_, doing + ": cannot write the binary file " + path);

        int err = 0, status = 0;
        long old_dims = 0;
        if (kov_test_header(stream_, num, chain, &err, &status) == 1) {
            long* d = nullptr;
            std::size_t b = 0;
            kov_read_data_dimension(stream_, num, chain, &d, &b, &err, &status);
            if (status == status_success) old_dims = d[0];
        }
        for (std::size_t i = 1; i < dim.size(); ++i)
            keys.emplace_back("Dim_" + std::to_string(i), std::to_string(dim[i]));
        keys.emplace_back("DataType", kov_datatype2string(type));
        keys.emplace_back("ByteOrder", kov_byteorder2string(order));
        keys.emplace_back("Compression", kov_compression2string(packing));
        keys.emplace_back("KOV_BinaryFileName", binary);
        keys.emplace_back("KOV_BinaryFilePosition", std::to_string(pos));
        keys.emplace_back("KOV_BinaryFileSize", std::to_string(len));
        write_keys(num, chain, keys, doing);
        // What an earlier version of this image said about its array no longer holds.
        std::vector<std::string> stale{"DataValueOffset", "DataRasterConfiguration"};
        for (long i = dim[0] + 1; i <= old_dims; ++i) stale.push_back("Dim_" + std::to_string(i));
        for (const std::string& k : stale)
            if (!kov_delete_key(stream_, num, chain, k.c_str(), &err, &status))
                fail(err, name_, doing);
    }

    std::string name_;
    std::string mode_;
    bool fresh_ = false;
    int stream_ = -1;
    std::map<std::string, Fd> binaries_; // binary files written by this File, open until close
};

// An absolute file name as the system sees it, from a str, bytes or path object: a notebook
// that changes its directory later still closes the file it opened.
std::string path_arg(const py::object& path)
{
    py::module_ os = py::module_::import("os");
    return fs_text(os.attr("path").attr("abspath")(os.attr("fspath")(path)));
}

} // namespace

PYBIND11_MODULE(kovpack, m)
{
    // h5py may call HDF5 in the same process, which must then never run beside a frame being
    // read ahead on another thread.
    h5io_set_prefetch(false);
    m.doc() = R"(KOV, BSL and HDF5 image files as numpy arrays, through the kovpack library.

    import kovpack
    with kovpack.open("series.kov") as f:
        print(f.images())              # [(number, chain), ...]; chain 1 images, -1 variances
        img = f.read(1)                # float32 array, rows x columns (Dim_2, Dim_1)
        hdr = f.header(1)              # dict of str -> str

Threads: the library keeps one process-wide table of open files. The module serializes every
call into it with one lock and releases the GIL while a call runs, so other Python threads keep
running while one reads or writes. Calls of different threads never overlap: Files may be used
from several threads, but not faster than from one, and a File shared by threads sees their
calls in whatever order they come (one thread may find it closed by another).)";

    py::exception<LibraryError> err(m, "Error");
    err.attr("__doc__") = "A failure of the kovpack library. str(e) is the library's error text "
                          "and what was being done; e.code is the library's error number, e.file "
                          "the file.";
    error_type = err.ptr();
    // Subclasses of kovpack.Error that Python code also catches by their usual names.
    py::object type = py::module_::import("builtins").attr("type");
    py::object missing_file =
        type("MissingFileError",
             py::make_tuple(err, py::module_::import("builtins").attr("FileNotFoundError")),
             py::dict(py::arg("__module__") = "kovpack",
                      py::arg("__doc__") = "The file does not exist: a kovpack.Error and a "
                                           "FileNotFoundError."));
    py::object missing_image = type(
        "MissingImageError", py::make_tuple(err, py::module_::import("builtins").attr("KeyError")),
        py::dict(py::arg("__module__") = "kovpack",
                 py::arg("__doc__") = "The file holds no such image: a kovpack.Error and a "
                                      "KeyError.",
                 // The library's text as it is: KeyError's own str() would quote it.
                 py::arg("__str__") =
                     py::module_::import("builtins").attr("BaseException").attr("__str__")));
    m.attr("MissingFileError") = missing_file;
    m.attr("MissingImageError") = missing_image;
    missing_file_type = missing_file.ptr();
    missing_image_type = missing_image.ptr();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibraryError& e) {
            PyObject* kind = dynamic_cast<const MissingFile*>(&e)    ? missing_file_type
                             : dynamic_cast<const MissingImage*>(&e) ? missing_image_type
                                                                     : error_type;
            py::object exc = py::reinterpret_borrow<py::object>(kind)(e.what());
            exc.attr("code") = e.code;
            exc.attr("file") = to_py(e.file);
            PyErr_SetObject(kind, exc.ptr());
        }
    });

    m.attr("__version__") = MORV_PACKAGE_VERSION;
    m.attr("library_version") = kovio_version();

    py::class_<File>(m, "File", R"(An open KOV or BSL file; made by kovpack.open().

Its calls from several threads are serialized: see the module's documentation.)")
        .def("close", &File::close,
             "Writes what is pending and closes the file. A file written "
             "anew replaces an old one of its name only now.")
        .def_property_readonly("closed", &File::closed)
        .def_property_readonly("name", [](const File& f) { return to_py(f.name()); })
        .def_property_readonly("mode", &File::mode)
        .def(
            "__enter__", [](File& f) -> File& { return f; }, py::return_value_policy::reference)
        .def("__exit__",
             [](File& f, const py::object&, const py::object&, const py::object&) {
                 f.close();
                 return false;
             })
        .def("__repr__",
             [](const File& f) {
                 return "<kovpack.File " + std::string(py::repr(to_py(f.name()))) + " mode '" +
                        f.mode() + "'" + (f.closed() ? " closed>" : ">");
             })
        .def("images", &File::images,
             R"((number, chain) of every image: chain 1 (images) first, then further positive
chains, then -1 (variances) and further negative chains; numbers ascending.)")
        .def(
            "__len__", [](File& f) { return f.numbers().size(); },
            "The number of images (chain 1).")
        .def(
            "__iter__", [](File& f) { return py::iter(py::cast(f.numbers())); },
            "The image numbers (chain 1), ascending: for n in f: f.read(n).")
        .def("read", &File::read_checked, py::arg("num"), py::arg("chain") = 1,
             py::arg("dtype") = py::none(), py::kw_only(), py::arg("raw") = false,
             py::arg("masked") = false,
             R"(The array of an image, shaped (Dim_2, Dim_1): rows x columns (reversed Dim_n
for other ranks), in the normal orientation. kovpack.MissingImageError (a KeyError) when the
file holds no such image.

dtype=None gives float32; another numpy type is converted by the library (float32, float64,
int16, uint16, int32, int64). raw=True gives the values as stored: the stored type, in the stored
byte order, without DataValueOffset (see header()).

masked=True gives a numpy.ma.MaskedArray of float32 whose mask is True on the pixels without
data: those within DDummy of Dummy (the header's values), by the library's own test in float32.
Comparing with == Dummy misses the marks of dummy pixels (Dummy + DDummy/2) and, for integer
inputs, dummies that float32 cannot hold exactly. For example:

    img = f.read(1, masked=True)
    print(img.mean(), img.count())   # over the pixels with data only)")
        .def("variance", &File::variance, py::arg("num"),
             "The variance array (chain -1) of an image as float32, or None if it has none; "
             "kovpack.MissingImageError (a KeyError) when the file holds no such image.")
        .def("header", &File::header, py::arg("num"), py::arg("chain") = 1,
             "The header of an image (with the keys of the general header) as a dict of str; "
             "kovpack.MissingImageError (a KeyError) when the file holds no such image.")
        .def("write", &File::write, py::arg("num"), py::arg("array"),
             py::arg("header") = py::none(), py::arg("chain") = 1, py::arg("dtype") = py::none(),
             py::arg("byteorder") = py::none(), py::arg("compression") = py::none(),
             py::arg("binary_file") = py::none(),
             R"(Writes an array as image num of a chain, with the keys of header (values are
turned into text with str()).

dtype: stored type, None for the array's own (uint8 ... uint64, int8 ... int64, float32,
float64); a different type is converted by the library, which converts to float32, float64,
int16, uint16, int32 and int64 (values rounded half up and clipped).
byteorder: "LowByteFirst"/"little", "HighByteFirst"/"big", or None for the array's own.
compression: None, "gzip" or "Z"; data that do not shrink cannot be stored compressed.
binary_file: a file named relative to the KOV file's directory that receives the array at its
end (started anew by the first write of a File opened with "w"); the header names it.
Keys that describe the array (Dim_n, DataType, ByteOrder, Compression, DataValueOffset,
DataRasterConfiguration, HeaderID, Size) are taken from the array and the arguments, so a
header read from another image can be passed as it is.)");

    m.def(
        "open",
        [](const py::object& path, const std::string& mode) {
            return std::make_unique<File>(path_arg(path), mode);
        },
        py::arg("path"), py::arg("mode") = "r",
        R"(Opens a KOV file ("r" read, "w" new or replaced, "a" added to or created, "r+" an
existing one changed) or, for reading, a BSL file. A file opened with "w" is written beside
its name and replaces it at close().)");
}
