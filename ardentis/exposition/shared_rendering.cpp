#include "ardentis/exposition/exposition.h"

namespace ardentis::exposition {

SharedRendering::Text SharedRendering::render(Format format,
                                              const std::function<std::string()>& write) {
  std::shared_future<Text>& slot = running_[static_cast<size_t>(format)];
  std::promise<Text> mine;
  std::shared_future<Text> theirs;
  {
    std::lock_guard lock(mu_);
    if (slot.valid())
      theirs = slot;
    else
      slot = mine.get_future().share();
  }
  if (theirs.valid()) {
    ++shared_;
    return theirs.get();
  }
  // Whoever joined holds its own copy of the future: the slot can be emptied before the value is
  // set, and a caller arriving after that renders anew.
  auto done = [&] {
    std::lock_guard lock(mu_);
    slot = {};
  };
  Text text;
  try {
    text = std::make_shared<const std::string>(write());
  } catch (...) {
    done();
    mine.set_exception(std::current_exception());
    throw;
  }
  done();
  mine.set_value(text);
  return text;
}

}  // namespace ardentis::exposition
