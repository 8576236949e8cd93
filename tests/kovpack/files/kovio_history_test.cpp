/*
 * Tests named history blocks, which collect a program's arguments and write them as numbered
 * "History-N" keys. A block is filled with kov_history_argv, skip and take.
 * kov_history_write_header puts its lines into a header list, and kov_write_header_history puts
 * them into an image of an open file. kov_read_header_history and kov_history_read_header first
 * collect the History keys an input image or list already holds, so the block's own line is
 * appended after them. Each test builds a HistoryFiles scratch whose destructor resets the library
 * state the tests change.
 */
#include "kovio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// A scratch directory; history blocks, header lists, files and settings are released after.
class HistoryFiles {
  public:
    HistoryFiles()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/kov_history_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~HistoryFiles()
    {
        // Releases every history block and header list, so a name such as "t" starts empty in the
        // next test; the BlocksAreCopied test shows a block is gone after this call.
        kov_free_all();
        // Turns off the general header that HistoryFiles tests may switch on, so later files are
        // written without one.
        kov_general_block(0);
        std::filesystem::remove_all(dir_);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

// The value a history block writes under key, through a named header list.
std::string written(const char* history_key, const char* key)
{
    // Uses a fresh list per call, so keys from an earlier call cannot answer the search. The value
    // is copied into a std::string before the list is freed.
    kov_new_header("written");
    int err = 0, status = 0;
    EXPECT_EQ(kov_history_write_header("written", history_key, &err, &status), 1);
    EXPECT_EQ(status, 0);
    const char* value = nullptr;
    kov_search_header_element("written", key, &value, &err, &status);
    // A key the block did not write comes back as "<absent>" rather than a null pointer.
    std::string text = value ? value : "<absent>";
    kov_free_header("written");
    return text;
}

void write_key(int stream, long number, long chain, const char* key, const char* value)
{
    int err = 0, status = 0;
    ASSERT_EQ(kov_write_header_string(stream, number, chain, key, value, &err, &status), 1);
    ASSERT_EQ(status, 0);
}

std::string read_key(int stream, const char* key)
{
    int err = 0, status = 0;
    const char* value = nullptr;
    // Only image 1, chain 1 is read; a missing key and a nonzero status both give "<absent>".
    if (kov_read_header_string(stream, 1, 1, key, &value, &err, &status) != 1 || status != 0)
        return "<absent>";
    return value;
}

} // namespace

TEST(KovHistory, ArgumentsAreQuotedWhereNeeded)
{
    HistoryFiles scratch;
    ASSERT_EQ(kov_history_new("t"), 1);
    // Expected output: a plain word stays bare. Empty text, spaces, brackets, an asterisk and a
    // tab are wrapped in quotes. An argument that already has quotes is kept as it is.
    for (const char* argument : {"a", "b c", "", "[x]", "\"kept as is\"", "p*", "tab\there"})
        ASSERT_EQ(kov_history_argv("t", argument), 1);
    EXPECT_EQ(written("t", "History-1"),
              "a \"b c\" \"\" \"[x]\" \"kept as is\" \"p*\" \"tab\there\"");
}

TEST(KovHistory, OptionalArgumentsFallOffTheEnd)
{
    HistoryFiles scratch;
    struct Case {
        const char* what;
        const char* steps; // a: required argument, s: the next one optional, t: required
        const char* line;
    };
    // Traced: "asa" gives a1, then a2 is marked optional and ends the line, so only "a1" is left.
    // In "asaa" a3 follows the optional a2, so a2 is kept. In "asta" the take cancels the skip, so
    // a2 stays.
    const Case cases[] = {
        {"skipped at the end", "aas", "a1 a2"},
        {"skipped, then argument", "asa", "a1"},
        {"skipped then required one", "asaa", "a1 a2 a3"},
        {"take cancels skip", "asta", "a1 a2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Creating the block again for each case empties it, so each expected line holds only that
        // case's arguments.
        ASSERT_EQ(kov_history_new("t"), 1);
        int n = 0;
        for (const char* p = c.steps; *p; ++p) {
            if (*p == 'a') kov_history_argv("t", ("a" + std::to_string(++n)).c_str());
            if (*p == 's') kov_history_skip("t");
            if (*p == 't') kov_history_take("t");
        }
        EXPECT_EQ(written("t", "History-1"), c.line);
    }
}

TEST(KovHistory, InputHistoryIsCarriedAndOwnLineAppended)
{
    HistoryFiles scratch;
    const std::string in = scratch.path("in.kov"), out = scratch.path("out.kov");
    const long dim[] = {2, 2, 2};
    const float pixels[] = {1, 2, 3, 4};
    int err = 0, status = 0;

    int stream = kov_open_data_file(in.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    write_key(stream, 1, 1, "History-1", "first program");
    write_key(stream, 1, 1, "History-2", "second program");
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, pixels, MFloat, &err, &status), 1);
    write_key(stream, 2, 1, "Title", "no history");
    ASSERT_EQ(kov_write_data(stream, 2, 1, dim, pixels, MFloat, &err, &status), 1);
    kov_close_data_file(stream, &err, &status);

    ASSERT_EQ(kov_history_new("i0"), 1);
    kov_history_argv("i0", "prog");
    kov_history_argv("i0", "in.kov");
    stream = kov_open_data_file(in.c_str(), "old", &err, &status);
    ASSERT_GE(stream, 0);
    // An image without history keys starts the count at 1.
    ASSERT_EQ(kov_read_header_history(stream, 2, 1, "i0", &err, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(written("i0", "History-1"), "prog in.kov");
    // Reading image 1 adds its two lines, and the block's own line moves to History-3, as the
    // output file shows below.
    ASSERT_EQ(kov_read_header_history(stream, 1, 1, "i0", &err, &status), 1);
    EXPECT_EQ(status, 0);
    kov_close_data_file(stream, &err, &status);

    stream = kov_open_data_file(out.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    // As with write_key, the header keys are written before the image's data.
    ASSERT_EQ(kov_write_header_history(stream, 1, 1, "i0", &err, &status), 1);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, pixels, MFloat, &err, &status), 1);
    kov_close_data_file(stream, &err, &status);

    stream = kov_open_data_file(out.c_str(), "old", &err, &status);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(read_key(stream, "History-1"), "first program");
    EXPECT_EQ(read_key(stream, "History-2"), "second program");
    EXPECT_EQ(read_key(stream, "History-3"), "prog in.kov");
    EXPECT_EQ(read_key(stream, "History-4"), "<absent>");
    kov_close_data_file(stream, &err, &status);
}

TEST(KovHistory, HistoryInTheGeneralHeaderIsFound)
{
    HistoryFiles scratch;
    const std::string name = scratch.path("general.kov");
    const long dim[] = {2, 2, 2};
    const float pixels[] = {1, 2, 3, 4};
    int err = 0, status = 0;
    // With the general block on, keys written to image 0, chain 0 land in the file's general
    // header.
    kov_general_block(1);
    int stream = kov_open_data_file(name.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    write_key(stream, 0, 0, "History-1", "made the file");
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, pixels, MFloat, &err, &status), 1);
    kov_close_data_file(stream, &err, &status);

    ASSERT_EQ(kov_history_new("h"), 1);
    kov_history_argv("h", "next");
    stream = kov_open_data_file(name.c_str(), "old", &err, &status);
    ASSERT_GE(stream, 0);
    // Reading image 1 also collects History-1 from the general header, so "next" follows as
    // History-2.
    ASSERT_EQ(kov_read_header_history(stream, 1, 1, "h", &err, &status), 1);
    kov_close_data_file(stream, &err, &status);
    EXPECT_EQ(written("h", "History-1"), "made the file");
    EXPECT_EQ(written("h", "History-2"), "next");
}

TEST(KovHistory, CollectedLinesAreListedOldestFirst)
{
    HistoryFiles scratch;
    const std::string name = scratch.path("lines.kov");
    const long dim[] = {2, 2, 2};
    const float pixels[] = {1, 2, 3, 4};
    int err = 0, status = 0;
    int stream = kov_open_data_file(name.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    // Eleven lines: the tenth and eleventh would come before the second in text order.
    std::vector<std::pair<std::string, std::string>> lines;
    for (int n = 1; n <= 11; ++n)
        lines.emplace_back("History-" + std::to_string(n), "program " + std::to_string(n));
    for (const auto& [key, line] : lines) write_key(stream, 1, 1, key.c_str(), line.c_str());
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, pixels, MFloat, &err, &status), 1);
    kov_close_data_file(stream, &err, &status);

