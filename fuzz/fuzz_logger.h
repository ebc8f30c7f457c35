#pragma once
// The agent's logger for fuzz targets: every line is formatted (that code runs) and dropped.
#include <memory>
#include <string_view>

#include "ardentis/log/logger.h"

namespace fuzz {

/// Lines are formatted by the logger (that code runs) and then dropped.
class DropSink : public ardentis::LogSink {
 public:
  void write(std::string_view) override {}
};

/// A logger at trace level writing nowhere.
inline ardentis::Logger& quietLogger() {
  static ardentis::Logger* logger = [] {
    auto* l = new ardentis::Logger();
    l->setLevel(ardentis::Level::Trace);
    l->setSink(std::make_unique<DropSink>());
    return l;
  }();
  return *logger;
}

}  // namespace fuzz
