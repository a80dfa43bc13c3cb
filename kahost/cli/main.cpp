// kahost: the command-line host. Runs an extension module on arrays read
// from files or built from curve arguments, as the host itself would.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "failure_text.h"

namespace {

// CLI11's help, with each command's synopsis written out in full: `call`
// hands everything after MODULE to the module, which the parser cannot
// show by itself.
class SynopsisFormatter : public CLI::Formatter {
public:
    void add(const CLI::App* app, const std::string& synopsis) { synopses_[app] = synopsis; }

    std::string make_usage(const CLI::App* app, std::string) const override
    {
        const auto found = synopses_.find(app);
        if (found != synopses_.end())
            return "usage: " + found->second + "\n";
        std::string all = "usage:\n";
        for (const auto& [command, synopsis] : synopses_)
            all += "  " + synopsis + "\n";
        return all + "  kahost --help | kahost COMMAND --help\n";
    }

private:
    std::map<const CLI::App*, std::string> synopses_;
};

// Output that could not be written (a full disk, a closed pipe) is a
// failure, never a silent success.
int checkedStandardOutput(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kahost: standard output: cannot write: %s\n", std::strerror(errno));
        return kahost::exitHostFailure;
    }
    return status;
}

int runCommandLine(int argc, char** argv)
{
    CLI::App root("Runs an extension module on arrays read from files, as the host itself would.", "kahost");
    auto formatter = std::make_shared<SynopsisFormatter>();
    root.formatter(formatter);
    root.require_subcommand(1);
    root.footer("Example:\n  kahost call -o bright.png tonelut photo.png gamma:0.5");
    const std::vector<kahost::Command> commands = {kahost::addCallCommand(root), kahost::addMapCommand(root),
                                                   kahost::addDemoCommand(root), kahost::addCurveCommand(root)};
    for (const kahost::Command& command : commands)
        formatter->add(command.app, command.usage);
    // What follows a `--` that a command has no positionals for comes back
    // here, and stays as given for that command to take (`call` does).
    // Set after the commands are added, so that they do not inherit it.
    root.prefix_command();

    std::vector<std::string> words(argv + 1, argv + argc);
    if (!words.empty() && words[0] == "help") {  // `kahost help [COMMAND]`
        words.erase(words.begin());
        words.push_back("--help");
    }
    std::reverse(words.begin(), words.end());  // CLI11 takes its words last first
    try {
        root.parse(words);
    } catch (const CLI::CallForHelp&) {
        std::fputs(root.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& error) {
        const auto chosen = root.get_subcommands();
        if (chosen.empty()) {
            std::fputs(formatter->make_usage(&root, "").c_str(), stderr);
            if (argc > 1)
                std::fprintf(stderr, "kahost: %s: unknown command\n", argv[1]);
            return kahost::exitHostFailure;
        }
        std::fprintf(stderr, "kahost: %s: %s\n", chosen.front()->get_name().c_str(), error.what());
        return kahost::exitHostFailure;
    }
    for (const kahost::Command& command : commands)
        if (command.app->parsed())
            return command.run();
    return kahost::exitHostFailure;
}

}  // namespace

int main(int argc, char** argv)
{
    int status = kahost::exitHostFailure;
    try {
        status = runCommandLine(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "%s\n", kahost::failureLine(std::current_exception(), "").c_str());
    }
    return checkedStandardOutput(status);
}
