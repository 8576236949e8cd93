// Named header lists of the file library: headers carried from one file to another, kept in
// the state beside the file table; reading and writing copy them from and to blocks.
#include "kovio_table.h"

#include <new>

using namespace kovio_detail;

// =============================================================================================
// Named header lists
// =============================================================================================

namespace kovio_detail {

// Scans every list in turn with the same key comparison (mode 1) that keeps kov.Headers ordered,
// and returns the first match, or nullptr when no list has the key.
HList* find_header_list(std::string_view key)
{
    for (HList& h : kov.Headers)
        if (compare_keys_view(h.Key, key, 1) == 0) return &h;
    return nullptr;
}

// The list stays sorted by key; the index beside it finds a key and its place in logarithmic
// time, so that a header of very many keys is built in n log n.
HElement& add_element(HList& list, std::string_view key, std::string_view value)
{
    // Index maps each key's rank to its element in ElementRoot, so both stay in rank order. Order
    // is emptied on every change, because it is the snapshot that kov_first_header_element takes
    // and kov_next_header_element walks; a walk under way then yields no further elements.
    KeyRank rank = key_rank(key);
    auto above = list.Index.lower_bound(rank);
    list.Order.clear();
    // A key of equal rank only gets the new value; the stored key keeps the spelling it was first
    // added with.
    if (above != list.Index.end() && above->first == rank) {
        above->second->Value = std::string(value);
        return *above->second;
    }
    // The new element goes just before the element of the next higher rank, or at the end when
    // none is higher. Example: with ranks 1 and 3 present, adding rank 2 finds 3 and inserts
    // before it.
    auto pos = above == list.Index.end() ? list.ElementRoot.end() : above->second;
    auto inserted =
        list.ElementRoot.insert(pos, HElement{std::string(key), std::string(value), false});
    // The hint is the entry just after the new rank's place, which is the position emplace_hint
    // expects.
    list.Index.emplace_hint(above, rank, inserted);
    return *inserted;
}

namespace {

std::list<HElement>::iterator find_element(HList& list, std::string_view key)
{
    // Exact rank lookup; the end of ElementRoot stands for "not found", and every caller compares
    // against it.
    auto found = list.Index.find(key_rank(key));
    return found == list.Index.end() ? list.ElementRoot.end() : found->second;
}

} // namespace

} // namespace kovio_detail

int kov_new_header(const char* header_key)
{
    // A null key fails with 0; every other path returns 1 unless memory runs out.
    if (!header_key) return 0;
    try {
        // A list that already exists is emptied in place rather than replaced. Index and Order are
        // cleared with it, so that no iterator or pointer into the old elements remains.
        if (HList* h = find_header_list(header_key)) {
            h->ElementRoot.clear();
            h->Index.clear();
            h->Order.clear();
            return 1;
        }
        // The linear search for the insertion point keeps kov.Headers sorted by the same key
        // comparison that find_header_list uses.
        auto pos = kov.Headers.begin();
        while (pos != kov.Headers.end() && compare_keys_view(pos->Key, header_key, 1) < 0) ++pos;
        HList h;
        h.Key = header_key;
        kov.Headers.insert(pos, std::move(h));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int kov_free_header(const char* header_key)
{
    // A null key frees every list.
    if (!header_key) {
        kov.Headers.clear();
        return 1;
    }
    for (auto it = kov.Headers.begin(); it != kov.Headers.end(); ++it)
        if (compare_keys_view(it->Key, header_key, 1) == 0) {
            kov.Headers.erase(it);
            return 1;
        }
    // An unknown key is not an error: the result is 1 either way.
    return 1;
}

int kov_add_header_element(const char* header_key, const char* key, const char* value,
                           int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_add_header_element");
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    try {
        // A null key or value is stored as an empty string; a key already present gets the new
        // value.
        add_element(*h, key ? key : "", value ? value : "");
    } catch (const std::bad_alloc&) {
        set_result(pErrorValue, pstatus, CouldNotInsertElement);
        return 0;
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

int kov_delete_header_element(const char* header_key, const char* key, int* pErrorValue,
                              int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_delete_header_element");
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    // A null key counts as absent. Deleting an absent key still succeeds and returns 1.
    auto it = key ? find_element(*h, key) : h->ElementRoot.end();
    if (it != h->ElementRoot.end()) {
        // The Index entry is removed by the stored key's rank before the element goes, because
        // erasing the element invalidates `it`.
        h->Index.erase(key_rank(it->Key));
        h->ElementRoot.erase(it);
        h->Order.clear();
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
}

int kov_search_header_element(const char* header_key, const char* key, const char** value,
                              int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_search_header_element");
    // *value is cleared first, so every path that does not find the key leaves it null.
    if (value) *value = nullptr;
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    // Status is success even when the key is absent. The return of 0 or 1 tells found from absent,
    // and status tells either from a missing list.
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    auto it = key ? find_element(*h, key) : h->ElementRoot.end();
    if (it == h->ElementRoot.end()) return 0;
    if (value) *value = it->Value.c_str();
    return 1;
}

int kov_first_header_element(const char* header_key, const char** key, const char** value,
                             int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_first_header_element");
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        if (key) *key = nullptr;
        if (value) *value = nullptr;
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    // Takes a fresh snapshot of the elements ordered by key and restarts the walk. The first
    // element is then delivered by the same code that delivers every later one.
    h->Order = ordered(
        h->ElementRoot, [](const HElement& e) -> const std::string& { return e.Key; }, false);
    h->OrderNext = 0;
    return kov_next_header_element(header_key, key, value, pErrorValue, pstatus);
}

int kov_next_header_element(const char* header_key, const char** key, const char** value,
                            int* pErrorValue, int* pstatus)
{
    check_status_pointers(pErrorValue, pstatus, "kov_next_header_element");
    if (key) *key = nullptr;
    if (value) *value = nullptr;
    HList* h = header_key ? find_header_list(header_key) : nullptr;
    if (!h) {
        set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
        return 0;
    }
    set_result(pErrorValue, pstatus, RoutineSucceeded);
    // After the last element the call still returns 1, with *key and *value null. A null key is
    // the only sign that the walk has ended.
    if (h->OrderNext < h->Order.size()) {
        const HElement* e = h->Order[h->OrderNext++];
        if (key) *key = e->Key.c_str();
        if (value) *value = e->Value.c_str();
    }
    return 1;
}

void kov_print_header(FILE* out, const char* header_key, int level, int verbose)
{
    // A level of zero or less prints nothing. A null header_key prints every list.
    if (level <= 0 || !out) return;
    for (const HList& h : kov.Headers) {
        if (header_key && compare_keys_view(h.Key, header_key, 1) != 0) continue;
        std::fprintf(out, "header list %s (%zu elements)\n", h.Key.c_str(), h.ElementRoot.size());
        // Elements are printed in ElementRoot order, which is rank order, not the order of the
        // snapshot.
        if (verbose || level > 1)
            for (const HElement& e : h.ElementRoot)
                std::fprintf(out, "  %s = %s\n", e.Key.c_str(), e.Value.c_str());
    }
}
