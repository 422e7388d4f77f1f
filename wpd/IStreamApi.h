// The stream interfaces the WPD interfaces hand out.
#pragma once

#include "platform/Stream.h"
