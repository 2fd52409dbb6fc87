/*
 * Hashes, uploads, downloads and copies asset files in parts of up to 8 MiB, each described by its
 * length and SHA-256. The public operations take a lease from the runtime and hand it to every
 * later step, which runs under the session mutex and fails once the lease no longer holds. A
 * Manifest of part lengths and digests, computed from an open file or read from the service's
 * JSON, decides whether an existing copy matches and is handed to the pending file that builds a
 * new one. That pending file needs a fixed order: begin, one append per part in ascending order,
 * then finish.
 */
#include "cloud_media/transfers.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cloud_media/asset_cache.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/result.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"

namespace kd::cloud_media {

namespace {

using cloud_auth::SessionState;

// Runs `f()` as a lease step: under the session mutex, after the lease's re-check.
template <class F>
auto step(CloudRuntime& runtime, const NativeLease& lease, F&& f) {
  // The mutex stays held for as long as f runs, so cloud requests and the hashing in manifest_of
  // are made outside a step.
  return runtime.with_lease(lease, [&](SessionState&) { return f(); });
}

// An empty step, used between pieces of long work that run without the mutex. It only says that
// the lease held at that moment, so whatever must happen under a valid lease belongs inside a step
// of its own.
Status recheck(CloudRuntime& runtime, const NativeLease& lease) {
  return step(runtime, lease, []() -> Status { return ok(); });
}

// A piece buffer of its own pages, given back to the system when it goes: the manifest's pieces
// leave no hole in the heap that the part buffer of the next upload could not use, so hashing the
// parts side by side does not raise the peak memory of an upload.
class MappedPiece {
 public:
  // mmap reports failure as MAP_FAILED, not null. When this throws, no object exists and the
  // destructor does not run, so bytes_ is a real mapping whenever munmap sees it.
  MappedPiece() {
    void* p = ::mmap(nullptr, kHashPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    bytes_ = static_cast<char*>(p);
  }
  ~MappedPiece() { ::munmap(bytes_, kHashPiece); }
  // Two copies would unmap the same pages twice. Deleting the copy also leaves the class without a
  // move, so a piece stays in the scope that made it.
  MappedPiece(const MappedPiece&) = delete;
  MappedPiece& operator=(const MappedPiece&) = delete;
  std::span<char, kHashPiece> span() const { return std::span<char, kHashPiece>(bytes_, kHashPiece); }

 private:
  char* bytes_ = nullptr;
};

}  // namespace

std::uint32_t hash_workers(std::uint32_t parts) {
  // The minimum is taken before narrowing, so the cast cannot cut a large CPU count.
  const auto cores = static_cast<std::uint32_t>(std::min<std::size_t>(tasks::available_cpus(), kHashWorkers));
  // The result counts the calling thread and is at least 1, even for 0 parts. With 3 parts on 8
  // CPUs, cores is 4 and the result is 3; with 64 parts on 2 CPUs it is 2.
  return std::max(1u, std::min({parts, kHashWorkers, cores}));
}

// The cache is opened only to learn its root; the cache object itself ends with this call and just
// the path goes on.
Result<fs::path> account_assets(const fs::path& data_dir, const cloud_auth::AccountNamespace& ns) {
  auto cache = KD_TRY(AccountAssetCache::open(data_dir, ns));
  return cache.root();
}

// Only the exact words "local" and "cloud" are accepted. The cloud folder comes from the namespace
// stored in the lease, so the path belongs to the account the lease was given for.
Result<fs::path> source_root(CloudRuntime& runtime, const NativeLease& lease, std::string_view source) {
  return step(runtime, lease, [&]() -> Result<fs::path> {
    if (source == "local") return runtime.base() / "assets";
    if (source == "cloud") return account_assets(runtime.base(), lease.account_namespace);
    return kd::fail(std::string(code::invalid_source));
  });
}

Result<Manifest> manifest_of(CloudRuntime& runtime, const NativeLease& lease, const AssetReader& reader) {
  const std::uint32_t parts = reader.parts();
  // Each part: the lease re-checked, then its digest, read piece by piece. The parts are hashed
  // side by side on up to kHashWorkers threads (this one and helpers from the blocking pool); the
  // outcome is what reading them in order gives: the first part that fails ends the manifest.
  std::vector<std::optional<Result<Digest>>> digests(parts);
  std::atomic<std::uint32_t> next{1};
  // The lowest part number that failed so far; parts + 1 means none has.
  std::atomic<std::uint32_t> first_failed{parts + 1};
  const auto work = [&] {
    // One buffer per thread, reused for all parts that thread takes.
    const MappedPiece piece;
    // Numbers are handed out in ascending order, so when part 5 fails, parts 1 to 4 have already
    // been taken and still run to their end, while higher ones are no longer started. If part 4
    // then fails too, its error is the one returned. With 0 parts the first number, 1, already
    // ends the loop.
    for (std::uint32_t n = next.fetch_add(1); n <= parts && n < first_failed.load(); n = next.fetch_add(1)) {
      Result<Digest> digest = [&]() -> Result<Digest> {
        KD_TRY(recheck(runtime, lease));
        return reader.part_digest(n, piece.span());
      }();
      if (!digest) {
        std::uint32_t seen = first_failed.load();
        // Lowers first_failed to n unless a lower number is there. A failed exchange reloads seen:
        // if part 5 fails while another thread stores 3, seen becomes 3 and the loop ends with 3
        // kept.
        while (n < seen && !first_failed.compare_exchange_weak(seen, n)) {
        }
      }
      digests[n - 1] = std::move(digest);
    }
  };
  const std::uint32_t workers = hash_workers(parts);
  std::vector<std::future<tasks::Outcome<void>>> helpers;
  // Reserved before the first spawn, so push_back cannot throw on reallocation and lose the future
  // of a task that still refers to this frame.
  helpers.reserve(workers);
  std::string failure;
  try {
    // Counting starts at 1 because this thread is a worker too; with one worker no helper is
    // spawned.
    for (std::uint32_t i = 1; i < workers; ++i) helpers.push_back(tasks::spawn_blocking(work));
    work();
  } catch (...) {
    // The exception is kept as text instead of leaving at once, since unwinding here would destroy
    // the locals that running helpers still use.
    failure = tasks::describe_current_exception();
  }
  // The helpers hold references into this frame: every one is waited for.
  for (auto& helper : helpers) {
    auto outcome = helper.get();
    if (!outcome && failure.empty()) failure = outcome.error();
  }
  // This must come before the slots are read: a worker that threw may have left its slot empty.
  if (!failure.empty()) throw std::runtime_error(failure);

  Manifest manifest;
  manifest.size = reader.size();
  for (std::uint32_t n = 1; n <= parts; ++n) {
    // KD_TRY returns at the first failed part. Slots below it are all filled, and the ones after
    // it, which may be empty, are never dereferenced. A file of 20,000,000 bytes gives lengths
    // 8,388,608, 8,388,608 and 3,222,784.
    manifest.parts.push_back(VerifiedPart{KD_TRY(*digests[n - 1]), part_length(reader.size(), n)});
  }
  return manifest;
}

Result<std::string> asset_info(CloudRuntime& runtime, std::uint64_t expected, std::string_view asset_id,
                               std::string_view source) {
  // The lease comes first and the name is parsed before any path is built from it. The file is
  // hashed between steps, and the JSON is written in a last step, so a lease that ended during
  // hashing yields an error and not a reply.
  const auto lease = KD_TRY_ELSE(runtime.lease(expected), cloud_auth::fail_with);
  auto id = KD_TRY(AssetId::parse(asset_id));
  auto root = KD_TRY(source_root(runtime, lease, source));
  auto reader = KD_TRY(step(runtime, lease, [&] { return AssetReader::open(root, id); }));
  auto manifest = KD_TRY(manifest_of(runtime, lease, reader));
  return step(runtime, lease, [&]() -> Result<std::string> {
    std::string out;
    json::Writer w(out);
    w.begin_object()
        .member("bytes", manifest.size)
        .member("partBytes", kPartBytes)
        .member("partCount", static_cast<std::uint64_t>(manifest.parts.size()))
        .key("parts")
        .begin_array();
    for (std::size_t i = 0; i < manifest.parts.size(); ++i) {
      w.begin_object()
          .member("bytes", manifest.parts[i].bytes)
          .member("partNumber", static_cast<std::uint64_t>(i + 1))
          .member("sha256", digest_hex(manifest.parts[i].sha256))
          .end_object();
    }
    w.end_array().end_object();
    return out;
  });
}

Result<std::string> upload_part(CloudRuntime& runtime, std::uint64_t expected, const UploadPartArgs& args) {
  const auto lease = KD_TRY_ELSE(runtime.lease(expected), cloud_auth::fail_with);
  // Id, digest and name are checked before use: the id becomes a piece of the request path, and
  // the digest text is sent unchanged as a header and compared with the reply.
  KD_TRY(server_id(args.upload_id));
  auto digest = KD_TRY(parse_digest(args.sha256));
  auto id = KD_TRY(AssetId::parse(args.asset_id));
  auto root = KD_TRY(source_root(runtime, lease, args.source));
  auto reader = KD_TRY(step(runtime, lease, [&] { return AssetReader::open(root, id); }));
  std::string part;
  Digest read_digest{};
  // The digest is computed over the very bytes kept in part, so what is compared below is what
  // gets sent.
  KD_TRY(reader.read_part_hashed(args.part_number, part, read_digest));
  if (read_digest != digest) return kd::fail(std::string(code::content_changed));

  const std::string path = "/assets/uploads/" + args.upload_id + "/parts/" + std::to_string(args.part_number);
  auto reply = cloud_auth::send(runtime, lease, "PUT", path, std::string_view(part),
                                {{"Content-Type", "application/octet-stream"}, {"X-Content-SHA256", args.sha256}},
                                kReplyLimit);
  // The length is saved before the buffer is emptied, because both the reply check and the result
  // need it.
  const std::uint64_t length = part.size();
  part.clear();
  // clear() alone keeps the capacity; this asks for up to 8 MiB to be given back before the reply
  // is handled.
  part.shrink_to_fit();
  if (!reply) return kd::fail(std::move(reply.error().text));
  auto judged = KD_TRY(read_reply(*reply));
  return step(runtime, lease, [&]() -> Result<std::string> {
    if (judged.status < 200 || judged.status > 299) return kd::fail(http_failure(judged.status, judged.body));
    const auto& body = judged.body;
    auto number = unsigned_member(body, "partNumber");
    auto stored = unsigned_member(body, "bytes");
    // A 2xx status is not enough: the service must repeat the part number, the length and, below,
    // the digest of what was sent.
    if (!number || *number != args.part_number || !stored || *stored != length) return invalid();
    auto sha = body.find("sha256");
    if (sha == body.end() || !sha->is_string() || sha->get_ref<const json::String&>() != args.sha256) return invalid();
    std::string out;
    json::Writer(out)
        .begin_object()
        .member("bytes", length)
        .member("partNumber", static_cast<std::uint64_t>(args.part_number))
        .member("sha256", args.sha256)
        .end_object();
    return out;
  });
}

Result<Manifest> descriptor(const json::Value& body, std::string_view asset_id) {
  if (!body.is_object()) return invalid();
  auto id = body.find("assetId");
  if (id == body.end() || !id->is_string() || id->get_ref<const json::String&>() != asset_id) return invalid();
  auto size = unsigned_member(body, "bytes");
  if (!size) return invalid();
  auto parts = body.find("parts");
  // The count is limited before any part is parsed; 64 parts of 8 MiB are exactly kMaxAssetBytes.
  if (parts == body.end() || !parts->is_array() || parts->size() > kMaxParts) return invalid();
  Manifest manifest;
  manifest.size = *size;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const auto& part = (*parts)[i];
    auto number = unsigned_member(part, "partNumber");
    auto bytes = unsigned_member(part, "bytes");
    // Parts must be listed as 1, 2, 3 without gaps or repeats, so that parts[n - 1] is part n
    // wherever a Manifest is used.
    if (!number || *number != i + 1 || !bytes) return invalid();
    auto sha = part.find("sha256");
    if (sha == part.end() || !sha->is_string()) return invalid();
    // A malformed digest string keeps its own code, "cloud_invalid_digest", unlike the other
    // refusals in this loop.
    auto digest = KD_TRY(parse_digest(sha->get_ref<const json::String&>()));
    manifest.parts.push_back(VerifiedPart{digest, *bytes});
  }
  KD_TRY(check_manifest(manifest.size, manifest.parts));
  // partBytes and partCount may be absent, but when present they must agree. A null or a string
  // counts as present and is refused.
  if (body.contains("partBytes")) {
    auto pb = unsigned_member(body, "partBytes");
    if (!pb || *pb != kPartBytes) return invalid();
  }
  if (body.contains("partCount")) {
    auto pc = unsigned_member(body, "partCount");
    if (!pc || *pc != manifest.parts.size()) return invalid();
  }
  return manifest;
}

namespace {

// The head of a 206 reply for [first, first + length) of a file of `size` bytes: exactly that
// length announced, that Content-Range, and no encoding but "identity".
bool range_head(const cloud_auth::HeaderList& headers, std::optional<std::uint64_t> announced, std::uint64_t first,
                std::uint64_t length, std::uint64_t size) {
  if (!announced || *announced != length) return false;
  auto range = cloud_auth::find_header(headers, "Content-Range");
  // The end of a Content-Range is inclusive. For first 8,388,608, length 3,222,784 and size
  // 11,611,392 the text is "bytes 8388608-11611391/11611392"; a reply with an unknown total, "*",
  // does not match.
  const std::string expected =
      "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + std::to_string(size);
  if (!range || !text::visible_ascii(*range) || *range != expected) return false;
  // A missing Content-Encoding is fine. A compressed body would not be the bytes that the offsets
  // and digests describe.
  if (auto encoding = cloud_auth::find_header(headers, "Content-Encoding"); encoding && *encoding != "identity") {
    return false;
  }
  return true;
}

// Sends the body of a range reply whose head is right straight into the pending file; any other
// reply stays in memory, where range_bytes judges it.
class PartSink final : public cloud_auth::BodySink {
 public:
  // Keeps a reference to the pending file, which must outlive the sink.
  PartSink(PendingPartDownload& pending, std::uint64_t first, std::uint64_t length, std::uint64_t size)
      : pending_(pending), first_(first), length_(length), size_(size) {}
  bool accept(long status, const cloud_auth::HeaderList& headers, std::optional<std::uint64_t> announced) override {
    // Keeps error bodies out of the pending file: only a 206 with the exact expected head is
    // streamed to it.
    return status == 206 && range_head(headers, announced, first_, length_, size_);
  }
  void take(std::string_view piece) override { pending_.receive(piece); }

