#include "collector/logger/logger.h"
