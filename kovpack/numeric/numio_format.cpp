// kovpack/numeric/numio_format.cpp: numbers written as texts that read back to the same value; on top
// of evaluation, which checks a unit by reading it.
#include "numio_base.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>

using namespace numio_detail;

// ==== Formatting =========================================================================

char* double2s(std::span<char> buffer, double value, int ndigits)
{
    if (buffer.empty() || buffer.data() == nullptr) return nullptr;
    int n;
    if (ndigits == 0)
        n = std::snprintf(buffer.data(), buffer.size(), "%lg", value);
    else {
        const int digits = ndigits < 0 ? (ndigits < -80 ? 80 : -ndigits) : std::min(ndigits, 80);
        n = std::snprintf(buffer.data(), buffer.size(), "%.*lg", digits, value);
    }
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        buffer[0] = '\0';
        return nullptr;
    }
    return buffer.data();
}

namespace {
// Copies a finished text whole into buffer, or reports NumWriteError.
char* copy_whole(std::span<char> buffer, const char* text, int* perrval)
{
    const std::size_t n = std::strlen(text);
    if (buffer.data() == nullptr || n >= buffer.size()) {
        if (!buffer.empty() && buffer.data() != nullptr) buffer[0] = '\0';
        *perrval = NumWriteError;
        return nullptr;
    }
    std::memcpy(buffer.data(), text, n + 1);
    *perrval = NumSuccess;
    return buffer.data();
}

} // namespace

char* num_double2str(std::span<char> buffer, double value, const char* unit, int ndigits,
                     int* perrval)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    std::array<char, NumBUFLEN> work{};
    if (unit == nullptr || *unit == '\0') {
        if (double2s(work, value, ndigits) == nullptr) {
            *perrval = NumWriteError;
            return nullptr;
        }
        return copy_whole(buffer, work.data(), perrval);
    }
    const double u = num_str2double(unit, nullptr, perrval);
    if (*perrval != NumSuccess) return nullptr;
    if (u == 0.0) {
        *perrval = NumDivByZero;
        return nullptr;
    }
    // 0 times the unit is 0 only when the unit is a plain product; otherwise the unit needs
    // parentheses to bind to the number when the text is read again.
    double z;
    try {
        const std::string zero_unit = std::string("0_") + unit;
        z = num_str2double(zero_unit.c_str(), nullptr, perrval);
    } catch (const std::bad_alloc&) {
        *perrval = NumMemoryAllocationError;
        return nullptr;
    }
    if (*perrval != NumSuccess) return nullptr;
    if (double2s(work, value / u, ndigits) == nullptr) {
        *perrval = NumWriteError;
        return nullptr;
    }
    const std::size_t need = std::strlen(work.data()) + std::strlen(unit) + (z == 0.0 ? 2 : 4);
    if (buffer.data() == nullptr || buffer.size() < need) {
        if (!buffer.empty() && buffer.data() != nullptr) buffer[0] = '\0';
        *perrval = NumWriteError;
        return nullptr;
    }
    const int n = std::snprintf(buffer.data(), buffer.size(), z == 0.0 ? "%s_%s" : "%s_(%s)",
                                work.data(), unit);
    if (n < 2 || static_cast<std::size_t>(n) >= buffer.size()) {
        buffer[0] = '\0';
        *perrval = NumWriteError;
        return nullptr;
    }
    *perrval = NumSuccess;
    return buffer.data();
}

char* num_long2str(std::span<char> buffer, long value, int* perrval)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    std::array<char, NumBUFLEN> work{};
    if (std::snprintf(work.data(), work.size(), "%ld", value) < 0) {
        *perrval = NumWriteError;
        return nullptr;
    }
    return copy_whole(buffer, work.data(), perrval);
}

char* num_long2hex(std::span<char> buffer, long value, int* perrval)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    std::array<char, NumBUFLEN> work{};
    if (std::snprintf(work.data(), work.size(), "0x%lx", static_cast<unsigned long>(value)) < 0) {
        *perrval = NumWriteError;
        return nullptr;
    }
    return copy_whole(buffer, work.data(), perrval);
}

char* num_double2hex(std::span<char> buffer, double value, int ndigits, int* perrval)
{
    if (perrval == nullptr) perrval = &ignored_errval;
    // Like the other formatters, a text is written whole or not at all: a cut hexadecimal
    // number reads back as a different number.
    const auto refuse = [&]() -> char* {
        if (!buffer.empty() && buffer.data() != nullptr) buffer[0] = '\0';
        *perrval = NumWriteError;
        return nullptr;
    };
    if (buffer.data() == nullptr || buffer.size() <= 3 || !std::isfinite(value)) return refuse();

    // Digits of the integer part N, most significant first, from digits[first] on; the place
    // before them is kept for the sign digit of negative values. The largest double has 256.
    // Powers of 16 and the steps below are exact for every double, unlike a logarithm or
    // value + 1, which rounds from 2^53 on and would write the neighbour of a large value.
    // Between -1 and 0 the integer part is 0, written like a positive fraction.
    const bool negative = value <= -1.0;
    double N = std::trunc(std::fabs(value));
    std::array<unsigned char, 258> digits{};
    std::size_t first = 1, count = 0;
    if (N > 0.0 || value == 0.0) {
        double h = 1.0;
        while (h * 16.0 <= N) h *= 16.0;
        for (; h >= 1.0; h /= 16.0) {
            const double d = std::floor(N / h);
            N -= d * h;
            digits[first + count++] = static_cast<unsigned char>(d);
        }
    }
    // A positive value below 1 has no digit of its own: "0x", or the zeros asked for.
    if (negative) {
        // Complement form: the digits of m = N - 1 (N >= 1 here), each written as 15 - d, so
        // that -1 is a run of f. The leading digit keeps the sign as in two's complement:
        // -16 is 0xf0, not 0x0, which would read as 0.
        std::size_t k = first + count;
        while (digits[--k] == 0) digits[k] = 15;
        --digits[k];
        while (count > 1 && digits[first] == 0) ++first, --count;
        if (digits[first] >= 8) digits[--first] = 0, ++count;
    }
    // At least |ndigits| digits for negative values or a positive ndigits; the added leading
    // digits are 0 of m (f for negative values).
    const std::size_t wanted =
        (negative || ndigits > 0) ? static_cast<std::size_t>(std::labs(long{ndigits})) : 0;
    const std::size_t total = std::max(count, wanted);
    if (total > buffer.size() - 3) return refuse(); // "0x" and the terminator
    static constexpr char hexdigits[] = "0123456789abcdef";
    const char pad = negative ? 'f' : '0';
    std::size_t pos = 0;
    buffer[pos++] = '0';
    buffer[pos++] = 'x';
    for (std::size_t k = count; k < total; ++k) buffer[pos++] = pad;
    for (std::size_t k = first; k < first + count; ++k)
        buffer[pos++] = hexdigits[negative ? 15 - digits[k] : digits[k]];
    buffer[pos] = '\0';
    *perrval = NumSuccess;
    return buffer.data();
}
