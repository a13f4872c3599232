// The short name every unit uses for Boost.Asio, and the error type of its
// operations.
#pragma once

#include <boost/system/error_code.hpp>

namespace boost::asio {}

namespace qm {

namespace asio = boost::asio;
using boost::system::error_code;

} // namespace qm
