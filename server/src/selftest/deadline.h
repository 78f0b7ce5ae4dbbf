#pragma once

#include "net/deadline.h"

namespace harbek::server::selftest {

using net::Clock;
using net::within;

}  // namespace harbek::server::selftest