 private:
  PendingPartDownload& pending_;
  std::uint64_t first_;
  std::uint64_t length_;
  std::uint64_t size_;
};

}  // namespace

Result<std::string_view> range_bytes(const cloud_auth::CloudReply& reply, std::uint64_t first, std::uint64_t length,
                                     std::uint64_t size) {
  // Anything but 206 is a failure here, even a 200 with the whole file, and is reported as
  // "cloud_http_200" or the like.
  if (reply.status != 206) {
    auto judged = KD_TRY(read_reply(reply));
    return kd::fail(http_failure(judged.status, judged.body));
  }
  if (!range_head(reply.headers, reply.announced_length, first, length, size)) return invalid();
  if (reply.body_failed) return kd::fail(std::string(code::network_unavailable));
  // Bytes count whether they stayed in memory or went to a sink, so the sum must equal the length
  // in both cases. A body that broke off was already reported above as a network failure.
  if (reply.over_limit || reply.body.size() + reply.streamed != length) return invalid();
  // The view does not own its bytes, so the reply must outlive it.
  return reply.body.view();
}

Status verify_existing(CloudRuntime& runtime, const NativeLease& lease, const Folder& folder, const AssetId& name,
                       const Manifest& manifest) {
  auto reader = KD_TRY(step(runtime, lease, [&] { return AssetReader::open_in(folder, name); }));
  // Comparing sizes first spares reading a file that cannot match.
  if (reader.size() != manifest.size) return kd::fail(std::string(code::cached_asset_mismatch));
  std::string buffer;
  for (std::uint32_t n = 1; n <= manifest.parts.size(); ++n) {
    KD_TRY(recheck(runtime, lease));
    KD_TRY(reader.read_part_into(n, buffer));
    const auto& part = manifest.parts[n - 1];
    // A mismatch is only reported; the existing file is neither replaced nor removed here.
    if (buffer.size() != part.bytes || sha256(buffer) != part.sha256) {
      return kd::fail(std::string(code::cached_asset_mismatch));
    }
  }
  // Reading and hashing the last part took time, so the lease is checked once more before the
  // match is reported.
  return recheck(runtime, lease);
}

namespace {

std::string download_reply(std::uint64_t size, const std::string& id) {
  std::string out;
  json::Writer(out).begin_object().member("bytes", size).member("id", id).end_object();
  return out;
}

}  // namespace

Result<std::string> download(CloudRuntime& runtime, std::uint64_t expected, std::string_view local_asset_id,
                             std::string_view asset_id) {
  const auto lease = KD_TRY_ELSE(runtime.lease(expected), cloud_auth::fail_with);
  KD_TRY(server_id(asset_id));
  auto local = KD_TRY(AssetId::parse(local_asset_id));

  const std::string route = "/assets/" + std::string(asset_id);
  const auto reply =
      KD_TRY_ELSE(cloud_auth::send(runtime, lease, "GET", route, std::nullopt, {}, kReplyLimit), cloud_auth::fail_with);
  auto judged = KD_TRY(read_reply(reply));
  // The lease may have ended while the request was under way, so it is checked before the reply is
  // acted on.
  KD_TRY(recheck(runtime, lease));
  if (judged.status != 200) return kd::fail(http_failure(judged.status, judged.body));
  auto manifest = KD_TRY(descriptor(judged.body, asset_id));

  const auto folder = KD_TRY(step(runtime, lease, [&]() -> Result<Folder> {
    auto path = KD_TRY(account_assets(runtime.base(), lease.account_namespace));
    return Folder::open(path);
  }));
  auto present = KD_TRY(entry_kind(folder, local.text()));
  // An entry of whatever kind counts as present and has to pass verify_existing; nothing is
  // downloaded over it.
  if (present) {
    KD_TRY(verify_existing(runtime, lease, folder, local, manifest));
    return step(runtime, lease, [&]() -> Result<std::string> { return download_reply(manifest.size, local.text()); });
  }

  auto pending = KD_TRY(step(runtime, lease, [&] { return PendingPartDownload::begin(folder, local, manifest.size, manifest.parts); }));
  const std::string range_route = route + "/download";
  // The offset of the current part, the sum of the lengths before it. The Range end below is
  // inclusive: lengths 8,388,608 and 1,000 give "bytes=0-8388607" and then
  // "bytes=8388608-8389607".
  std::uint64_t first = 0;
  for (std::uint32_t n = 1; n <= manifest.parts.size(); ++n) {
    const std::uint64_t length = manifest.parts[n - 1].bytes;
    const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
    // A refusal's body is read up to the reply limit however short the part (a small asset, the
    // last part), so it keeps its code and request id.
    const std::size_t read_limit = std::max<std::size_t>(length, kReplyLimit);
    // A range reply whose head is right goes to the file as it arrives; what came is judged after.
    PartSink sink(pending, first, length, manifest.size);
    const auto part = KD_TRY_ELSE(cloud_auth::send_into(runtime, lease, "GET", range_route,
                                                        {{"Range", range}, {"Accept-Encoding", "identity"}}, read_limit, sink),
                                  cloud_auth::fail_with);
    // The returned view is not needed, only the verdict. It must come before append_received,
    // since the sink may already have passed on bytes of a reply that ended short.
    KD_TRY(range_bytes(part, first, length, manifest.size));
    KD_TRY(step(runtime, lease, [&] { return pending.append_received(n); }));
    first += length;
  }
  KD_TRY(step(runtime, lease, [&] { return pending.finish(); }));
  return download_reply(manifest.size, local.text());
}

namespace {

// A temporary file in a folder, removed unless kept.
struct TempFile {
  // Borrowed, not owned: the folder must stay open until this object is gone. In copy_to_device it
  // is declared earlier and therefore destroyed later.
  int dir = -1;
  std::string name;
  files::Fd fd;
  bool keep = false;
  ~TempFile() {
    fd.reset();
    if (!keep && !name.empty()) ::unlinkat(dir, name.c_str(), 0);
  }
};

}  // namespace

Result<std::string> copy_to_device(CloudRuntime& runtime, std::uint64_t expected, std::string_view asset_id) {
  const auto lease = KD_TRY_ELSE(runtime.lease(expected), cloud_auth::fail_with);
  auto id = KD_TRY(AssetId::parse(asset_id));
  auto root = KD_TRY(source_root(runtime, lease, "cloud"));
  auto store = KD_TRY(Folder::open(runtime.base() / "assets"));
  // The copy gets a fresh UUID and keeps only the extension of the cloud asset's name.
  const std::string target = new_uuid() + std::string(id.dotted_extension());
  auto reader = KD_TRY(step(runtime, lease, [&] { return AssetReader::open(root, id); }));

  const std::string storage_failed(code::storage_failed);
  TempFile temp;
  temp.dir = store.fd();
  for (int attempt = 0; attempt < 16 && !temp.fd.valid(); ++attempt) {
    std::string name = ".tmp" + random_name_chars(6);
    // O_EXCL makes an existing name fail with EEXIST, and only that is retried, up to 16 names in
    // all. The name is stored in temp only after success, so its destructor cannot unlink somebody
    // else's file.
    int fd = ::openat(store.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.fd = files::Fd(fd);
      temp.name = std::move(name);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!temp.fd.valid()) return kd::fail(storage_failed);

  std::string buffer;
  for (std::uint32_t n = 1; n <= reader.parts(); ++n) {
    // Reading and writing a part share one step, so the mutex is held for up to 8 MiB of file work
    // at a time.
    KD_TRY(step(runtime, lease, [&]() -> Status {
      KD_TRY(reader.read_part_into(n, buffer));
      if (!files::write_all(temp.fd.get(), buffer)) return kd::fail(storage_failed);
      return ok();
    }));
  }
  KD_TRY(step(runtime, lease, [&]() -> Status {
    // The data is flushed before the rename, so the final name does not appear ahead of its
    // content.
    if (::fsync(temp.fd.get()) != 0) return kd::fail(storage_failed);
    // RENAME_NOREPLACE makes the rename fail if the target exists, where a plain rename would
    // replace it.
    if (::renameat2(store.fd(), temp.name.c_str(), store.fd(), target.c_str(), RENAME_NOREPLACE) != 0) {
      return kd::fail(storage_failed);
    }
    // The temporary name is gone after the rename. If the folder sync below fails, the call
    // reports an error but the file stays under its final name.
    temp.keep = true;
    if (!store.sync()) return kd::fail(storage_failed);
    return ok();
  }));
  std::string out;
  json::write_string(target, out);
  return out;
}

Status copy_local_medium(CloudRuntime& runtime, const NativeLease& lease, const fs::path& local_assets,
                         const Folder& account_folder, const AssetId& id) {
  auto reader = KD_TRY(step(runtime, lease, [&] { return AssetReader::open(local_assets, id); }));
  // Hashing and copying use the same open reader, whose change checks stop the copy if the file's
  // size or modification time moves in between.
  auto manifest = KD_TRY(manifest_of(runtime, lease, reader));
  auto present = KD_TRY(entry_kind(account_folder, id.text()));
  // A copy already in the account folder is accepted only if it matches the local file part by
  // part, so repeating the call after a success writes nothing.
  if (present) return verify_existing(runtime, lease, account_folder, id, manifest);
  auto pending = KD_TRY(step(runtime, lease, [&] { return PendingPartDownload::begin(account_folder, id, manifest.size, manifest.parts); }));
  std::string buffer;
  for (std::uint32_t n = 1; n <= manifest.parts.size(); ++n) {
    KD_TRY(recheck(runtime, lease));
    // The part is read with the mutex free; only appending it to the pending file runs as a step.
    KD_TRY(reader.read_part_into(n, buffer));
    KD_TRY(step(runtime, lease, [&] { return pending.append_part(n, buffer); }));
  }
  KD_TRY(step(runtime, lease, [&] { return pending.finish(); }));
  return ok();
}

}  // namespace kd::cloud_media
