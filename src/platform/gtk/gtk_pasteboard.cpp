/*
 * Reads and writes the system clipboard from any thread by running each request on the GTK main
 * loop while the caller waits for its answer. A write builds an Offer and a target list there and
 * gives the Offer to GTK, which calls back for the bytes when they are requested and frees it when
 * ownership ends. A read is a chain of asynchronous GTK requests, with a heap-allocated record
 * passed from callback to callback as user data. Each callback takes the record into a unique_ptr
 * at once and releases it only when starting the next request; the last one finishes the shared
 * answer.
 */
#include "platform/gtk/gtk_pasteboard.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/gtk/main_loop.hpp"

namespace kd::platform::gtk {

namespace {

constexpr std::string_view kNoDisplayText = "Clipboard is unavailable: no display";
constexpr std::string_view kNoAnswerText = "Clipboard did not answer";
constexpr std::string_view kFailedText = "Clipboard request failed";
constexpr std::string_view kUndeliveredImageText = "The clipboard image could not be read";

constexpr const char* kHtmlTarget = "text/html";
constexpr const char* kUriListTarget = "text/uri-list";
constexpr const char* kGnomeCopiedTarget = "x-special/gnome-copied-files";

// ---- Running a request on the main loop -------------------------------------------------------

// The answer of one request, given on the main thread by the request or one of its callbacks.
template <class T>
using Pending = Answer<Result<T>>;

template <class T>
using Starter = std::function<void(const std::shared_ptr<Pending<T>>&)>;

// Runs `start` on the main loop and waits for the answer it (or one of the callbacks it sets up)
// gives; a request that throws answers "Clipboard request failed".
template <class T>
Result<T> on_main_loop(std::thread::id main_thread, std::chrono::milliseconds limit, Starter<T> start) {
  // The answer is held jointly by this call and by the callbacks, so a reply that arrives after
  // the time limit still finds a live object to finish.
  auto answer =
      post_and_wait<Result<T>>(main_thread, limit, [start = std::move(start)](const std::shared_ptr<Pending<T>>& p) {
        try {
          start(p);
        } catch (...) {
          // Answering here ends the caller's wait at once instead of leaving it to run into the
          // time limit.
          p->finish(fail(std::string(kFailedText)));
        }
      });
  // An empty outer result means that no answer came in time. An error from the request itself is
  // in the inner result and is passed on unchanged.
  if (!answer) return fail(std::string(kNoAnswerText));
  return std::move(*answer);
}

GtkClipboard* system_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// ---- Offering content ---------------------------------------------------------------------------

enum Info : guint { kHtmlInfo = 1, kTextInfo, kUriListInfo, kGnomeCopiedInfo, kImageInfo };

// What the program offers while it owns the clipboard; freed when ownership ends.
struct Offer {
  // Each kind of write fills only its own fields, and the targets registered with the offer decide
  // which of them offer_get reads.
  std::string plain;
  std::string html;
  std::vector<std::string> uris;
  // The offer owns one reference, dropped in the destructor.
  GdkPixbuf* pixbuf = nullptr;
  ~Offer() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};

// Replies under the very type that was requested, in units of 8 bits, so one helper serves the
// HTML, address-list and GNOME targets. GTK copies the bytes.
void set_bytes(GtkSelectionData* data, const std::string& bytes) {
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

// GTK calls this for each request while the offer holds the clipboard, possibly many times, so the
// offer is only read. `info` is the number its target was registered with.
void offer_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  try {
    const auto* offer = static_cast<const Offer*>(user);
    switch (info) {
      case kHtmlInfo: set_bytes(data, offer->html); break;
      // GTK converts the UTF-8 text to whichever text target was requested.
      case kTextInfo: gtk_selection_data_set_text(data, offer->plain.data(), static_cast<gint>(offer->plain.size())); break;
      case kUriListInfo: {
        std::string list;
        // Each address ends in CRLF, the last one included.
        for (const auto& uri : offer->uris) list.append(uri).append("\r\n");
        set_bytes(data, list);
        break;
      }
      case kGnomeCopiedInfo: {
        std::string list = "copy";
        for (const auto& uri : offer->uris) list.append("\n").append(uri);
        set_bytes(data, list);
        break;
      }
      case kImageInfo:
        if (offer->pixbuf != nullptr) gtk_selection_data_set_pixbuf(data, offer->pixbuf);
        break;
      default: break;
    }
  } catch (...) {
    // The requester gets no data.
  }
}

// GTK calls this when another owner takes the clipboard or new content replaces the offer, which
// ends the offer's life.
void offer_clear(GtkClipboard*, gpointer user) { delete static_cast<Offer*>(user); }

// Takes the clipboard with `offer` under the targets of `targets` (both consumed).
PasteboardWrite take_clipboard(GtkClipboard* clipboard, GtkTargetList* targets, Offer* offer) {
  gint count = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(targets, &count);
  gtk_target_list_unref(targets);
  // An empty target list yields a null table, which gtk_clipboard_set_with_data rejects. This
  // entry supplies a valid pointer while the count passed stays 0, so its name is not offered.
  static GtkTargetEntry no_targets[1] = {{const_cast<gchar*>("x-kelpdawn-empty"), 0, 0}};
  const gboolean taken = gtk_clipboard_set_with_data(clipboard, count > 0 ? table : no_targets,
                                                     static_cast<guint>(count), offer_get, offer_clear, offer);
  gtk_target_table_free(table, count);
  // After a failed call GTK ignores the callbacks, so offer_clear will not run and the offer has
  // to be freed here.
  if (!taken) {
    delete offer;
    return PasteboardWrite::refused;
  }
  return PasteboardWrite::written;
}

// Writes on the main loop: the offer and its targets are built by `make` there.
Result<PasteboardWrite> write_on_main(std::thread::id main_thread, std::chrono::milliseconds limit,
                                      std::function<std::pair<GtkTargetList*, Offer*>()> make) {
  return on_main_loop<PasteboardWrite>(main_thread, limit, [make = std::move(make)](const std::shared_ptr<Pending<PasteboardWrite>>& p) {
    GtkClipboard* clipboard = system_clipboard();
    if (clipboard == nullptr) return p->finish(fail(std::string(kNoDisplayText)));
    // Runs only once a clipboard has been found, so without a display no offer or target list is
    // made that would need freeing.
    auto [targets, offer] = make();
    p->finish(take_clipboard(clipboard, targets, offer));
  });
}

// ---- Reading content ----------------------------------------------------------------------------

// The bytes of a selection reply, or nothing when the target was not delivered.
std::optional<std::string> bytes_of(GtkSelectionData* data) {
  if (data == nullptr) return std::nullopt;
  const gint length = gtk_selection_data_get_length(data);
  // GTK marks a failed delivery with a negative length. A length of zero is a delivered but empty
  // content and gives an empty string, so callers can tell the two apart.
  if (length < 0) return std::nullopt;
  const guchar* bytes = gtk_selection_data_get_data(data);
  if (bytes == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// The local path of a "file:" address, or nothing (another scheme, a remote host, bad encoding).
std::optional<std::string> local_path(std::string_view uri) {
  // The length is checked first because the view may be shorter than the five characters compared.
  // Case does not matter, so "FILE:" is accepted too.
  if (uri.size() < 5 || g_ascii_strncasecmp(uri.data(), "file:", 5) != 0) return std::nullopt;
  std::string text(uri);
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(text.c_str(), &host, nullptr);
  std::optional<std::string> out;
  if (path != nullptr && (host == nullptr || std::strcmp(host, "localhost") == 0)) out = std::string(path);
  // g_free accepts null, so a failed conversion needs no branch of its own.
  g_free(path);
  g_free(host);
  return out;
}

// The lines of a list, without line ends; blank lines and "#" comments left out.
std::vector<std::string_view> lines_of(std::string_view list) {
  // The views point into `list`, so they are valid only as long as its text is.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find('\n', start);
    // The last line may have no line end. For "a\nb" the second search finds none, the end becomes
    // 3 and "b" is taken; the next start is 4, past the size, and the loop ends.
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> paths_of(std::string_view list, bool skip_operation) {
  std::vector<std::string> paths;
  auto lines = lines_of(list);
  for (std::size_t i = skip_operation ? 1 : 0; i < lines.size(); ++i) {
    if (auto path = local_path(lines[i])) paths.push_back(std::move(*path));
  }
  return paths;
}

// Carried from the target check to the content reply. `gnome` records which of the two list forms
// was requested, as on_file_list has to parse them differently.
struct FilesRead {
  std::shared_ptr<Pending<std::vector<std::string>>> pending;
  bool gnome = false;
};

void on_file_list(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<FilesRead> read(static_cast<FilesRead*>(user));
  try {
    auto bytes = bytes_of(data);
    // A target that was offered but not delivered is reported as no files, unlike a picture, where
    // on_image makes it an error.
    read->pending->finish(bytes ? paths_of(*bytes, read->gnome) : std::vector<std::string>());
  } catch (...) {
    read->pending->finish(fail(std::string(kFailedText)));
  }
}

void on_file_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user) {
  std::unique_ptr<FilesRead> read(static_cast<FilesRead*>(user));
  // A second hold on the answer, because `read` is empty once released and the catch below must
  // still be able to finish.
  const auto pending = read->pending;
  try {
    const GdkAtom uri_list = gdk_atom_intern_static_string(kUriListTarget);
    const GdkAtom gnome = gdk_atom_intern_static_string(kGnomeCopiedTarget);
    bool has_uri_list = false, has_gnome = false;
    for (gint i = 0; i < count; ++i) {
      has_uri_list = has_uri_list || atoms[i] == uri_list;
      has_gnome = has_gnome || atoms[i] == gnome;
    }
    // With neither target offered the clipboard holds no files, which is an empty list and not an
    // error.
    if (!has_uri_list && !has_gnome) return read->pending->finish(std::vector<std::string>());
    // The plain address list wins when both are offered; the GNOME form is used only in its
    // absence.
    read->gnome = !has_uri_list;
    // release() passes the record on to on_file_list, which frees it. Without it the record would
    // be deleted on return, before the reply comes.
    gtk_clipboard_request_contents(clipboard, has_uri_list ? uri_list : gnome, on_file_list, read.release());
  } catch (...) {
    pending->finish(fail(std::string(kFailedText)));
  }
}

// Collects both forms over two requests: on_plain fills the plain text, then on_html adds the HTML
// and finishes.
struct TextRead {
  std::shared_ptr<Pending<PasteboardText>> pending;
  PasteboardText text;
};

void on_html(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<TextRead> read(static_cast<TextRead*>(user));
  try {
    // HTML that was not delivered simply leaves this without a value; the read still succeeds with
    // whatever plain text was found.
    read->text.html = bytes_of(data);
    read->pending->finish(std::move(read->text));
  } catch (...) {
    read->pending->finish(fail(std::string(kFailedText)));
  }
}

void on_plain(GtkClipboard* clipboard, const gchar* plain, gpointer user) {
  std::unique_ptr<TextRead> read(static_cast<TextRead*>(user));
  const auto pending = read->pending;
  try {
    // Null means that no text was delivered. The HTML is requested all the same, so content with
    // HTML alone can still be read.
    if (plain != nullptr) read->text.plain = std::string(plain);
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string(kHtmlTarget), on_html, read.release());
  } catch (...) {
    pending->finish(fail(std::string(kFailedText)));
  }
}

using ImageAnswer = std::optional<std::string>;
using ImagePending = std::shared_ptr<Pending<ImageAnswer>>;

// The picture's bytes in the type asked for; an offered type that delivers nothing is an error.
void on_image(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  // The user data is a heap-allocated shared pointer to the answer; taking it back here frees it
  // on every path.
  std::unique_ptr<ImagePending> pending(static_cast<ImagePending*>(user));
  try {
    auto bytes = bytes_of(data);
    if (!bytes) return (*pending)->finish(fail(std::string(kUndeliveredImageText)));
    (*pending)->finish(std::move(bytes));
  } catch (...) {
    (*pending)->finish(fail(std::string(kFailedText)));
  }
}

// Picks the picture type among the offered targets and asks for it.
void on_image_targets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer user) {
  std::unique_ptr<ImagePending> pending(static_cast<ImagePending*>(user));
  try {
    std::vector<std::string> offered;
    std::vector<GdkAtom> targets;
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      // Skipping the atom in both vectors keeps them in step, which the index lookup below depends
      // on.
      if (name == nullptr) continue;
      offered.emplace_back(name);
      targets.push_back(atoms[i]);
      g_free(name);
    }
    const auto chosen = preferred_picture_type(offered);
    // No readable picture type on offer is a success without a value, so callers can tell it from
    // a picture that failed to arrive.
    if (!chosen) return (*pending)->finish(ImageAnswer());
    // The position of the chosen name in `offered` is also the position of its atom in `targets`.
    GdkAtom target = targets[static_cast<std::size_t>(std::find(offered.begin(), offered.end(), *chosen) - offered.begin())];
    gtk_clipboard_request_contents(clipboard, target, on_image, pending.release());
  } catch (...) {
    (*pending)->finish(fail(std::string(kFailedText)));
  }
}

}  // namespace

