// A datagram forwarder that delays and drops: a slow, lossy path where the kernel has no
// netem. Shared by the tests and the benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace quillet::p2p::testing_support {

// Forwards datagrams between two sockets after a delay, losing some: the path's delay and
// loss where the kernel has no netem. Each side is told the other is at this box.
class DelayLine {
 public:
  DelayLine(const std::string& ip, std::uint32_t delay_ms, double loss)
      : delay_(delay_ms), loss_(loss), rng_(11) {
    for (int i = 0; i < 2; ++i) {
      fd_[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("delay line bind");
      }
      socklen_t len = sizeof a;
      ::getsockname(fd_[i], reinterpret_cast<sockaddr*>(&a), &len);
      port_[i] = ntohs(a.sin_port);
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayLine() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : fd_) ::close(fd);
    ::close(stop_);
  }
  // Side i sends to port(i); what arrives there leaves from the other socket for the other
  // side, which so hears of side i at that socket.
  int port(int side) const { return port_[side]; }
  void SetReal(int side, const std::string& ip, int port) {
    std::lock_guard lock(mutex_);
    real_[side] = {};
    real_[side].sin_family = AF_INET;
    real_[side].sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &real_[side].sin_addr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    int out;  // socket it leaves from
    int to;   // side it goes to
    std::string data;
  };
  void Run() {
    char buffer[65536];
    while (true) {
      int wait = 50;
      if (!held_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            held_.begin()->first.first - Clock::now());
        wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd p[3] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}, {stop_, POLLIN, 0}};
      ::poll(p, 3, wait);
      if (p[2].revents) return;
      for (int i = 0; i < 2; ++i) {
        while (true) {
          ssize_t n = ::recv(fd_[i], buffer, sizeof buffer, 0);
          if (n < 0) break;
          if (std::uniform_real_distribution<>(0, 1)(rng_) < loss_) continue;
          held_.emplace(std::make_pair(Clock::now() + std::chrono::milliseconds(delay_), ++order_),
                        Held{fd_[1 - i], i == 0 ? 1 : 0, std::string(buffer, std::size_t(n))});
        }
      }
      while (!held_.empty() && held_.begin()->first.first <= Clock::now()) {
        const Held& h = held_.begin()->second;
        sockaddr_in to;
        {
          std::lock_guard lock(mutex_);
          to = real_[h.to];
        }
        if (to.sin_port != 0) {
          ::sendto(h.out, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
        }
        held_.erase(held_.begin());
      }
    }
  }

  std::uint32_t delay_;
  double loss_;
  std::mt19937 rng_;
  int fd_[2] = {-1, -1};
  int port_[2] = {0, 0};
  int stop_ = -1;
  std::mutex mutex_;
  sockaddr_in real_[2] = {};
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, Held> held_;
  std::uint64_t order_ = 0;
  std::thread thread_;
};

}  // namespace quillet::p2p::testing_support
