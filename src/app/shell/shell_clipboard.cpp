// The clipboard family of shell services: plain text for pages and the clipboard image as pixels.
// The system clipboard blocks until it answers, so each call runs on the blocking pool; calls are
// taken one at a time.
#include <mutex>

#include "app/state/services.hpp"
#include "app/shell/shell_platform_services.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"

namespace kd::app {

namespace {

std::mutex& clipboard_turn() {
  static std::mutex m;
  return m;
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

Reply image_reply(Result<std::optional<platform::RgbaImage>> image) {
  const auto read = KD_TRY_REPLY(std::move(image));
  if (!read) return Reply::null();
  const auto& img = *read;
  if (img.width == 0 || img.height == 0 || img.rgba.size() != std::uint64_t{img.width} * img.height * 4) {
    return Reply::error("The clipboard image could not be read");
  }
  std::string out;
  out.reserve(8 + img.rgba.size());
  put_u32(out, img.width);
  put_u32(out, img.height);
  out += img.rgba;
  return Reply::bytes(std::move(out));
}

}  // namespace

void run_clipboard_service(Services& services, std::string_view operation, Call call, ReplyFn reply) {
  platform::PageClipboard* clipboard = services.page_clipboard();
  if (clipboard == nullptr) return reply(Reply::error("Clipboard is unavailable"));
  std::function<Reply()> work;
  if (operation == "write_text") {
    auto text = KD_TRY_ELSE(Args(call).string("text"), refused(reply));
    work = [clipboard, text = std::move(text)] { return from_result(clipboard->write_text(text)); };
  } else if (operation == "read_text") {
    work = [clipboard] {
      const auto text = KD_TRY_REPLY(clipboard->read_text());
      return text ? Reply::json(json::Value(*text)) : Reply::null();
    };
  } else {
    work = [clipboard] { return image_reply(clipboard->read_image()); };
  }
  tasks::blocking_pool().post([work = std::move(work), reply] {
    Reply r = Reply::error("Clipboard is unavailable");
    try {
      std::lock_guard turn(clipboard_turn());
      r = work();
    } catch (...) {
      r = Reply::error(tasks::describe_current_exception());
    }
    try {
      reply(std::move(r));
    } catch (...) {
      // A responder must not throw; nothing more can be told to the caller.
    }
  });
}

}  // namespace kd::app
