#pragma once
// OVLFileRef::icon() is defined in this folder, apart from the file references, so that headless
// programs link no GUI library. A folder that shows the icons includes this header and links
// qv_filerefs_display.
#include "OVLFileRef.h"

#include <QIcon>
