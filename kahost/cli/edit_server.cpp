#include "cli/edit_server.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cli/stop_signals.h"
#include "common/host_failure.h"
#include "io/output_file.h"

extern char** environ;

namespace kahost {

namespace {

using nlohmann::json;

// Every file the page has, by the one path it is served at: a request's
// path is looked up here and never used to name a file.
struct PageFile {
    const char* path;
    const char* file;
    const char* type;
};
constexpr PageFile pageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/editor.css", "editor.css", "text/css; charset=utf-8"},
    {"/editor.js", "editor.js", "text/javascript; charset=utf-8"},
    {"/api.js", "api.js", "text/javascript; charset=utf-8"},
    {"/graph.js", "graph.js", "text/javascript; charset=utf-8"},
    {"/curve_text.js", "curve_text.js", "text/javascript; charset=utf-8"},
    {"/preview.js", "preview.js", "text/javascript; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

// Request bodies are curve texts: far below this.
constexpr std::size_t largestBody = std::size_t(1) << 20;
const char* const tokenHeader = "X-Kahost-Token";

std::string base64(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t k = 0; k < bytes.size(); k += 3) {
        const unsigned v = unsigned(bytes[k]) << 16 | (k + 1 < bytes.size() ? unsigned(bytes[k + 1]) << 8 : 0) |
                           (k + 2 < bytes.size() ? unsigned(bytes[k + 2]) : 0);
        text += digits[v >> 18 & 63];
        text += digits[v >> 12 & 63];
        text += k + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
        text += k + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return text;
}

std::string readWhole(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file)
        throw HostFailure(path, "the editor's page is missing: reinstall kahost");
    return text.str();
}

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// The desktop's browser on the page, when there is a desktop; its exit is
// collected on a thread of its own, so that nothing is left a zombie.
void openInBrowser(const std::string& url)
{
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (((display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0)) || !onPath("xdg-open"))
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed == 0)
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

std::vector<std::string> curvesIn(const json& body)
{
    const json& curves = body.at("curves");
    std::vector<std::string> texts;
    for (const json& curve : curves)
        texts.push_back(curve.get<std::string>());
    return texts;
}

void sendJson(httplib::Response& response, const json& value, int status = 200)
{
    response.status = status;
    // cpp-httplib compresses a body typed exactly "application/json" for a
    // browser that accepts brotli, at brotli's slowest setting: five seconds
    // of one core for a 1:1 region's four megabytes, sent to a browser on
    // the same machine. Typed with its charset, the body goes out as it is.
    response.set_content(value.dump(), "application/json; charset=utf-8");
}

void sendFailure(httplib::Response& response, const std::exception& failure)
{
    const auto* host = dynamic_cast<const HostFailure*>(&failure);
    const std::string text =
        host ? host->subject() + ": " + host->reason() : std::string("malformed request: ") + failure.what();
    sendJson(response, json{{"error", text}}, 400);
}

// A handler for a request that carries curves in a JSON body.
template <typename Work>
httplib::Server::Handler withCurves(Work work)
{
    return [work](const httplib::Request& request, httplib::Response& response) {
        try {
            const json body = json::parse(request.body);
            work(body, response);
        } catch (const std::exception& failure) {
            sendFailure(response, failure);
        }
    };
}

const char* className(kaClassID id)
{
    switch (id) {
    case kaUINT8_CLASS: return "uint8";
    case kaUINT16_CLASS: return "uint16";
    case kaSINGLE_CLASS: return "single";
    default: return "double";
    }
}

// The value of cookie `name` in a Cookie header, or empty.
std::string cookieValue(const std::string& header, const std::string& name)
{
    std::stringstream cookies(header);
    for (std::string cookie; std::getline(cookies, cookie, ';');) {
        const std::size_t start = cookie.find_first_not_of(' ');
        if (start != std::string::npos && cookie.compare(start, name.size() + 1, name + "=") == 0)
            return cookie.substr(start + name.size() + 1);
    }
    return "";
}

}  // namespace

std::string editorPageFolder()
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return "";
    const std::string exe(buffer.data(), std::size_t(n));
    const std::size_t slash = exe.rfind('/');
    return exe.substr(0, slash == std::string::npos ? 0 : slash) + "/../share/kahost/editor";
}

