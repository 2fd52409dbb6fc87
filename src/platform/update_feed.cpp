/*
 * Decides whether an update feed reply offers a newer release and extracts what is needed to fetch
 * it. parse_feed reads the JSON, turns the feed's version and the running one into SemVer values
 * and orders them with compare; when the feed is not ahead it stops there. Only then does it read
 * the notes, the date, the package address, which must pass https_address, and the signature. The
 * signature is only required to be present here, not verified. The functions keep no state between
 * calls.
 */
#include "platform/update_feed.hpp"

#include <algorithm>
#include <cctype>

#include "core/json.hpp"
#include "core/url.hpp"

namespace kd::platform {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Accepts "0" and "10" but not "01". compare_numbers depends on this form, because it takes a
// longer text for a larger number.
bool number_form(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and the callers' checks then refuse the
// empty one. The result has at least one part, and the parts are views into `s`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

// Compares digits as text, so no number is too large to handle. Without leading zeros the longer
// one is greater ("10" over "9"), and at equal length text order is numeric order.
int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// expanded again. `what` must not be empty, or the loop would never end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

}  // namespace

// Works from the end of the text: build metadata is checked and cut off, then the pre-release
// part, and what remains must be exactly three numbers. "v1.2.0-rc.1+b5" gives 1, 2, 0 and the
// identifiers "rc" and "1".
std::optional<SemVer> SemVer::parse(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The "+" has to be handled before the "-", since build metadata may contain hyphens: in
  // "1.0.0+a-b" there is no pre-release part.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemVer v;
  // The first hyphen ends the core; later ones belong to the identifiers, so "1.0.0-x-y.1" has
  // "x-y" and "1".
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!identifier_chars(part)) return std::nullopt;
      // Leading zeros are refused in purely numeric identifiers only: "01" fails, "01a" passes.
      if (all_digits(part) && !number_form(part)) return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  for (auto part : core) {
    if (!number_form(part)) return std::nullopt;
  }
  v.major = std::string(core[0]);
  v.minor = std::string(core[1]);
  v.patch = std::string(core[2]);
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (int c = compare_numbers(a.major, b.major)) return c;
  if (int c = compare_numbers(a.minor, b.minor)) return c;
  if (int c = compare_numbers(a.patch, b.patch)) return c;
  // A version with pre-release identifiers comes before the same version without.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  // The first differing identifier decides. 1.0.0-rc.2 comes before 1.0.0-rc.10, because 2 and 10
  // are compared as numbers and not as text.
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = all_digits(a.pre[i]);
    const bool bn = all_digits(b.pre[i]);
    int c = 0;
    if (an && bn) {
      c = compare_numbers(a.pre[i], b.pre[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers come first
    } else {
      // Plain character order, so upper case sorts before lower case: "Beta" comes before "alpha".
      int raw = a.pre[i].compare(b.pre[i]);
      c = raw < 0 ? -1 : (raw > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the shorter list comes first: 1.0.0-alpha before
  // 1.0.0-alpha.1.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::string expand_feed_url(std::string_view feed, std::string_view current_version) {
  std::string out(feed);
  replace_all(out, "{{target}}", "linux");
  replace_all(out, "{{arch}}", "x86_64");
  replace_all(out, "{{current_version}}", current_version);
  return out;
}

// The error texts are fragments that parse_feed puts after "the package address is ", so a new one
// has to read on from there.
Result<std::string> https_address(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("not a valid address");
  if (parsed->scheme != "https") return fail("not an https address");
  if (!parsed->username.empty() || !parsed->password.empty()) return fail("an address with credentials");
  if (!parsed->host || parsed->host->serialize().empty()) return fail("an address without a host");
  return parsed->href();
}

Result<std::optional<UpdateRelease>> parse_feed(std::string_view body, std::string_view current_version,
                                                std::string_view platform) {
  auto invalid = [](std::string_view why) { return fail("Invalid update feed: " + std::string(why)); };
  auto root = json::parse(body);
  if (!root) return invalid(root.error());
  if (!root->is_object()) return invalid("not a JSON object");

  // Has three outcomes: an error for a member of another type, an empty optional for one that is
  // absent or null, and the text. Callers therefore test the result first and the optional inside
  // it second.
  auto text_member = [](const json::Value& object, const char* key) -> Result<std::optional<std::string>> {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(std::string("`") + key + "` is not a text");
    return std::optional<std::string>(it->get<std::string>());
  };

  auto version_text = text_member(*root, "version");
  if (!version_text) return invalid(version_text.error());
  if (!*version_text) return invalid("`version` is missing");
  auto version = SemVer::parse(**version_text);
  if (!version) return invalid("`version` is not a version");
  auto current = SemVer::parse(current_version);
  if (!current) return fail("The running version is not a version");
  // An equal version also counts as nothing new. Returning here means that an old release with a
  // missing address or signature is not reported as an error.
  if (compare(*version, *current) <= 0) return std::optional<UpdateRelease>();

  UpdateRelease release;
  release.version = **version_text;
  if (release.version.starts_with('v')) release.version.erase(0, 1);
  release.current_version = std::string(current_version);
  auto notes = text_member(*root, "notes");
  if (!notes) return invalid(notes.error());
  release.notes = notes->value_or("");
  auto date = text_member(*root, "pub_date");
  if (!date) return invalid(date.error());
  release.date = date->value_or("");

  // Points at the object that holds "url" and "signature": the root itself, or the platform's
  // entry when "platforms" exists. It points into `root`, so `root` must stay alive and unchanged
  // while it is used.
  const json::Value* source = &*root;
  if (auto platforms = root->find("platforms"); platforms != root->end()) {
    if (!platforms->is_object()) return invalid("`platforms` is not an object");
    auto entry = platforms->find(std::string(platform));
    // A newer version without a package for this platform is an error, not the empty result that
    // means nothing newer.
    if (entry == platforms->end()) return fail("The update feed has no release for " + std::string(platform));
    if (!entry->is_object()) return invalid("the release for " + std::string(platform) + " is not an object");
    source = &*entry;
  }
  auto address = text_member(*source, "url");
  if (!address) return invalid(address.error());
  if (!*address) return invalid("`url` is missing");
  auto checked = https_address(**address);
  if (!checked) return invalid("the package address is " + checked.error());
  release.url = *checked;
  auto signature = text_member(*source, "signature");
  if (!signature) return invalid(signature.error());
  if (!*signature || (*signature)->empty()) return invalid("`signature` is missing");
  release.signature = **signature;
  // Keeps the whole reply object, including the entries of other platforms, not just `source`.
  release.raw_json = json::to_compact(*root);
  return std::optional<UpdateRelease>(std::move(release));
}

}  // namespace kd::platform
