#pragma once
// The collector's steps use the shared error value under their own namespace.
#include "common/error.h"

namespace sondrel::collector {

using common::Error;
using common::fail;
using common::Result;

}  // namespace sondrel::collector