    // The stale entry checks that an unknown block returns 0, and that a successful call replaces
    // the vector's contents instead of appending.
    std::vector<std::pair<std::string, std::string>> got{{"stale", "entry"}};
    EXPECT_EQ(kov_history_lines("none", &got), 0);
    ASSERT_EQ(kov_history_new("l"), 1);
    stream = kov_open_data_file(name.c_str(), "read", &err, &status);
    ASSERT_GE(stream, 0);
    // The eleven keys must come back in numeric order, History-10 after History-9; text order
    // would put them after History-1.
    ASSERT_EQ(kov_read_header_history(stream, 1, 1, "l", &err, &status), 1);
    kov_close_data_file(stream, &err, &status);
    ASSERT_EQ(kov_history_lines("l", &got), 1);
    EXPECT_EQ(got, lines);
}

TEST(KovHistory, LongLinesAreCut)
{
    HistoryFiles scratch;
    ASSERT_EQ(kov_history_new("t"), 1);
    const std::string word(1500, 'w');
    kov_history_argv("t", word.c_str());
    kov_history_argv("t", word.c_str());
    kov_history_argv("t", "late");
    const std::string line = written("t", "History-1");
    // Line length is capped at 2048. Traced: 1500 characters plus a space is 1501, leaving 547 of
    // the second word, and "late" is dropped entirely.
    EXPECT_EQ(line.size(), 2048u);
    EXPECT_EQ(line, word + " " + word.substr(0, 2048 - 1501));

    // A collected line from a header list keeps its length; from a file it is cut.
    const std::string long_value(3000, 'v');
    kov_new_header("in");
    int err = 0, status = 0;
    kov_add_header_element("in", "History-1", long_value.c_str(), &err, &status);
    // Collected from a header list, the 3000-character value comes back whole.
    ASSERT_EQ(kov_history_read_header("in", "t", &err, &status), 1);
    EXPECT_EQ(written("t", "History-1"), long_value);

    const std::string name = scratch.path("long.kov");
    const long dim[] = {2, 2, 2};
    const float pixels[] = {1, 2, 3, 4};
    int stream = kov_open_data_file(name.c_str(), "new", &err, &status);
    ASSERT_GE(stream, 0);
    write_key(stream, 1, 1, "History-1", long_value.c_str());
    ASSERT_EQ(kov_write_data(stream, 1, 1, dim, pixels, MFloat, &err, &status), 1);
    kov_close_data_file(stream, &err, &status);
    stream = kov_open_data_file(name.c_str(), "old", &err, &status);
    // The same value read from a file comes back cut to 2048 characters.
    ASSERT_EQ(kov_read_header_history(stream, 1, 1, "t", &err, &status), 1);
    kov_close_data_file(stream, &err, &status);
    EXPECT_EQ(written("t", "History-1"), long_value.substr(0, 2048));
}

