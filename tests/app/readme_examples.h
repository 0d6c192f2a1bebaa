#pragma once
// The README's examples as a test reads them: indented blocks whose first
// line starts with "$ " are commands, each followed by the lines it prints;
// a block after a paragraph saying what the engine prints lists lines the
// running engine must print. In an expected line "..." stands for any text.
#include <string>
#include <vector>

struct ExampleCommand {
    std::string command;
    std::vector<std::string> expected;  // lines the command prints, in order
    std::string waitsFor;               // the text of a `tools/wire --until` wait; empty for any other
};

struct ExampleBlock {
    std::vector<ExampleCommand> commands;  // empty for an engine block
    std::vector<std::string> engineLines;  // lines the engine prints, any order
};

std::vector<ExampleBlock> readExampleBlocks(const std::string& markdown);

// The text a `tools/wire` command waits for with --until, in single quotes or
// a bare word; empty for any other command.
std::string untilText(const std::string& command);

// Whether `line` matches `pattern`, "..." in the pattern matching any text.
bool lineMatches(const std::string& pattern, const std::string& line);

// The first expected line that `output` lacks, each looked for after the
// previous one's match; empty when every line is there. A line of "..."
// alone matches nothing and everything.
std::string firstMissingLine(const std::vector<std::string>& expected, const std::string& output);
