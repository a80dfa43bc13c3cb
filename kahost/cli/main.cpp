// kahost: the command-line host. Runs an extension module on arrays read
// from files or built from curve arguments, as the host itself would.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/failure_text.h"
#include "cli/man_page.h"
#include "cli/version_report.h"
#include "common/printable_text.h"

#ifndef TONELUT_VERSION
#error "the build passes the project's version"
#endif

namespace {

// CLI11's help, with each command's synopsis written out in full: `call`
// hands everything after MODULE to the module, which the parser cannot
// show by itself.
class SynopsisFormatter : public CLI::Formatter {
public:
    // A synopsis `listed` is one of the root's usage lines too.
    void add(const CLI::App* app, const std::string& synopsis, bool listed = true)
    {
        synopses_[app] = {synopsis, listed};
    }

    // The root's usage lines.
    std::vector<std::string> rootSynopses() const
    {
        std::vector<std::string> lines;
        for (const auto& [command, synopsis] : synopses_)
            if (synopsis.second)
                lines.push_back(synopsis.first);
        lines.push_back("kahost --help | kahost COMMAND --help");
        lines.push_back("kahost --version");
        return lines;
    }

    std::string make_usage(const CLI::App* app, std::string) const override
    {
        const auto found = synopses_.find(app);
        if (found != synopses_.end())
            return "usage: " + found->second.first + "\n";
        std::string all = "usage:\n";
        for (const std::string& line : rootSynopses())
            all += "  " + line + "\n";
        return all;
    }

private:
    std::map<const CLI::App*, std::pair<std::string, bool>> synopses_;
};

// Writes the manual pages of kahost and of each command into `folder`, for
// the build to install: kahost.1, kahost-call.1, ...
int writeManPages(const std::string& folder, const CLI::App& root, const SynopsisFormatter& formatter,
                  const std::vector<kahost::Command>& commands)
{
    std::vector<kahost::ManPageSource> pages = {{"kahost", &root, formatter.rootSynopses(), {}}};
    for (const kahost::Command& command : commands) {
        const std::string name = "kahost-" + command.app->get_name();
        pages.front().seeAlso.push_back(name);
        pages.push_back({name, command.app, {command.usage}, {"kahost"}});
    }
    for (const kahost::ManPageSource& page : pages) {
        const std::string path = folder + "/" + page.name + ".1";
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << kahost::manPage(page, formatter, TONELUT_VERSION);
        file.close();
        if (!file) {
            std::fprintf(stderr, "kahost: %s: cannot write\n", kahost::printableText(path).c_str());
            return kahost::exitHostFailure;
        }
    }
    return 0;
}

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
    const std::vector<kahost::Command> commands = {kahost::addCallCommand(root), kahost::addMapCommand(root),
                                                   kahost::addDemoCommand(root), kahost::addCurveCommand(root),
                                                   kahost::addEditCommand(root)};
    for (const kahost::Command& command : commands)
        formatter->add(command.app, command.usage);
    CLI::App* version =
        root.add_subcommand("version", "Print the version, and the module and image libraries kahost would load.");
    formatter->add(version, "kahost version | kahost --version", false);
    // Hidden: the build writes the manual pages with it.
    CLI::App* man = root.add_subcommand("man", "Write the manual pages into DIR.")->group("");
    std::string manFolder;
    man->add_option("DIR", manFolder)->required();
    // What follows a `--` that a command has no positionals for comes back
    // here, and stays as given for that command to take (`call` does).
    // Set after the commands are added, so that they do not inherit it;
    // the footer likewise.
    root.prefix_command();
    root.footer("Example:\n  kahost call -o bright.png tonelut photo.png gamma:0.5");

    std::vector<std::string> words(argv + 1, argv + argc);
    if (!words.empty() && words[0] == "help") {  // `kahost help [COMMAND]`
        words.erase(words.begin());
        words.push_back("--help");
    }
    if (words.size() == 1 && words[0] == "--version")
        words[0] = "version";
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
                std::fprintf(stderr, "kahost: %s: unknown command\n", kahost::printableText(argv[1]).c_str());
            return kahost::exitHostFailure;
        }
        std::fprintf(stderr, "kahost: %s: %s\n", chosen.front()->get_name().c_str(),
                     kahost::printableText(error.what()).c_str());
        return kahost::exitHostFailure;
    }
    for (const kahost::Command& command : commands)
        if (command.app->parsed())
            return command.run();
    if (version->parsed()) {
        std::fputs(kahost::versionReport(TONELUT_VERSION).c_str(), stdout);
        return 0;
    }
    if (man->parsed())
        return writeManPages(manFolder, root, *formatter, commands);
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
