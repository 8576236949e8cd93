// Header history of the file library ("History-<n>" keys, the command line under construction)
// and kov_free_all, which releases it too: built on the public operations alone, the top layer.
#include "kovio.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <new>
#include <optional>
#include <string>

namespace {

// One history line: a collected "History-<n>" value, or the command line ("_argv_key").
struct HSymb {
    std::string key;
    std::string line;
    std::size_t size = 0;     // capacity of line in bytes, the terminating NUL included
    int required = 1;         // the next argument added is required (1) or optional (0)
    std::size_t shortlen = 0; // length up to the end of the last required argument
};

// history_line_root holds the collected "History-<n>" lines in the order they were read.
// history_argv_root holds the command-line element that kov_history_new adds.
// current_history_line_key is the key the command line is written under.
struct HBlock {
    std::string key;
    std::list<HSymb> history_line_root;
    std::list<HSymb> history_argv_root;
    std::optional<std::string> current_history_line_key;
};

struct HistoryState {
    std::list<HBlock> blocks; // a list: blocks stay in place while others come and go
};
// The single history state that every kov_history_* function, and the header read and write
// helpers, share.
HistoryState history;

constexpr const char* ArgvKey = "_argv_key";
constexpr const char* HistoryKeyPrefix = "History-";

bool same_key(const std::string& a, const char* b)
{
    return compare_keys(a.c_str(), b, 1) == 0;
}

HBlock* find_block(const char* history_key)
{
    // A null key finds nothing, so each public function given a null history key fails at its
    // lookup.
    if (!history_key) return nullptr;
    for (HBlock& b : history.blocks)
        if (same_key(b.key, history_key)) return &b;
    return nullptr;
}

// nullptr when the block has no command-line element.
HSymb* argv_element(HBlock& block)
{
    for (HSymb& s : block.history_argv_root)
        if (same_key(s.key, ArgvKey)) return &s;
    return nullptr;
}

void empty_block(HBlock& block)
{
    block.history_line_root.clear();
    block.history_argv_root.clear();
    block.current_history_line_key.reset();
}

// An argument that is empty or holds blanks or pattern characters is quoted, so that the
// line reads back as the same words; one that already begins with a quote is left alone.
bool needs_quotes(const std::string& argument)
{
    // A leading quote wins even when blanks follow. An empty argument becomes a pair of quotes.
    if (!argument.empty() && argument.front() == '"') return false;
    if (argument.empty()) return true;
    return std::any_of(argument.begin(), argument.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::strchr("()[]{}*", c);
    });
}

// Quotes the argument, then adds a separating blank only if at least one byte of room remains,
// then appends as much as fits in size - 1 bytes. Example: size 10 and line "abc" leave room 6;
// the blank makes the length 4, and "defghij" is cut to "defgh", giving "abc defgh" (9). Later
// arguments then find no room and add nothing.
void history_line_add(HSymb& element, const char* argument)
{
    std::string text = argument ? argument : "";
    if (needs_quotes(text)) text = "\"" + text + "\"";
    const std::size_t room = [&] {
        return element.size > element.line.size() + 1 ? element.size - 1 - element.line.size()
                                                      : std::size_t(0);
    }();
    if (!element.line.empty() && room > 0) element.line.push_back(' ');
    const std::size_t left = element.size > element.line.size() + 1
                                 ? element.size - 1 - element.line.size()
                                 : std::size_t(0);
    element.line.append(text, 0, std::min(left, text.size()));
    // A required argument moves shortlen to the new end. required is reset to 1, so
    // kov_history_skip affects only the next argument.
    if (element.required) element.shortlen = element.line.size();
    element.required = 1;
}

// Example: 3 gives "History-3".
std::string history_key_of(long n)
{
    return HistoryKeyPrefix + std::to_string(n);
}

// Status is success only for RoutineSucceeded.
void set_result(int* pErrorValue, int* pstatus, int error)
{
    if (pErrorValue) *pErrorValue = error;
    if (pstatus) *pstatus = error == RoutineSucceeded ? status_success : status_error;
}

