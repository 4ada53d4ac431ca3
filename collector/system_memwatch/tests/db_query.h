// Reads rows of a task database the way an outside reader would: read-only, every value as
// its text ("NULL" for none).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace memwatch_test {

inline std::vector<std::vector<std::string>> Query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  std::vector<std::vector<std::string>> rows;
  const int opened = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> handle(raw, sqlite3_close_v2);
  if (opened != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return rows;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(stmt, sqlite3_finalize);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The first column of each row.
inline std::vector<std::string> Column(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> values;
  for (auto& row : Query(db, sql)) values.push_back(row.at(0));
  return values;
}

}  // namespace memwatch_test
