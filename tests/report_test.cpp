// The lines the tool prints against the manual page's list of every message: each form of the
// reporter's table is listed there, and each listed line is one of the forms, so that neither
// can change without the other.

#include "report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// The lines of the manual page's "Every message" list, as a reader sees them: fonts gone,
// roff's escapes for the minus and the backslash undone.
std::vector<std::string> listed_messages()
{
    std::ifstream page(MAN_PAGE);
    std::vector<std::string> listed;
    bool in_list = false, next_is_entry = false;
    for (std::string line; std::getline(page, line);) {
        if (line == ".SS \"Every message\"") in_list = true;
        else if (in_list && line.rfind(".SH", 0) == 0) break;
        if (!in_list) continue;
        if (next_is_entry) {
            std::string text;
            for (size_t at = 0; at < line.size(); ++at) {
                if (line.compare(at, 3, "\\fI") == 0 || line.compare(at, 3, "\\fR") == 0 ||
                    line.compare(at, 3, "\\fB") == 0) {
                    at += 2;
                } else if (line.compare(at, 2, "\\-") == 0) {
                    text += '-';
                    ++at;
                } else if (line.compare(at, 2, "\\e") == 0) {
                    text += '\\';
                    ++at;
                } else {
                    text += line[at];
                }
            }
            listed.push_back(text);
        }
        next_is_entry = line == ".IP \"\" 2";
    }
    return listed;
}

// A form as a pattern of whole lines: each quote stands for any text. The list cannot show
// the tab that starts the usage line, which the page's text describes.
std::regex pattern_of(calattr::Line line)
{
    std::string form = calattr::form_of(line);
    if (!form.empty() && form[0] == '\t') form.erase(0, 1);
    std::string pattern;
    for (size_t at = 0; at < form.size(); ++at) {
        if (form.compare(at, 2, "{}") == 0) {
            pattern += ".+";
            ++at;
        } else if (std::string("\\^$.|?*+()[]{}").find(form[at]) != std::string::npos) {
            pattern += std::string("\\") + form[at];
        } else {
            pattern += form[at];
        }
    }
    return std::regex(pattern);
}

}  // namespace

TEST(Messages, EveryFormIsListedInTheManualPageAndEveryListedLineIsAForm)
{
    const std::vector<std::string> listed = listed_messages();
    ASSERT_FALSE(listed.empty()) << "no \"Every message\" list in " << MAN_PAGE;
    std::vector<bool> matched(listed.size(), false);
    for (int i = 0; i < static_cast<int>(calattr::Line::count); ++i) {
        const calattr::Line line = static_cast<calattr::Line>(i);
        const std::regex pattern = pattern_of(line);
        bool found = false;
        for (size_t j = 0; j < listed.size(); ++j)
            if (std::regex_match(listed[j], pattern)) found = matched[j] = true;
        EXPECT_TRUE(found) << "not in the manual page's list: " << calattr::form_of(line);
    }
    for (size_t j = 0; j < listed.size(); ++j)
        EXPECT_TRUE(matched[j]) << "listed in the manual page, but no line of the tool's: " << listed[j];
}
