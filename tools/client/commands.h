// commands.h: the driver's 23 control commands by name and code, so that every failure
// can name the command it comes from.
#pragma once
#include <array>
#include <string_view>

#include "driver/zsvdriver.h"

namespace zsv {

// Ties each control code from the driver's header to the text that names it in errors. Keeping the
// two in one value means that code which passes a Command along can't send one code and report
// another. The constants are inline, so files that include this header share one object per
// command, and the array at the end gathers them for code that has to walk the whole set.
struct Command {
	std::string_view name;
	unsigned int code;
};

// The names are string literals, which last for the whole run, so the views can be copied and kept
// freely.
inline constexpr Command kStartZV{"StartZV", ZSV_StartZV};
inline constexpr Command kStopZV{"StopZV", ZSV_StopZV};
inline constexpr Command kGetZVList{"GetZVList", ZSV_GetZVList};
inline constexpr Command kGetZVDev{"GetZVDev", ZSV_GetZVDev};
inline constexpr Command kGetDevPath{"GetDevPath", ZSV_GetDevPath};
inline constexpr Command kGetBackingFile{"GetBackingFile", ZSV_GetBackingFile};
inline constexpr Command kGetSessionError{"GetSessionError", ZSV_GetSessionError};
inline constexpr Command kGetChangedRecords{"GetChangedRecords", ZSV_GetChangedRecords};
inline constexpr Command kUnblockChangeRecords{"UnblockChangeRecords", ZSV_UnblockChangeRecords};
inline constexpr Command kListLokcs{"ListLokcs", ZSV_ListLokcs};
inline constexpr Command kGetVersion{"GetVersion", ZSV_GetVersion};
inline constexpr Command kGetZVList2{"GetZVList2", ZSV_GetZVList2};
inline constexpr Command kGetZVListCount{"GetZVListCount", ZSV_GetZVListCount};
inline constexpr Command kUnload{"Unload", ZSV_Unload};
inline constexpr Command kErrorCTS{"ErrorCTS", ZSV_ErrorCTS};
inline constexpr Command kSetCowFile{"SetCowFile", ZSV_SetCowFile};
inline constexpr Command kStartZV2{"StartZV2", ZSV_StartZV2};
inline constexpr Command kRunIOThread{"RunIOThread", ZSV_RunIOThread};
inline constexpr Command kThreadWaitTimeout{"ThreadWaitTimeout", ZSV_ThreadWaitTimeout};
inline constexpr Command kNoThreadShutdown{"NoThreadShutdown", ZSV_NoThreadShutdown};
inline constexpr Command kGetChangedRecordsV2{"GetChangedRecordsV2", ZSV_GetChangedRecordsV2};
inline constexpr Command kSetDefaultRequestFnAbs{"SetDefaultRequestFnAbs", ZSV_SetDefaultRequestFnAbs};
inline constexpr Command kSetGetTaskIoprioFn{"SetGetTaskIoprioFn", ZSV_SetGetTaskIoprioFn};

// A new command needs its own constant, an entry here and a larger size. With too many entries the
// array doesn't compile, but a size that is too large does, and leaves trailing entries with an
// empty name and code 0.
inline constexpr std::array<Command, 23> kAllCommands{
	kStartZV, kStopZV, kGetZVList, kGetZVDev, kGetDevPath, kGetBackingFile, kGetSessionError,
	kGetChangedRecords, kUnblockChangeRecords, kListLokcs, kGetVersion, kGetZVList2,
	kGetZVListCount, kUnload, kErrorCTS, kSetCowFile, kStartZV2, kRunIOThread,
	kThreadWaitTimeout, kNoThreadShutdown, kGetChangedRecordsV2, kSetDefaultRequestFnAbs,
	kSetGetTaskIoprioFn,
};

} // namespace zsv
