#include "updates/install.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "util/durable.h"

extern char** environ;

namespace updates::install {

namespace {

bool starts(std::span<const std::uint8_t> body, std::initializer_list<std::uint8_t> prefix) {
  return body.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), body.begin());
}

std::string_view extension_of(Kind kind) { return kind == Kind::deb ? deb_extension : executable_extension; }

// Writes `size` bytes to a new file (never over an existing one), readable only by the user.
util::Result<void> write_file(const std::filesystem::path& path, const void* data, std::size_t size, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return util::fail("could not create " + path.string() + ": " + std::strerror(errno));
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return util::fail("could not write " + path.string() + ": " + std::strerror(e));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return util::fail("could not write " + path.string() + ": " + std::strerror(errno));
  return {};
}

// An entry name that stays inside the folder: relative, no "." or ".." parts, no empty parts.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  std::string_view rest = name;
  if (rest.back() == '/') rest.remove_suffix(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<Kind> installer_by_extension(const std::filesystem::path& name) {
  const std::string ext = name.extension().string();
  if (ext == "." + std::string(executable_extension)) return Kind::executable;
  if (ext == "." + std::string(deb_extension)) return Kind::deb;
  return std::nullopt;
}

util::Result<Installer> unpack(std::span<const std::uint8_t> body, const std::filesystem::path& folder) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  if (!source) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return util::fail("the installer archive could not be read: " + message);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    std::string message = zip_error_strerror(&error);
    zip_source_free(source);
    zip_error_fini(&error);
    return util::fail("the installer archive could not be read: " + message);
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, decltype(&zip_discard)> closer(archive, &zip_discard);
  std::optional<Installer> found;
  const zip_int64_t entries = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    if (!raw) return util::fail("the installer archive has an unreadable entry");
    std::string_view name(raw);
    if (!safe_entry_name(name)) return util::fail("the installer archive names a file outside its folder");
    std::filesystem::path target = folder / std::filesystem::path(std::string(name)).relative_path();
    std::error_code ec;
    if (name.back() == '/') {
      std::filesystem::create_directories(target, ec);
      if (ec) return util::fail("could not unpack the installer archive: " + ec.message());
      continue;
    }
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return util::fail("could not unpack the installer archive: " + ec.message());
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return util::fail("the installer archive has an unreadable entry");
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0),
                                                             &zip_fclose);
    if (!file) return util::fail(std::string("could not unpack the installer archive: ") + zip_strerror(archive));
    std::string data;
    char buffer[65536];
    for (zip_int64_t n; (n = zip_fread(file.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0) return util::fail(std::string("could not unpack the installer archive: ") + zip_file_strerror(file.get()));
      data.append(buffer, static_cast<std::size_t>(n));
    }
    // Only a file directly in the folder can be the installer; those in subfolders come along.
    const bool top_level = name.find('/') == std::string_view::npos;
    auto kind = installer_by_extension(target.filename());
    if (auto ok = write_file(target, data.data(), data.size(), kind ? 0700 : 0600); !ok) return util::fail(ok.error());
    if (kind && top_level && !found) found = Installer{*kind, target};
  }
  if (!found) return util::fail("the installer archive holds no installer");
  return *found;
}

}  // namespace

std::optional<Kind> detect(std::span<const std::uint8_t> body) {
  if (starts(body, {0x50, 0x4B, 0x03, 0x04}) || starts(body, {0x50, 0x4B, 0x05, 0x06}) ||
      starts(body, {0x50, 0x4B, 0x07, 0x08}) || starts(body, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}))
    return Kind::zip;
  if (starts(body, {0x7F, 'E', 'L', 'F'})) return Kind::executable;
  // A Debian package is an "ar" archive whose first member is "debian-binary".
  static constexpr std::string_view deb = "!<arch>\ndebian-binary";
  if (body.size() >= deb.size() && std::equal(deb.begin(), deb.end(), body.begin())) return Kind::deb;
  return std::nullopt;
}

std::optional<std::uint8_t> percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  if (received >= *total) return 100;
  // received < total here, so the exact quotient is below 100; 128 bits hold the product.
  __extension__ typedef unsigned __int128 Wide;
  return static_cast<std::uint8_t>(static_cast<Wide>(received) * 100 / *total);
}

util::Result<std::filesystem::path> make_folder(const std::filesystem::path& parent, std::string_view product,
                                                std::string_view version) {
  std::string pattern = (parent / (std::string(product) + "-" + std::string(version) + "-updater-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return util::fail("could not make the temporary folder in " + parent.string() + ": " + std::strerror(errno));
  return std::filesystem::path(pattern);
}

util::Result<Installer> write(std::span<const std::uint8_t> body, Kind kind, const std::filesystem::path& folder,
                              std::string_view product, std::string_view version) {
  if (kind == Kind::zip) return unpack(body, folder);
  auto path = folder / (std::string(product) + "-" + std::string(version) + "-installer." +
                        std::string(extension_of(kind)));
  if (auto ok = write_file(path, body.data(), body.size(), kind == Kind::executable ? 0700 : 0600); !ok)
    return util::fail(ok.error());
  return Installer{kind, path};
}

std::vector<std::string> deb_argv(const std::filesystem::path& package, const std::filesystem::path& pkexec) {
  return {pkexec.string(), "/usr/bin/dpkg", "--install", package.string()};
}

util::Result<int> run(const std::vector<std::string>& args) {
  if (args.empty()) return util::fail("no installer to start");
  std::vector<char*> raw;
  for (const auto& a : args) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  // The child reports a failed exec through the pipe; a successful exec closes it unwritten.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return util::fail("the installer could not be started: " + std::string(std::strerror(errno)));
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return util::fail("the installer could not be started: " + std::string(std::strerror(e)));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on. Only the standard streams go along: the
    // program's sockets and files (the single-instance socket among them) stay behind.
    ::close(report[0]);
    const auto keep = static_cast<unsigned>(report[1]);
    if (keep > 3) ::close_range(3, keep - 1, 0);
    ::close_range(keep + 1, ~0u, 0);
    ::execve(raw[0], raw.data(), environ);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (n > 0) return util::fail("the installer could not be started: " + std::string(std::strerror(e)));
  if (waited < 0) return util::fail("the installer's end could not be seen: " + std::string(std::strerror(errno)));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

util::Result<void> replace(const std::filesystem::path& target, std::span<const std::uint8_t> body) {
  struct stat old{};
  if (::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
    return util::fail("there is no program file at " + target.string());
  auto written = util::durable::replace(target, body, util::durable::ExactMode{old.st_mode & 07777});
  // Only the folder's flush failed: the new version is in place and runs.
  if (!written && !written.error().replaced)
    return util::fail("could not write the new version at " + target.string() + ": " + written.error().message());
  return {};
}

}  // namespace updates::install
