// The editor's HTTP server: 127.0.0.1 only, every request checked for its
// token and Host (and, when it changes anything, its Origin), the page's
// files from a fixed table, the API over an EditSession.
#pragma once

#include <string>

#include "cli/edit_session.h"

namespace kahost {

struct ServeOptions {
    int port = 0;             // 0: a free one
    bool openBrowser = true;  // xdg-open the page when there is a desktop
    std::string pageFolder;   // where the page's files are
};

// The folder the page's files are installed in, beside kahost:
// BINDIR/../share/kahost/editor, in the build tree as in an installation.
std::string editorPageFolder();

// Serves until SIGINT, SIGTERM, SIGHUP or the page's Quit; returns the exit
// status (0). Raises HostFailure when the port cannot be had or the page's
// files are missing.
int serveEditor(EditSession& session, const ServeOptions& options);

}  // namespace kahost
