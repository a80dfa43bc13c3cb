// `kahost demo`: the module on a built-in image, pictures written to DIR.

#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/demo.h"

namespace kahost {

Command addDemoCommand(CLI::App& root)
{
    CLI::App* app = root.add_subcommand("demo",
                                        "Equalize a built-in low-contrast image and write input.png, output.png "
                                        "and figure.png into DIR.");
    auto folder = std::make_shared<std::string>("tonelut-demo");
    app->add_option("DIR", *folder, "the folder to write into (default tonelut-demo)");
    return {app, "kahost demo [DIR]", [folder] { return runDemo(*folder); }};
}

}  // namespace kahost
