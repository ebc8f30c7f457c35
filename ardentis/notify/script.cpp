// The script action: the configured command template is split into words before any placeholder
// is replaced, and the words run without a shell, so values (process names, mount points, tags)
// stay data whatever characters they hold.
#include "ardentis/notify/notify.h"

namespace ardentis::notify {

std::expected<std::vector<std::string>, std::string> splitCommandWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::unexpected("unterminated single quote");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size()) {
          const char n = text[j + 1];
          if (n == '"' || n == '\\' || n == '$' || n == '`') {
            word.push_back(n);
            ++j;
            continue;
          }
          if (n == '\n') {
            ++j;
            continue;
          }
        }
        word.push_back(text[j]);
      }
      if (j >= text.size()) return std::unexpected("unterminated double quote");
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::unexpected("trailing backslash");
      if (text[i + 1] != '\n') word.push_back(text[i + 1]);
      ++i;
    } else {
      word.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::expected<std::vector<std::string>, std::string> scriptWords(const ScriptAction& script) {
  if (script.text.empty()) return std::vector<std::string>{};
  // Without a template (a caller that only has the replaced text) the text is split as it is.
  const std::string& templ = script.templ.empty() ? script.text : script.templ;
  auto words = splitCommandWords(templ);
  if (!words) return words;
  evaluation::PlaceholderValues values;
  if (!script.templ.empty()) {
    values.reserve(script.values.size());
    for (const auto& [k, v] : script.values) values.emplace_back(k, v);
  }
  for (auto& w : *words) w = evaluation::replacePlaceholders(w, values);
  // A program name that became empty cannot run; nothing is run then.
  if (words->empty() || words->front().empty()) return std::vector<std::string>{};
  return words;
}

}  // namespace ardentis::notify
