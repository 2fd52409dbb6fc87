#pragma once
// A file written from verified parts: a new temporary file in the target's folder takes the parts
// strictly in order, each checked against its SHA-256 digest before it is written, and is linked
// under the target name only when every part is in and flushed. The target name therefore holds
// the whole file or nothing, and an existing file is never replaced.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_media/transfer.hpp"
#include "core/digest.hpp"

namespace kd::cloud_media {

// Size and part list of an asset must agree: a size of 0 or above 512 MiB is "beta limit"; a part
// count other than the size's, or a part of another length than 8 MiB (the last: what remains),
// is "Invalid cloud download".
Status check_manifest(std::uint64_t size, const std::vector<VerifiedPart>& parts);

class PendingPartDownload {
 public:
  // The temporary file's name: prefix + 6 random letters and digits + suffix.
  static constexpr std::string_view kPrefix = ".download-";
  static constexpr std::string_view kSuffix = ".part";

  // begin_parts_download: checks the manifest, refuses an existing target ("Cloud asset
  // destination already exists") and creates the temporary file ("Cloud file operation failed").
  static Result<PendingPartDownload> begin(const Folder& folder, const AssetId& name, std::uint64_t size,
                                           std::vector<VerifiedPart> parts);
  PendingPartDownload(PendingPartDownload&& other) noexcept;
  PendingPartDownload& operator=(PendingPartDownload&&) = delete;
  ~PendingPartDownload();

  // Part n must be the next one, of the manifest's length and digest; any refusal fails the whole
  // download.
  Status append_part(std::uint32_t n, std::string_view bytes);
  // The next part arriving piece by piece: each piece goes to the temporary file as it comes and
  // is hashed on the way, so a part is never held in memory. append_received then judges what
  // came exactly as append_part judges a whole part (bytes of a refused part stay in the temporary
  // file, which a refusal removes with the rest).
  void receive(std::string_view piece);
  Status append_received(std::uint32_t n);
  // Flushes the file, links it under the target name, flushes the folder and drops the temporary
  // name. The target's path.
  Result<fs::path> finish();

  const std::string& temp_name() const { return temp_name_; }

 private:
  PendingPartDownload() = default;
  void discard();
  // The checks of append_part in their order, with the part's digest match and its write given.
  template <class Matches, class Write>
  Status take_part(std::uint32_t n, std::uint64_t length, Matches&& matches, Write&& write);

  files::Fd dir_;
  fs::path folder_;
  files::Fd file_;
  std::string temp_name_;
  std::string target_;
  std::uint64_t size_ = 0;
  std::vector<VerifiedPart> parts_;
  std::size_t next_ = 0;
  std::uint64_t written_ = 0;
  bool failed_ = false;
  bool done_ = false;
  // The part being received: its running digest, its bytes so far, and whether every one of them
  // reached the file.
  Sha256 receiving_;
  std::uint64_t received_ = 0;
  bool received_written_ = true;
};

// Removes the ".download-*.part" files in the folder that no running download holds (leftovers of
// downloads that were killed); other names are never touched. The number removed.
std::size_t remove_abandoned_downloads(const fs::path& folder);

// A new name of `length` random letters and digits.
std::string random_name_chars(std::size_t length);

}  // namespace kd::cloud_media
