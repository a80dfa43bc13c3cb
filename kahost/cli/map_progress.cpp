#include "cli/map_progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "common/printable_text.h"

namespace kahost {

namespace {

double secondsOf(std::chrono::steady_clock::duration time) { return std::chrono::duration<double>(time).count(); }

std::string clockText(double seconds)
{
    const long s = long(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::FILE* ownStandardError()
{
    const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (file == nullptr && fd >= 0)
        ::close(fd);
    return file != nullptr ? file : stderr;
}

// Returns to the start of the line and clears it.
const char* const clearLine = "\r\033[K";

}  // namespace

MapProgress::MapProgress(std::size_t total, bool onTerminal)
    : out_(ownStandardError()), total_(total), onTerminal_(onTerminal)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        redrawLocked();
    }
    if (!onTerminal_)
        return;
    try {
        ticker_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!finished_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; }))
                redrawLocked();
        });
    } catch (const std::system_error&) {
        // Without a thread to spare the line is redrawn as files finish.
    }
}

MapProgress::~MapProgress()
{
    stopTicking();
    if (out_ != stderr)
        std::fclose(out_);
}

void MapProgress::stopTicking()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
}

void MapProgress::report(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Lines carry names found in folders and libraries' words about files.
    std::fprintf(out_, "%s%s\n", onTerminal_ ? clearLine : "", printableText(line).c_str());
    redrawLocked();
    std::fflush(out_);
}

void MapProgress::fileDone(bool written)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++(written ? written_ : failed_);
    redrawLocked();
}

void MapProgress::spent(Stage stage, std::chrono::steady_clock::duration time)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stageTime_[int(stage)] += time;
}

void MapProgress::redrawLocked()
{
    if (!onTerminal_)
        return;
    const std::size_t done = written_ + failed_;
    const double elapsed = secondsOf(std::chrono::steady_clock::now() - start_);
    std::string line = std::to_string(done) + "/" + std::to_string(total_) + " files";
    if (done > 0 && elapsed > 0) {
        const double rate = double(done) / elapsed;
        char text[64];
        std::snprintf(text, sizeof text, ", %.1f images/s", rate);
        line += text + (", " + clockText(double(total_ - done) / rate) + " left");
    }
    std::fprintf(out_, "%s%s", clearLine, line.c_str());
    std::fflush(out_);
}

void MapProgress::finish(bool interrupted)
{
    stopTicking();
    std::lock_guard<std::mutex> lock(mutex_);
    const double elapsed = secondsOf(std::chrono::steady_clock::now() - start_);
    std::fprintf(
        out_,
        "%smapped %zu of %zu files, %zu failed%s, in %.2f s (read %.2f s, map %.2f s, write %.2f s, flush %.2f s)\n",
        onTerminal_ ? clearLine : "", written_, total_, failed_, interrupted ? ", interrupted" : "", elapsed,
        secondsOf(stageTime_[0]), secondsOf(stageTime_[1]), secondsOf(stageTime_[2]), secondsOf(stageTime_[3]));
    std::fflush(out_);
}

}  // namespace kahost