// Records the constructing thread as the main one, so the object has to be made on the thread that
// runs the main loop.
GtkPasteboard::GtkPasteboard(std::chrono::milliseconds wait_limit)
    : main_thread_(std::this_thread::get_id()), wait_limit_(wait_limit) {}

Status GtkPasteboard::clear() {
  // Empties the clipboard by taking it over with an offer of no targets, which also displaces
  // content that another program owns.
  KD_TRY(write_on_main(main_thread_, wait_limit_,
                       [] { return std::make_pair(gtk_target_list_new(nullptr, 0), new Offer()); }));
  return ok();
}

Result<PasteboardWrite> GtkPasteboard::write_text(std::string_view plain, std::string_view html) {
  // The texts are copied before the request is posted, so the closure does not depend on the
  // caller's views. A shared pointer keeps the closure copyable, as std::function requires.
  auto offer = std::make_shared<Offer>();
  offer->plain = std::string(plain);
  offer->html = std::string(html);
  return write_on_main(main_thread_, wait_limit_, [offer]() mutable {
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string(kHtmlTarget), 0, kHtmlInfo);
    gtk_target_list_add_text_targets(targets, kTextInfo);
    auto* owned = new Offer();
    // Moves the texts into a separate offer that GTK will own; the shared one is left empty and
    // goes away with the closure.
    owned->plain = std::move(offer->plain);
    owned->html = std::move(offer->html);
    return std::make_pair(targets, owned);
  });
}