int serveEditor(EditSession& session, const ServeOptions& options)
{
    std::vector<std::string> contents;
    for (const PageFile& file : pageFiles)
        contents.push_back(readWhole(options.pageFolder + "/" + file.file));

    httplib::Server server;
    // A thread holds each connection a browser keeps open (six, or more
    // with two tabs): with fewer, a request waits for one to time out.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.set_payload_max_length(largestBody);
    // A response's headers and body go out at once, not 40 ms apart
    // (Nagle's algorithm against the browser's delayed acknowledgement).
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(1);
    server.set_default_headers({{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"}});
    const int port = options.port != 0 ? options.port : server.bind_to_any_port("127.0.0.1");
    if (port <= 0 || (options.port != 0 && !server.bind_to_port("127.0.0.1", options.port)))
        throw HostFailure(options.port != 0 ? "--port" : "edit",
                          "cannot listen on 127.0.0.1" + (options.port != 0 ? ":" + std::to_string(options.port) : ""));
    const std::string token = randomToken();
    const std::string cookie = "kahost_edit_" + std::to_string(port);
    const std::string portText = ":" + std::to_string(port);
    const std::vector<std::string> hosts = {"127.0.0.1" + portText, "localhost" + portText, "[::1]" + portText};

    // Checked before any route: the Host a browser was sent to (against
    // DNS rebinding), the token, and for anything that changes something
    // the page's own Origin (against other sites' forms and scripts).
    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
        const std::string host = request.get_header_value("Host");
        const bool hostKnown = std::find(hosts.begin(), hosts.end(), host) != hosts.end();
        const bool api = request.path.rfind("/api/", 0) == 0;
        bool tokenKnown = sameSecret(request.get_header_value(tokenHeader), token);
        if (!api && !tokenKnown)
            tokenKnown = sameSecret(request.get_param_value("token"), token) ||
                         sameSecret(cookieValue(request.get_header_value("Cookie"), cookie), token);
        const bool reads = request.method == "GET" || request.method == "HEAD";
        const bool originKnown = reads || request.get_header_value("Origin") == "http://" + host;
        if (hostKnown && tokenKnown && originKnown)
            return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content(!hostKnown    ? "unknown Host\n"
                             : !tokenKnown ? "no token or another\n"
                                           : "foreign Origin\n",
                             "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    for (std::size_t k = 0; k < std::size(pageFiles); ++k) {
        const PageFile& file = pageFiles[k];
        const std::string& content = contents[k];
        server.Get(file.path, [&, file](const httplib::Request& request, httplib::Response& response) {
            // The page's own scripts and style sheet carry no token: the
            // cookie set with the page stands for it.
            if (request.has_param("token"))
                response.set_header("Set-Cookie", cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            response.set_content(content, file.type);
        });
    }

    const EditPreview& preview = session.preview();
    server.Get("/api/session", [&](const httplib::Request&, httplib::Response& response) {
        const EditOptions& o = session.options();
        sendJson(response, json{{"image", o.image},
                                {"output", o.output},
                                {"applyRefusal", session.applyRefusal()},
                                {"bits", o.bits},
                                {"curves", o.curves},
                                {"imageWidth", preview.imageWidth},
                                {"imageHeight", preview.imageHeight},
                                {"width", preview.width},
                                {"height", preview.height},
                                {"channels", preview.channels},
                                {"colours", preview.colours},
                                {"alpha", preview.alpha},
                                {"class", className(preview.id)},
                                {"tables", preview.tables},
                                {"histogram", session.histogram()}});
    });
    server.Get("/api/preview", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(reinterpret_cast<const char*>(preview.pixels.data()), preview.pixels.size(),
                             "application/octet-stream");
    });
    server.Post("/api/curves", withCurves([&](const json& body, httplib::Response& response) {
                    const CurveEvaluation evaluation = session.evaluate(curvesIn(body));
                    json channels = json::array();
                    for (const ChannelView& view : evaluation.channels) {
                        json channel{{"x", view.x}, {"y", view.y}};
                        if (!view.table.empty())
                            channel["table"] = base64(view.table);
                        channels.push_back(std::move(channel));
                    }
                    json reply{{"channels", channels}, {"columns", evaluation.columns}};
                    if (!evaluation.pixels.empty())
                        reply["pixels"] = base64(evaluation.pixels);
                    sendJson(response, reply);
                }));
    server.Post("/api/region", withCurves([&](const json& body, httplib::Response& response) {
                    const EditRegion region = session.region(body.at("x").get<std::size_t>(),
                                                             body.at("y").get<std::size_t>(), curvesIn(body));
                    json reply{{"left", region.left},
                               {"top", region.top},
                               {"width", region.width},
                               {"height", region.height},
                               {"pixels", base64(region.pixels)}};
                    if (!region.mapped.empty())
                        reply["mapped"] = base64(region.mapped);
                    sendJson(response, reply);
                }));
    server.Post("/api/apply", withCurves([&](const json& body, httplib::Response& response) {
                    sendJson(response, json{{"message", session.apply(curvesIn(body))}});
                }));
    server.Post("/api/download", withCurves([&](const json& body, httplib::Response& response) {
                    const std::string format = body.at("format").get<std::string>();
                    const std::string bytes = session.download(curvesIn(body), format);
                    response.set_header("Content-Disposition", "attachment; filename=\"curve." + format + "\"");
                    response.set_content(bytes,
                                         format == "npy" ? "application/octet-stream" : "text/plain; charset=utf-8");
                }));
    std::atomic<bool> quit{false};
    server.Post("/api/quit", [&](const httplib::Request&, httplib::Response& response) {
        quit = true;
        sendJson(response, json{{"message", "kahost edit has stopped"}});
    });

    // Temporary files are still removed by a second signal, which
    // StopOnSignals hands on to that cleanup.
    installTemporaryFileCleanup();
    StopOnSignals stop;
    std::atomic<bool> served{false};
    std::thread watcher([&] {
        while (!served && !quit && !StopOnSignals::requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.stop();
    });

    const std::string url = "http://127.0.0.1" + portText + "/?token=" + token;
    std::printf("kahost edit: %s\n", url.c_str());
    std::fflush(stdout);
    if (options.openBrowser)
        openInBrowser(url);
    server.listen_after_bind();
    served = true;
    watcher.join();
    return 0;
}

}  // namespace kahost
