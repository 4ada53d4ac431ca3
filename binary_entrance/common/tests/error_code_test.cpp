/*
 * Checks the text looked up for numeric error codes, how many codes have a text of their own, and
 * the values of selected constants.
 */
#include <gtest/gtest.h>

#include "travek_common/error_code.h"

namespace {

using namespace TravekCommon::ErrorCode;
using ErrorInfo::GetErrorCodeInfo;

// Several codes share one text: 0, 10, 30 and 400 all give "Success". The last three cases take
// the fallback: 29 is a gap, -1 lies below the codes, and 422 is just past 421.
TEST(ErrorCode, LookupTable) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {10, "Success"},
      {30, "Success"},
      {400, "Success"},
      {3, "Pid doesn't exists"},
      {13, "Invalid event name"},
      {24, "Quenby.Miss.CollectTask.RunCmdFail"},
      {31, "Vodaveru.Process.CollectTask.Failed"},
      {104, "Callstack data insertion failed"},
      {301, "Invalid PMU event! Please double check"},
      {409, "Vodaveru.Common.ExeproxyNeed.Continue"},
      {421, "Vodaveru.Common.MessageOverSize.Error"},
      {29, "Unknown error"},
      {-1, "Unknown error"},
      {422, "Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetErrorCodeInfo(c.code), c.text) << c.code;
  }
}

TEST(ErrorCode, TableHoldsSixtyCodes) {
  int known = 0;
  // Counts codes, not distinct texts, so the four "Success" codes add four. An entry outside -100
  // to 1999 would go unnoticed.
  for (int code = -100; code < 2000; ++code) {
    known += GetErrorCodeInfo(code) != "Unknown error" ? 1 : 0;
  }
  EXPECT_EQ(known, 60);
}

TEST(ErrorCode, ConstantsOfEveryScope) {
  EXPECT_EQ(CountingError::EventFdOpenFail, 6);
  EXPECT_EQ(SpeError::PidNumberErr, 28);
  EXPECT_EQ(ProcessError::JsonFailedInvaildError, 32);
  EXPECT_EQ(DbInsertionError::Finalize, DbInsertionError::CallstackInsertion);
  EXPECT_EQ(SymbolResolvingError::MissingSrcFileInfo, 201);
  EXPECT_EQ(PmuResolvingError::InvalidPMU, 301);
  EXPECT_EQ(CommonError::Success, 400);
  EXPECT_EQ(CommonError::MessageOverSizeError, 421);
}

}  // namespace
