// The man page is where users learn the options: every option code that the
// full help prints must have its own entry there, and the page must render
// cleanly, since man shows warnings as garbled text.
#include "program_support.h"

#include <cctype>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace program_test;

// Option codes of the full help, one entry per code as the user types it: an
// input option listed as -i<n>code stands for -i1code .. -i<max>code, max
// being the number of input blocks the help states. Flags are documented with
// either sign, so a code is kept with "-".
std::set<std::string> help_codes(const std::string& help)
{
    std::set<std::string> codes;
    int inputs = 0;
    std::smatch m;
    if (std::regex_search(help, m, std::regex(R"(Maximum number <n> of input blocks: *(\d+))")))
        inputs = std::stoi(m[1]);
    static const std::regex entry(R"((-[a-z0-9<>]+) \[ *-?\d+, \S\])");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), entry);
         it != std::sregex_iterator(); ++it) {
        const std::string code = (*it)[1];
        const std::size_t n = code.find("<n>");
        if (n == std::string::npos) {
            codes.insert(code);
            continue;
        }
        for (int block = 1; block <= inputs; ++block)
            codes.insert(code.substr(0, n) + std::to_string(block) + code.substr(n + 3));
    }
    return codes;
}

// The page's text with the escapes an option tag uses taken out: font changes
// vanish, \- is a minus, \& nothing.
std::string plain_roff(std::string line)
{
    static const std::regex font(R"(\\f(\[[^\]]*\]|\(..|.))");
    line = std::regex_replace(line, font, "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    line = std::regex_replace(line, std::regex(R"(\\&)"), "");
    return line;
}

// Option codes tagged in the OPTIONS section: the tag of a .TP entry is the
// line after it; every word there that starts with a sign and a letter is an
// option.
std::set<std::string> page_codes(const std::string& page)
{
    std::set<std::string> codes;
    std::istringstream in(page);
    std::string line;
    bool options = false, tag = false;
    static const std::regex word(R"(([-+])([a-z][a-z0-9]*))");
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) options = line.find("OPTIONS") != std::string::npos;
        if (!options) continue;
        if (line.rfind(".TP", 0) == 0) {
            tag = true;
            continue;
        }
        if (!tag) continue;
        tag = false;
        const std::string text = plain_roff(line);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), word);
             it != std::sregex_iterator(); ++it) {
            // A sign inside a word ("n+ip", "a-b") is no option.
            const auto at = it->position(0);
            if (at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) continue;
            codes.insert("-" + (*it)[2].str());
        }
    }
    return codes;
}

TEST(ManPage, TagsExactlyTheOptionsOfTheFullHelp)
{
    TempDir tmp;
    const Outcome r = run_in(tmp.path, "+h", "");
    ASSERT_EQ(r.status, 40) << r.err;
    const std::set<std::string> help = help_codes(r.out);
    // The help's own size, so that a change of its layout cannot empty the check.
    ASSERT_EQ(help.size(), 20u + 30u + 30u) << r.out;

    const std::string page = slurp(MORV_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << MORV_MAN_PAGE;
    const std::set<std::string> tagged = page_codes(page);
    for (const std::string& code : help)
        EXPECT_TRUE(tagged.count(code))
            << code << " has no entry under OPTIONS in " << MORV_MAN_PAGE;
    // An entry for a code the program does not know is a typo or a stale option.
    for (const std::string& code : tagged)
        EXPECT_TRUE(help.count(code)) << code << " is documented but not an option of +h";
}

TEST(ManPage, RendersWithoutWarnings)
{
    if (std::system("command -v groff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    TempDir tmp;
    const std::string cmd = std::string("groff -man -Tutf8 -ww -z '") + MORV_MAN_PAGE + "' 2> '" +
                            (tmp.path / "warnings.txt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(tmp.path / "warnings.txt"), "");
}

} // namespace
