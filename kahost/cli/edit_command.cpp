// `kahost edit`: a curve editor for one image in the browser, served from
// this process on 127.0.0.1, whose curve is the one `kahost map` applies.

#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/edit_server.h"
#include "cli/edit_session.h"
#include "cli/option_numbers.h"
#include "common/host_failure.h"
#include "curves/curve_forms.h"

namespace kahost {

namespace {

const std::string editFooter = std::string("A CURVE is one of\n") + curveFormsHelp() + "or a curve file:\n" +
                               curveFilesHelp() + curveLengthHelp() +
                               "as `kahost map -c` takes them; give one for every colour\n"
                               "channel, or one per colour channel. Without -c the curve starts straight.\n"
                               "\n"
                               "kahost edit prints the page's address, with its token, and opens it in the\n"
                               "desktop's browser unless --no-browser; it serves 127.0.0.1 only, until\n"
                               "Ctrl+C or the page's Quit. Apply writes OUTPUT as\n"
                               "`kahost map -c CURVE... -o OUTPUT IMAGE` would (without -o it is disabled).\n"
                               "\n"
                               "Exit status: 0 when stopped, 2 kahost failed (IMAGE, a curve or OUTPUT\n"
                               "refused, the port taken).\n"
                               "\n"
                               "Examples:\n"
                               "  kahost edit -o bright.jpg photo.jpg\n"
                               "  kahost edit -c gamma:0.8 --no-browser --port 8765 scan.tif\n";

struct EditCommandOptions {
    std::string image;
    std::vector<std::string> curves;
    std::string output;
    std::string bits;
    std::string port;
    bool noBrowser = false;
};

int runEdit(const EditCommandOptions& given, const CLI::App& app)
{
    EditOptions options;
    options.image = given.image;
    options.curves = given.curves;
    options.output = given.output;
    if (app.count("--output") && given.output.empty())
        throw HostFailure("-o", "the output name is empty");
    if (app.count("--bits"))
        options.bits = bitsNumber(given.bits);
    ServeOptions serve;
    if (app.count("--port")) {
        serve.port = wholeNumber(given.port, "--port");
        if (serve.port < 1 || serve.port > 65535)
            throw HostFailure("--port", "must be from 1 to 65535, not " + given.port);
    }
    serve.openBrowser = !given.noBrowser;
    serve.pageFolder = editorPageFolder();
    EditSession session(options);
    return serveEditor(session, serve);
}

}  // namespace

Command addEditCommand(CLI::App& root)
{
    CLI::App* app =
        root.add_subcommand("edit", "Edit IMAGE's curve in the browser over its histogram, then apply or save it.");
    auto options = std::make_shared<EditCommandOptions>();
    app->add_option("-c,--curve", options->curves,
                    "the curve to start from: one for every colour channel, or one per colour channel in order")
        ->type_name("CURVE")
        ->allow_extra_args(false);
    app->add_option("-o,--output", options->output, "the file Apply writes, in the format of its extension")
        ->type_name("OUTPUT");
    app->add_option("--bits", options->bits,
                    "the image's values use the low B bits (12 for 12-bit data in uint16), as for kahost map")
        ->type_name("B");
    app->add_option("--port", options->port, "the port to listen on at 127.0.0.1 (default: a free one)")
        ->type_name("P");
    app->add_flag("--no-browser", options->noBrowser, "print the page's address only, open no browser");
    app->add_option("IMAGE", options->image, "the image to edit the curve of")->required();
    app->footer(editFooter);
    return {app, "kahost edit [-c CURVE]... [-o OUTPUT] [--bits B] [--port P] [--no-browser] [--] IMAGE",
            [app, options] { return runEdit(*options, *app); }};
}

}  // namespace kahost
