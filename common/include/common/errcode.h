// Ten-digit error codes of the memory diagnosis: component (4 digits: module, sub-component)
// + function (2) + error type (2) + serial (2). Codes are texts, compared and stored as texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace travek::common {

// The field values; they document the scheme, nothing assembles codes from them.
struct System {
  // One digit, and no part of the ten: component, function, error type and serial already add up
  // to 4 + 2 + 2 + 2.
  static constexpr std::string_view DEFAULT = "0";
  static constexpr std::string_view QUENBY = "1";
  static constexpr std::string_view VODAVERU = "5";
};

// One list for two structs: each entry becomes a constant in Module and a "_DEFAULT" constant in
// Component, so a new module is added here once. The digits must be a string literal, because
// Component joins them with another literal.
#define TRAVEK_MODULES(X)                                                                                    \
  X(COMMON, "01") X(SYSTEM, "10") X(PROCESS, "11") X(HOTSPOT, "12") X(LLCDDR, "13") X(MISS, "14")            \
  X(FALSE_SHARING, "15") X(NUMA, "16") X(IO, "17") X(PCIE, "18") X(NIC, "19") X(SCHEDULE, "20") X(LOCK, "21") \
  X(OMP, "22") X(MPI, "23") X(CLUSTER, "24") X(ROOFLINE, "25") X(MEM_DIOGNOSE, "50") X(NET_IO, "51")          \
  X(STORAGE_IO, "52")

struct Module {
  // Kept out of the list, so that Component gets no constant made from it.
  static constexpr std::string_view DEFAULT = "00";
// Turns X(NUMA, "16") into a constant NUMA with the value "16". The helper macro is undefined
// right after use because the same name is defined differently further down.
#define TRAVEK_X(name, digits) static constexpr std::string_view name = digits;
  TRAVEK_MODULES(TRAVEK_X)
#undef TRAVEK_X
};

// The first four digits of a code: two for the module, two for the part within it, "00" standing
// for the module as a whole.
struct Component {
// Pastes the name and joins two adjacent literals: X(LOCK, "21") gives LOCK_DEFAULT = "21" "00",
// which is "2100".
#define TRAVEK_X(name, digits) static constexpr std::string_view name##_DEFAULT = digits "00";
  TRAVEK_MODULES(TRAVEK_X)
#undef TRAVEK_X
  static constexpr std::string_view MEM_DIOGNOSE_USAGE = "5001";
  // Codes named after other things carry this component too, such as SA_EXCEPTION_CMD_FAIL
  // ("5002133603") and QU_RELEASE_GET_INFO_ERROR ("5002151003"). Take the component from the
  // digits, not from the name.
  static constexpr std::string_view MEM_DIOGNOSE_OVERWRITTING = "5002";
  static constexpr std::string_view MEM_DIOGNOSE_LEAK = "5003";
  static constexpr std::string_view MEM_DIOGNOSE_RELEASE = "5004";
  static constexpr std::string_view MEM_DIOGNOSE_EXCEPTION = "5005";
  static constexpr std::string_view MEM_DIOGNOSE_CONSUMPTION = "5006";
  static constexpr std::string_view MEM_DIOGNOSE_OOM = "5007";
};

// Digits five and six. In the list of the memory diagnosis they go with the prefix of the name:
// CR_ has 10, CA_ 11, ST_ 12, SA_ 13, AN_ 14, QU_ 15, TEM_ADD_ 16 and TEM_DEL_ 17.
struct Function {
  static constexpr std::string_view DEFAULT = "00";
  // Also used with an error type other than "00": SU_HASH_FULL is "5001092314", that is 5001, 09,
  // 23, 14.
  static constexpr std::string_view SUCCESS = "09";
  static constexpr std::string_view CREAT_TASK = "10";
  static constexpr std::string_view CANCEL_TASK = "11";
  static constexpr std::string_view STOP_TASK = "12";
  static constexpr std::string_view SAMPLE_TASK = "13";
  static constexpr std::string_view ANALYSIS_TASK = "14";
  static constexpr std::string_view QUERY_TASK = "15";
  static constexpr std::string_view TEMPLATE_ADD = "16";
  static constexpr std::string_view TEMPLATE_DEL = "17";
  static constexpr std::string_view RESTART_TASK = "18";
  static constexpr std::string_view CONTRAST_TASK = "19";
  static constexpr std::string_view IMPORT = "20";
  static constexpr std::string_view EXPORT = "21";
  static constexpr std::string_view DOWNLOAD = "22";
  static constexpr std::string_view UPLOAD = "23";
};

