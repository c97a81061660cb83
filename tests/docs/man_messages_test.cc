// SPDX-License-Identifier: MIT
// The manual pages quote the tool's messages as the tool prints them.
//
// A message that a page quotes is
//   - a tag of its DIAGNOSTICS section (the line after .TP or .TQ),
//   - a one-line display: a text line right after ".RS" and ".PP",
//   - a text in double quotes in running text (outside .nf/.fi and the
//     examples between .EX and .EE).
// Bold and roman text is the message's own; italic text (.I, .BI, \fI)
// stands for a part that the tool fills in.  Each quoted message must be
// the whole of a format string in the sources, a conversion standing for
// every italic part, up to the format's final newline.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string SOURCE_DIR = KVSTORE_SOURCE_DIR;

// Stands for an italic part in a quoted message.
constexpr char FILLED_IN = '\x01';

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> files_in(const std::string& dir, const std::regex& name) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::regex_match(e->d_name, name)) out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ---------------------------------------------------------------------------
// The format strings of the sources

// Every string literal of a C++ source, adjacent literals joined, escapes
// resolved.  A literal handed to perror() or fail_errno() also stands with
// the ": " and error text that they add.
void string_literals(const std::string& src, std::vector<std::string>* out) {
    std::string current;
    bool open = false;      // a literal has been read and may continue
    bool for_perror = false;
    size_t i = 0, n = src.size();
    auto finish = [&] {
        if (!open) return;
        out->push_back(current);
        if (for_perror) out->push_back(current + ": %m");
        current.clear();
        open = for_perror = false;
    };
    while (i < n) {
        char c = src[i];
        if (c == '/' && i + 1 < n && src[i + 1] == '/') {
            while (i < n && src[i] != '\n') i++;
        } else if (c == '/' && i + 1 < n && src[i + 1] == '*') {
            size_t end = src.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
        } else if (c == '\'') {
            finish();
            for (i++; i < n && src[i] != '\''; i++)
                if (src[i] == '\\') i++;
            i++;
        } else if (c == '"') {
            if (!open) {
                size_t before = src.find_last_not_of(" \t\n", i == 0 ? 0 : i - 1);
                for_perror = before != std::string::npos &&
                             ((before >= 6 && src.compare(before - 6, 7, "perror(") == 0) ||
                              (before >= 10 && src.compare(before - 10, 11, "fail_errno(") == 0));
            }
            open = true;
            for (i++; i < n && src[i] != '"'; i++) {
                if (src[i] != '\\') {
                    current += src[i];
                    continue;
                }
                char e = src[++i];
                switch (e) {
                case 'n': current += '\n'; break;
                case 't': current += '\t'; break;
                case 'r': current += '\r'; break;
                case '0': current += '\0'; break;
                default: current += e; break;
                }
            }
            i++;
        } else {
            if (!isspace(static_cast<unsigned char>(c))) finish();
            i++;
        }
    }
    finish();
}

std::vector<std::string> source_formats() {
    std::vector<std::string> formats;
    for (const char* sub : {"src/main", "src/env", "src/storage", "src/flags", "src/image", "src/lib", "src/kvstore"})
        for (const std::string& f : files_in(SOURCE_DIR + "/" + sub, std::regex(".*\\.(cc|h)")))
            string_literals(read_text(f), &formats);
    return formats;
}

// A format as a pattern over a quoted message: its own text exactly, each
// conversion as one italic part of the message or as text without any,
// the final newline left out.
std::regex format_pattern(std::string format) {
    if (!format.empty() && format.back() == '\n') format.pop_back();
    static const std::regex conversion("^%[-+ #0]*[0-9*]*(\\.[0-9*]+)?(hh|h|ll|l|z|j|t|L)?[diouxXcsfeEgGpm]");
    std::string re;
    for (size_t i = 0; i < format.size(); i++) {
        std::smatch m;
        std::string rest = format.substr(i, 32);
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
            re += "%";
            i++;
        } else if (format[i] == '%' && std::regex_search(rest, m, conversion)) {
            re += "(?:\\x01|[^\\x01]+)";
            i += m.length(0) - 1;
        } else if (std::string("\\^$.|?*+()[]{}").find(format[i]) != std::string::npos) {
            re += '\\';
            re += format[i];
        } else {
            re += format[i];
        }
    }
    return std::regex(re, std::regex::ECMAScript);
}

