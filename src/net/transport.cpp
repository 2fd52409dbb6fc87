/*
 * Runs HTTP exchanges over libcurl's easy interface, one blocking call each. A transport holds the
 * settings and, if asked for, a cache shared by its handles; perform makes a new handle from them,
 * lays the exchange's own options on top and starts the transfer. Meanwhile libcurl calls back
 * into functions that share one Run on perform's stack: they fill the outcome, and the header and
 * body callbacks stop the transfer by returning 0. At the end perform turns libcurl's result code
 * into a kind of failure.
 */
#include "net/transport.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "core/text.hpp"
#include "net/curl_library.hpp"

namespace kd::net {

namespace {

// libcurl's global state is set up once per process, before any handle exists.
bool curl_ready() {
  // The first caller runs the set-up and others wait for it; a failure is remembered for the life
  // of the process.
  static const bool ready = curl().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// libcurl reads 0 as "no time-out": the shortest time-out is one millisecond.
long clamp_ms(std::chrono::milliseconds ms) { return static_cast<long>(std::max<std::int64_t>(1, ms.count())); }

// An exchange can only shorten the transport's limit: with a rule of 10 s, its own 30 s gives 10 s
// and its own 3 s gives 3 s.
std::chrono::milliseconds tighter(std::chrono::milliseconds rule, const std::optional<std::chrono::milliseconds>& own) {
  return own ? std::min(rule, *own) : rule;
}

// What the callbacks of one exchange share.
struct Run {
  const Exchange* exchange = nullptr;
  std::size_t head_limit = 0;
  std::size_t head_bytes = 0;
  Outcome outcome;
  int sockets_opened = 0;
  bool socket_refused = false;
};

// The status of a status line ("HTTP/1.1 200 OK"): three digits after the first space, else 0.
long status_of(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  int digits = 0;
  // Stops after the third digit: "HTTP/1.1 20" has only two and gives 0.
  for (std::size_t i = space + 1; i < line.size() && digits < 3 && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
    status = status * 10 + (line[i] - '0');
  }
  return digits == 3 ? status : 0;
}

// libcurl hands over one complete header line per call, including the status line and the blank
// line that ends a head. Lines gather in the outcome until the blank line of a final head, which
// sets head_done and asks on_head whether to go on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* run = static_cast<Run*>(user);
  const std::size_t n = size * count;
  Outcome& out = run->outcome;
  if (out.head_done) return n;  // trailers
  try {
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new head: an interim 1xx head comes before the final one.
      out.head.headers.clear();
      out.head.status = status_of(line);
      run->head_bytes = n;
    } else {
      run->head_bytes += n;
    }
    // The limit holds for each head by itself, status line included, since a new status line
    // restarts the count. It is tested before the line is stored.
    if (run->head_bytes > run->head_limit) {
      out.stop = Outcome::Stop::head_too_large;
      return 0;
    }
    if (line.starts_with("HTTP/")) return n;
    std::string_view content = text::trim_field(line);
    if (content.empty()) {
      if (out.head.status < 200) return n;  // the end of an interim head
      // Set before on_head is asked, so the outcome shows a complete head even when the handler
      // refuses it.
      out.head_done = true;
      if (run->exchange->on_head && !run->exchange->on_head(out.head)) {
        out.stop = Outcome::Stop::by_head;
        return 0;
      }
      return n;
    }
    auto colon = content.find(':');
    // A line without a colon, or with nothing before it, is skipped, though its bytes have been
    // counted.
    if (colon == std::string_view::npos || colon == 0) return n;
    out.head.headers.emplace_back(std::string(text::trim_field(content.substr(0, colon))),
                                  std::string(text::trim_field(content.substr(colon + 1))));
    return n;
  } catch (...) {
    // An exception must not unwind through libcurl's C frames, so it becomes a stop.
    out.stop = Outcome::Stop::by_head;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* run = static_cast<Run*>(user);
  const std::size_t n = size * count;
  Outcome& out = run->outcome;
  try {
    // Taking the smaller value keeps the unsigned difference from wrapping. With a limit of 100
    // and 90 bytes passed on, a piece of 30 finds room for 10: those 10 are delivered, then the
    // transfer stops. A body of exactly 100 bytes is not over the limit.
    const std::uint64_t room = run->exchange->body_limit - std::min(run->exchange->body_limit, out.body_bytes);
    const bool over = n > room;
    std::string_view piece(data, over ? static_cast<std::size_t>(room) : n);
    if (!piece.empty()) {
      // Counted before the handler runs, so body_bytes includes a piece that on_body refuses.
      out.body_bytes += piece.size();
      if (run->exchange->on_body && !run->exchange->on_body(piece)) {
        out.stop = Outcome::Stop::by_body;
        return 0;
      }
    }
    if (over) {
      out.stop = Outcome::Stop::body_limit;
      return 0;
    }
    return n;
  } catch (...) {
    out.stop = Outcome::Stop::by_body;
    return 0;
  }
}

// Every address libcurl is about to connect to passes the exchange's check first.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* run = static_cast<Run*>(user);
  // Only sockets for outgoing connections are opened here; this early refusal does not set
  // socket_refused.
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  bool allowed = false;
  try {
    allowed = run->exchange->allow_address(&address->addr, address->addrlen);
  } catch (...) {
    // A check that throws refuses the address.
    allowed = false;
  }
  if (!allowed) {
    run->socket_refused = true;
    return CURL_SOCKET_BAD;
  }
  // The callback replaces libcurl's own opening of sockets, so it has to create one itself.
  // SOCK_CLOEXEC keeps the socket out of programs the process starts.
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) ++run->sockets_opened;
  return fd;
}

