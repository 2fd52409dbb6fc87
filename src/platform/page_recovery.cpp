/*
 * Decides between reloading an ended page and giving up on it, and supplies the texts for giving
 * up.
 */
#include "platform/page_recovery.hpp"

namespace kd::platform {

PageRecovery::Step PageRecovery::process_ended(std::chrono::steady_clock::time_point now) {
  if (told_) return Step::nothing;
  // With a 30 s window, endings at 0 s and 40 s both reload, while one at 60 s, 20 s after the
  // last reload, gives up for good.
  if (reloaded_at_ && now - *reloaded_at_ < window_) {
    told_ = true;
    return Step::tell_the_user;
  }
  reloaded_at_ = now;
  return Step::reload;
}

InterfaceStoppedTexts interface_stopped_texts(std::string_view language) {
  if (language == "zh-CN") return {"界面已停止运行，请重新启动岚苇。", "关闭"};
  if (language == "zh-TW") return {"介面已停止運作，請重新啟動岚苇。", "關閉"};
  return {"The interface has stopped. Please restart KelpDawn.", "Close"};
}

}  // namespace kd::platform