Result<PasteboardWrite> GtkPasteboard::write_files(const std::vector<std::string>& paths) {
  auto uris = std::make_shared<std::vector<std::string>>();
  for (const auto& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // One path that cannot become an address, such as a relative one, stops the whole write before
    // the clipboard is touched.
    if (uri == nullptr) return PasteboardWrite::unconvertible;
    uris->emplace_back(uri);
    g_free(uri);
  }
  return write_on_main(main_thread_, wait_limit_, [uris]() {
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string(kUriListTarget), 0, kUriListInfo);
    // The same addresses are offered in both forms, and the requesting program picks the one it
    // understands.
    gtk_target_list_add(targets, gdk_atom_intern_static_string(kGnomeCopiedTarget), 0, kGnomeCopiedInfo);
    auto* owned = new Offer();
    owned->uris = std::move(*uris);
    return std::make_pair(targets, owned);
  });
}

Result<PasteboardWrite> GtkPasteboard::write_image(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba) {
  // The pixbuf is made here, off the main thread; it is a plain object until it is offered.
  if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX ||
      rgba.size() != std::size_t{width} * height * 4) {
    // Refuses empty pictures, sides that do not fit GdkPixbuf's int sizes, and buffers of the
    // wrong length. The width limit of INT_MAX / 4 keeps a row's byte count within an int; a 2 by
    // 3 picture must bring exactly 24 bytes.
    return PasteboardWrite::unconvertible;
  }
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width), static_cast<int>(height));
  if (pixbuf == nullptr) return PasteboardWrite::unconvertible;
  const std::size_t stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const std::size_t row = std::size_t{width} * 4;
  // Copied row by row because the pixbuf may pad its rows: the target advances by the stride, the
  // source by exactly width times 4.
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(pixels + y * stride, rgba.data() + y * row, row);

  // Owned by the offer once it is made; released here if the request never ran.
  auto holder = std::shared_ptr<GdkPixbuf>(pixbuf, [](GdkPixbuf* p) { g_object_unref(p); });
  return write_on_main(main_thread_, wait_limit_, [holder]() {
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    // TRUE limits the targets to formats gdk-pixbuf can write, since offer_get has to encode the
    // picture on request.
    gtk_target_list_add_image_targets(targets, kImageInfo, TRUE);
    auto* owned = new Offer();
    // The offer takes its own reference, so the pixels outlive the holder, which goes away with
    // the closure.
    owned->pixbuf = GDK_PIXBUF(g_object_ref(holder.get()));
    return std::make_pair(targets, owned);
  });
}

