#include "platform/file.h"

#include <atomic>
#include <vector>

#include "common/text.h"
#include "platform/process.h"

namespace murmel::platform {

Result<std::string> read_file(const std::filesystem::path& path) {
  MURMEL_ASSIGN_OR_RETURN(File file, File::open(path, OpenMode::kRead));
  // Sized from the file up front: exports run to tens of megabytes, and growing the string as
  // it fills would copy them several times over. The size is only a hint; reading goes on to
  // the end of the file whatever it says.
  std::size_t capacity = 1 << 16;
  if (auto size = file.size_hint(); size && *size > 0) capacity = *size + 1;
  std::string out(capacity, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) out.resize(out.size() * 2);
    MURMEL_ASSIGN_OR_RETURN(std::size_t n,
                            file.read(std::span(out.data() + size, out.size() - size)));
    if (n == 0) break;
    size += n;
  }
  out.resize(size);
  return out;
}

namespace {
constexpr std::string_view kTemporaryInfix = ".tmp-";
}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view data) {
  // A per-process counter keeps concurrent writers of the same file from sharing a temporary.
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path tmp = path;
  tmp +=
      std::string(kTemporaryInfix) + std::to_string(process_id()) + "-" + std::to_string(counter++);
  Status written = [&]() -> Status {
    MURMEL_ASSIGN_OR_RETURN(File file, File::open(tmp, OpenMode::kCreateOrTruncate));
    MURMEL_RETURN_IF_ERROR(file.write(data));
    return file.sync();
  }();
  if (written) written = rename_file(tmp, path);
  if (!written) (void)remove_file(tmp);
  return written;
}

void remove_atomic_write_leftovers(const std::filesystem::path& path) {
  const std::string prefix = path_text(path.filename()) + std::string(kTemporaryInfix);
  std::vector<std::filesystem::path> leftovers;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (path_text(it->path().filename()).starts_with(prefix)) leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) (void)remove_file(leftover);
}

Status write_new_file(const std::filesystem::path& path, std::string_view data) {
  Status written = [&]() -> Status {
    MURMEL_ASSIGN_OR_RETURN(File file, File::open(path, OpenMode::kCreateNew));
    auto status = file.write(data);
    // Only a file this call created is removed again.
    if (!status) (void)remove_file(path);
    return status;
  }();
  return written;
}

Status append_file(const std::filesystem::path& path, std::string_view data) {
  MURMEL_ASSIGN_OR_RETURN(File file, File::open(path, OpenMode::kAppend));
  return file.write(data);
}

Status create_private_file(const std::filesystem::path& path) {
  MURMEL_ASSIGN_OR_RETURN(File file, File::open(path, OpenMode::kAppend));
  return {};
}

Status copy_file_private(const std::filesystem::path& from, const std::filesystem::path& to) {
  MURMEL_ASSIGN_OR_RETURN(File source, File::open(from, OpenMode::kRead));
  MURMEL_ASSIGN_OR_RETURN(File target, File::open(to, OpenMode::kCreateNew));
  Status copied = [&]() -> Status {
    std::string buffer(1 << 16, '\0');
    for (;;) {
      MURMEL_ASSIGN_OR_RETURN(std::size_t n, source.read(std::span(buffer.data(), buffer.size())));
      if (n == 0) return {};
      MURMEL_RETURN_IF_ERROR(target.write(std::string_view(buffer.data(), n)));
    }
  }();
  // Only a file this call created is removed again.
  if (!copied) (void)remove_file(to);
  return copied;
}

std::string PrivacyFix::summary(const std::filesystem::path& root) const {
  std::string text = "data folder made private: " + std::to_string(folders) + " folder" +
                     (folders == 1 ? "" : "s") + " -> 0700, " + std::to_string(files) + " file" +
                     (files == 1 ? "" : "s") + " -> 0600";
  if (failures > 0) {
    text += ", " + std::to_string(failures) + " not changed (" + first_error + ")";
  }
  return text + " (" + path_text(root) + ")";
}

Json read_json_object_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return Json::object();
  auto value = parse_json(*bytes);
  if (!value || !value->is_object()) return Json::object();
  return std::move(*value);
}

}  // namespace murmel::platform
