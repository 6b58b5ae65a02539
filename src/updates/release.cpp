#include "updates/release.h"

#include <cctype>

namespace updates::release {

namespace {

#if defined(__x86_64__)
constexpr const char* arch_name = "x86_64";
#elif defined(__aarch64__)
constexpr const char* arch_name = "aarch64";
#elif defined(__i386__)
constexpr const char* arch_name = "i686";
#else
constexpr const char* arch_name = "unknown";
#endif

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string type_name(const util::Json& v) {
  switch (v.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return "a boolean";
    case util::Json::value_t::string: return "a string";
    case util::Json::value_t::array: return "an array";
    case util::Json::value_t::object: return "an object";
    default: return "a number";
  }
}

std::string wrong_type(std::string_view key, const util::Json& v, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`: " + type_name(v) + ", expected " + std::string(expected);
}

// An optional string: absent and null give none.
util::Result<std::optional<std::string>> optional_string(const util::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return util::fail(wrong_type(key, *it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

util::Result<void> absolute_url(std::string_view key, const std::string& text) {
  auto url = util::url::parse(text);
  if (!url) return util::fail("invalid value for `" + std::string(key) + "`: " + url.error());
  return {};
}

util::Result<Entry> read_entry(const std::string& name, const util::Json& value) {
  if (!value.is_object()) return util::fail(wrong_type("platforms." + name, value, "an object"));
  Entry entry;
  auto url = value.find("url");
  if (url == value.end()) return util::fail("missing field `url` in `platforms." + name + "`");
  if (!url->is_string()) return util::fail(wrong_type("platforms." + name + ".url", *url, "a string"));
  entry.url = url->get<std::string>();
  if (auto ok = absolute_url("platforms." + name + ".url", entry.url); !ok) return util::fail(ok.error());
  auto sig = value.find("signature");
  if (sig == value.end()) return util::fail("missing field `signature` in `platforms." + name + "`");
  if (!sig->is_string()) return util::fail(wrong_type("platforms." + name + ".signature", *sig, "a string"));
  entry.signature = sig->get<std::string>();
  return entry;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Build metadata order: identifiers one by one, numeric ones numerically and below the others.
int compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = digits(a[i]), nb = digits(b[i]);
    if (na && nb) {
      // Build identifiers may have leading zeros: compare the values, then the longer text ranks higher.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

Platform this_platform(std::string installer_kind) { return {"linux", arch_name, std::move(installer_kind)}; }

util::Result<util::url::Url> endpoint(const util::url::Url& home) {
  auto url = util::url::parse(manifest_path, &home);
  if (!url) return util::fail(url.error());
  if (url->scheme != "https") return util::fail(std::string(insecure_endpoint_text));
  return url;
}

std::string replace_placeholders(std::string text, const util::SemVer& running, const Platform& platform) {
  std::string version;
  for (char c : running.to_string()) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '+') {
      static const char* hex = "0123456789ABCDEF";
      version += '%';
      version += hex[u >> 4];
      version += hex[u & 15];
    } else {
      version += c;
    }
  }
  const std::string kind = platform.kind.empty() ? "unknown" : platform.kind;
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", platform.os);
  replace_all(text, "%7B%7Barch%7D%7D", platform.arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", kind);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", platform.os);
  replace_all(text, "{{arch}}", platform.arch);
  replace_all(text, "{{bundle_type}}", kind);
  return text;
}

util::Result<void> check_rfc3339(std::string_view d) {
  // date-time = full-date "T" full-time; full-time = HH:MM:SS[.frac] ("Z" / ("+"/"-") HH:MM)
  auto at = [&](std::size_t i, std::size_t n) { return i + n <= d.size() ? d.substr(i, n) : std::string_view(); };
  if (d.size() < 20) return util::fail("premature end of input");
  if (!digits(at(0, 4)) || d[4] != '-' || !digits(at(5, 2)) || d[7] != '-' || !digits(at(8, 2)))
    return util::fail("invalid date");
  if (d[10] != 'T' && d[10] != 't' && d[10] != ' ') return util::fail("invalid separator between date and time");
  if (!digits(at(11, 2)) || d[13] != ':' || !digits(at(14, 2)) || d[16] != ':' || !digits(at(17, 2)))
    return util::fail("invalid time");
  const int year = number(at(0, 4)), month = number(at(5, 2)), day = number(at(8, 2));
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > days[month - 1] + (month == 2 && leap ? 1 : 0))
    return util::fail("date out of range");
  if (number(at(11, 2)) > 23 || number(at(14, 2)) > 59 || number(at(17, 2)) > 60) return util::fail("time out of range");
  std::size_t i = 19;
  if (i < d.size() && d[i] == '.') {
    std::size_t start = ++i;
    while (i < d.size() && std::isdigit(static_cast<unsigned char>(d[i]))) ++i;
    if (i == start) return util::fail("invalid fraction of a second");
  }
  if (i < d.size() && (d[i] == 'Z' || d[i] == 'z')) {
    ++i;
  } else if (i < d.size() && (d[i] == '+' || d[i] == '-')) {
    if (!digits(at(i + 1, 2)) || at(i + 3, 1) != ":" || !digits(at(i + 4, 2))) return util::fail("invalid offset");
    if (number(at(i + 1, 2)) > 23 || number(at(i + 4, 2)) > 59) return util::fail("offset out of range");
    i += 6;
  } else {
    return util::fail("missing time zone offset");
  }
  if (i != d.size()) return util::fail("trailing input");
  return {};
}

util::Result<Manifest> read_manifest(const util::Json& json) {
  if (!json.is_object()) return util::fail("invalid type: " + type_name(json) + ", expected an update manifest object");
  Manifest m;
  m.raw = json;
  auto pub_date = optional_string(json, "pub_date");
  if (!pub_date) return util::fail(pub_date.error());
  if (*pub_date) {
    if (auto ok = check_rfc3339(**pub_date); !ok) return util::fail("invalid value for `pub_date`: " + ok.error());
    m.pub_date = *pub_date;
  }
  auto url = optional_string(json, "url");
  if (!url) return util::fail(url.error());
  if (*url) {
    if (auto ok = absolute_url("url", **url); !ok) return util::fail(ok.error());
  }
  m.url = *url;
  auto sig = optional_string(json, "signature");
  if (!sig) return util::fail(sig.error());
  m.signature = *sig;
  auto platforms = json.find("platforms");
  if (platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return util::fail(wrong_type("platforms", *platforms, "an object"));
    std::map<std::string, Entry> entries;
    for (const auto& [name, value] : platforms->items()) {
      auto entry = read_entry(name, value);
      if (!entry) return util::fail(entry.error());
      entries.emplace(name, std::move(*entry));
    }
    m.platforms = std::move(entries);
  } else {
    if (!m.url) return util::fail("the `url` field was not set on the updater response");
    if (!m.signature) return util::fail("the `signature` field was not set on the updater response");
  }
  auto notes = optional_string(json, "notes");
  if (!notes) return util::fail(notes.error());
  m.notes = *notes;
  auto version = json.find("version");
  if (version == json.end()) version = json.find("name");
  if (version == json.end()) return util::fail("missing field `version`");
  if (!version->is_string()) return util::fail(wrong_type("version", *version, "a string"));
  std::string_view text = version->get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = util::SemVer::parse(text);
  if (!parsed) return util::fail("invalid value for `version`: " + parsed.error());
  m.version = std::move(*parsed);
  return m;
}

bool newer(const util::SemVer& offered, const util::SemVer& running) {
  if (auto c = util::compare(offered, running); c != 0) return c > 0;
  return compare_build(offered.build, running.build) > 0;
}

std::vector<std::string> platform_keys(const Platform& p) {
  std::vector<std::string> keys;
  if (!p.kind.empty()) keys.push_back(p.os + "-" + p.arch + "-" + p.kind);
  keys.push_back(p.os + "-" + p.arch);
  return keys;
}

util::Result<std::optional<Release>> choose(const Manifest& m, const util::SemVer& running, const Platform& platform) {
  if (!newer(m.version, running)) return std::optional<Release>();
  Release r;
  r.current_version = running.to_string();
  r.version = m.version;
  r.pub_date = m.pub_date;
  r.notes = m.notes;
  r.manifest = m.raw;
  if (!m.platforms) {
    r.url = *m.url;
    r.signature = *m.signature;
    return std::optional<Release>(std::move(r));
  }
  const auto keys = platform_keys(platform);
  for (const auto& key : keys) {
    auto it = m.platforms->find(key);
    if (it == m.platforms->end()) continue;
    r.url = it->second.url;
    r.signature = it->second.signature;
    return std::optional<Release>(std::move(r));
  }
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return util::fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

util::Result<std::optional<Release>> evaluate(const Answer& answer, const util::SemVer& running,
                                              const Platform& platform) {
  if (answer.status == 204) return std::optional<Release>();
  if (answer.status < 200 || answer.status > 299) return util::fail(std::string(no_manifest_text));
  util::Json json;
  try {
    json = util::Json::parse(answer.body);
  } catch (const util::Json::exception& e) {
    return util::fail(std::string("error decoding response body: ") + e.what());
  }
  auto manifest = read_manifest(json);
  if (!manifest) return util::fail(manifest.error());
  return choose(*manifest, running, platform);
}

}  // namespace updates::release
