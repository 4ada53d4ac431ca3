#include "memwatch/cli_export_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "collector_common/install_paths.h"
#include "collector_common/output.h"
#include "common/path_safety.h"
#include "common/posix.h"
#include "memwatch/result_archive.h"

namespace travek::memwatch {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using cli::Output;

constexpr std::string_view kUsageFile = "usage.txt";
constexpr std::string_view kInnerSuffix = ".tar.gz";

std::string text_at(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json value_at(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() ? *it : json();
}

std::string last_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The result directory R of the task's own O, found through O's identity: neither goes by
// a path that may lead to somebody else's directory by now.
void remove_result_dir(const std::string& output, const FileId& output_id, const std::string& result_dir) {
  const UniqueFd dir = OpenInCanonicalParent(output, O_RDONLY | O_DIRECTORY);
  struct stat st {};
  if (!dir || fstat(dir.get(), &st) != 0 || FileId{st.st_dev, st.st_ino} != output_id) return;
  if (fstatat(dir.get(), last_name(result_dir).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  RemoveOwnDir(result_dir, FileId{st.st_dev, st.st_ino});
}

// A whole decimal integer (an optional minus and digits, nothing around them).
std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

enum class FileWrite { kDone, kOpenFailed, kWriteFailed };

// Creates the file owner-read-only with the text, through its checked parent.
FileWrite write_read_only_file(const std::string& path, std::string_view text, int* error) {
  UniqueFd fd = OpenInCanonicalParent(path, O_WRONLY | O_CREAT | O_TRUNC, 0400);
  if (!fd) {
    *error = errno;
    return FileWrite::kOpenFailed;
  }
  // An existing file keeps its mode on open: set it on the descriptor, not the path.
  if (fchmod(fd.get(), 0400) != 0 || !WriteAll(fd.get(), text) || !fd.reset()) {
    *error = errno;
    return FileWrite::kWriteFailed;
  }
  return FileWrite::kDone;
}

// Writes one archive; `failed` (with the reason) when that fails, `missing` when the archive
// is not there afterwards. An archive its keep() dropped is no failure to print.
bool pack(const TarRequest& request, std::string_view failed, std::string_view missing) {
  std::string reason;
  if (!write_tar_archive(request, &reason)) {
    if (!reason.empty()) Output::error(failed, reason);
    return false;
  }
  if (!fs::exists(request.path)) {
    Output::error(missing);
    return false;
  }
  return true;
}

std::string error_text(int error, const std::string& path) { return std::string(std::strerror(error)) + ": '" + path + "'"; }

}  // namespace

std::optional<long long> CliExportUtil::usage_duration(const std::string& result_dir) {
  const std::string path = cli::path_join(cli::path_join(result_dir, "data"), std::string(kUsageFile));
  const UniqueFd fd(OpenInCanonicalParent(path, O_RDONLY));
  if (!fd) {
    if (errno == ENOENT) {
      Output::warning("File 'usage.txt' does not exist.");
    } else {
      Output::warning("Get usage duration error: %s", error_text(errno, path));
    }
    return std::nullopt;
  }
  std::string text;
  if (!ReadAll(fd.get(), text, 4096)) {
    Output::warning("Get usage duration error: %s", error_text(errno, path));
    return std::nullopt;
  }
  const auto first = text.find(',');
  const auto second = first == std::string::npos ? std::string::npos : text.find(',', first + 1);
  const std::optional<long long> interval = whole_number(std::string_view(text).substr(0, first));
  const std::optional<long long> seen =
      first == std::string::npos ? std::nullopt
                                 : whole_number(std::string_view(text).substr(first + 1, second - first - 1));
  if (!interval || !seen) {
    Output::warning("Get usage duration error: %s", "the interval and the intervals seen in " + path +
                                                        " are not whole numbers: '" + text + "'");
    return std::nullopt;
  }
  return *interval * *seen;
}

std::string CliExportUtil::db_json_text(const json& task_param, const std::string& task_name,
                                        std::optional<long long> usage_duration) {
  json info;
  info["analysisTarget"] = value_at(task_param, "diagnostic_target");
  info["analysisType"] = "memory_diagnostic";
  info["diagnosticType"] = json::array({"usage"});
  info["taskname"] = task_name;
  info["min"] = value_at(task_param, "min");
  info["max"] = value_at(task_param, "max");
  info["topN"] = value_at(task_param, "topN");
  if (usage_duration && *usage_duration != 0) info["usage_duration"] = *usage_duration;
  info["usage_interval"] = value_at(task_param, "usage_interval");
  info["process_pid"] = value_at(task_param, "process_pid");
  info["appDir"] = value_at(task_param, "app_dir");
  info["appParameters"] = value_at(task_param, "app_param");
  json db;
  db["package_type"] = "bare";
  db["task_record_infos"] = json::array({info});
  db["version"] = std::string(cli::VERSION);
  // A workload path that is no valid UTF-8 must not cost the whole package.
  return db.dump(4, ' ', false, json::error_handler_t::replace);
}

bool CliExportUtil::export_task_info(const json& task_param, const FileId& output_id,
                                     const std::function<bool()>& keep) {
  output_kept_ = false;
  const std::string output = text_at(task_param, "output_dir");
  const std::string result_dir = text_at(task_param, "result_dir");
  const std::string name = last_name(output);
  const std::string parent = parent_of(output);

  for (const std::string& link : {cli::check_path_soft_link(result_dir), cli::check_subdir_soft_links(result_dir),
                                  cli::check_path_soft_link(output), cli::check_subdir_soft_links(output)}) {
    if (!link.empty()) {
      Output::error(link);
      return false;
    }
  }
  const std::optional<long long> duration = usage_duration(result_dir);

  // A failure from here on (a full disk, a name taken meanwhile) loses nothing: the
  // collection, packed as far as it went, stays in O rather than going with the work
  // directory, and the export says where.
  const auto kept = [&](const std::string& what) {
    output_kept_ = true;
    Output::error("The collection is kept in " + output + ": " + what);
    return false;
  };

  // The work directory N, packed from its parent so that member names start with "N/".
  const std::string inner = cli::path_join(output, name + std::string(kInnerSuffix));
  if (!pack({.path = inner, .base_dir = parent, .names = {name}, .gzip = true}, "Package data file failed: %s",
            "Get tar export packaging failed!")) {
    return kept(std::string(RESULT_DIR_NAME) + " there is the result directory as the collection left it.");
  }
  remove_result_dir(output, output_id, result_dir);
  const std::string packed_only = name + std::string(kInnerSuffix) + " there is the packed work directory.";

  const std::string ini_dir = cli::path_join(output, name);
  const std::string ini = cli::path_join(ini_dir, std::string(REPORT_INI));
  int error = 0;
  const FileWrite ini_written = CreateOwnerOnlyDir(ini_dir) ? write_read_only_file(ini, REPORT_INI_TEXT, &error)
                                                            : (error = errno, FileWrite::kOpenFailed);
  if (ini_written != FileWrite::kDone) {
    if (ini_written == FileWrite::kWriteFailed) {
      Output::error("Failed to write to configuration file.");
    } else {
      Output::error("Create ini file failed: %s", error_text(error, ini));
    }
    return kept(packed_only);
  }

  const std::string db = cli::path_join(output, std::string(DB_JSON));
  if (write_read_only_file(db, db_json_text(task_param, name, duration), &error) != FileWrite::kDone) {
    Output::error("Create json file failed: %s", error_text(error, db));
    return kept(packed_only);
  }

  const std::string archive = ResolvedPath(output + ".tar");
  // Dropped by keep() (the task was terminated): no failure, and the collection goes.
  bool dropped = false;
  const bool made = pack({.path = archive, .base_dir = output,
                          .names = {name, name + std::string(kInnerSuffix), std::string(DB_JSON)},
                          .keep =
                              [&] {
                                dropped = keep && !keep();
                                return !dropped;
                              }},
                         "Package file failed: %s", "get tar export packaging failed!");
  if (!made && !dropped) {
    return kept(name + std::string(kInnerSuffix) + ", " + name + "/" + std::string(REPORT_INI) + " and " +
                std::string(DB_JSON) + " there are what " + archive + " would hold.");
  }
  RemoveOwnDir(output, output_id);
  return made;
}

}  // namespace travek::memwatch