// Collects "History-1", "History-2", ... through lookup(key, &value) until one is absent.
// lookup returns 1 found, 0 absent, -1 failed (with the error number in *error).
template <class Lookup>
int collect_history(const char* history_key, std::size_t cut, Lookup lookup, int* pErrorValue,
                    int* pstatus)
{
    // An unknown block reports RoutineSucceeded as its error value with an error status, and
    // returns 0.
    HBlock* block = find_block(history_key);
    if (!block) {
        if (pErrorValue) *pErrorValue = RoutineSucceeded;
        if (pstatus) *pstatus = status_error;
        return 0;
    }
    // Earlier lines and the current key are dropped before reading. A failure part way keeps the
    // lines read so far, with no current key.
    block->history_line_root.clear();
    block->current_history_line_key.reset();
    try {
        for (long n = 1;; ++n) {
            std::string key = history_key_of(n);
            const char* value = nullptr;
            int error = RoutineSucceeded;
            const int found = lookup(key.c_str(), &value, &error);
            if (found < 0) {
                set_result(pErrorValue, pstatus, error);
                return 0;
            }
            if (found == 0) {
                block->current_history_line_key = std::move(key);
                set_result(pErrorValue, pstatus, RoutineSucceeded);
                return 1;
            }
            std::string line(value ? value : "");
            if (line.size() > cut) line.resize(cut);
            HSymb symbol;
            // The capacity is MaxHistoryLineSize, or the line length plus its NUL when that is
            // larger, so it always covers the stored line.
            symbol.size = std::max(line.size() + 1, MaxHistoryLineSize);
            symbol.key = std::move(key);
            symbol.line = std::move(line);
            block->history_line_root.push_back(std::move(symbol));
        }
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotMallocMemory);
        return 0;
    }
}

// Writes the command line (cut at its last required argument) under the current key, then
// every collected line under its own key, through write(key, value, &error).
template <class Write>
int emit_history(const char* history_key, Write write, int* pErrorValue, int* pstatus)
{
    HBlock* block = find_block(history_key);
    if (!block) {
        if (pErrorValue) *pErrorValue = RoutineSucceeded;
        if (pstatus) *pstatus = status_error;
        return 0;
    }
    int error = RoutineSucceeded;
    HSymb* argv = argv_element(*block);
    // The command line is written only when the block has one, a current key is set and the line
    // is not empty.
    if (argv && block->current_history_line_key && !argv->line.empty()) {
        // Cuts the stored line itself back to its last required argument. Example: "prog -a"
        // required (length 7) and then "x" skipped gives "prog -a x", which is written as "prog
        // -a".
        argv->line.resize(std::min(argv->shortlen, argv->line.size()));
        // After a failed write the remaining lines are not written. The failure is reported
        // through pErrorValue and pstatus only.
        if (!write(block->current_history_line_key->c_str(), argv->line.c_str(), &error)) {
            set_result(pErrorValue, pstatus, error);
            return 1;
        }
    }
    // Collected lines go after the command line, each under its own key.
    for (const HSymb& s : block->history_line_root)
        if (!write(s.key.c_str(), s.line.c_str(), &error)) {
            set_result(pErrorValue, pstatus, error);
            return 1;
        }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

} // namespace

