// Downloading a release, checking its signature and swapping the application's folder for it.
#include "app/shell/update_install.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "app/coordinator/coordinator.h"
#include "app/platform/bundle.h"
#include "app/platform/page_events.h"
#include "app/shell/update.h"
#include "app/shell/update_internal.h"
#include "common/archive.h"
#include "common/build_constants.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/fd.h"
#include "common/files.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/minisign.h"
#include "common/process.h"
#include "common/text.h"

namespace update {
namespace internal {

std::optional<std::string> address_problem(std::string_view url, Schemes schemes) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return "the address holds a space or control character";
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "relative URL without a base";
  const std::string scheme = text::ascii_lower(url.substr(0, scheme_end));
  if (schemes == Schemes::HttpsOnly && scheme != "https") return fmt::format("the scheme {} is not https", scheme);
  if (scheme != "https" && scheme != "http") return fmt::format("the scheme {} is not http or https", scheme);
  const auto rest = url.substr(scheme_end + 3);
  if (rest.empty() || rest.find_first_of("/?#") == 0) return "empty host";
  return std::nullopt;
}

std::optional<std::string> folder_problem(int dir, std::string_view executable) {
  const auto listing = files::list_names(dir);
  if (listing.open_error != 0 || listing.read_error != 0)
    return files::error_text(listing.open_error != 0 ? listing.open_error : listing.read_error);
  bool has_resources = false, has_executable = false;
  for (const auto& name : listing.names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return files::error_text(errno);
    if (name == "resources" && S_ISDIR(st.st_mode)) {
      has_resources = true;
    } else if (S_ISREG(st.st_mode)) {
      if (name == executable) has_executable = (st.st_mode & S_IXUSR) != 0;
    } else {
      return fmt::format("it also holds {}", json_text::shown(name));
    }
  }
  if (!has_executable) return fmt::format("it holds no executable {}", json_text::shown(executable));
  if (!has_resources) return "it has no resources folder";
  return std::nullopt;
}

Result<std::string> program_version(int dir, std::string_view executable) {
  const auto unreadable = [&](std::string_view why) {
    return fail(fmt::format("its {} cannot be read: {}", json_text::shown(executable), why));
  };
  const auto no_version = [&] { return fail(fmt::format("its {} carries no version", json_text::shown(executable))); };
  fd::Owned file(::openat(dir, std::string(executable).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return unreadable(files::errno_text());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return unreadable(files::errno_text());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Whole pieces at known places, each within the file, or nothing.
  const auto read_at = [&](std::uint64_t offset, std::uint64_t length, void* into) {
    if (offset > size || length > size - offset) return false;
    return ::pread(file.get(), into, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  };
  Elf64_Ehdr header{};
  if (!read_at(0, sizeof header, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return no_version();
  const auto padded = [](std::uint64_t n) { return (n + 3) / 4 * 4; };
  for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    if (!read_at(header.e_shoff + std::uint64_t{i} * sizeof section, sizeof section, &section)) return no_version();
    if (section.sh_type != SHT_NOTE || section.sh_offset > size || section.sh_size > size - section.sh_offset) continue;
    // Each note: its header, then its name and its text, each padded to four bytes.
    const std::uint64_t end = section.sh_offset + section.sh_size;
    for (std::uint64_t at = section.sh_offset; end - at >= sizeof(Elf64_Nhdr);) {
      Elf64_Nhdr note{};
      if (!read_at(at, sizeof note, &note)) break;
      const std::uint64_t name_at = at + sizeof note, text_at = name_at + padded(note.n_namesz);
      if (text_at > end || padded(note.n_descsz) > end - text_at) break;
      at = text_at + padded(note.n_descsz);
      char name[sizeof build_constants::kVersionNoteName];
      if (note.n_type != build_constants::kVersionNoteType || note.n_namesz != sizeof name ||
          !read_at(name_at, sizeof name, name) ||
          std::memcmp(name, build_constants::kVersionNoteName, sizeof name) != 0)
        continue;
      // The text and its NUL.
      std::string version(note.n_descsz, '\0');
      if (version.empty() || !read_at(text_at, version.size(), version.data()) || version.back() != '\0')
        return no_version();
      version.pop_back();
      if (version.empty() || version.find('\0') != std::string::npos || !text::is_utf8(version)) return no_version();
      return version;
    }
  }
  return no_version();
}

namespace {

// What an ELF file is built for: its class, byte order and processor.
struct ProgramKind {
  unsigned char elf_class = 0;
  unsigned char data = 0;
  std::uint16_t machine = 0;
  bool operator==(const ProgramKind&) const = default;
};

// The kind of the ELF file open at `fd`; none when it is no ELF file. The fields read lie at the
// same places in 32-bit and 64-bit files; the machine is written in the file's own byte order.
std::optional<ProgramKind> kind_of(int fd) {
  unsigned char head[EI_NIDENT + 4];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0)
    return std::nullopt;
  const unsigned char low = head[EI_NIDENT + 2], high = head[EI_NIDENT + 3];
  const auto machine = static_cast<std::uint16_t>(head[EI_DATA] == ELFDATA2MSB ? low << 8 | high : high << 8 | low);
  return ProgramKind{head[EI_CLASS], head[EI_DATA], machine};
}

// This program's own kind, read once; the reason when it cannot be read.
const Result<ProgramKind>& running_kind() {
  static const Result<ProgramKind> kind = []() -> Result<ProgramKind> {
    const fd::Owned self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!self) return fail(files::errno_text());
    auto found = kind_of(self.get());
    if (!found) return fail("it is no ELF file");
    return *found;
  }();
  return kind;
}

std::string described(const ProgramKind& kind) {
  std::string machine;
  switch (kind.machine) {
    case EM_X86_64: machine = "x86-64"; break;
    case EM_AARCH64: machine = "arm64"; break;
    case EM_RISCV: machine = "RISC-V"; break;
    case EM_386: machine = "x86"; break;
    case EM_ARM: machine = "arm"; break;
    case EM_PPC64: machine = "POWER"; break;
    case EM_S390: machine = "IBM Z"; break;
    default: machine = fmt::format("ELF machine {}", kind.machine);
  }
  const char* bits = kind.elf_class == ELFCLASS64   ? "64-bit"
                     : kind.elf_class == ELFCLASS32 ? "32-bit"
                                                    : "unknown class";
  const char* order = kind.data == ELFDATA2LSB   ? "little-endian"
                      : kind.data == ELFDATA2MSB ? "big-endian"
                                                 : "unknown byte order";
  return fmt::format("{} ({} {})", machine, bits, order);
}

}  // namespace

std::optional<std::string> machine_problem(int dir, std::string_view executable) {
  const auto& running = running_kind();
  if (!running) return fmt::format("this program's own kind cannot be read: {}", running.error());
  const fd::Owned file(::openat(dir, std::string(executable).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return fmt::format("its {} cannot be read: {}", json_text::shown(executable), files::errno_text());
  // A file that is no ELF program at all is told by the version check.
  const auto kind = kind_of(file.get());
  if (!kind || *kind == *running) return std::nullopt;
  return fmt::format("its {} is a program for {}, not for this computer's {}", json_text::shown(executable),
                     described(*kind), described(*running));
}

std::optional<std::string> version_problem(int dir, std::string_view executable, std::string_view offered) {
  auto carried = program_version(dir, executable);
  if (!carried) return carried.error();
  const auto unpacked = Version::parse(*carried);
  const auto wanted = Version::parse(offered);
  if (!unpacked || !wanted || unpacked->compare(*wanted) != 0)
    return fmt::format("it holds version {}, not {}", json_text::shown(*carried), json_text::shown(offered));
  const auto running = Version::parse(build_constants::version());
  if (!running || unpacked->compare(*running) <= 0)
    return fmt::format("it holds version {}, which is not newer than the running {}", json_text::shown(*carried),
                       json_text::shown(build_constants::version()));
  return std::nullopt;
}

void set_transfer_limits(http::Request& request) {
  request.time_limit = std::chrono::milliseconds(0);  // a long download on a slow line may take its time
  request.connect_limit = std::chrono::seconds(20);
  request.idle_limit = std::chrono::seconds(120);
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadName = "app-update.tar.gz";

// The signature as the manifest carries it: the minisign text, or that text in base64.
Result<minisign::Signature> decode_signature(std::string_view carried) {
  const std::string_view trimmed = text::trim(carried);
  if (auto plain = minisign::decode_signature(trimmed)) return plain;
  auto bytes = crypto::base64_decode(trimmed);
  if (!bytes) return fail("decode update signature: " + bytes.error());
  if (!text::is_utf8(*bytes)) return fail("decode update signature: the decoded text is not UTF-8");
  auto decoded = minisign::decode_signature(*bytes);
  if (!decoded) return fail("decode update signature: " + decoded.error());
  return decoded;
}

// The private file a download goes to; removed with the guard.
class DownloadFile {
 public:
  static Result<DownloadFile> create() {
    const fs::path folder = env::data_dir();
    std::error_code ec;
    files::create_private_directories(folder, ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", folder.string(), files::error_text(ec)));
    // Downloads of runs that were killed go first.
    files::remove_dead_writer_temps(folder, kDownloadName);
    const fs::path path = folder / files::hidden_temp_name(kDownloadName);
    auto file = files::create_exclusive(path);
    if (!file) return fail(fmt::format("create {}: {}", path.string(), files::error_text(file.error())));
    return DownloadFile(path, std::move(*file));
  }
  DownloadFile(DownloadFile&& other) noexcept
      : path_(std::exchange(other.path_, fs::path())), file_(std::move(other.file_)) {}
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile() {
    file_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  int fd() const { return file_.get(); }

 private:
  DownloadFile(fs::path path, fd::Owned file) : path_(std::move(path)), file_(std::move(file)) {}
  fs::path path_;
  fd::Owned file_;
};

std::optional<std::uint64_t> announced_length(const http::Response& head) {
  const auto value = head.headers.get("Content-Length");
  if (!value) return std::nullopt;
  const std::string_view text = text::trim(*value);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

}  // namespace

Status install_archive(const fs::path& archive, const fs::path& folder, std::string_view executable,
                       std::string_view version) {
  const fs::path parent = folder.parent_path();
  const std::string name = folder.filename().string();
  fd::Owned dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(fmt::format("open {}: {}", parent.string(), files::error_text(errno)));

  // Folders of earlier installs that did not finish: their process is gone, or it is this one
  // (an earlier run of this process; the update lock keeps runs apart).
  for (const auto& entry : files::list_names(dir.get()).names) {
    const auto writer = files::writer_of_temp(entry, name);
    if (writer && (*writer == ::getpid() || !process::exists(*writer))) files::remove_at(dir.get(), entry);
  }

  const std::string staging = files::hidden_temp_name(name);
  if (::mkdirat(dir.get(), staging.c_str(), 0700) != 0)
    return fail(fmt::format("mkdir {}: {}", (parent / staging).string(), files::error_text(errno)));
  const auto abandon = [&](std::string message) {
    files::remove_at(dir.get(), staging);
    return fail(std::move(message));
  };

  if (auto unpacked = archives::extract(archive, parent / staging); !unpacked) return abandon(unpacked.error());
  {
    fd::Owned unpacked(::openat(dir.get(), staging.c_str(), files::kDirFlags));
    if (!unpacked) return abandon(fmt::format("open {}: {}", (parent / staging).string(), files::error_text(errno)));
    if (auto problem = internal::folder_problem(unpacked.get(), executable))
      return abandon(fmt::format("the update archive is not an application folder: {}", *problem));
    // One key signs the archives of every platform: an archive of another processor's would pass,
    // and its program could neither run nor update itself here.
    if (auto problem = internal::machine_problem(unpacked.get(), executable))
      return abandon(fmt::format("the update archive is not for this computer: {}", *problem));
    // The signature shows only that we made the archive, not which release it holds: any older
    // build of ours would pass it as well.
    if (auto problem = internal::version_problem(unpacked.get(), executable, version))
      return abandon(fmt::format("the update archive is not the release offered: {}", *problem));
  }
  // One step: a reader sees the old folder or the new one, never a mix.
  if (::renameat2(dir.get(), staging.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0)
    return abandon(fmt::format("swap {} into place: {}", folder.string(), files::error_text(errno)));
  // The old folder now has the staging name; one that cannot go is swept by the next install.
  files::remove_at(dir.get(), staging);
  return {};
}

namespace {
// A size the server did not announce is written as null.
constexpr auto kProgressRecord = json_fields::record(json_fields::Field{"downloaded", &Progress::downloaded},
                                                     json_fields::Field{"total", &Progress::total});
}  // namespace

nlohmann::ordered_json Progress::to_json() const { return json_fields::write(*this, kProgressRecord); }

Result<fs::path> application_folder() {
  const fs::path exe = platform::bundle::executable_path();
  if (exe.empty() || !exe.has_parent_path()) return fail("the running executable cannot be found");
  const fs::path folder = exe.parent_path();
  const auto refuse = [&](std::string_view why) {
    return fail(
        fmt::format("{} is not a self-contained application folder ({}), so this installation cannot update "
                    "itself",
                    folder.string(), why));
  };
  fd::Owned dir(::open(folder.c_str(), files::kDirFlags));
  if (!dir) return refuse(files::error_text(errno));
  if (auto problem = internal::folder_problem(dir.get(), exe.filename().string())) return refuse(*problem);
  return folder;
}

Status download_and_install(platform::shell::Shell& app, const Release& release) {
  auto folder = application_folder();
  if (!folder) return fail(folder.error());
  const std::string executable = platform::bundle::executable_path().filename().string();

  auto signature = decode_signature(release.signature);
  if (!signature) return fail(signature.error());
  auto key = minisign::decode_public_key(build_constants::runtime_pack_public_key());
  if (!key) return fail("load update public key: " + key.error());
  auto verifier = minisign::StreamVerifier::start(*key, *signature);
  if (!verifier) return fail("signature verification failed: " + verifier.error());

  // The archive crosses the network only encrypted, as runtime packs do (and a redirect from HTTPS
  // never leads to plain HTTP).
  if (auto why = internal::address_problem(release.url, internal::Schemes::HttpsOnly))
    return fail(fmt::format("bad update address {}: {}", coordinator::peer_words(release.url), *why));
  auto file = DownloadFile::create();
  if (!file) return fail(file.error());

  Progress progress;
  std::optional<int> refused_status;
  int write_error = 0;
  http::Request request;
  request.url = release.url;
  request.headers.add("Accept", "application/octet-stream");
  request.follow_redirects = true;
  internal::set_transfer_limits(request);
  request.on_body = [&](const http::Response& head, std::string_view piece) {
    if (head.status < 200 || head.status > 299) {
      refused_status = head.status;
      return false;
    }
    if (progress.downloaded == 0) progress.total = announced_length(head);
    if (const int e = files::write_all(file->fd(), piece); e != 0) {
      write_error = e;
      return false;
    }
    verifier->update(piece);
    progress.downloaded += piece.size();
    app.emit(platform::page_events::kUpdateProgress, progress.to_json());
    return true;
  };
  auto reply = [&] {
    const http::ScopedDeadline whole_download(internal::kDownloadLimit);
    return http::perform(request);
  }();
  if (refused_status) return fail(fmt::format("the download answered {}", coordinator::status_text(*refused_status)));
  if (write_error != 0) return fail(fmt::format("write {}: {}", file->path().string(), files::error_text(write_error)));
  if (!reply) return fail(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return fail(fmt::format("the download answered {}", coordinator::status_text(reply->status)));
  // Nothing of the archive is unpacked before the whole of it passed.
  if (auto verified = verifier->finish(); !verified) return fail("signature verification failed: " + verified.error());
  return install_archive(file->path(), *folder, executable, release.version);
}

}  // namespace update
