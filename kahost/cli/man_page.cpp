#include "cli/man_page.h"

#include <cctype>

namespace kahost {

namespace {

// Text as roff prints it literally: backslashes and minus signs escaped
// (so that options copy as typed), and no line read as a request.
std::string roff(const std::string& text)
{
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \n");
    const std::size_t last = text.find_last_not_of(" \n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + separator.size();
    }
}

// The one-line summary after the page name: "Call MODULE once." becomes
// "call MODULE once", as manual pages write it.
std::string summary(std::string description)
{
    description = trimmed(description);
    if (!description.empty() && description.back() == '.')
        description.pop_back();
    if (description.size() > 1 && std::islower(static_cast<unsigned char>(description[1])))
        description[0] = char(std::tolower(static_cast<unsigned char>(description[0])));
    return description;
}

// Lines kept as written (tables, examples), without the help's indent.
std::string preformatted(const std::vector<std::string>& lines)
{
    std::string out = ".nf\n";
    for (const std::string& line : lines)
        out += roff(line.compare(0, 2, "  ") == 0 ? line.substr(2) : line) + "\n";
    return out + ".fi\n";
}

std::string optionEntry(const CLI::Option* option, const CLI::Formatter& formatter, bool positional)
{
    std::string names;
    for (const std::string& name : split(formatter.make_option_name(option, positional), ","))
        names += (names.empty() ? "" : ", ") + ("\\fB" + roff(trimmed(name)) + "\\fR");
    const std::string value = positional ? "" : trimmed(formatter.make_option_opts(option));
    if (!value.empty())
        names += " \\fI" + roff(value) + "\\fR";
    return ".TP\n" + names + "\n" + roff(trimmed(option->get_description())) + "\n";
}

}  // namespace

std::string manPage(const ManPageSource& source, const CLI::Formatter& formatter, const std::string& version)
{
    const CLI::App& app = *source.app;
    std::string page = ".TH " + roff(upper(source.name)) + " 1 \"\" \"tonelut " + version + "\" \"User Commands\"\n";
    page += ".SH NAME\n" + roff(source.name) + " \\- " + roff(summary(app.get_description())) + "\n";
    page += ".SH SYNOPSIS\n" + preformatted(source.synopses);

    // The footer's paragraphs: its tables and notes belong to the
    // description, its exit status and examples to sections of their own.
    std::string description = ".SH DESCRIPTION\n" + roff(trimmed(app.get_description())) + "\n";
    std::string exitStatus, examples;
    for (const std::string& paragraph : split(trimmed(app.get_footer()), "\n\n")) {
        std::vector<std::string> lines = split(paragraph, "\n");
        if (lines.front() == "Example:" || lines.front() == "Examples:") {
            lines.erase(lines.begin());
            examples += preformatted(lines);
        } else if (paragraph.compare(0, 12, "Exit status:") == 0) {
            std::string text = trimmed(paragraph.substr(12));
            for (char& c : text)
                if (c == '\n')
                    c = ' ';
            exitStatus += roff(text) + "\n";
        } else if (!trimmed(paragraph).empty()) {
            description += ".PP\n" + preformatted(lines);
        }
    }
    page += description;

    const auto visible = [](const CLI::App* command) { return !command->get_group().empty(); };
    const std::vector<const CLI::App*> commands = app.get_subcommands(visible);
    if (!commands.empty()) {
        page += ".SH COMMANDS\n";
        for (const CLI::App* command : commands)
            page +=
                ".TP\n\\fB" + roff(command->get_name()) + "\\fR\n" + roff(trimmed(command->get_description())) + "\n";
    }
    std::string arguments, options;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty())
            continue;
        if (option->nonpositional())
            options += optionEntry(option, formatter, false);
        else
            arguments += optionEntry(option, formatter, true);
    }
    if (!arguments.empty())
        page += ".SH ARGUMENTS\n" + arguments;
    if (!options.empty())
        page += ".SH OPTIONS\n" + options;
    if (!exitStatus.empty())
        page += ".SH EXIT STATUS\n" + exitStatus;
    if (!examples.empty())
        page += ".SH EXAMPLES\n" + examples;
    if (!source.seeAlso.empty()) {
        std::string list;
        for (const std::string& other : source.seeAlso)
            list += (list.empty() ? "" : ",\n") + ("\\fB" + roff(other) + "\\fR(1)");
        page += ".SH SEE ALSO\n" + list + "\n";
    }
    return page;
}

}  // namespace kahost
