/*
 * Turns the README's markdown into runnable examples and compares what a run printed with what the
 * README shows. readExampleBlocks cuts the text into indented blocks: one that opens with "$ "
 * becomes commands with their expected lines, one announced by a paragraph about the engine
 * becomes engine lines, and any other is dropped. firstMissingLine then checks such lines against
 * real output, using lineMatches for each pair.
 */
#include "tests/app/readme_examples.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool isIndented(const std::string& line) { return line.rfind("    ", 0) == 0; }

std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether the paragraph that ends just before line `at` says what the engine prints.
bool introducesEngineLines(const std::vector<std::string>& lines, size_t at) {
    // Built from the bottom up, each line joined with a space, so a phrase broken across two lines
    // is still found.
    std::string paragraph;
    // A block starts after a blank line; the paragraph ends just before that.
    for (size_t i = at > 0 ? at - 1 : 0; i > 0 && !lines[i - 1].empty() && !isIndented(lines[i - 1]); --i)
        paragraph = lines[i - 1] + " " + paragraph;
    paragraph = lowered(paragraph);
    const bool says = paragraph.find("the engine prints") != std::string::npos ||
                      paragraph.find("the engine has printed") != std::string::npos;
    // The join leaves a space at the end, so the colon is looked for at the last character that is
    // not a space.
    return says && paragraph.find_last_not_of(' ') != std::string::npos &&
           paragraph[paragraph.find_last_not_of(' ')] == ':';
}

ExampleBlock commandBlock(const std::vector<std::string>& body) {
    ExampleBlock block;
    // The caller passes only bodies whose first line starts with "$ ", so there is a command to
    // attach to before any output line comes.
    for (const std::string& line : body) {
        if (line.rfind("$ ", 0) == 0) block.commands.push_back({line.substr(2), {}, untilText(line.substr(2))});
        else if (!line.empty()) block.commands.back().expected.push_back(line);
    }
    return block;
}

}  // namespace

std::vector<ExampleBlock> readExampleBlocks(const std::string& markdown) {
    const std::vector<std::string> lines = splitLines(markdown);
    std::vector<ExampleBlock> blocks;
    for (size_t i = 0; i < lines.size();) {
        // A block must open the text or follow a blank line. An indented line directly under prose
        // is skipped, and so are the indented lines below it.
        if (!isIndented(lines[i]) || (i > 0 && !lines[i - 1].empty())) {
            ++i;
            continue;
        }
        const size_t start = i;
        std::vector<std::string> body;
        for (; i < lines.size() && isIndented(lines[i]); ++i) body.push_back(lines[i].substr(4));
        if (body.front().rfind("$ ", 0) == 0) blocks.push_back(commandBlock(body));
        else if (introducesEngineLines(lines, start)) blocks.push_back({{}, body});
    }
    return blocks;
}

std::string untilText(const std::string& command) {
    static const std::string kOption = "--until ";
    const size_t option = command.find(kOption);
    // The command must begin with the tool itself: a shell loop such as "until tools/wire --until
    // ..." gives "".
    if (command.rfind("tools/wire ", 0) != 0 || option == std::string::npos) return "";
    const size_t from = option + kOption.size();
    if (command.compare(from, 1, "'") == 0) {
        const size_t end = command.find('\'', from + 1);
        return end == std::string::npos ? "" : command.substr(from + 1, end - from - 1);
    }
    // With no space after the word, find returns npos and substr cuts the oversized count at the
    // end of the command.
    return command.substr(from, command.find(' ', from) - from);
}

bool lineMatches(const std::string& pattern, const std::string& line) {
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        const size_t dots = pattern.find("...", from);
        parts.push_back(pattern.substr(from, dots == std::string::npos ? std::string::npos : dots - from));
        if (dots == std::string::npos) break;
        from = dots + 3;
    }
    if (parts.size() == 1) return line == pattern;
    if (line.rfind(parts.front(), 0) != 0) return false;
    size_t at = parts.front().size();
    // Taking the earliest place for each middle part leaves the most room for the parts after it.
    for (size_t k = 1; k + 1 < parts.size(); ++k) {
        at = line.find(parts[k], at);
        if (at == std::string::npos) return false;
        at += parts[k].size();
    }
    const std::string& last = parts.back();
    // The size check stops the last part from reusing characters already matched: "ab...ba"
    // against "aba" has at = 2 and needs 4 characters, but the line has 3.
    return line.size() >= at + last.size() && line.compare(line.size() - last.size(), last.size(), last) == 0;
}

std::string firstMissingLine(const std::vector<std::string>& expected, const std::string& output) {
    const std::vector<std::string> lines = splitLines(output);
    auto next = lines.begin();
    for (const std::string& pattern : expected) {
        // A line of "..." alone says only that the command may print more.
        if (pattern == "...") continue;
        next = std::find_if(next, lines.end(), [&](const std::string& line) { return lineMatches(pattern, line); });
        if (next == lines.end()) return pattern;
        // Moves past the matched line, so a pattern listed twice needs two lines of output.
        ++next;
    }
    return "";
}
