#pragma once
// A listener on the log's debug port (127.0.0.1:6600) for tests that check
// the datagram copy of log lines.
//
// What it keeps true: one listener at a time holds the port (test programs
// running in parallel wait for it instead of sharing it), and it reads all
// the time, so other programs' lines never fill the socket's buffer and push
// the test's own datagrams out. Every client on the machine may send here,
// so checks look for the test's own lines; `keepIf` limits what is kept to
// datagrams holding that text (empty: all).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

class DebugPortListener {
public:
    // Tries to bind for attempts x 50 ms.
    explicit DebugPortListener(std::string keepIf = "", int attempts = 300) : keepIf_(std::move(keepIf)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(6600);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int attempt = 0; attempt < attempts && !bound_; ++attempt) {
            bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            if (!bound_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (bound_) reader_ = std::thread([this] { readLoop(); });
    }
    ~DebugPortListener() {
        stop();
        close(fd_);
    }
    DebugPortListener(const DebugPortListener&) = delete;
    DebugPortListener& operator=(const DebugPortListener&) = delete;

    bool bound() const { return bound_; }
    // Everything kept until a moment after the call; the listener stops.
    std::vector<std::string> drain() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop();
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // Whether a datagram came as the log sends a line: `level`, the stamp,
    // then exactly `text`.
    bool received(char level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::regex expected(std::string(1, level) + "\\[\\d+\\.\\d{5}\\] ");
        for (const std::string& d : received_) {
            if (d.size() > text.size() && d.compare(d.size() - text.size(), text.size(), text) == 0 &&
                std::regex_match(d.substr(0, d.size() - text.size()), expected))
                return true;
        }
        return false;
    }

private:
    void readLoop() {
        pollfd p{fd_, POLLIN, 0};
        std::string d(70000, 0);
        while (!stopping_) {
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = recv(fd_, d.data(), d.size(), 0);
            if (n < 0) continue;
            const std::size_t length = static_cast<std::size_t>(n);
            if (!keepIf_.empty() && d.find(keepIf_) >= length) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            received_.emplace_back(d.data(), length);
        }
    }
    void stop() {
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
    }

    std::string keepIf_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

}  // namespace testutil
