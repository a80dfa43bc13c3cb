// The commands of kahost. Each declares its options on the shared parser
// and hands back what runs it once the command line has been parsed.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace kahost {

constexpr int exitModuleError = 1;
constexpr int exitHostFailure = 2;

struct Command {
    CLI::App* app;             // the command's own parser, a subcommand of the root
    std::string usage;         // its synopsis, such as "kahost demo [DIR]"
    std::function<int()> run;  // returns the exit status
};

Command addCallCommand(CLI::App& root);
Command addMapCommand(CLI::App& root);
Command addDemoCommand(CLI::App& root);
Command addCurveCommand(CLI::App& root);
Command addEditCommand(CLI::App& root);

}  // namespace kahost
