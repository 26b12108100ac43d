// The viewer's log areas, shared by the files that write to them.
#pragma once

#include "internal/base/log.h"

namespace quarn::remote_client {

inline const base::Logger kWindowLog{"WINDOW"};
inline const base::Logger kSettingsLog{"SETTINGS"};
inline const base::Logger kScreenLog{"SCREEN"};
inline const base::Logger kRelayLog{"RELAY"};
inline const base::Logger kAILog{"AI"};
inline const base::Logger kHomeLog{"HOME"};

}  // namespace quarn::remote_client
