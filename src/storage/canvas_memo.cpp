#include "storage/canvas_memo.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digest.hpp"

namespace kd::storage {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

#if defined(__SSE2__)
// A bit per byte of the 16 at `p` that equals one of the given bytes.
template <char... Wanted>
unsigned matches16(const char* p) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_setzero_si128();
  ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8(Wanted)))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first j >= i with p[j] one of the given bytes, or n.
template <char... Wanted>
std::size_t find_first(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (const unsigned m = matches16<Wanted...>(p + i); m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  for (; i < n; ++i) {
    if (((p[i] == Wanted) || ...)) return i;
  }
  return n;
}

// The end (after the closing quote) of the string whose opening quote is at `i`.
std::size_t skip_string(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t j = i + 1;
  for (;;) {
    j = find_first<'"', '\\'>(p, j, n);
    if (j >= n) return npos;
    if (p[j] == '"') return j + 1;
    j += 2;  // the backslash and the escaped byte, whatever it is
  }
}

#if defined(__SSE2__)
// One bit per byte of the 64 at `p`: quotes, backslashes, opening and closing brackets.
struct Block {
  std::uint64_t quote = 0, backslash = 0, open = 0, close = 0;
  explicit Block(const char* p) {
    const __m128i quote_byte = _mm_set1_epi8('"');
    const __m128i backslash_byte = _mm_set1_epi8('\\');
    // '[' and '{', ']' and '}' differ only in the 0x20 bit.
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i open_byte = _mm_set1_epi8('{');
    const __m128i close_byte = _mm_set1_epi8('}');
    for (int k = 0; k < 4; ++k) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i folded = _mm_or_si128(b, case_bit);
      auto bits = [k](__m128i eq) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << (16 * k);
      };
      quote |= bits(_mm_cmpeq_epi8(b, quote_byte));
      backslash |= bits(_mm_cmpeq_epi8(b, backslash_byte));
      open |= bits(_mm_cmpeq_epi8(folded, open_byte));
      close |= bits(_mm_cmpeq_epi8(folded, close_byte));
    }
  }
};

// The number of set bits, in a few arithmetic steps: std::popcount becomes a library call where
// the target has no population count instruction, as the generic x86-64 one has not.
std::size_t bits_set(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::size_t>((x * 0x0101010101010101ull) >> 56);
}

// Bit i is the parity of the set bits 0..i: with quotes, whether byte i lies inside a string
// (an opening quote counts as inside, a closing one as outside).
std::uint64_t prefix_parity(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}
#endif

// The end of the object or array that starts at `i`, following brackets and strings only. Runs
// of 64 bytes without a backslash are read a block at a time: the brackets outside strings are
// counted, and looked at one by one only in a block where the depth may come back to zero.
std::size_t skip_container(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;  // the byte before was a backslash inside a string
  std::size_t j = i;
  // One byte; true when it closes the value.
  auto step = [&](char c) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      return false;
    }
    switch (c) {
      case '"': in_string = true; return false;
      case '{':
      case '[': ++depth; return false;
      case '}':
      case ']': return --depth == 0;
      default: return false;
    }
  };
#if defined(__SSE2__)
  for (; j + 64 <= n; j += 64) {
    const Block block(p + j);
    if (block.backslash != 0 || escaped) {
      for (std::size_t k = 0; k < 64; ++k) {
        if (step(p[j + k])) return j + k + 1;
      }
      continue;
    }
    const std::uint64_t inside = prefix_parity(block.quote) ^ (in_string ? ~std::uint64_t{0} : 0);
    const std::uint64_t opens = block.open & ~inside;
    const std::uint64_t closes = block.close & ~inside;
    in_string = (inside >> 63) != 0;
    const std::size_t closed = bits_set(closes);
    if (closed < depth) {
      depth += bits_set(opens) - closed;
      continue;
    }
    for (std::uint64_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
      const int k = std::countr_zero(brackets);
      if ((opens >> k) & 1) {
        ++depth;
      } else if (--depth == 0) {
        return j + static_cast<std::size_t>(k) + 1;
      }
    }
  }
#endif
  for (; j < n; ++j) {
    if (step(p[j])) return j + 1;
  }
  return npos;
}

// The end of the value that starts at `i`, following brackets and strings only.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return npos;
  const char c = s[i];
  if (c == '"') return skip_string(s, i);
  if (c == '{' || c == '[') return skip_container(s, i);
  std::size_t j = i;
  while (j < s.size() && !is_space(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']') ++j;
  return j == i ? npos : j;
}

