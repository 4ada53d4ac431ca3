// Fuzzes the task-status readers with whatever another process may have left in
// task_status.json. Reading gives the file's JSON when it is JSON and a fresh status
// otherwise; recording a code over the file, rewriting it and adding a command to its
// error list never throw, and afterwards the file is a status that holds the code.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/public_function.h"
#include "testing/fuzz.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace support = travek::support;

using travek::testing::FuzzFail;

bool HoldsError(const json& status, const std::string& code) {
  if (!status.is_object() || !status.contains("error_info_list") || !status["error_info_list"].is_array()) return false;
  for (const json& entry : status["error_info_list"]) {
    if (entry.is_object() && entry.contains(code)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const travek::testing::TempDir dir("task-status-fuzz", travek::testing::ScratchBase());
  const std::string d = dir.path().string();
  const fs::path file = dir / support::kTaskStatusFile;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const json parsed = json::parse(text, nullptr, false);

  travek::testing::WriteFile(file, text);
  const json read = support::get_task_status_from_file(d);
  if (read != (parsed.is_discarded() ? support::path_util::TASK_STATUS_JSON() : parsed)) {
    FuzzFail("the status read is neither the file's JSON nor a fresh status");
  }

  // The success code goes to success_info, any other to the error list.
  static constexpr const char* kSuccess = "Quenby.Success.AppFinish";
  static constexpr const char* kError = "ZirIzozeruva.TaskManage.Common.Fuzz";
  const bool success = size % 2 == 0;
  support::update_task_status_json(d, success ? kSuccess : kError);
  const json after = support::get_task_status_from_file(d);
  if (success ? !(after.is_object() && after.value("success_info", json()) == kSuccess) : !HoldsError(after, kError)) {
    FuzzFail("the code is not recorded in the file");
  }

  travek::testing::WriteFile(file, text);
  if (!parsed.is_discarded()) support::write_task_status(parsed, d);

  json list = parsed.is_object() && parsed.contains("error_info_list") ? parsed["error_info_list"] : parsed;
  if (list.is_discarded()) list = json();
  support::set_error_info_list(list, kError, "cmd");
  if (!HoldsError(json{{"error_info_list", list}}, kError)) FuzzFail("set_error_info_list does not record the code");
  return 0;
}