Result<std::vector<std::string>> GtkPasteboard::read_files() {
  return on_main_loop<std::vector<std::string>>(main_thread_, wait_limit_, [](const std::shared_ptr<Pending<std::vector<std::string>>>& p) {
    GtkClipboard* clipboard = system_clipboard();
    if (clipboard == nullptr) return p->finish(fail(std::string(kNoDisplayText)));
    // Asks for the list of targets first; on_file_targets then picks one and requests its content,
    // so the answer comes after two replies.
    gtk_clipboard_request_targets(clipboard, on_file_targets, new FilesRead{p, false});
  });
}

Result<PasteboardText> GtkPasteboard::read_text() {
  return on_main_loop<PasteboardText>(main_thread_, wait_limit_, [](const std::shared_ptr<Pending<PasteboardText>>& p) {
    GtkClipboard* clipboard = system_clipboard();
    if (clipboard == nullptr) return p->finish(fail(std::string(kNoDisplayText)));
    // Starts the chain on_plain, then on_html. The record begins with neither form set.
    gtk_clipboard_request_text(clipboard, on_plain, new TextRead{p, {}});
  });
}

Result<std::optional<std::string>> GtkPasteboard::read_image() {
  return on_main_loop<ImageAnswer>(main_thread_, wait_limit_, [](const ImagePending& p) {
    GtkClipboard* clipboard = system_clipboard();
    if (clipboard == nullptr) return p->finish(fail(std::string(kNoDisplayText)));
    // GTK passes only a raw pointer through, so the shared answer travels in a heap copy that
    // on_image_targets takes back.
    gtk_clipboard_request_targets(clipboard, on_image_targets, new ImagePending(p));
  });
}

}  // namespace kd::platform::gtk
