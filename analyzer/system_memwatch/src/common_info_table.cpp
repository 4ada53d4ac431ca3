// The one-row table common_info of memwatch.db.
#include <ctime>
#include <stdexcept>

#include "memwatch/mem_data_storage.h"
#include "memwatch/tables_setting.h"
#include "support/public_function.h"
#include "support/sqlite_db.h"

namespace travek::memwatch {

// Throws std::runtime_error when the database cannot be opened. The recorded size is that of the
// directory above the one holding the database, taken before the table is created, so the new row
// is not part of it.
void write_common_info(const std::string& db_path, std::time_t start_time, std::time_t end_time) {
  const support::SqliteDbOperation operation;
  std::optional<support::SqliteDb> db = operation.create_db(db_path);
  if (!db) throw std::runtime_error("cannot open " + db_path);
  // Two cuts at the last slash: out/data/memwatch.db gives data_dir out/data and result_dir out,
  // while data/memwatch.db and a bare memwatch.db both end at the current directory.
  const auto slash = db_path.rfind('/');
  const std::string data_dir = slash == std::string::npos ? "." : db_path.substr(0, slash);
  const auto parent = data_dir.rfind('/');
  const std::string result_dir = parent == std::string::npos ? "." : data_dir.substr(0, parent);
  const support::SqlRow row = {support::timestamp_to_timeformat(static_cast<double>(start_time)),
                               support::timestamp_to_timeformat(static_cast<double>(end_time)),
                               support::calculate_data_total_size(result_dir)};
  db->cursor.execute("CREATE TABLE " + std::string(COMMON_INFO) + " (" + std::string(COMMON_INFO_STANDARD) + ")");
  db->cursor.execute("INSERT INTO " + std::string(COMMON_INFO) + " (start_time,end_time,size) VALUES (?, ?, ?)", row);
  db->connection.commit();
}

}  // namespace travek::memwatch
