// A command's manual page, written in roff from the very parser that
// prints its --help, so that the two cannot drift apart.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace kahost {

struct ManPageSource {
    std::string name;                   // the page's name: "kahost", "kahost-call"
    const CLI::App* app;                // the parser of the command
    std::vector<std::string> synopses;  // its usage lines
    std::vector<std::string> seeAlso;   // other pages, such as "kahost-call"
};

// The page: NAME and DESCRIPTION from the parser's description, SYNOPSIS,
// COMMANDS (of the root), ARGUMENTS and OPTIONS from the parser, and its
// help footer split by paragraph into DESCRIPTION, EXIT STATUS and
// EXAMPLES. `formatter` names the options as --help does.
std::string manPage(const ManPageSource& source, const CLI::Formatter& formatter, const std::string& version);

}  // namespace kahost