bool set_method(CURL* h, const Exchange& exchange) {
  // The size is given explicitly, so libcurl does not measure the body as a C string and it may
  // contain zero bytes. The buffer has to stay valid until the transfer ends.
  if (exchange.body) {
    // The body is read from the caller's buffer, never copied by libcurl's option handling.
    bool set = curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body->size())) ==
                   CURLE_OK &&
               curl().easy_setopt(h, CURLOPT_POSTFIELDS, exchange.body->data()) == CURLE_OK;
    // Setting the post fields makes the request a POST. For a PUT, say, the custom request
    // replaces only the method word, and the body is still sent.
    if (set && exchange.method != "POST") {
      set = curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str()) == CURLE_OK;
    }
    return set;
  }
  if (exchange.method == "GET") return curl().easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  if (exchange.method == "POST") {
    // A POST without a body still states its length, 0, and sets the fields, so libcurl does not
    // turn to a read callback for data.
    return curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0)) == CURLE_OK &&
           curl().easy_setopt(h, CURLOPT_POSTFIELDS, "") == CURLE_OK;
  }
  return curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, exchange.method.c_str()) == CURLE_OK;
}

}  // namespace

void HandleDeleter::operator()(CURL* handle) const {
  if (handle != nullptr) curl().easy_cleanup(handle);
}

const std::string* Head::find(std::string_view name) const { return find_header(headers, name); }

std::optional<std::uint64_t> Head::content_length() const {
  const std::string* value = find("content-length");
  // Nineteen digits at most: even 9,999,999,999,999,999,999 fits in 64 unsigned bits, so the loop
  // cannot overflow. Anything but digits, such as "12, 12", gives no length.
  if (value == nullptr || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The connection, name and TLS session cache shared by every handle of one transport.
struct Transport::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so threads busy with different kinds do not wait for
  // each other.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: readers take the lock exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
  ~Shared() {
    // Runs before the members are destroyed, so the mutexes still exist if the clean-up takes a
    // lock.
    if (share != nullptr) curl().share_cleanup(share);
  }
};

Result<std::shared_ptr<const Transport>> Transport::create(Settings settings) {
  if (!curl_ready()) return fail("libcurl unavailable");
  std::unique_ptr<Shared> shared;
  if (settings.share_cache) {
    // On the heap, because libcurl keeps its address as user data; later only the pointer moves.
    shared = std::make_unique<Shared>();
    shared->share = curl().share_init();
    if (shared->share == nullptr) return fail("libcurl unavailable");
    bool set = curl().share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
               curl().share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
               curl().share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
               curl().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
               curl().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
               curl().share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!set) return fail("unsupported libcurl option");
  }
  return std::shared_ptr<const Transport>(new Transport(std::move(settings), std::move(shared)));
}