TEST(KovHistory, BlocksAreCopiedFreedAndReleasedWithTheLibrary)
{
    HistoryFiles scratch;
    int err = -1, status = 0;
    // Every call on an unknown block returns 0.
    EXPECT_EQ(kov_history_argv("none", "x"), 0);
    EXPECT_EQ(kov_history_skip("none"), 0);
    // For an unknown block, writing to stream 0 gives status 100 and leaves err at 0.
    EXPECT_EQ(kov_write_header_history(0, 1, 1, "none", &err, &status), 0);
    EXPECT_EQ(status, 100);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(kov_history_read_header("none-list", "none", &err, &status), 0);
    EXPECT_EQ(status, 100);

    ASSERT_EQ(kov_history_new("a"), 1);
    kov_history_argv("a", "one");
    kov_history_skip("a");
    kov_history_argv("a", "two");
    ASSERT_EQ(kov_history_copy("b", "a"), 1);
    // Copying a block onto itself succeeds and leaves it unchanged: "a" still reads "one two"
    // before "three".
    ASSERT_EQ(kov_history_copy("a", "a"), 1);
    // Because "three" is added only after the copy, b keeps "one". The skipped "two" is dropped
    // from b because nothing follows it there.
    kov_history_argv("a", "three"); // the copy is independent
    EXPECT_EQ(written("b", "History-1"), "one");
    EXPECT_EQ(written("a", "History-1"), "one two three");

    EXPECT_EQ(kov_history_free("a"), 1);
    // Once freed, "a" behaves like an unknown block, while "b" still takes arguments.
    EXPECT_EQ(kov_history_argv("a", "x"), 0);
    EXPECT_EQ(kov_history_argv("b", "x"), 1);
    kov_free_all();
    // kov_free_all releases "b" as well.
    EXPECT_EQ(kov_history_argv("b", "x"), 0);

    ASSERT_EQ(kov_history_new("c"), 1);
    kov_history_argv("c", "listed");
    testing::internal::CaptureStdout();
    std::FILE* out = stdout;
    // Called with these flags and the block name, nothing is printed.
    kov_history_print(out, "c", 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    // With a null name and these flags, the output includes the argument held in block "c".
    kov_history_print(out, nullptr, 1, 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("listed"), std::string::npos);
}
