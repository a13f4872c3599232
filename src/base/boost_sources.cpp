// Boost.JSON and Boost.URL, compiled into the program rather than loaded as
// shared libraries of their own.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