// Calls each(key, value_begin) for the members of the object at `i`; `each` returns the end of
// the value or npos. The end of the object, or npos. Keys with escapes are not followed.
template <class Each>
std::size_t members(std::string_view s, std::size_t i, Each&& each) {
  if (i >= s.size() || s[i] != '{') return npos;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return npos;
    const std::size_t key_end = skip_string(s, i);
    if (key_end == npos) return npos;
    const std::string_view key = s.substr(i + 1, key_end - i - 2);
    if (key.find('\\') != npos) return npos;
    i = skip_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return npos;
    i = each(key, skip_space(s, i + 1));
    if (i == npos) return npos;
    i = skip_space(s, i);
    if (i >= s.size()) return npos;
    if (s[i] == '}') return i + 1;
    if (s[i] != ',') return npos;
    i = skip_space(s, i + 1);
  }
}

}  // namespace

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The elements of "projects" in a workspace document (`wrapped` false) or in a save body, whose
// "workspace" member is that document (`wrapped` true).
std::optional<Spans> spans_of(std::string_view body, bool wrapped) {
  Spans spans;
  bool seen_workspace = false;
  bool seen_projects = false;
  auto projects = [&](std::size_t i) -> std::size_t {
    if (seen_projects || i >= body.size() || body[i] != '[') return npos;
    seen_projects = true;
    i = skip_space(body, i + 1);
    if (i < body.size() && body[i] == ']') return i + 1;
    for (;;) {
      const std::size_t end = skip_value(body, i);
      if (end == npos) return npos;
      spans.emplace_back(i, end);
      i = skip_space(body, end);
      if (i >= body.size()) return npos;
      if (body[i] == ']') return i + 1;
      if (body[i] != ',') return npos;
      i = skip_space(body, i + 1);
    }
  };
  auto workspace = [&](std::string_view key, std::size_t i) -> std::size_t {
    if (key == "projects") return projects(i);
    return skip_value(body, i);
  };
  auto top = [&](std::string_view key, std::size_t i) -> std::size_t {
    if (key != "workspace") return skip_value(body, i);
    if (seen_workspace) return npos;
    seen_workspace = true;
    return members(body, i, workspace);
  };
  const std::size_t end = wrapped ? members(body, skip_space(body, 0), top) : members(body, skip_space(body, 0), workspace);
  if (end == npos || !seen_projects || spans.empty()) return std::nullopt;
  return spans;
}

// `text` with the values at `spans` where `stand_in(i)` as the number 0. A value given whole
// stands in the same place as its stand-in, so the rest reads as the whole text would.
template <class StandIn>
std::string without(std::string_view text, const Spans& spans, StandIn&& stand_in) {
  std::string rest;
  std::size_t from = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!stand_in(i)) continue;
    rest.append(text.substr(from, spans[i].first - from));
    rest.push_back('0');
    from = spans[i].second;
  }
  rest.append(text.substr(from));
  return rest;
}

// A canvas read and checked on its own: what checking it inside the text it lies in would give,
// or null when it does not read or pass alone. It lies `enclosing` containers deep there, so it
// may nest that many levels less. Its compact text only when `with_text`.
//
// With `body` (the string `text` lies in, at `at`) the compact text, when it is no longer than
// `text`, takes its place there, followed by spaces up to the end of `text`: the body still reads
// as the same value, with every byte after it where it was. The text is then that stretch of the
// body; `scratch` holds the text meanwhile.
std::shared_ptr<const KnownCanvas> read_alone(std::string_view text, std::size_t enclosing, bool with_text,
                                              const std::shared_ptr<std::string>* body = nullptr, std::size_t at = 0,
                                              std::string* scratch = nullptr) {
  auto tree = json::parse(text, json::ParseOptions{.max_depth = json::ParseOptions{}.max_depth - enclosing});
  if (!tree || !validate_project(*tree)) return nullptr;
  SharedText compact;
  if (with_text) {
    std::string own;
    std::string& out = scratch != nullptr ? *scratch : own;
    out.clear();
    out.reserve(text.size());
    json::write_compact(*tree, out);
    if (body != nullptr && out.size() <= text.size()) {
      char* place = (*body)->data() + at;
      std::memcpy(place, out.data(), out.size());
      std::memset(place + out.size(), ' ', text.size() - out.size());
      compact = SharedText(*body, at, out.size());
    } else {
      compact = SharedText(std::make_shared<const std::string>(std::move(out)));
    }
  }
  return std::make_shared<const KnownCanvas>(
      KnownCanvas{(*tree)["id"].get<std::string>(), project_required_schema(*tree), std::move(compact), {}});
}

}  // namespace

std::optional<std::vector<std::pair<std::size_t, std::size_t>>> canvas_spans(std::string_view body) {
  return spans_of(body, true);
}

