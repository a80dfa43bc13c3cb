// What `kahost map` tells as it goes: a failure line per file, a progress
// line redrawn in place when standard error is a terminal, and a summary.
// Safe to use from every worker at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace kahost {

enum class Stage { read, map, write, flush };

class MapProgress {
public:
    MapProgress(std::size_t total, bool onTerminal);
    ~MapProgress();
    MapProgress(const MapProgress&) = delete;
    MapProgress& operator=(const MapProgress&) = delete;

    // A line about one file, printed above the progress line.
    void report(const std::string& line);
    // One file finished, written or failed.
    void fileDone(bool written);
    // Time a worker spent in one stage of one file.
    void spent(Stage stage, std::chrono::steady_clock::duration time);

    // The one-line summary; the progress line is cleared first.
    void finish(bool interrupted);

private:
    void redrawLocked();
    void stopTicking();

    // Standard error as it was when the run began, on a descriptor of its
    // own: while an image codec runs, the process's standard error is sent
    // elsewhere for a moment, and lines from the other workers must not be
    // lost with it.
    std::FILE* out_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    const std::size_t total_;
    const bool onTerminal_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::size_t written_ = 0;
    std::size_t failed_ = 0;
    std::chrono::steady_clock::duration stageTime_[4] = {};
    // Redraws the line every second on a terminal, so that the time left
    // moves on while large files are being worked on.
    std::thread ticker_;
};

}  // namespace kahost
