// Header syntax layer of the file library, on the private base: how keys compare, the symbols
// of a block with their value codec, and the tokenizer of header text (kovio_syntax.cpp).
#pragma once

#include "kovio_private.h"

namespace kovio_detail {

// ---------------------------------------------------------------------------------------------
// Key comparison (kovio_syntax.cpp)
// ---------------------------------------------------------------------------------------------

int compare_keys_view(std::string_view key1, std::string_view key2, int sortmode);

bool same_key(std::string_view a, std::string_view b);

void warn_long_key(std::string_view key, bool symbol_search);

bool keyorder_match(std::string_view key, std::string_view pattern);

// keyorder_match on keys and patterns already reduced (reduce_key, upper case).
bool keyorder_match_reduced(std::string_view key, std::string_view pattern);

// Write order: the leading run of "KOV_" keys, then each pattern of the key order table,
// then the rest, each group in list order. Each key goes to the first pattern it matches, so
// the keys are reduced once and sorted stably by that pattern's place in the table.
template <typename List, typename KeyOf> auto ordered(List& list, KeyOf key_of, bool kov_first)
{
    std::vector<typename List::value_type*> out;
    out.reserve(list.size());
    for (auto& e : list) e.Read = false;
    auto it = list.begin();
    if (kov_first)
        for (; it != list.end() && has_kov_prefix(key_of(*it)); ++it) {
            it->Read = true;
            out.push_back(&*it);
        }
    std::vector<std::string> patterns;
    patterns.reserve(kov.KeyOrder.size());
    for (const std::string& pattern : kov.KeyOrder) {
        char pb[KovMaxKeyLen];
        patterns.emplace_back(pb, reduce_key(pattern, true, pb));
    }
    const std::size_t rest = patterns.size();
    std::vector<std::vector<typename List::value_type*>> groups(rest + 1);
    for (; it != list.end(); ++it) {
        char kb[KovMaxKeyLen];
        const std::string_view key(kb, reduce_key(key_of(*it), true, kb));
        std::size_t g = 0;
        while (g < rest && !keyorder_match_reduced(key, patterns[g])) ++g;
        it->Read = true;
        groups[g].push_back(&*it);
    }
    for (const auto& group : groups) out.insert(out.end(), group.begin(), group.end());
    return out;
}

// ---------------------------------------------------------------------------------------------
// Symbols and their values (kovio_syntax.cpp)
// ---------------------------------------------------------------------------------------------

SymbolList::iterator find_symbol(SymbolList& list, std::string_view key);

// Unlinks a symbol from list, index and head run; returns the symbol after it.
SymbolList::iterator erase_symbol(SymbolList& list, SymbolList::iterator sym);

SElement& insert_symbol(DBlock& block, std::string_view key, std::string value);

void insert_symbol_root(DBlock& block, std::string_view key, std::string value);

SymbolList::iterator update_string(SymbolList& list, SymbolList::iterator sym);

SElement* search_string(DBlock& block, std::string_view key);

// A "#" at the start of a header line starts a comment: a key that begins with one is written
// after this blank. The reader skips blanks before a key.
inline std::string_view key_indent(std::string_view key)
{
    return !key.empty() && key.front() == '#' ? " " : "";
}

// Whether insert_string would take the value (it changes nothing when it refuses one).
bool can_insert_string(std::string_view BaseKey, std::string_view String);

bool insert_string(DBlock& block, std::string_view BaseKey, std::string_view String);

bool remove_string(DBlock& block, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Header tokenizer (kovio_syntax.cpp)
// ---------------------------------------------------------------------------------------------

// Character reader that knows its file offset and the previous character (a "#" starts a
// comment only right after a line feed).
struct Reader {
    std::FILE* f;
    std::uint64_t pos = 0;
    int last = -1;

    explicit Reader(std::FILE* file) : f(file)
    {
        off_t p = ftello(file);
        pos = p < 0 ? 0 : static_cast<std::uint64_t>(p);
    }
    int get()
    {
        int c = getc_unlocked(f);
        if (c != EOF) ++pos;
        last = c;
        return c;
    }
    bool seek(std::uint64_t p)
    {
        if (p > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        if (fseeko(f, static_cast<off_t>(p), SEEK_SET) != 0) return false;
        pos = p;
        last = -1;
        return true;
    }
};

int check_start(Reader& r);

int get_symbol_list(Reader& r, DBlock& block, int level);

int search_end(Reader& r, std::uint64_t start, std::uint64_t block_boundary);

std::string block_id(const DBlock& block);

void print_file_error(std::FILE* out, const DFile& file, std::uint64_t position, const char* text);

void print_file_warning(std::FILE* out, const DFile& file, std::uint64_t position,
                        const char* text);

} // namespace kovio_detail
