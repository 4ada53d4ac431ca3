/*
 * Builds paths below the result directory: "/r" and the name "a.txt" give "/r/data/a.txt".
 */
#include "memwatch/task_files.h"

namespace travek::memwatch {

TaskPaths::TaskPaths(std::string result_dir) : result_dir_(std::move(result_dir)), data_dir_(result_dir_ + "/data") {}

std::string TaskPaths::file(const TaskFile& file) const { return data_dir_ + "/" + std::string(file.name); }

}  // namespace travek::memwatch
