/*
 * Builds the complete text in memory, then hands it to common::writeFileAtomic and returns that
 * call's result unchanged.
 */
#include "ardentis/discovery/files.h"

#include "ardentis/evaluation/threshold_files.h"
#include "common/io.h"

namespace ardentis::discovery {

std::expected<void, std::string> writeToFile(const std::string& filename,
                                             const std::vector<std::string>& lines) {
  // An empty list gives empty content, so the file is then replaced by an empty one.
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  return common::writeFileAtomic(filename, content, 0666);
}

std::expected<void, std::string> writeThresholdFile(const std::string& filename,
                                                    const evaluation::Thresholds& thresholds) {
  return common::writeFileAtomic(filename, evaluation::thresholdsFileText(thresholds), 0666);
}

}  // namespace ardentis::discovery