// ---------------------------------------------------------------------------
// The messages that the pages quote

// Roff text with its escapes resolved; an italic stretch becomes FILLED_IN.
std::string roff_text(const std::string& s, bool italic) {
    std::string out;
    bool in_italic = italic;
    bool filled = false;  // FILLED_IN written for the current italic stretch
    auto put = [&](const std::string& t) {
        if (t.empty()) return;
        if (in_italic) {
            if (!filled) out += FILLED_IN;
            filled = true;
        } else {
            out += t;
        }
    };
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            put(std::string(1, s[i]));
            continue;
        }
        char e = s[++i];
        if (e == 'f' && i + 1 < s.size()) {
            in_italic = s[++i] == 'I';
            filled = false;
        } else if (e == '(' && i + 2 < s.size()) {
            std::string name = s.substr(i + 1, 2);
            i += 2;
            put(name == "ga" || name == "oq" ? "`"
                : name == "aq" || name == "cq" ? "'"
                : name == "dq" ? "\""
                : name == "bu" ? "*"
                : "");
        } else if (e == '-') {
            put("-");
        } else if (e == 'e') {
            put("\\");
        } else if (e == '&') {
        } else {
            put(std::string(1, e));
        }
    }
    return out;
}

// The arguments of a macro line, with roff's quoting ("" is a quote).
std::vector<std::string> macro_args(const std::string& rest) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') i++;
        if (i == rest.size()) break;
        std::string arg;
        if (rest[i] == '"') {
            for (i++; i < rest.size(); i++) {
                if (rest[i] == '"') {
                    if (i + 1 < rest.size() && rest[i + 1] == '"') {
                        arg += '"';
                        i++;
                    } else {
                        i++;
                        break;
                    }
                } else {
                    arg += rest[i];
                }
            }
        } else {
            while (i < rest.size() && rest[i] != ' ') arg += rest[i++];
        }
        args.push_back(arg);
    }
    return args;
}

// A tag line as the message it shows.
std::string tag_text(const std::string& line) {
    if (line.empty() || line[0] != '.') return roff_text(line, false);
    size_t space = line.find(' ');
    std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    std::vector<std::string> args = macro_args(space == std::string::npos ? "" : line.substr(space));
    std::string out;
    if (macro == "B" || macro == "I") {
        for (size_t k = 0; k < args.size(); k++) {
            if (k) out += ' ';
            out += roff_text(args[k], macro == "I");
        }
        return out;
    }
    if (macro.size() == 2 && std::string("BIR").find(macro[0]) != std::string::npos &&
        std::string("BIR").find(macro[1]) != std::string::npos) {
        for (size_t k = 0; k < args.size(); k++) out += roff_text(args[k], macro[k % 2] == 'I');
        return out;
    }
    return "";  // no text of a message
}

struct Quoted {
    int line;          // in the page, from 1
    std::string text;  // FILLED_IN for italic parts
};

std::vector<Quoted> quoted_messages(const std::string& page) {
    std::vector<std::string> lines = lines_of(read_text(page));
    std::vector<Quoted> out;
    bool diagnostics = false, no_fill = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l.rfind(".SH", 0) == 0) diagnostics = l.find("DIAGNOSTICS") != std::string::npos;
        // Unfilled text and examples (code) quote no messages.
        if (l == ".nf" || l == ".EX") no_fill = true;
        if (l == ".fi" || l == ".EE") no_fill = false;
        if (diagnostics && (l == ".TP" || l == ".TQ") && i + 1 < lines.size()) {
            std::string t = tag_text(lines[i + 1]);
            if (!t.empty()) out.push_back({int(i + 2), t});
        }
        if (l == ".RS" && i + 2 < lines.size() && lines[i + 1] == ".PP" && !lines[i + 2].empty() &&
            lines[i + 2][0] != '.')
            out.push_back({int(i + 3), roff_text(lines[i + 2], false)});
        if (!no_fill && !l.empty() && l[0] != '.') {
            for (size_t q = l.find('"'); q != std::string::npos;) {
                size_t end = l.find('"', q + 1);
                if (end == std::string::npos) {
                    out.push_back({int(i + 1), "unbalanced quote: " + l});
                    break;
                }
                out.push_back({int(i + 1), roff_text(l.substr(q + 1, end - q - 1), false)});
                q = l.find('"', end + 1);
            }
        }
    }
    return out;
}