Transport::Transport(Settings settings, std::unique_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)) {}

Transport::~Transport() = default;

Result<Handle> Transport::new_handle() const {
  Handle handle(curl().easy_init());
  if (!handle) return fail("libcurl unavailable");
  CURL* h = handle.get();
  const char* schemes = settings_.schemes == Schemes::https_only ? "https" : "http,https";
  // The chain stops at the first option libcurl refuses, and the handle is then dropped. Time-outs
  // must not use signals, which act on the whole process. Redirects are not followed: a 3xx answer
  // comes back as the outcome, and requesting its target is up to the caller.
  bool set = curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, schemes) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, schemes) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(settings_.connect_timeout)) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_ms(settings_.total_timeout)) == CURLE_OK;
  // A handle that uses the share has to be closed before the transport goes; perform keeps its
  // handle local.
  if (set && shared_) set = curl().easy_setopt(h, CURLOPT_SHARE, shared_->share) == CURLE_OK;
  // The first option takes no connection from the cache and the second leaves none there, so each
  // transfer opens its own socket.
  if (set && settings_.fresh_connections) {
    set = curl().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
          curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  }
  if (set && settings_.user_agent)
    set = curl().easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent->c_str()) == CURLE_OK;
  if (set && settings_.ca_file) set = curl().easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file->c_str()) == CURLE_OK;
  if (!set) return fail("unsupported libcurl option");
  return handle;
}

Result<Outcome> Transport::perform(const Exchange& exchange) const {
  auto handle = new_handle();
  if (!handle) return fail(handle.error());
  CURL* h = handle->get();
  Run run;
  run.exchange = &exchange;
  run.head_limit = settings_.head_limit;
  char errors[CURL_ERROR_SIZE] = {};
  // The time-outs are set a second time, over those of new_handle; the last value counts.
  bool set = curl().easy_setopt(h, CURLOPT_URL, exchange.url.c_str()) == CURLE_OK && set_method(h, exchange) &&
             curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                                clamp_ms(tighter(settings_.connect_timeout, exchange.connect_timeout))) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_TIMEOUT_MS,
                                clamp_ms(tighter(settings_.total_timeout, exchange.total_timeout))) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errors) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_HEADERDATA, &run) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
             curl().easy_setopt(h, CURLOPT_WRITEDATA, &run) == CURLE_OK;
  if (set && exchange.headers != nullptr) set = curl().easy_setopt(h, CURLOPT_HTTPHEADER, exchange.headers) == CURLE_OK;
  if (set && exchange.resolve != nullptr) set = curl().easy_setopt(h, CURLOPT_RESOLVE, exchange.resolve) == CURLE_OK;
  if (set && exchange.path_as_is) set = curl().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
  // Without a check libcurl opens its own sockets, and the two socket fields of the run stay
  // unchanged.
  if (set && exchange.allow_address) {
    set = curl().easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket) == CURLE_OK &&
          curl().easy_setopt(h, CURLOPT_OPENSOCKETDATA, &run) == CURLE_OK;
  }
  if (!set) return fail("unsupported libcurl option");

  // Blocks until the transfer ends. The callbacks run on this thread inside the call, so the run
  // needs no lock.
  const CURLcode rc = curl().easy_perform(h);
  Outcome& out = run.outcome;
  // A stop by the header or body callback also arrives here as an error; out.stop then tells the
  // cause.
  if (rc != CURLE_OK) {
    out.detail = errors[0] != '\0' ? std::string(errors) : std::string(curl().easy_strerror(rc));
    // libcurl may try several addresses of one host. If one is refused but another gets a socket
    // and never answers, the result is a time-out, not a refusal.
    if (run.socket_refused && run.sockets_opened == 0) {
      out.failure = Outcome::Failure::address_refused;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      out.failure = Outcome::Failure::timed_out;
    } else {
      out.failure = Outcome::Failure::other;
    }
  }
  // out is a reference, so a plain return would copy the outcome.
  return std::move(out);
}

}  // namespace kd::net