// Digits seven and eight. "5001133405" splits into component 5001, function 13, error type 34
// (PROCESS) and serial 05.
struct ErrorType {
  static constexpr std::string_view DEFAULT = "00";
  static constexpr std::string_view INSIDE_TOOL = "10";
  static constexpr std::string_view OBTAIN_QUERY_INFO = "15";
  static constexpr std::string_view FILE = "20";
  static constexpr std::string_view ENVIRONMENT = "21";
  static constexpr std::string_view PARAM = "23";
  // A name with CMD in it need not have this type: SA_USAGE_RUN_FAIL ("5001132600") has it, while
  // SA_LEAK_CMD_FAIL ("5003133200") has 32.
  static constexpr std::string_view CMD = "26";
  static constexpr std::string_view TASK_STATUS = "28";
  // Found in AN_DB_EXCUTE_ERROR ("5000142900") and also in AN_DIR_NOT_EXIST ("5000142901"), which
  // differ in the serial only.
  static constexpr std::string_view DB = "29";
  static constexpr std::string_view NETWORK = "31";
  static constexpr std::string_view PERMISSON = "32";
  static constexpr std::string_view NODE_STATUS = "33";
  static constexpr std::string_view PROCESS = "34";
  static constexpr std::string_view PIPE = "35";
  static constexpr std::string_view APP = "36";
  static constexpr std::string_view CERT_CIPHER_KEY = "37";
  static constexpr std::string_view OPERATION_TIMEOUT = "38";
  static constexpr std::string_view SYSTEM_DISK = "39";
  static constexpr std::string_view OPERATION_FORBID = "40";
  static constexpr std::string_view USER = "41";
  static constexpr std::string_view DATA_EXCEPTION = "42";
  static constexpr std::string_view LOG = "43";
  // Used by both template functions: TEM_ADD_EXIST is "5000164400" and TEM_DEL_NOT_EXIST
  // "5000174401".
  static constexpr std::string_view TEMPLATE_STATUS = "44";
};

#undef TRAVEK_MODULES

// The codes are written out in full, so the compiler does not check their digits against the field
// values above; a new entry has to be split by hand. Two codes may differ in the component alone,
// as SA_USAGE_CMD_FAIL ("5001133603") and SA_EXCEPTION_CMD_FAIL ("5002133603") do, so a shorter
// part of a code does not identify it. Unlike the module list, this one stays defined after the
// header, and a source file that includes it can expand it again.
#define TRAVEK_MEM_DIO_ERRCODES(X)                                                                        \
  X(SUCCESS, "5000090001") X(SU_HASH_FULL, "5001092314") X(CR_PARAM_KEY_ERROR, "5000102311")              \
  X(CR_TASK_CONFLICT, "5000104001") X(CA_CANCEL_FAIL, "5000111000") X(CR_NODE_UNCONNECT, "5000103300")    \
  X(ST_STOP_FAIL, "5000121000") X(ST_STOP_STATUS_ERROR, "5000122800") X(SA_PID_ENOUGH, "5000133400")      \
  X(SA_PID_NOT_EXIST, "5000133401") X(SA_PRIVILEGE_INVALID, "5001133201")                                 \
  X(SA_OVER_PATH_ERROR, "5002132003") X(SA_LEAK_PATH_ERROR, "5003132003")                                 \
  X(SA_SOFT_LINK_FILE_NOT_ALLOW, "5003132004") X(SA_LEAK_FILE_NOT_EXIST, "5003132005")                    \
  X(SA_LEAK_PROCESS_ERROR, "5003133402") X(SA_CHOWN_WORKSPACE_FAIL, "5000132000")                         \
  X(SA_PROCESS_LIMIT, "5000133403") X(SA_LEAK_PLUGIN_PROCESS_ERROR, "5003133404")                         \
  X(SA_RUN_LEAK_PLUGIN_ERROR, "5003131006") X(SA_REALTIME_ANALYSIS_FAIL, "5003131007")                    \
  X(SA_LEAK_PLUGIN_ERROR, "5003131008") X(SA_EXCEPTION_ERROR_OCCUR, "5005131010")                         \
  X(SA_USAGE_RUN_BBC_FAIL, "5001131013") X(SA_USAGE_PARAM_INVALID, "5001132302")                          \
  X(SA_PROCESS_NAME_DANGER_CHARACTER, "5000132315") X(SA_PARAM_ERROR, "5000132316")                       \
  X(SA_INCORRECT_INPUT_TYPE, "5000132317") X(CR_DIAGNOSTIC_TYPE_NOT_SUPPORT, "5000102318")                \
  X(SA_USAGE_RUN_FAIL, "5001132600") X(SA_LEAK_CMD_FAIL, "5003133200") X(SA_CONSUME_CMD_FAIL, "5006133200") \
  X(SA_CONSUME_STOP_PID_FAIL, "5006133405") X(SA_LEAK_STOP_PID_FAIL, "5003133405")                        \
  X(SA_EXCEPTION_STOP_PID_FAIL, "5002133405") X(SA_USAGE_STOP_PID_FAIL, "5001133405")                     \
  X(SA_PID_EXCEPTION, "5001133406") X(SA_PID_UNEXIST_ERROR, "5000133407")                                 \
  X(SA_PROCESS_NAME_UNEXIST, "5000133408") X(SA_EXECUTION_FAIL, "5005133601")                             \
  X(SA_EXECUTE_CMD_FAIL, "5005133602") X(SA_EXCEPTION_CMD_FAIL, "5002133603")                             \
  X(SA_USAGE_CMD_FAIL, "5001133603") X(SA_LOAD_SHARED_LIB_ERROR, "5002133604")                            \
  X(SA_USAGE_APP_FAIL, "5001133605") X(SA_USAGE_CMD_OR_PROCESS_FAIL, "5001133606")                        \
  X(SA_USAGE_RUN_TOO_SHORT, "5001133607") X(SA_USAGE_RUN_SHORT, "5001133608")                             \
  X(SA_USAGE_MEM_NOT_ENOUGH, "5001133609") X(SA_USAGE_USER_FAIL, "5001134100")                            \
  X(SA_USAGE_PERMISSION_FAIL, "5001134101") X(SA_PASSWORD_ERROR, "5000134102")                            \
  X(AN_COMMON_TASK_ERROR, "5000141011") X(AN_CONSUME_TASK_ERROR, "5006141011")                            \
  X(AN_EXCEPTION_TASK_ERROR, "5002141011") X(AN_LEAK_TASK_ERROR, "5003141011")                            \
  X(AN_OOM_TASK_ERROR, "5007141011") X(AN_DB_EXCUTE_ERROR, "5000142900")                                  \
  X(AN_EXCEPTION_ASAN_ERROR, "5002141010") X(AN_COMMAND_ERROR, "5000141009")                              \
  X(AN_DIR_NOT_EXIST, "5000142901") X(QU_USAGE_GET_INFO_ERROR, "5001151012")                              \
  X(QU_LEAK_DETAIL_PARAM_ERROR, "5003152307") X(QU_USAGE_PARAM_ERROR, "5001152311")                       \
  X(QU_RELEASE_DETAIL_PARAM_ERROR, "5002152312") X(QU_DETAIL_PARAM_ERROR, "5001152312")                   \
  X(QU_LEAK_GET_INFO_ERROR, "5001151003") X(QU_RELEASE_GET_INFO_ERROR, "5002151003")                      \
  X(QU_REST_EXECUTE_ERROR, "5000151004") X(QU_RELEASE_LIST_PARAM_ERROR, "5000151005")                     \
  X(QU_PARAM_ERROR, "5000152311") X(TEM_ADD_PARAM_INVALID, "5000162313") X(TEM_ADD_REACH_MAX, "5000164000") \
  X(TEM_ADD_EXIST, "5000164400") X(TEM_DEL_NOT_EXIST, "5000174401")

