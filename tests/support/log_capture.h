#pragma once
// A log sink for tests: keeps every line the logger writes so a test can look for a message.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ardentis/log/logger.h"

namespace testsupport {

class LogCapture {
 public:
  /// Points `logger` at this capture (level trace, so every line is kept).
  explicit LogCapture(ardentis::Logger& logger) : lines_(std::make_shared<Lines>()) {
    logger.setLevel(ardentis::Level::Trace);
    logger.setSink(std::make_unique<Sink>(lines_));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->all;
  }
  /// Whether some line holds `text` (as the logger quotes it: plain texts without escapes).
  bool contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string joined() const {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }
  void clear() {
    std::lock_guard lock(lines_->mu);
    lines_->all.clear();
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
  class Sink final : public ardentis::LogSink {
   public:
    explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    void write(std::string_view line) override {
      std::lock_guard lock(lines_->mu);
      lines_->all.emplace_back(line);
    }

   private:
    std::shared_ptr<Lines> lines_;
  };
  std::shared_ptr<Lines> lines_;
};

}  // namespace testsupport