bool workspace_text_passes(std::string_view text) {
  auto spans = spans_of(text, false);
  if (text.size() > kMaxWorkspaceBytes || !spans) return static_cast<bool>(parse_workspace(text));
  // Each canvas alone, two containers deep in the document (it, "projects"); a canvas that fails
  // alone fails in the whole text too.
  std::vector<std::shared_ptr<const KnownCanvas>> canvases;
  canvases.reserve(spans->size());
  for (const auto& [begin, end] : *spans) {
    canvases.push_back(read_alone(text.substr(begin, end - begin), 2, false));
    if (!canvases.back()) return false;
  }
  auto rest = json::parse(without(text, *spans, [](std::size_t) { return true; }));
  if (!rest) return false;
  read_version_1_as_2(*rest);
  std::vector<const KnownCanvas*> places;
  places.reserve(canvases.size());
  for (const auto& canvas : canvases) places.push_back(canvas.get());
  return static_cast<bool>(validate_workspace(DocumentParts{*rest, places}));
}

std::vector<const KnownCanvas*> CanvasMemo::Read::places() const {
  std::vector<const KnownCanvas*> out;
  out.reserve(known.size());
  for (std::size_t i = 0; i < known.size(); ++i) out.push_back(known[i] ? known[i].get() : alone[i].get());
  return out;
}

std::size_t CanvasMemo::DigestHash::operator()(const Digest& d) const {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::optional<CanvasMemo::Read> CanvasMemo::read(std::string_view body) const { return read(body, nullptr); }

std::optional<CanvasMemo::Read> CanvasMemo::read(const std::shared_ptr<std::string>& body) const {
  return read(*body, &body);
}

std::optional<CanvasMemo::Read> CanvasMemo::read(std::string_view body, const std::shared_ptr<std::string>* owner) const {
  auto found = canvas_spans(body);
  if (!found) return std::nullopt;
  Read read;
  read.spans = std::move(*found);
  const auto& spans = read.spans;
  // With nothing kept (the first save, or only account saves so far) nothing is looked up; the
  // digests are taken all the same, for keep().
  read.known.resize(spans.size());
  read.digests.reserve(spans.size());
  for (const auto& [begin, end] : spans) read.digests.push_back(sha256(body.substr(begin, end - begin)));
  if (size() > 0) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      auto hit = canvases_.find(read.digests[i]);
      if (hit != canvases_.end()) read.known[i] = hit->second;
    }
  }
  // A workspace none of whose canvases is known (the first save, another workspace) has each of
  // its canvases read alone, its tree dropped before the next is read. Beside known canvases, the
  // ones read now (an edit) stay in the tree, where the account outbox captures them in place.
  read.alone.resize(spans.size());
  const bool none_known = std::all_of(read.known.begin(), read.known.end(), [](const auto& k) { return k == nullptr; });
  if (spans.size() > 1 && none_known) {
    std::string scratch;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (read.known[i]) continue;
      const std::string_view text = body.substr(spans[i].first, spans[i].second - spans[i].first);
      read.alone[i] = read_alone(text, 3, true, owner, spans[i].first, &scratch);
    }
  }
  // The body with each known canvas, or one read alone, as its stand-in.
  auto set_aside = [&](std::size_t i) { return read.known[i] != nullptr || read.alone[i] != nullptr; };
  bool any = false;
  for (std::size_t i = 0; i < spans.size() && !any; ++i) any = set_aside(i);
  auto parsed = json::parse(any ? std::string_view(without(body, spans, set_aside)) : body);
  if (!parsed) return std::nullopt;
  read.args = std::move(*parsed);
  return read;
}

void CanvasMemo::keep(const Read& read, std::vector<std::pair<std::size_t, KnownCanvas>> fresh) {
  std::unordered_map<Digest, std::shared_ptr<const KnownCanvas>, DigestHash> next;
  next.reserve(read.known.size());
  for (std::size_t i = 0; i < read.known.size(); ++i) {
    if (read.known[i]) {
      next.emplace(read.digests[i], read.known[i]);
    } else if (read.alone[i]) {
      next.emplace(read.digests[i], read.alone[i]);
    }
  }
  for (auto& [index, canvas] : fresh) {
    if (index < read.digests.size()) {
      next.insert_or_assign(read.digests[index], std::make_shared<const KnownCanvas>(std::move(canvas)));
    }
  }
  std::lock_guard lock(mutex_);
  canvases_.swap(next);
}

std::size_t CanvasMemo::size() const {
  std::lock_guard lock(mutex_);
  return canvases_.size();
}

}  // namespace kd::storage