int kov_history_new(const char* history_key)
{
    if (!history_key) return 0;
    try {
        // An existing block is reused and emptied. Its collected lines, its command line and its
        // current key are all discarded.
        HBlock* block = find_block(history_key);
        if (!block) {
            block = &history.blocks.emplace_back();
            block->key = history_key;
        }
        empty_block(*block);
        // A fresh command line with capacity MaxHistoryLineSize. Its key starts at History-1 until
        // a read collects earlier lines.
        HSymb& argv = block->history_argv_root.emplace_back();
        argv.key = ArgvKey;
        argv.size = MaxHistoryLineSize;
        argv.line.reserve(MaxHistoryLineSize);
        block->current_history_line_key = history_key_of(1);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int kov_history_argv(const char* history_key, const char* argument)
{
    HBlock* block = find_block(history_key);
    HSymb* argv = block ? argv_element(*block) : nullptr;
    if (!argv) return 0;
    try {
        history_line_add(*argv, argument);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

// Marks the next argument as required, which is also what each added argument resets to.
int kov_history_take(const char* history_key)
{
    HBlock* block = find_block(history_key);
    HSymb* argv = block ? argv_element(*block) : nullptr;
    if (!argv) return 0;
    argv->required = 1;
    return 1;
}

// The next argument still enters the line, but emit_history cuts it off unless a later required
// argument follows it.
int kov_history_skip(const char* history_key)
{
    HBlock* block = find_block(history_key);
    HSymb* argv = block ? argv_element(*block) : nullptr;
    if (!argv) return 0;
    argv->required = 0;
    return 1;
}

int kov_read_header_history(int stream, long DataNumber, long DataChain, const char* history_key,
                            int* pErrorValue, int* pstatus)
{
    // A return of 0 from the read means absent; otherwise the status tells a found key from a
    // failure.
    auto lookup = [&](const char* key, const char** value, int* error) {
        int status = status_success;
        const int r =
            kov_read_header_string(stream, DataNumber, DataChain, key, value, error, &status);
        if (r == 0) return 0; // the key (or the whole block) is absent
        return status == status_success ? 1 : -1;
    };
    // Lines are cut to MaxHistoryLineSize - 1 bytes, so with their NUL they fit the minimum
    // capacity.
    return collect_history(history_key, MaxHistoryLineSize - 1, lookup, pErrorValue, pstatus);
}

int kov_history_read_header(const char* header_key, const char* history_key, int* pErrorValue,
                            int* pstatus)
{
    // A failed status, such as an unknown header list, is a failure; the key is found only when
    // the search returns 1.
    auto lookup = [&](const char* key, const char** value, int* error) {
        int status = status_success;
        const int r = kov_search_header_element(header_key, key, value, error, &status);
        if (status != status_success) return -1;
        return r == 1 ? 1 : 0;
    };
    // npos: lines from a header list are kept whole.
    return collect_history(history_key, std::string::npos, lookup, pErrorValue, pstatus);
}

int kov_write_header_history(int stream, long DataNumber, long DataChain, const char* history_key,
                             int* pErrorValue, int* pstatus)
{
    // Success is judged by the status alone; the return value of the write is not used.
    auto write = [&](const char* key, const char* value, int* error) {
        int status = status_success;
        kov_write_header_string(stream, DataNumber, DataChain, key, value, error, &status);
        return status == status_success;
    };
    return emit_history(history_key, write, pErrorValue, pstatus);
}

int kov_history_write_header(const char* header_key, const char* history_key, int* pErrorValue,
                             int* pstatus)
{
    auto write = [&](const char* key, const char* value, int* error) {
        int status = status_success;
        // An unknown header list shows as CouldNotFindHeaderKey in the status, which stops the
        // emit.
        kov_add_header_element(header_key, key, value, error, &status);
        return status == status_success;
    };
    return emit_history(history_key, write, pErrorValue, pstatus);
}

int kov_history_copy(const char* history_key_copy, const char* history_key)
{
    HBlock* source = find_block(history_key);
    if (!source || !history_key_copy) return 0;
    // Copying a block onto its own key changes nothing and succeeds.
    if (same_key(source->key, history_key_copy)) return 1;
    try {
        // The copy is built completely before the target is touched, so running out of memory
        // leaves any existing target as it was. An existing target is replaced whole, its key
        // taking the spelling history_key_copy gives.
        HBlock copy;
        copy.key = history_key_copy;
        copy.history_line_root = source->history_line_root;
        copy.history_argv_root = source->history_argv_root;
        copy.current_history_line_key = source->current_history_line_key;
        HBlock* target = find_block(history_key_copy);
        if (target)
            *target = std::move(copy);
        else
            history.blocks.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int kov_history_free(const char* history_key)
{
    // A null key frees every block and returns 1. An unknown key returns 0.
    if (!history_key) {
        history.blocks.clear();
        return 1;
    }
    for (auto it = history.blocks.begin(); it != history.blocks.end(); ++it)
        if (same_key(it->key, history_key)) {
            history.blocks.erase(it);
            return 1;
        }
    return 0;
}

void kov_history_print(FILE* out, const char* history_key, int level, int verbose)
{
    // A level below 1 prints nothing; a null key prints every block.
    if (level < 1 || !out) return;
    for (const HBlock& b : history.blocks) {
        if (history_key && !same_key(b.key, history_key)) continue;
        std::fprintf(out, "History block \"%s\"\n", b.key.c_str());
        std::fprintf(out, "  current history line key = %s\n",
                     b.current_history_line_key ? b.current_history_line_key->c_str() : "(none)");
        for (const HSymb& s : b.history_argv_root) {
            std::fprintf(out, "  %s = %s\n", s.key.c_str(), s.line.c_str());
            if (verbose)
                std::fprintf(out, "    size = %zu, required = %d, shortlen = %zu\n", s.size,
                             s.required, s.shortlen);
        }
        for (const HSymb& s : b.history_line_root) {
            std::fprintf(out, "  %s = %s\n", s.key.c_str(), s.line.c_str());
            if (verbose) std::fprintf(out, "    size = %zu\n", s.size);
        }
    }
}

int kov_history_lines(const char* history_key,
                      std::vector<std::pair<std::string, std::string>>* pLines)
{
    // Fills pLines with the collected lines in read order; the command line is not included. After
    // a failure pLines is left empty.
    HBlock* block = find_block(history_key);
    if (!block || !pLines) return 0;
    pLines->clear();
    try {
        for (const HSymb& s : block->history_line_root) pLines->emplace_back(s.key, s.line);
    } catch (const std::bad_alloc&) {
        pLines->clear();
        return 0;
    }
    return 1;
}

// Frees the history blocks first, then the named header lists, then the data files.
void kov_free_all()
{
    kov_history_free(nullptr);
    kov_free_header(nullptr);
    kov_free_data_file();
}