bool printed_by_tool(const std::string& message, const std::vector<std::regex>& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::regex& p) { return std::regex_match(message, p); });
}

std::string shown(std::string text) {
    std::replace(text.begin(), text.end(), FILLED_IN, '*');
    return text;
}

class ManMessages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Formats of words only: "%s", "%s%s%s" say nothing of a message.
        static const std::regex words_only("(%[-0-9.]*[a-z]+|\\s)*");
        for (const std::string& f : source_formats())
            if (f.find('\0') == std::string::npos && !std::regex_match(f, words_only))
                patterns().push_back(format_pattern(f));
    }
    static std::vector<std::regex>& patterns() {
        static std::vector<std::regex> p;
        return p;
    }
};

// The check itself: it knows the tool's texts, and only those.
TEST_F(ManMessages, CheckTellsTheToolsTextsFromOthers) {
    const std::string F(1, FILLED_IN);
    for (const std::string& good : std::vector<std::string>{
             "Error opening lock file " + F, "Can't overwrite \"" + F + "\"",
          "Cannot read bad block mark: " + F, std::string("Compiled with Corvane 2022.07"),
          "## Error: `-n'/`--noheader' option requires exactly one argument"})
        EXPECT_TRUE(printed_by_tool(good, patterns())) << shown(good);
    for (const std::string& bad : std::vector<std::string>{
             "Error: environment overflow, \"" + F + "\" deleted", "Error opening lock file",
          "Error opening lock file " + F + " now", std::string("Compiled with Corvane"),
          "Can't overwrite " + F})
        EXPECT_FALSE(printed_by_tool(bad, patterns())) << shown(bad);
}

TEST_F(ManMessages, QuoteOnlyMessagesTheToolPrints) {
    std::vector<std::string> pages = files_in(SOURCE_DIR + "/man", std::regex(".*\\.[1-9]"));
    // The pages of the tools are all found; a page added later is
    // checked as well.
    for (const char* name : {"kvshow.8", "kvput.8", "kvstore.config.5", "kvimage.1", "kvstore.3"})
        ASSERT_NE(std::find(pages.begin(), pages.end(), SOURCE_DIR + "/man/" + name), pages.end()) << name;
    for (const std::string& page : pages) {
        std::vector<Quoted> quoted = quoted_messages(page);
        // Each page quotes some: a page that quotes none means a parser gone wrong.
        EXPECT_GE(quoted.size(), 2u) << page;
        for (const Quoted& q : quoted)
            EXPECT_TRUE(printed_by_tool(q.text, patterns()))
                << page << ":" << q.line << ": the tool never prints \"" << shown(q.text) << "\"";
    }
}

// The texts a user reads number the copies as kvstore(8) and its output
// do: copy 1 is the first entry of the configuration, copy 2 the second.
// A "copy 0" in a page, the README or a document of docs/ is the other
// numbering (the library's 0-based index is worded as an index).  Roff's
// escaped spaces and the line breaks count as spaces.
TEST(ManMessagesUserTexts, NumberTheCopiesFromOne) {
    std::vector<std::string> texts = files_in(SOURCE_DIR + "/man", std::regex(".*\\.[1-9]"));
    ASSERT_GE(texts.size(), 5u);
    texts.push_back(SOURCE_DIR + "/README.md");
    for (const std::string& doc : files_in(SOURCE_DIR + "/docs", std::regex(".*\\.md"))) texts.push_back(doc);
    static const std::regex copy_zero("\\b[Cc]op(y|ies) +(number +|#)?0\\b");
    for (const std::string& path : texts) {
        const std::string text = read_text(path);
        ASSERT_FALSE(text.empty()) << path;
        std::string flat = text;
        for (char& c : flat)
            if (c == '\n' || c == '\t' || c == '\\' || c == '~') c = ' ';
        for (auto m = std::sregex_iterator(flat.begin(), flat.end(), copy_zero); m != std::sregex_iterator(); ++m) {
            const long line = 1 + std::count(text.begin(), text.begin() + m->position(), '\n');
            ADD_FAILURE() << path << ":" << line << ": \"" << m->str() << "\": the copies are 1 and 2";
        }
    }
}

}  // namespace
