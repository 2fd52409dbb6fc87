#pragma once
// An in-memory clipboard for tests and kdcall. The program's own writes replace the content; test
// controls put content there as another application would, and inject the clipboard's faults.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pasteboard.hpp"

namespace kd::platform::fake {

class FakePasteboard final : public Pasteboard {
 public:
  // What the clipboard holds. An image is either pixels the program wrote (offered as a PNG of
  // them, as GTK offers a picture among its image types) or pictures another application left:
  // each a type name and the bytes offered under it.
  struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
  };
  struct Content {
    std::optional<std::string> plain;
    std::optional<std::string> html;
    std::vector<std::string> files;
    std::optional<Image> image;
    std::vector<std::pair<std::string, std::string>> pictures;
  };

  Status clear() override;
  Result<PasteboardWrite> write_text(std::string_view plain, std::string_view html) override;
  Result<PasteboardWrite> write_files(const std::vector<std::string>& paths) override;
  Result<PasteboardWrite> write_image(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> rgba) override;
  Result<std::vector<std::string>> read_files() override;
  Result<PasteboardText> read_text() override;
  Result<std::optional<std::string>> read_image() override;

  // Another application replaces the content.
  void set_foreign_text(std::optional<std::string> plain, std::optional<std::string> html = std::nullopt);
  void set_foreign_files(std::vector<std::string> paths);
  void set_foreign_png(std::string png);  // offered as "image/png" alone
  void set_foreign_pictures(std::vector<std::pair<std::string, std::string>> pictures);
  void set_foreign_empty();

  Content content() const;
  // How many times the program changed the content (clears and writes, refused ones included).
  int program_changes() const;

  // Faults. Every call fails with `unreachable` when it is set.
  struct Faults {
    std::optional<std::string> unreachable = std::nullopt;
    bool refuse_writes = false;         // writes clear the content, then are refused
    bool unconvertible_images = false;  // image writes fail to convert (content left cleared)
    bool hide_plain_text = false;       // read_text reports no plain text
    std::optional<std::string> file_read_failure = std::nullopt;  // read_files fails with this text
  };
  void set_faults(Faults faults);

 private:
  mutable std::mutex mutex_;
  Content content_;
  Faults faults_;
  int program_changes_ = 0;
};

}  // namespace kd::platform::fake