// These start with a zero, which is why codes must stay texts: "0100090002" read as a number would
// be 100090002 and lose a digit.
#define TRAVEK_COMMON_ERRCODES(X)                                                                         \
  X(COMMON_PARAM_INVALID, "0100002313") X(APP_FINISH, "0100090002") X(SUCCESS_TIME_OUT, "0100090003")     \
  X(REACH_FILE_SIZE, "0100090004") X(TERM_COLLECT_IN_ADVANCE, "0100090005")

using CodeTable = std::vector<std::pair<std::string_view, std::string_view>>;  // name, code

// The codes of the memory diagnosis.
struct MemDioErrcode {
// Makes each entry a constant of the struct, so MemDioErrcode::SUCCESS is "5000090001". The views
// point at string literals, which live as long as the program, so they can be copied and kept
// freely.
#define TRAVEK_X(name, code) static constexpr std::string_view name = code;
  TRAVEK_MEM_DIO_ERRCODES(TRAVEK_X)
#undef TRAVEK_X
  static const CodeTable& all();
};

// Codes shared by all tasks (component 0100).
struct CommonErrcode {
// The same expansion for the shared list, giving for example CommonErrcode::APP_FINISH =
// "0100090002".
#define TRAVEK_X(name, code) static constexpr std::string_view name = code;
  TRAVEK_COMMON_ERRCODES(TRAVEK_X)
#undef TRAVEK_X
  static const CodeTable& all();
};

// Lookup of a code's message text in the language files "error_message_<lang>.ini".
class ErrorCode {
 public:
  // Values for the flag of get_error_info, this one being its default. The flag is a plain int, so
  // the compiler accepts other numbers as well.
  static constexpr int NORMAL = 1;
  static constexpr int ERROR_INFO_LIST = 2;

  static std::string get_language_type(const std::string& accept_language);
  // The message in the caller's language, or the empty text; `message_dir` holds the files.
  static std::string get_error_info(const std::string& code, const std::string& accept_language, int flag = NORMAL,
                                    const std::string& message_dir = default_message_dir());
  // Every two-character sequence backslash, n becomes a line break.
  static std::string handle_error_info(const std::string& text);
  // The directory of the program's error-code files: "config/" beside the tool directory.
  static std::string default_message_dir();
};

}  // namespace travek::common
